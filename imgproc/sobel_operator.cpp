// The gradient in two passes over its result, instead of two correlations,
// a magnitude image and a scaled copy:
//   1. per pixel the sum of squares gy*gy + gx*gx (kernels/gradient.inl),
//      stored in the result, and the largest sum of squares;
//   2. in place: the square root, times 255 / (largest magnitude).
// The square root is correctly rounded and never decreasing, so the largest
// magnitude is the root of the largest sum of squares.
#include <cmath>
#include <cstddef>
#include <stdexcept>

#include "imgproc/imgproc.hpp"
#include "imgproc/shape_checks.hpp"
#include "imgproc/shared_weights.hpp"
#include "imgproc/simd.hpp"

namespace imgproc {

float detail::largest_magnitude(float largest_square) {
    // The search for the largest magnitude starts from the lowest 32-bit
    // integer, -2^31, and takes a magnitude only when strictly greater: a NaN
    // never wins, and when every magnitude is NaN the maximum stays at this
    // start.
    constexpr float maximum_search_start = -2147483648.0f;
    return largest_square >= 0.0f ? std::sqrt(largest_square) : maximum_search_start;
}

float detail::gradient_scale(float largest_square) {
    // A maximum of 0 gives an infinite scale and NaN results.
    return 255.0f / largest_magnitude(largest_square);
}

tensor::Tensor<float> sobel_operator(const tensor::Tensor<float>& image) {
    // Kept for compatibility: the "conv: " prefix, pinned by
    // test_stages.py::test_correlating_stages_refuse_every_other_rank_through_conv.
    if (image.rank != 2) throw std::runtime_error("conv: must have rank 2");
    const detail::Shape shape = detail::correlation_shape(image, 3, 3);
    tensor::Tensor<float> result(shape.rows, shape.cols, tensor::uninitialized);
    if (shape.rows == 0 || shape.cols == 0) return result;

    const kernels::Table& kernels = simd::kernels();
    const kernels::Gradient job{image.values, image.dims[1], result.values, shape.rows, shape.cols};
    const float scale = detail::gradient_scale(kernels.squares(job));
    kernels.scale_roots(result.values, static_cast<std::ptrdiff_t>(shape.rows) * shape.cols, scale);
    return result;
}

}  // namespace imgproc
