// Edge-detection stages on rank-2 float images: free functions that read
// their tensors through const references and return new tensors by value.
//
// Every stage works in single precision in a fixed order of operations, so
// its results are reproducible bit for bit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "tensor/tensor.hpp"

namespace imgproc {

// Marker values of the threshold stages.
constexpr float strong_value = 255.0f;
constexpr float weak_value = 50.0f;

// Correlation of `image` with `kernel` (no flip, no border extension):
// (H - kh + 1) x (W - kw + 1) results, each summed from 0 over the kernel
// row by row, column by column, rounding every product and every sum.
tensor::Tensor<float> conv(const tensor::Tensor<float>& image, const tensor::Tensor<float>& kernel);

// Element-wise `source[i] <operation> scalar` for `operation` "div" or "mul".
tensor::Tensor<float> scalar_op(const tensor::Tensor<float>& source, float scalar, const std::string& operation);

// `times` correlations with the 5 x 5 Gaussian kernel (weights / 159); writes
// "gaussian_blur" and a newline to std::cout, flushed, before each pass.
// `between_passes`, when given, is called after every pass but the last; an
// exception it throws ends the blur (the caller uses it to notice signals).
tensor::Tensor<float> gaussian_blur(const tensor::Tensor<float>& image, int times,
                                    const std::function<void()>& between_passes = {});

// Sobel gradient magnitude, scaled by 255 / (largest magnitude).
tensor::Tensor<float> sobel_operator(const tensor::Tensor<float>& image);

// Keeps each interior pixel that is >= both neighbours along at least one of
// the four lines through it; everything else, border included, becomes 0.
tensor::Tensor<float> non_max_suppression(const tensor::Tensor<float>& image);

// 255 where value >= high, else 50 where value >= low, else 0.
tensor::Tensor<float> double_threshold(const tensor::Tensor<float>& image, float low, float high);

// 255 for strong pixels (>= high) and for weak pixels (>= low) joined to a
// strong one through 8-connected weak pixels; 0 elsewhere. Linear time.
tensor::Tensor<float> hysterisis(const tensor::Tensor<float>& image, float low, float high);

// The edge map hysterisis(non_max_suppression(sobel_operator(
// gaussian_blur(image, blur))), low, high), computed in two streamed passes
// without those float images: the same values, bit for bit, for every input,
// and no trace line. It refuses what the stages would refuse, with their
// messages, and `blur` < 1 or thresholds that are not 0 <= low <= high with
// "<name>: ..." messages. Working memory beyond the input and the result:
// 5 bytes per result pixel (kept for reuse, see tensor/storage.hpp) and a few
// rows per blur pass.
struct EdgeMapOptions {
    const char* name;  // of the caller, for messages
    int blur;
    float low;
    float high;
};

// A grey image by its memory: rows x cols pixels of float, 8-bit or 16-bit
// values, rows `stride` elements apart. The values are read as floats.
struct GreyImage {
    const void* pixels;
    enum class Type { f32, u8, u16 } type;
    int rows;
    int cols;
    std::ptrdiff_t stride;
};

struct EdgeMapShape {
    int rows;
    int cols;
};

// Refuses a blur count below 1: checked before anything about the image.
void check_blur(const EdgeMapOptions& options);

// Checks the options and the image size; returns the shape of the edge map.
EdgeMapShape edge_map_shape(int rows, int cols, const EdgeMapOptions& options);

// Writes the edge map, 0 or 255, into out[0 .. rows * cols) of
// edge_map_shape(image.rows, image.cols, options).
void edge_map_bytes(const GreyImage& image, const EdgeMapOptions& options, std::uint8_t* out);

// For edge maps computed piece by piece, each piece an image with the
// halo its map needs (the hysteresis joins the pieces afterwards; see
// components.hpp). The same checks as edge_map_bytes.
//
// The largest gradient magnitude of the image after the blur, whose 255 /
// (largest over every piece) is the scale of the whole image's magnitudes;
// -2^31 when every magnitude is NaN.
float edge_map_largest_magnitude(const GreyImage& image, const EdgeMapOptions& options);

// The marks of the double threshold on the suppressed magnitudes times
// `scale` (1 for the unscaled magnitudes): 255 strong (>= high), 1 weak
// (>= low), 0 neither, into out[0 .. rows * cols) of edge_map_shape.
void edge_map_marks(const GreyImage& image, const EdgeMapOptions& options, float scale, std::uint8_t* out);

// The edge map as a float tensor of 0 and 255, as hysterisis returns it.
tensor::Tensor<float> edge_map(const tensor::Tensor<float>& image, const EdgeMapOptions& options);

}  // namespace imgproc
