// The gradient in two passes over its result, instead of two correlations,
// a magnitude image and a scaled copy:
//   1. per pixel gx, gy and the sum of squares gy*gy + gx*gx, stored in the
//      result, and the largest sum of squares;
//   2. in place: the square root, times 255 / (largest magnitude).
//
// gx and gy are the correlations with the two 3 x 3 kernels: nine products
// summed from +0 in kernel order. Where the three image rows under a result
// row are finite, fewer operations give the same squares:
//   - a product with weight 0 is +-0, and adding +-0 to a sum that started at
//     +0 changes nothing (under round-to-nearest such a sum is never -0);
//   - a weight of 1, -1, 2 or -2 gives the pixel, its negation or its double,
//     exactly; a + (-b) is a - b, and rounding is symmetric, so
//     (-a) + (-b) is -(a + b);
//   - starting from -p instead of 0 + (-p) can change only the sign of a zero
//     sum, and that sign survives neither later additions of non-zero terms
//     nor the squaring.
// A row whose windows hold an infinity or a NaN (where inf * 0 is NaN) takes
// the plain sums. The square root is correctly rounded and never decreasing,
// so the largest magnitude is the root of the largest sum of squares.
#include <immintrin.h>
#include <cmath>
#include <cstddef>
#include <stdexcept>

#include "imgproc/imgproc.hpp"
#include "imgproc/shape_checks.hpp"
#include "imgproc/simd.hpp"

namespace imgproc {

namespace {

// The search for the largest magnitude starts from the lowest 32-bit integer,
// -2^31, and takes a magnitude only when strictly greater: a NaN never wins,
// and when every magnitude is NaN the maximum stays at this start.
constexpr float kMaximumSearchStart = -2147483648.0f;

// Sum of squares of the windows whose top-left pixels are a[0 .. lanes),
// with b and c the two rows below a.
template <class V>
[[gnu::always_inline]] inline V squares_shortcut(const float* a, const float* b, const float* c) {
    using simd::load;
    const V a0 = load<V>(a), a1 = load<V>(a + 1), a2 = load<V>(a + 2);
    const V b0 = load<V>(b), b2 = load<V>(b + 2);
    const V c0 = load<V>(c), c1 = load<V>(c + 1), c2 = load<V>(c + 2);
    // Doubled by a multiplication the compiler cannot see as one (it would
    // turn x * 2 into x + x): the multiplier has idle capacity, the adder none.
    V two = simd::broadcast<V>(2.0f);
    simd::in_order(two);
    const V gx = ((((a2 - a0) - b0 * two) + b2 * two) - c0) + c2;
    const V gy = ((c0 - ((a0 + a1 * two) + a2)) + c1 * two) + c2;
    return gy * gy + gx * gx;
}

// The same from the plain definition: every product, zero weights included.
template <class V>
[[gnu::always_inline]] inline V squares_plain(const float* a, const float* b, const float* c) {
    static constexpr float x_weights[3][3] = {{-1, 0, 1}, {-2, 0, 2}, {-1, 0, 1}};
    static constexpr float y_weights[3][3] = {{-1, -2, -1}, {0, 0, 0}, {1, 2, 1}};
    const float* rows[3] = {a, b, c};
    V gx = simd::broadcast<V>(0.0f);
    V gy = simd::broadcast<V>(0.0f);
#pragma GCC unroll 3
    for (int k = 0; k < 3; ++k)
#pragma GCC unroll 3
        for (int l = 0; l < 3; ++l) {
            const V pixel = simd::load<V>(rows[k] + l);
            gx = gx + pixel * x_weights[k][l];
            gy = gy + pixel * y_weights[k][l];
        }
    return gy * gy + gx * gx;
}

// Whether every value of p[0 .. n) is finite: x * 0 is +-0 for finite x and
// NaN otherwise, and +0 plus +-0 stays +0. Four sums, so that the adds do
// not wait on each other.
template <class V>
[[gnu::always_inline]] inline bool all_finite(const float* p, std::ptrdiff_t n) {
    constexpr int L = simd::lanes<V>;
    V sums[4] = {simd::broadcast<V>(0.0f), simd::broadcast<V>(0.0f), simd::broadcast<V>(0.0f),
                 simd::broadcast<V>(0.0f)};
    std::ptrdiff_t j = 0;
    for (; j + 4 * L <= n; j += 4 * L)
#pragma GCC unroll 4
        for (int q = 0; q < 4; ++q) sums[q] = sums[q] + simd::load<V>(p + j + q * L) * 0.0f;
    for (; j + L <= n; j += L) sums[0] = sums[0] + simd::load<V>(p + j) * 0.0f;
    float sum = 0.0f;
    for (; j < n; ++j) sum = sum + p[j] * 0.0f;
    const V total = (sums[0] + sums[1]) + (sums[2] + sums[3]);
    return !simd::any(total != 0.0f) && sum == 0.0f;
}

// Sums of squares of one result row into out[0 .. cols), and their maximum
// folded into `largest` lane by lane (NaN never wins a comparison).
template <class V, bool Shortcut>
[[gnu::always_inline]] inline void squares_row(const float* a, std::ptrdiff_t stride, float* out, std::ptrdiff_t cols,
                                               V& largest) {
    constexpr int L = simd::lanes<V>;
    // The last vector overlaps the one before it: it stores the same bits again.
    const std::ptrdiff_t last = cols - L;
    for (std::ptrdiff_t j = 0;; j += L) {
        if (j > last) j = last;
        V sq;
        if constexpr (Shortcut) {
            sq = squares_shortcut<V>(a + j, a + stride + j, a + 2 * stride + j);
        } else {
            sq = squares_plain<V>(a + j, a + stride + j, a + 2 * stride + j);
        }
        simd::store<V>(out + j, sq);
        largest = sq > largest ? sq : largest;
        if (j == last) break;
    }
}

struct Gradient {
    const float* image;
    std::ptrdiff_t stride;
    float* out;
    std::ptrdiff_t rows;
    std::ptrdiff_t cols;
};

// Pass 1 over every row; returns the largest sum of squares, or -1 when
// every one is NaN.
template <class V>
[[gnu::always_inline]] inline float squares_image(const Gradient& job) {
    if constexpr (simd::lanes < V >> 1) {
        if (job.cols < simd::lanes<V>) return squares_image<float>(job);
    }
    V largest = simd::broadcast<V>(-1.0f);
    const std::ptrdiff_t width = job.stride;
    // Finiteness of the three image rows under the current result row.
    bool finite[3] = {all_finite<V>(job.image, width), all_finite<V>(job.image + width, width), false};
    for (std::ptrdiff_t i = 0; i < job.rows; ++i) {
        const float* a = job.image + i * width;
        finite[2] = all_finite<V>(a + 2 * width, width);
        float* out = job.out + i * job.cols;
        if (finite[0] && finite[1] && finite[2]) {
            squares_row<V, true>(a, width, out, job.cols, largest);
        } else {
            squares_row<V, false>(a, width, out, job.cols, largest);
        }
        finite[0] = finite[1];
        finite[1] = finite[2];
    }
    float result = -1.0f;
    for (int k = 0; k < simd::lanes<V>; ++k) {
        float lane;
        if constexpr (sizeof(V) == sizeof(float)) {
            lane = largest;
        } else {
            lane = largest[k];
        }
        if (lane > result) result = lane;
    }
    return result;
}

float squares_baseline(const Gradient& job) { return squares_image<simd::f32x4>(job); }

[[gnu::target("avx2")]] float squares_avx2(const Gradient& job) { return squares_image<simd::f32x8>(job); }

// Pass 2: out[p] = sqrt(out[p]) * scale, the root correctly rounded.
void scale_roots_baseline(float* out, std::ptrdiff_t count, float scale) {
    std::ptrdiff_t p = 0;
    const __m128 factor = _mm_set1_ps(scale);
    for (; p + 4 <= count; p += 4) _mm_storeu_ps(out + p, _mm_mul_ps(_mm_sqrt_ps(_mm_loadu_ps(out + p)), factor));
    for (; p < count; ++p) out[p] = std::sqrt(out[p]) * scale;
}

[[gnu::target("avx2")]] void scale_roots_avx2(float* out, std::ptrdiff_t count, float scale) {
    std::ptrdiff_t p = 0;
    const __m256 factor = _mm256_set1_ps(scale);
    for (; p + 8 <= count; p += 8)
        _mm256_storeu_ps(out + p, _mm256_mul_ps(_mm256_sqrt_ps(_mm256_loadu_ps(out + p)), factor));
    for (; p < count; ++p) out[p] = std::sqrt(out[p]) * scale;
}

}  // namespace

tensor::Tensor<float> sobel_operator(const tensor::Tensor<float>& image) {
    // Kept for compatibility: the "conv: " prefix, pinned by
    // test_stages.py::test_correlating_stages_refuse_every_other_rank_through_conv.
    if (image.rank != 2) throw std::runtime_error("conv: must have rank 2");
    const detail::Shape shape = detail::correlation_shape(image, 3, 3);
    tensor::Tensor<float> result(shape.rows, shape.cols, tensor::uninitialized);
    if (shape.rows == 0 || shape.cols == 0) return result;

    const Gradient job{image.values, image.dims[1], result.values, shape.rows, shape.cols};
    const bool avx2 = simd::use_avx2();
    const float largest_square = avx2 ? squares_avx2(job) : squares_baseline(job);

    // A maximum of 0 gives an infinite scale and NaN results.
    const float maximum = largest_square >= 0.0f ? std::sqrt(largest_square) : kMaximumSearchStart;
    const float scale = 255.0f / maximum;
    const std::ptrdiff_t count = static_cast<std::ptrdiff_t>(shape.rows) * shape.cols;
    if (avx2) {
        scale_roots_avx2(result.values, count, scale);
    } else {
        scale_roots_baseline(result.values, count, scale);
    }
    return result;
}

}  // namespace imgproc
