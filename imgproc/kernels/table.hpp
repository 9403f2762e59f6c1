// The stage kernels: raw spans in, raw spans out, no checks and no
// allocation (the stage files do both).
//
// Every kernel is written once, in the .inl files of this folder, as
// templates over a vector type, and compiled once per target: baseline.cpp
// builds them for the baseline x86-64 (4 lanes, SSE2), avx2.cpp with -mavx2
// (8 lanes); FMA is never enabled. Each target's code has internal linkage
// in its own unit, so no helper of one target can stand in for the other's;
// only its table below is shared. The stages call kernels() (simd.hpp),
// which returns the table chosen once for this processor.
#pragma once

#include <cstddef>

namespace imgproc {
namespace kernels {

// Correlation of rows x cols results with a kh x kw kernel: result (i, j)
// sums image (i + k, j + l) * kernel (k, l) over k, l.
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

// Sums of squares of the Sobel gradient of rows x cols windows of `image`.
struct Gradient {
    const float* image;
    std::ptrdiff_t stride;
    float* out;
    std::ptrdiff_t rows;
    std::ptrdiff_t cols;
};

struct Table {
    void (*correlate)(const Correlation& job);
    // Pass 1 of the gradient; returns the largest sum of squares, -1 when all are NaN.
    float (*squares)(const Gradient& job);
    // out[p] = sqrt(out[p]) * scale.
    void (*scale_roots)(float* out, std::ptrdiff_t count, float scale);
    void (*suppress)(const float* in, float* out, std::ptrdiff_t height, std::ptrdiff_t width);
    void (*classify)(const float* in, float* out, std::ptrdiff_t count, float low, float high);
    void (*hysteresis)(const float* in, float* labels, std::ptrdiff_t height, std::ptrdiff_t width, float low,
                       float high);
};

extern const Table baseline_table;
extern const Table avx2_table;

}  // namespace kernels
}  // namespace imgproc
