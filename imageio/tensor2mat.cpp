#include <stdexcept>

#include "imageio/imageio.hpp"

namespace imageio {

unsigned char float_to_byte(float value) {
    // Only values whose integer part fits an int32 may be converted: the cast
    // of anything else (NaN and infinities included) is undefined in C++.
    // -2^31 and 2^31 are exact floats; NaN fails both comparisons.
    if (!(value >= -2147483648.0f && value < 2147483648.0f)) return 0;
    const int whole = static_cast<int>(value);  // truncates toward zero
    return static_cast<unsigned char>(whole & 0xFF);
}

cv::Mat tensor2mat(const tensor::Tensor<float>& t) {
    if (t.rank != 2) throw std::runtime_error("tensor2mat: unsupported image format");

    cv::Mat mat(t.dims[0], t.dims[1], CV_8UC1);
    // The rank is known to be 2: read the tensor's rows directly.
    for (int i = 0; i < mat.rows; ++i) {
        const float* in = t.values + static_cast<size_t>(i) * mat.cols;
        unsigned char* row = mat.ptr<unsigned char>(i);
        for (int j = 0; j < mat.cols; ++j) row[j] = float_to_byte(in[j]);
    }
    return mat;
}

}  // namespace imageio
