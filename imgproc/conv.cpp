#include <cstddef>
#include <cstdint>
#include <cstring>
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

// Position of the distinct weight that stands for (k, l) in an N x N kernel
// symmetric under both flips and the transpose, like the blur's: the pair
// (min(k, N-1-k), min(l, N-1-l)), sorted, numbered row by row.
constexpr int symmetric_index(int n, int k, int l) {
    int a = k < n - 1 - k ? k : n - 1 - k;
    int b = l < n - 1 - l ? l : n - 1 - l;
    if (a > b) {
        const int t = a;
        a = b;
        b = t;
    }
    const int half = (n + 1) / 2;
    return a * half - a * (a - 1) / 2 + (b - a);
}

std::uint32_t bits_of(float value) {
    std::uint32_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    return bits;
}

// Whether every weight of an N x N kernel has the same bits as the one
// standing for it (so -0 and +0 differ, as their products do).
bool is_symmetric(const float* kernel, int n) {
    for (int k = 0; k < n; ++k)
        for (int l = 0; l < n; ++l) {
            const int a = k < n - 1 - k ? k : n - 1 - k;
            const int b = l < n - 1 - l ? l : n - 1 - l;
            const float stand_in = a <= b ? kernel[a * n + b] : kernel[b * n + a];
            if (bits_of(kernel[k * n + l]) != bits_of(stand_in)) return false;
        }
    return true;
}

// R x C vectors of results: rows i .. i + R - 1, columns j .. j + C * lanes - 1.
// Each lane sums from +0 over the kernel row by row, column by column,
// rounding every product and every sum; the R * C sums are independent and
// advance side by side, so the adder never waits on one chain.
//
// With the kernel size fixed at compile time (KH x KW, fully unrolled) the
// block sweeps its image rows once: each pixel vector is loaded once and
// feeds every result row whose window holds it. For result row r, image row
// s holds kernel row s - r, and s increases: each sum still takes its terms
// in kernel order. A symmetric kernel (see symmetric_index) has few enough
// distinct weights to keep them all in registers; any other is read weight
// by weight.
template <class V, int R, int C, int KH, int KW, bool Symmetric>
[[gnu::always_inline]] inline void correlate_fixed_block(const Correlation& job, const V* kernel, std::ptrdiff_t i,
                                                         std::ptrdiff_t j) {
    constexpr int L = simd::lanes<V>;
    const std::ptrdiff_t stride = job.image_stride;
    const float* window = job.image + i * stride + j;

    constexpr int distinct = Symmetric ? symmetric_index(KH, KH / 2, KW / 2) + 1 : 1;
    V weights[distinct];
    if constexpr (Symmetric) {
#pragma GCC unroll 16
        for (int k = 0; k <= KH / 2; ++k)
#pragma GCC unroll 16
            for (int l = k; l <= KW / 2; ++l) weights[symmetric_index(KH, k, l)] = kernel[k * KW + l];
    }

    V sum[R][C];
#pragma GCC unroll 16
    for (int r = 0; r < R; ++r)
#pragma GCC unroll 16
        for (int c = 0; c < C; ++c) sum[r][c] = simd::broadcast<V>(0.0f);

#pragma GCC unroll 16
    for (int s = 0; s < R + KH - 1; ++s) {
        const float* image_row = window + s * stride;
#pragma GCC unroll 16
        for (int l = 0; l < KW; ++l) {
            V pixel[C];
#pragma GCC unroll 16
            for (int c = 0; c < C; ++c) pixel[c] = simd::load<V>(image_row + l + c * L);
#pragma GCC unroll 16
            for (int r = 0; r < R; ++r) {
                const int k = s - r;
                if (k < 0 || k >= KH) continue;
                V weight;
                if constexpr (Symmetric) {
                    weight = weights[symmetric_index(KH, k, l)];
                } else {
                    weight = kernel[k * KW + l];
                }
#pragma GCC unroll 16
                for (int c = 0; c < C; ++c) {
                    sum[r][c] = sum[r][c] + pixel[c] * weight;
                    simd::in_order(sum[r][c]);
                }
            }
            // Read each weight from the kernel again where it is next
            // needed; kept in registers, all of them would be spilled.
            simd::reload_memory();
        }
    }

    float* out = job.result + i * job.cols + j;
#pragma GCC unroll 16
    for (int r = 0; r < R; ++r)
#pragma GCC unroll 16
        for (int c = 0; c < C; ++c) simd::store<V>(out + r * job.cols + c * L, sum[r][c]);
}

// The same for a kernel of any size, read from the job: the kernel loops
// run outside the accumulator loops.
template <class V, int R, int C>
[[gnu::always_inline]] inline void correlate_any_block(const Correlation& job, std::ptrdiff_t i, std::ptrdiff_t j) {
    constexpr int L = simd::lanes<V>;
    const int kh = job.kh;
    const int kw = job.kw;
    const std::ptrdiff_t stride = job.image_stride;
    const float* window = job.image + i * stride + j;
    const float* kernel = job.kernel;

    V sum[R][C];
#pragma GCC unroll 16
    for (int r = 0; r < R; ++r)
#pragma GCC unroll 16
        for (int c = 0; c < C; ++c) sum[r][c] = simd::broadcast<V>(0.0f);

    for (int k = 0; k < kh; ++k) {
        for (int l = 0; l < kw; ++l) {
            const float weight = kernel[k * kw + l];
#pragma GCC unroll 16
            for (int r = 0; r < R; ++r)
#pragma GCC unroll 16
                for (int c = 0; c < C; ++c) {
                    const V product = simd::load<V>(window + (k + r) * stride + l + c * L) * weight;
                    sum[r][c] = sum[r][c] + product;
                    simd::in_order(sum[r][c]);
                }
            // A pixel loaded here is loaded again by the steps of the other
            // rows: reading it from the image again is cheaper than keeping
            // it, spilled to the stack.
            simd::reload_memory();
        }
    }

    float* out = job.result + i * job.cols + j;
#pragma GCC unroll 16
    for (int r = 0; r < R; ++r)
#pragma GCC unroll 16
        for (int c = 0; c < C; ++c) simd::store<V>(out + r * job.cols + c * L, sum[r][c]);
}

template <class V, int R, int C, int KH, int KW, bool Symmetric>
[[gnu::always_inline]] inline void correlate_block(const Correlation& job, const V* kernel, std::ptrdiff_t i,
                                                   std::ptrdiff_t j) {
    if constexpr (KH > 0) {
        correlate_fixed_block<V, R, C, KH, KW, Symmetric>(job, kernel, i, j);
    } else {
        correlate_any_block<V, R, C>(job, i, j);
    }
}

// Every column of result rows i .. i + R - 1. A row shorter than a block
// ends with a block that overlaps the previous one: it recomputes some
// results, to the same bits, instead of falling back to narrower code.
// Rows narrower than one vector use the scalar loop (V = float).
template <class V, int R, int C, int KH, int KW, bool Symmetric>
[[gnu::always_inline]] inline void correlate_rows(const Correlation& job, const V* kernel, const float* scalar_kernel,
                                                  std::ptrdiff_t i) {
    constexpr int L = simd::lanes<V>;
    const std::ptrdiff_t cols = job.cols;
    if (cols >= C * L) {
        std::ptrdiff_t j = 0;
        for (; j + C * L <= cols; j += C * L) correlate_block<V, R, C, KH, KW, Symmetric>(job, kernel, i, j);
        if (j < cols) correlate_block<V, R, C, KH, KW, Symmetric>(job, kernel, i, cols - C * L);
    } else if (cols >= L) {
        std::ptrdiff_t j = 0;
        for (; j + L <= cols; j += L) correlate_block<V, R, 1, KH, KW, Symmetric>(job, kernel, i, j);
        if (j < cols) correlate_block<V, R, 1, KH, KW, Symmetric>(job, kernel, i, cols - L);
    } else {
        for (std::ptrdiff_t j = 0; j < cols; ++j)
            correlate_block<float, R, 1, KH, KW, Symmetric>(job, scalar_kernel, i, j);
    }
}

// Blocks of R rows and C vectors (R * C sums in registers, with the pixels
// and weights in use), then the rows left one by one.
template <class V, int KH, int KW, bool Symmetric = false>
[[gnu::always_inline]] inline void correlate_sized(const Correlation& job) {
    constexpr int R = KH == 0 ? 2 : 4;
    constexpr int C = KH == 0 ? 4 : 2;
    // Each weight broadcast to a vector once per call.
    constexpr int taps = KH > 0 ? KH * KW : 1;
    V kernel[taps];
    if constexpr (KH > 0)
        for (int t = 0; t < taps; ++t) kernel[t] = simd::broadcast<V>(job.kernel[t]);
    std::ptrdiff_t i = 0;
    for (; i + R <= job.rows; i += R) correlate_rows<V, R, C, KH, KW, Symmetric>(job, kernel, job.kernel, i);
    for (; i < job.rows; ++i) correlate_rows<V, 1, C, KH, KW, Symmetric>(job, kernel, job.kernel, i);
}

// The kernels of the blur and of the gradient are unrolled; any other size
// runs the same blocks with the kernel loops kept.
template <class V>
[[gnu::always_inline]] inline void correlate(const Correlation& job) {
    if (job.kh == 5 && job.kw == 5) {
        if (is_symmetric(job.kernel, 5)) {
            correlate_sized<V, 5, 5, true>(job);
        } else {
            correlate_sized<V, 5, 5>(job);
        }
    } else if (job.kh == 3 && job.kw == 3) {
        if (is_symmetric(job.kernel, 3)) {
            correlate_sized<V, 3, 3, true>(job);
        } else {
            correlate_sized<V, 3, 3>(job);
        }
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
