/*
 * Maps a magnitude name to its enum and computes a Sobel gradient magnitude row by row, tracking
 * the largest value for optional scaling.
 */
#include <cstddef>
#include <stdexcept>
#include <string>
#include <vector>

#include "imgproc/edge_options.hpp"
#include "imgproc/sobel_window.hpp"

namespace imgproc {

Magnitude magnitude_named(const std::string& name, const char* stage) {
    if (name == "l2") return Magnitude::l2;
    if (name == "l1") return Magnitude::l1;
    throw std::runtime_error(std::string(stage) + ": magnitude must be \"l2\" or \"l1\"");
}

tensor::Tensor<float> gradient_magnitude(const tensor::Tensor<float>& image, Magnitude magnitude, bool scaled) {
    tensor::Tensor<float> result = detail::gradient_result(image, "gradient_magnitude");
    const int rows = result.dims[0];
    const int cols = result.dims[1];
    // The image is wider than the result, so input rows advance by the image's own width.
    const std::ptrdiff_t stride = image.dims[1];
    // Scratch rows for gx and gy, reused for every output row.
    std::vector<float> gx(cols), gy(cols);
    detail::LargestMagnitude largest;
    for (int i = 0; i < rows; ++i) {
        float* out = result.values + static_cast<std::ptrdiff_t>(i) * cols;
        detail::gradient_row(image.values + i * stride, stride, cols, magnitude, gx.data(), gy.data(), out);
        // Each row is offered as soon as it is written, so the largest covers the whole map.
        largest.offer(out, cols);
    }
    if (scaled) {
        // Only known once every row is done, hence a second pass.
        const float scale = largest.scale();
        for (int p = 0; p < result.length(); ++p) result.values[p] = result.values[p] * scale;
    }
    return result;
}

}  // namespace imgproc
