// Suppression across the edge in one pass over the image: each row of gx,
// gy and magnitudes is computed once, a pixel becomes a candidate as soon as
// the rows above and below it exist, and it is decided once the candidate
// rows above and below it exist. Plain loops over the columns, free of
// branches, which the compiler vectorises.
//
// Direction, with ax = |gx|, ay = |gy| and T = float32(tan 22.5 degrees):
// ay <= ax * T is horizontal, else ax <= ay * T is vertical, else a
// diagonal, the main one when gx and gy have the same sign. A zero gradient
// is horizontal; a NaN response gives a NaN magnitude, which never survives.
//
// Thinning: where four candidates form a solid 2 x 2 block, the lowest of
// them is dropped (equal magnitudes: the later in raster order within the
// block), so no 2 x 2 block survives. Each pixel is decided from the
// candidates around it, never from earlier decisions, so the result does
// not depend on the order of the work.
#include <algorithm>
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

// Three consecutive rows of candidates (a magnitude where a pixel is a
// maximum across the edge, else 0), reused in turn. Their first and last
// columns, and the rows never written, stay 0: the outer ring.
class CandidateRows {
public:
    explicit CandidateRows(int cols) : cols_(cols), values_(3 * static_cast<std::size_t>(cols), 0.0f) {}

    float* row(int row) { return values_.data() + static_cast<std::size_t>(row % 3) * cols_; }
    void clear(int row) { std::fill(this->row(row), this->row(row) + cols_, 0.0f); }

private:
    std::size_t cols_;
    std::vector<float> values_;
};

// Row `out` of the candidates from the magnitudes above, here and below and
// the responses of this row. Every neighbour is read and the pair across
// the edge chosen by selects, so the loop has no branch.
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

// Row `out` of the result from the candidate rows above, here and below
// (0 where there is none). A candidate m is dropped when, in one of the
// four 2 x 2 blocks holding it, it is below each of the other three: <= a
// pixel earlier in the block's raster order, < a later one. Candidates are
// > 0 and never NaN, so a 0 (no candidate) in the block keeps m.
void thin_row(const float* above, const float* here, const float* below, float* out, int cols) {
    for (int j = 1; j < cols - 1; ++j) {
        const float m = here[j];
        // m is the block's bottom right, bottom left, top right, top left.
        const bool lowest_up_left = (m <= above[j - 1]) & (m <= above[j]) & (m <= here[j - 1]);
        const bool lowest_up_right = (m <= above[j]) & (m <= above[j + 1]) & (m < here[j + 1]);
        const bool lowest_down_left = (m <= here[j - 1]) & (m < below[j - 1]) & (m < below[j]);
        const bool lowest_down_right = (m < here[j + 1]) & (m < below[j]) & (m < below[j + 1]);
        const bool dropped = lowest_up_left | lowest_up_right | lowest_down_left | lowest_down_right;
        out[j] = dropped ? 0.0f : m;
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
    CandidateRows candidates(cols);
    detail::LargestMagnitude largest;
    // One step past the last row: the last candidate row is the outer ring's zeros.
    for (int i = 0; i <= rows; ++i) {
        if (i < rows) {
            detail::gradient_row(image.values + i * stride, stride, cols, magnitude, window.gx(i), window.gy(i),
                                 window.magnitudes(i));
            largest.offer(window.magnitudes(i), cols);
        }
        // Row i - 1 now has both its neighbour rows of magnitudes ...
        const int centre = i - 1;
        if (centre < 1) continue;
        if (centre < rows - 1)
            suppress_row(window.magnitudes(centre - 1), window.magnitudes(centre), window.magnitudes(i),
                         window.gx(centre), window.gy(centre), candidates.row(centre), cols);
        else
            candidates.clear(centre);
        // ... and row i - 2 both its neighbour rows of candidates.
        const int decided = centre - 1;
        if (decided < 1) continue;
        thin_row(candidates.row(decided - 1), candidates.row(decided), candidates.row(centre),
                 result.values + static_cast<std::ptrdiff_t>(decided) * cols, cols);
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
