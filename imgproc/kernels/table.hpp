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
#include <cstdint>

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

// Element type of a grey image handed to the edge map.
enum class PixelType { f32, u8, u16 };

// The edge map of a height x width image (row stride in elements): the blur
// `times` times with `blur_kernel` (5 x 5), the gradient, the suppression and
// the hysteresis, without any image-sized float result in between. The
// result is out_rows x out_cols (the input shrunk by 4 * times + 2, both > 0).
struct EdgeMapJob {
    const void* pixels;
    PixelType type;
    std::ptrdiff_t height;
    std::ptrdiff_t width;
    std::ptrdiff_t stride;
    int times;
    const float* blur_kernel;
    float low;
    float high;
    std::ptrdiff_t out_rows;
    std::ptrdiff_t out_cols;
    float* squares;        // out_rows * out_cols floats
    float* rows;           // edge_map_row_floats(times, width) floats
    std::uint8_t* labels;  // out_rows * out_cols bytes: the edge map, 0 or 255
    // out_rows * edge_map_words(out_cols) floats: pass 1 leaves in each the
    // largest sum of squares of a row's 64 columns (NaN aside, -1 if all are
    // NaN; the last word may also count a few columns of the one before).
    float* word_maxima;
};

// Words of 64 columns in a row of the map.
inline constexpr std::ptrdiff_t edge_map_words(std::ptrdiff_t cols) { return (cols + 63) / 64; }

// Rows kept per level of the edge map's row pipeline (the input, when it is
// not float, and each blur pass), and the floats its row buffers need: one
// ring of rows per level, and four rows for the suppression.
inline constexpr int ring_rows = 16;
inline constexpr std::ptrdiff_t edge_map_row_floats(int times, std::ptrdiff_t width) {
    return (static_cast<std::ptrdiff_t>(times) + 1) * ring_rows * width + 4 * width;
}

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
    // Edge map pass 1: blur and gradient streamed through the row rings into
    // `squares`; returns the largest sum of squares (-1 when all are NaN).
    float (*edge_squares)(const EdgeMapJob& job);
    // Edge map pass 2: roots times `scale`, suppression and classification
    // streamed into `labels`, then the hysteresis on the labels (its stack
    // in `squares`, used up by then).
    void (*edge_labels)(const EdgeMapJob& job, float scale);
    // Edge map pass 2 without the hysteresis: `labels` gets the marks
    // label_none (0), label_weak (1) and label_kept (255) as classified.
    void (*edge_marks)(const EdgeMapJob& job, float scale);
};

extern const Table baseline_table;
extern const Table avx2_table;

}  // namespace kernels
}  // namespace imgproc
