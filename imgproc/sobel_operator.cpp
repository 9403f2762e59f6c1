#include <cmath>

#include "imgproc/imgproc.hpp"

namespace imgproc {

tensor::Tensor<float> sobel_operator(const tensor::Tensor<float>& image) {
    const tensor::Tensor<float> horizontal{{-1, 0, 1}, {-2, 0, 2}, {-1, 0, 1}};
    const tensor::Tensor<float> vertical{{-1, -2, -1}, {0, 0, 0}, {1, 2, 1}};
    const tensor::Tensor<float> gx = conv(image, horizontal);
    const tensor::Tensor<float> gy = conv(image, vertical);

    tensor::Tensor<float> magnitude(gx.dims[0], gx.dims[1]);
    const int count = magnitude.length();
    for (int p = 0; p < count; ++p) {
        const float y = gy.values[p];
        const float x = gx.values[p];
        magnitude.values[p] = std::sqrt(y * y + x * x);
    }

    // Strictly greater: a NaN never becomes the maximum. A maximum of 0 gives
    // an infinite scale and NaN results, by design.
    float maximum = -2147483648.0f;
    for (int p = 0; p < count; ++p)
        if (magnitude.values[p] > maximum) maximum = magnitude.values[p];
    const float scale = 255.0f / maximum;
    return scalar_op(magnitude, scale, "mul");
}

}  // namespace imgproc
