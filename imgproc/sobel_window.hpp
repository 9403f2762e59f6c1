// The Sobel responses of one 3 x 3 window and the two magnitudes of them,
// shared by gradient_magnitude and gradient_suppression.
#pragma once

#include <cmath>
#include <cstddef>
#include <stdexcept>
#include <string>

#include "imgproc/edge_options.hpp"
#include "imgproc/shape_checks.hpp"

namespace imgproc {
namespace detail {

struct SobelResponse {
    float gx;
    float gy;
};

// gx and gy of the window whose top-left pixel is `top_left`, in rows of
// `stride` elements: nine products summed from +0 in kernel order, row by
// row, every product and every sum rounded, as conv computes them.
inline SobelResponse sobel_window(const float* top_left, std::ptrdiff_t stride) {
    static constexpr float x_weights[3][3] = {{-1, 0, 1}, {-2, 0, 2}, {-1, 0, 1}};
    static constexpr float y_weights[3][3] = {{-1, -2, -1}, {0, 0, 0}, {1, 2, 1}};
    float gx = 0.0f;
    float gy = 0.0f;
    for (int k = 0; k < 3; ++k) {
        for (int l = 0; l < 3; ++l) {
            const float pixel = top_left[k * stride + l];
            gx = gx + pixel * x_weights[k][l];
            gy = gy + pixel * y_weights[k][l];
        }
    }
    return {gx, gy};
}

// gx, gy and the magnitude of the `cols` windows whose top-left pixels are
// top_left[0 .. cols), in rows of `stride` elements. One loop per quantity,
// so that each is a plain loop over j the compiler can vectorise.
inline void gradient_row(const float* top_left, std::ptrdiff_t stride, int cols, Magnitude magnitude, float* gx,
                         float* gy, float* out) {
    for (int j = 0; j < cols; ++j) {
        const SobelResponse g = sobel_window(top_left + j, stride);
        gx[j] = g.gx;
        gy[j] = g.gy;
    }
    if (magnitude == Magnitude::l1) {
        for (int j = 0; j < cols; ++j) out[j] = std::fabs(gx[j]) + std::fabs(gy[j]);
    } else {
        for (int j = 0; j < cols; ++j) out[j] = std::sqrt(gy[j] * gy[j] + gx[j] * gx[j]);
    }
}

// sobel_operator's scale: 255 / (largest magnitude), where the search starts
// at -2^31 and takes a value only when strictly greater (NaN never wins).
class LargestMagnitude {
public:
    void offer(const float* values, int count) {
        for (int j = 0; j < count; ++j) largest_ = values[j] > largest_ ? values[j] : largest_;
    }
    float scale() const { return 255.0f / largest_; }

private:
    float largest_ = -2147483648.0f;
};

// The unwritten (H - 2) x (W - 2) result of a gradient of a rank-2 image;
// other ranks and images with fewer than 2 rows or columns are refused.
inline tensor::Tensor<float> gradient_result(const tensor::Tensor<float>& image, const char* stage) {
    const Shape shape = matrix_shape(image, stage);
    if (shape.rows < 2 || shape.cols < 2)
        throw std::runtime_error(std::string(stage) + ": image must have at least 2 rows and 2 columns");
    return tensor::Tensor<float>(shape.rows - 2, shape.cols - 2, tensor::uninitialized);
}

}  // namespace detail
}  // namespace imgproc
