#include <stdexcept>

#include "imageio/imageio.hpp"

namespace imageio {

tensor::Tensor<float> imread(const std::string& path, const std::function<void()>& while_waiting) {
    if (path.empty()) throw std::runtime_error("imread: path is empty");
    // The file system sees the path only up to its first null byte, so a
    // path holding one would silently name another file.
    if (path.find('\0') != std::string::npos) throw std::runtime_error("imread: path contains a null byte");
    return read_gray(path, while_waiting);
}

}  // namespace imageio
