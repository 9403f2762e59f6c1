// Suppression across the edge in one pass over the image: each row of
// magnitudes is computed once, with the quantised direction of each pixel,
// and a pixel is decided as soon as the rows above and below it exist.
//
// Direction, with ax = |gx|, ay = |gy| and T = float32(tan 22.5 degrees):
// ay <= ax * T is horizontal, else ax <= ay * T is vertical, else a
// diagonal, the main one when gx and gy have the same sign. A zero gradient
// is horizontal; a NaN response gives a NaN magnitude, which never survives.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "imgproc/edge_options.hpp"
#include "imgproc/sobel_window.hpp"

namespace imgproc {

namespace {

// float32(sqrt(2) - 1), the tangent of 22.5 degrees.
const float kTan22_5 = static_cast<float>(1.4142135623730951 - 1.0);

// The neighbour offsets (row, column) on the lower-index side of each line;
// the other neighbour is the opposite offset.
enum Direction : std::uint8_t { horizontal, vertical, main_diagonal, anti_diagonal };
constexpr int kBefore[4][2] = {{0, -1}, {-1, 0}, {-1, -1}, {-1, 1}};

Direction direction_of(detail::SobelResponse g) {
    const float ax = std::fabs(g.gx);
    const float ay = std::fabs(g.gy);
    if (ay <= ax * kTan22_5) return horizontal;
    if (ax <= ay * kTan22_5) return vertical;
    return (g.gx > 0.0f) == (g.gy > 0.0f) ? main_diagonal : anti_diagonal;
}

// Three consecutive rows of magnitudes and directions, reused in turn.
class RowWindow {
public:
    explicit RowWindow(int cols)
        : cols_(cols),
          magnitudes_(3 * static_cast<std::size_t>(cols)),
          directions_(3 * static_cast<std::size_t>(cols)) {}

    float* magnitudes(int row) { return magnitudes_.data() + slot(row); }
    Direction* directions(int row) { return directions_.data() + slot(row); }

private:
    std::size_t slot(int row) const { return static_cast<std::size_t>(row % 3) * cols_; }

    std::size_t cols_;
    std::vector<float> magnitudes_;
    std::vector<Direction> directions_;
};

}  // namespace

tensor::Tensor<float> gradient_suppression(const tensor::Tensor<float>& image, Magnitude magnitude, bool scaled) {
    tensor::Tensor<float> result = detail::gradient_result(image, "gradient_suppression");
    const int rows = result.dims[0];
    const int cols = result.dims[1];
    const std::ptrdiff_t stride = image.dims[1];
    for (int p = 0; p < result.length(); ++p) result.values[p] = 0.0f;
    if (rows == 0 || cols == 0) return result;

    RowWindow window(cols);
    detail::LargestMagnitude largest;
    for (int i = 0; i < rows; ++i) {
        float* magnitudes = window.magnitudes(i);
        Direction* directions = window.directions(i);
        for (int j = 0; j < cols; ++j) {
            const detail::SobelResponse g = detail::sobel_window(image.values + i * stride + j, stride);
            magnitudes[j] = detail::magnitude_of(g, magnitude);
            directions[j] = direction_of(g);
            largest.offer(magnitudes[j]);
        }
        // Row i - 1 now has both its neighbour rows.
        const int centre = i - 1;
        if (centre < 1) continue;
        const float* here = window.magnitudes(centre);
        const Direction* here_directions = window.directions(centre);
        float* out = result.values + static_cast<std::ptrdiff_t>(centre) * cols;
        for (int j = 1; j < cols - 1; ++j) {
            const int* step = kBefore[here_directions[j]];
            const float before = window.magnitudes(centre + step[0])[j + step[1]];
            const float after = window.magnitudes(centre - step[0])[j - step[1]];
            const float m = here[j];
            if (m > before && m >= after) out[j] = m;
        }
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
