#include <cstddef>
#include <stdexcept>

#include "imgproc/imgproc.hpp"
#include "imgproc/shape_checks.hpp"
#include "imgproc/simd.hpp"

namespace imgproc {

namespace {

struct Correlation {
    const float* image;
    std::ptrdiff_t image_stride;
    const float* kernel;
    int kh;
    int kw;
    float* result;
    std::ptrdiff_t rows;
    std::ptrdiff_t cols;
};

// R x C vectors of results: rows i .. i + R - 1, columns j .. j + C * lanes - 1.
// Each lane sums from +0 over the kernel row by row, column by column,
// rounding every product and every sum. The kernel loops run outside the
// accumulator loops, so the R * C independent sums advance side by side and
// the adder never waits for one chain. KH and KW fix the kernel size at
// compile time (fully unrolled); 0 reads it from the job.
template <class V, int R, int C, int KH, int KW>
[[gnu::always_inline]] inline void correlate_block(const Correlation& job, std::ptrdiff_t i, std::ptrdiff_t j) {
    constexpr int L = simd::lanes<V>;
    const int kh = KH ? KH : job.kh;
    const int kw = KW ? KW : job.kw;
    const std::ptrdiff_t stride = job.image_stride;
    const float* window = job.image + i * stride + j;

    V sum[R][C];
#pragma GCC unroll 8
    for (int r = 0; r < R; ++r)
#pragma GCC unroll 8
        for (int c = 0; c < C; ++c) sum[r][c] = simd::broadcast<V>(0.0f);

#pragma GCC unroll 8
    for (int k = 0; k < kh; ++k) {
#pragma GCC unroll 8
        for (int l = 0; l < kw; ++l) {
            const float weight = job.kernel[k * kw + l];
            const float* tap = window + k * stride + l;
#pragma GCC unroll 8
            for (int r = 0; r < R; ++r)
#pragma GCC unroll 8
                for (int c = 0; c < C; ++c) {
                    const V product = simd::load<V>(tap + r * stride + c * L) * weight;
                    sum[r][c] = sum[r][c] + product;
                    simd::in_order(sum[r][c]);
                }
        }
    }

    float* out = job.result + i * job.cols + j;
#pragma GCC unroll 8
    for (int r = 0; r < R; ++r)
#pragma GCC unroll 8
        for (int c = 0; c < C; ++c) simd::store<V>(out + r * job.cols + c * L, sum[r][c]);
}

// Every column of result rows i .. i + R - 1. A row shorter than a block
// ends with a block that overlaps the previous one: it recomputes some
// results, to the same bits, instead of falling back to narrower code.
// Rows narrower than one vector use the scalar loop (V = float).
template <class V, int R, int KH, int KW>
[[gnu::always_inline]] inline void correlate_rows(const Correlation& job, std::ptrdiff_t i) {
    constexpr int L = simd::lanes<V>;
    constexpr int C = 4;
    const std::ptrdiff_t cols = job.cols;
    if (cols >= C * L) {
        std::ptrdiff_t j = 0;
        for (; j + C * L <= cols; j += C * L) correlate_block<V, R, C, KH, KW>(job, i, j);
        if (j < cols) correlate_block<V, R, C, KH, KW>(job, i, cols - C * L);
    } else if (cols >= L) {
        std::ptrdiff_t j = 0;
        for (; j + L <= cols; j += L) correlate_block<V, R, 1, KH, KW>(job, i, j);
        if (j < cols) correlate_block<V, R, 1, KH, KW>(job, i, cols - L);
    } else {
        for (std::ptrdiff_t j = 0; j < cols; ++j) correlate_block<float, R, 1, KH, KW>(job, i, j);
    }
}

template <class V, int KH, int KW>
[[gnu::always_inline]] inline void correlate_sized(const Correlation& job) {
    constexpr int R = 2;
    std::ptrdiff_t i = 0;
    for (; i + R <= job.rows; i += R) correlate_rows<V, R, KH, KW>(job, i);
    for (; i < job.rows; ++i) correlate_rows<V, 1, KH, KW>(job, i);
}

// The kernels of the blur and of the gradient are unrolled; any other size
// runs the same blocks with the kernel loops kept.
template <class V>
[[gnu::always_inline]] inline void correlate(const Correlation& job) {
    if (job.kh == 5 && job.kw == 5) {
        correlate_sized<V, 5, 5>(job);
    } else if (job.kh == 3 && job.kw == 3) {
        correlate_sized<V, 3, 3>(job);
    } else {
        correlate_sized<V, 0, 0>(job);
    }
}

void correlate_baseline(const Correlation& job) { correlate<simd::f32x4>(job); }

[[gnu::target("avx2")]] void correlate_avx2(const Correlation& job) { correlate<simd::f32x8>(job); }

}  // namespace

tensor::Tensor<float> conv(const tensor::Tensor<float>& image, const tensor::Tensor<float>& kernel) {
    if (image.rank != 2 || kernel.rank != 2) throw std::runtime_error("conv: must have rank 2");
    const int kh = kernel.dims[0];
    const int kw = kernel.dims[1];
    const detail::Shape shape = detail::correlation_shape(image, kh, kw);

    tensor::Tensor<float> result(shape.rows, shape.cols, tensor::uninitialized);
    const Correlation job{image.values, image.dims[1], kernel.values, kh, kw, result.values, shape.rows, shape.cols};
    if (simd::use_avx2()) {
        correlate_avx2(job);
    } else {
        correlate_baseline(job);
    }
    return result;
}

}  // namespace imgproc
