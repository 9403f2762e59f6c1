#include <cstddef>

#include "imgproc/imgproc.hpp"
#include "imgproc/rank_check.hpp"

namespace imgproc {

tensor::Tensor<float> non_max_suppression(const tensor::Tensor<float>& image) {
    detail::require_height_and_width(image, "non_max_suppression");
    const int height = image.dims[0];
    const int width = image.dims[1];
    tensor::Tensor<float> result(height, width);  // zero-filled: border and suppressed pixels
    if (height <= 2 || width <= 2) return result;
    image.require_rank(2);

    const std::ptrdiff_t stride = width;
    for (int i = 1; i < height - 1; ++i) {
        const float* above = image.values + (i - 1) * stride;
        const float* row = image.values + i * stride;
        const float* below = image.values + (i + 1) * stride;
        float* out = result.values + i * stride;
        for (int j = 1; j < width - 1; ++j) {
            const float x = row[j];
            // Any comparison with NaN is false: a NaN pixel never survives.
            const bool horizontal = (x >= row[j - 1]) & (x >= row[j + 1]);
            const bool vertical = (x >= above[j]) & (x >= below[j]);
            const bool main_diagonal = (x >= above[j - 1]) & (x >= below[j + 1]);
            const bool anti_diagonal = (x >= above[j + 1]) & (x >= below[j - 1]);
            out[j] = (horizontal | vertical | main_diagonal | anti_diagonal) ? x : 0.0f;
        }
    }
    return result;
}

}  // namespace imgproc
