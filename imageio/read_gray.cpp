#include <opencv2/imgcodecs.hpp>

#include <stdexcept>

#include "imageio/imageio.hpp"

namespace imageio {

tensor::Tensor<float> read_gray(const std::string& path) {
    // One attempt; OpenCV picks the decoder from the content and converts any
    // colour model and depth to 8-bit gray.
    const cv::Mat mat = cv::imread(path, cv::IMREAD_GRAYSCALE);
    if (mat.data == nullptr) throw std::runtime_error("read_gray: No image data");
    return mat2tensor(mat);
}

}  // namespace imageio
