#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "imgproc/imgproc.hpp"
#include "imgproc/shape_checks.hpp"
#include "imgproc/shared_weights.hpp"
#include "imgproc/simd.hpp"
#include "tensor/storage.hpp"

namespace imgproc {

namespace {

// Checked in the order the stages check: the blur count, the shape, then
// the thresholds. NaN thresholds pass, as they do in the hysteresis.
void check_thresholds(const EdgeMapOptions& options) {
    const std::string name = options.name;
    if (options.low < 0 || options.high < 0) throw std::runtime_error(name + ": thresholds must be >= 0");
    if (options.low > options.high) throw std::runtime_error(name + ": low must be <= high");
}

kernels::PixelType kernel_type(GreyImage::Type type) {
    switch (type) {
        case GreyImage::Type::u8: return kernels::PixelType::u8;
        case GreyImage::Type::u16: return kernels::PixelType::u16;
        default: return kernels::PixelType::f32;
    }
}

// The passes of the edge map over one image: pass 1 into `squares` (room
// for the map's floats), pass 2 into `labels` (room for its bytes).
class EdgeMapPasses {
public:
    EdgeMapPasses(const GreyImage& image, const EdgeMapOptions& options, const EdgeMapShape& shape, float* squares,
                  std::uint8_t* labels)
        : blur_kernel_(detail::blur_kernel()),
          rows_(static_cast<std::size_t>(kernels::edge_map_row_floats(options.blur, image.cols))),
          word_maxima_(static_cast<std::size_t>(shape.rows * kernels::edge_map_words(shape.cols))),
          job_{image.pixels,        kernel_type(image.type),
               image.rows,          image.cols,
               image.stride,        options.blur,
               blur_kernel_.values, options.low,
               options.high,        shape.rows,
               shape.cols,          squares,
               rows_.get(),         labels,
               word_maxima_.get()} {}

    // Pass 1: the largest sum of squares, -1 when every one is NaN.
    float squares() const { return simd::kernels().edge_squares(job_); }
    // Pass 2 with the hysteresis: the edge map, 0 or 255.
    void labels(float scale) const { simd::kernels().edge_labels(job_, scale); }
    // Pass 2 without it: the marks.
    void marks(float scale) const { simd::kernels().edge_marks(job_, scale); }

private:
    const tensor::Tensor<float> blur_kernel_;
    tensor::storage::KeptArray<float> rows_;
    tensor::storage::KeptArray<float> word_maxima_;
    const kernels::EdgeMapJob job_;
};

// Runs both passes; `squares` has room for the result's floats.
void run_edge_map(const GreyImage& image, const EdgeMapOptions& options, const EdgeMapShape& shape, float* squares,
                  std::uint8_t* labels) {
    const EdgeMapPasses passes(image, options, shape, squares, labels);
    passes.labels(detail::gradient_scale(passes.squares()));
}

}  // namespace

void check_blur(const EdgeMapOptions& options) {
    if (options.blur < 1) throw std::runtime_error(std::string(options.name) + ": blur must be >= 1");
}

EdgeMapShape edge_map_shape(int rows, int cols, const EdgeMapOptions& options) {
    check_blur(options);
    // Each blur pass takes 4 from each side, the gradient 2.
    const long long shrink = 4LL * options.blur + 2;
    if (rows - shrink < 0 || cols - shrink < 0) throw std::runtime_error("conv: image is too small for the kernel");
    check_thresholds(options);
    return {static_cast<int>(rows - shrink), static_cast<int>(cols - shrink)};
}

void edge_map_bytes(const GreyImage& image, const EdgeMapOptions& options, std::uint8_t* out) {
    const EdgeMapShape shape = edge_map_shape(image.rows, image.cols, options);
    const std::size_t count = static_cast<std::size_t>(shape.rows) * shape.cols;
    if (count == 0) return;
    tensor::storage::KeptArray<float> squares(count);
    run_edge_map(image, options, shape, squares.get(), out);
}

float edge_map_largest_magnitude(const GreyImage& image, const EdgeMapOptions& options) {
    const EdgeMapShape shape = edge_map_shape(image.rows, image.cols, options);
    const std::size_t count = static_cast<std::size_t>(shape.rows) * shape.cols;
    if (count == 0) return detail::largest_magnitude(-1.0f);
    tensor::storage::KeptArray<float> squares(count);
    return detail::largest_magnitude(EdgeMapPasses(image, options, shape, squares.get(), nullptr).squares());
}

void edge_map_marks(const GreyImage& image, const EdgeMapOptions& options, float scale, std::uint8_t* out) {
    const EdgeMapShape shape = edge_map_shape(image.rows, image.cols, options);
    const std::size_t count = static_cast<std::size_t>(shape.rows) * shape.cols;
    if (count == 0) return;
    tensor::storage::KeptArray<float> squares(count);
    const EdgeMapPasses passes(image, options, shape, squares.get(), out);
    passes.squares();
    passes.marks(scale);
}

tensor::Tensor<float> edge_map(const tensor::Tensor<float>& image, const EdgeMapOptions& options) {
    check_blur(options);
    if (image.rank != 2) throw std::runtime_error("conv: must have rank 2");
    const EdgeMapShape shape = edge_map_shape(image.dims[0], image.dims[1], options);
    tensor::Tensor<float> result(shape.rows, shape.cols, tensor::uninitialized);
    const std::size_t count = static_cast<std::size_t>(shape.rows) * shape.cols;
    if (count == 0) return result;
    // The sums of squares go into the result, which is written last.
    tensor::storage::KeptArray<std::uint8_t> labels(count);
    const GreyImage grey{image.values, GreyImage::Type::f32, image.dims[0], image.dims[1], image.dims[1]};
    run_edge_map(grey, options, shape, result.values, labels.get());
    for (std::size_t p = 0; p < count; ++p) result.values[p] = labels.get()[p] != 0 ? strong_value : 0.0f;
    return result;
}

}  // namespace imgproc
