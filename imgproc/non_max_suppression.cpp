#include <cstddef>

#include "imgproc/imgproc.hpp"
#include "imgproc/rank_check.hpp"
#include "imgproc/simd.hpp"

namespace imgproc {

namespace {

// The survival test for one pixel or four at a time (T = float or float4):
// x is kept when it is >= both neighbours on at least one of the four lines.
// Any comparison with NaN is false, so a NaN pixel never survives and a NaN
// neighbour defeats only its own line.
template <typename T>
auto survives(const float* above, const float* row, const float* below, T load(const float*)) {
    const T x = load(row);
    const auto horizontal = (x >= load(row - 1)) & (x >= load(row + 1));
    const auto vertical = (x >= load(above)) & (x >= load(below));
    const auto main_diagonal = (x >= load(above - 1)) & (x >= load(below + 1));
    const auto anti_diagonal = (x >= load(above + 1)) & (x >= load(below - 1));
    return horizontal | vertical | main_diagonal | anti_diagonal;
}

float load_one(const float* p) { return *p; }

}  // namespace

tensor::Tensor<float> non_max_suppression(const tensor::Tensor<float>& image) {
    detail::require_height_and_width(image, "non_max_suppression");
    const int height = image.dims[0];
    const int width = image.dims[1];
    tensor::Tensor<float> result(height, width);  // zero-filled: border and suppressed pixels
    if (height <= 2 || width <= 2) return result;
    image.require_rank(2);

    const std::ptrdiff_t stride = width;
    for (std::ptrdiff_t i = 1; i < height - 1; ++i) {
        const float* above = image.values + (i - 1) * stride;
        const float* row = image.values + i * stride;
        const float* below = image.values + (i + 1) * stride;
        float* out = result.values + i * stride;
        std::ptrdiff_t j = 1;
        for (; j + simd::lanes <= width - 1; j += simd::lanes) {
            const simd::mask4 keep = survives<simd::float4>(above + j, row + j, below + j, simd::load);
            simd::store(out + j, keep ? simd::load(row + j) : simd::broadcast(0.0f));
        }
        for (; j < width - 1; ++j) out[j] = survives<float>(above + j, row + j, below + j, load_one) ? row[j] : 0.0f;
    }
    return result;
}

}  // namespace imgproc
