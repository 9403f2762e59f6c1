// Suppression across the edge in one pass over the image: each row of gx,
// gy and magnitudes is computed once, and a pixel is decided as soon as the
// rows above and below it exist. Plain loops over the columns, free of
// branches, which the compiler vectorises.
//
// Direction, with ax = |gx|, ay = |gy| and T = float32(tan 22.5 degrees):
// ay <= ax * T is horizontal, else ax <= ay * T is vertical, else a
// diagonal, the main one when gx and gy have the same sign. A zero gradient
// is horizontal; a NaN response gives a NaN magnitude, which never survives.
#include <cmath>
#include <cstddef>
#include <vector>

#include "imgproc/edge_options.hpp"
#include "imgproc/sobel_window.hpp"

namespace imgproc {

namespace {

// float32(sqrt(2) - 1), the tangent of 22.5 degrees.
const float kTan22_5 = static_cast<float>(1.4142135623730951 - 1.0);

// Three consecutive rows of gx, gy and magnitudes, reused in turn.
class RowWindow {
public:
    explicit RowWindow(int cols) : cols_(cols), values_(9 * static_cast<std::size_t>(cols)) {}

    float* gx(int row) { return slot(row, 0); }
    float* gy(int row) { return slot(row, 1); }
    float* magnitudes(int row) { return slot(row, 2); }

private:
    float* slot(int row, int quantity) {
        return values_.data() + (static_cast<std::size_t>(row % 3) * 3 + quantity) * cols_;
    }

    std::size_t cols_;
    std::vector<float> values_;
};

// Row `out` of the result from the magnitudes above, here and below and the
// responses of this row. Every neighbour is read and the pair across the
// edge chosen by selects, so the loop has no branch.
void suppress_row(const float* above, const float* here, const float* below, const float* gx, const float* gy,
                  float* out, int cols) {
    for (int j = 1; j < cols - 1; ++j) {
        const float ax = std::fabs(gx[j]);
        const float ay = std::fabs(gy[j]);
        const bool horizontal = ay <= ax * kTan22_5;
        const bool vertical = ax <= ay * kTan22_5;
        const bool main_diagonal = (gx[j] > 0.0f) == (gy[j] > 0.0f);
        const float left = here[j - 1], right = here[j + 1];
        const float up = above[j], down = below[j];
        const float up_left = above[j - 1], up_right = above[j + 1];
        const float down_left = below[j - 1], down_right = below[j + 1];
        const float diagonal_before = main_diagonal ? up_left : up_right;
        const float diagonal_after = main_diagonal ? down_right : down_left;
        const float before = horizontal ? left : (vertical ? up : diagonal_before);
        const float after = horizontal ? right : (vertical ? down : diagonal_after);
        const float m = here[j];
        out[j] = ((m > before) & (m >= after)) ? m : 0.0f;
    }
}

}  // namespace

tensor::Tensor<float> gradient_suppression(const tensor::Tensor<float>& image, Magnitude magnitude, bool scaled) {
    tensor::Tensor<float> result = detail::gradient_result(image, "gradient_suppression");
    const int rows = result.dims[0];
    const int cols = result.dims[1];
    const std::ptrdiff_t stride = image.dims[1];
    // The outer ring stays 0; the interior is written row by row below.
    for (int p = 0; p < result.length(); ++p) result.values[p] = 0.0f;
    if (rows == 0 || cols == 0) return result;

    RowWindow window(cols);
    detail::LargestMagnitude largest;
    for (int i = 0; i < rows; ++i) {
        detail::gradient_row(image.values + i * stride, stride, cols, magnitude, window.gx(i), window.gy(i),
                             window.magnitudes(i));
        largest.offer(window.magnitudes(i), cols);
        // Row i - 1 now has both its neighbour rows.
        const int centre = i - 1;
        if (centre < 1) continue;
        suppress_row(window.magnitudes(centre - 1), window.magnitudes(centre), window.magnitudes(i), window.gx(centre),
                     window.gy(centre), result.values + static_cast<std::ptrdiff_t>(centre) * cols, cols);
    }
    if (scaled) {
        // Kept pixels are > a magnitude, so never 0; the others stay exactly 0.
        const float scale = largest.scale();
        for (int p = 0; p < result.length(); ++p)
            if (result.values[p] != 0.0f) result.values[p] = result.values[p] * scale;
    }
    return result;
}

}  // namespace imgproc
