#include <stdexcept>

#include "imageio/imageio.hpp"

namespace imageio {

tensor::Tensor<float> mat2tensor(const cv::Mat& mat) {
    if (mat.empty()) throw std::runtime_error("mat2tensor: empty Mat");
    // A matrix of more than two dimensions reports rows = cols = -1.
    if (mat.type() != CV_8UC1 || mat.dims != 2) throw std::runtime_error("mat2tensor: unsupported image format");

    // Every element is written below: no zero-fill first.
    tensor::Tensor<float> t(mat.rows, mat.cols, tensor::uninitialized);
    for (int i = 0; i < mat.rows; ++i) {
        // Row i starts at data + i * step[0]; padding after the last column is never read.
        const unsigned char* row = mat.ptr<unsigned char>(i);
        float* out = t.values + static_cast<size_t>(i) * mat.cols;
        for (int j = 0; j < mat.cols; ++j) out[j] = static_cast<float>(row[j]);
    }
    return t;
}

}  // namespace imageio
