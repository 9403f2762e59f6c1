#include <cstddef>
#include <memory>
#include <vector>

#include "imgproc/imgproc.hpp"
#include "imgproc/rank_check.hpp"

namespace imgproc {

namespace {

// weak_unreached + 1 == kept: reaching a weak pixel is one increment.
enum Label : unsigned char { not_edge = 0, weak_unreached = 1, kept = 2 };

}  // namespace

tensor::Tensor<float> hysterisis(const tensor::Tensor<float>& image, float low, float high) {
    detail::require_height_and_width(image, "hysterisis");
    const int height = image.dims[0];
    const int width = image.dims[1];
    tensor::Tensor<float> result(height, width);
    if (height == 0 || width == 0) return result;
    image.require_rank(2);

    // Labels live in a frame one pixel wider on every side whose border stays
    // `not_edge`, so the growth never needs a bounds test.
    const std::ptrdiff_t stride = static_cast<std::ptrdiff_t>(width) + 2;
    std::vector<unsigned char> label((static_cast<std::size_t>(height) + 2) * stride, not_edge);

    // FIFO queue of framed label positions. A position is appended only when
    // its label becomes `kept`, so each pixel enters at most once and
    // height * width entries always suffice (plus one spare slot for the
    // unconditional write below).
    const std::size_t pixels = static_cast<std::size_t>(height) * width;
    const std::unique_ptr<std::ptrdiff_t[]> queue(new std::ptrdiff_t[pixels + 1]);
    std::size_t tail = 0;

    // Classify each pixel once; strong pixels seed the queue in row-major
    // order. Branch-free: the next slot is always written and `tail` advances
    // only for a strong pixel, so noisy images cost no mispredictions.
    for (std::ptrdiff_t i = 0; i < height; ++i) {
        const float* in = image.values + i * width;
        const std::ptrdiff_t first = (i + 1) * stride + 1;
        for (std::ptrdiff_t j = 0; j < width; ++j) {
            const float v = in[j];
            const bool strong = v >= high;
            const bool weak = !strong & (v >= low);
            label[first + j] = static_cast<unsigned char>(strong ? kept : weak ? weak_unreached : not_edge);
            queue[tail] = first + j;
            tail += strong;
        }
    }

    // Breadth-first growth through the 8 neighbours, row above first.
    const std::ptrdiff_t neighbours[8] = {-stride - 1, -stride, -stride + 1, -1, 1, stride - 1, stride, stride + 1};
    for (std::size_t head = 0; head < tail; ++head) {
        const std::ptrdiff_t position = queue[head];
        for (const std::ptrdiff_t offset : neighbours) {
            const std::ptrdiff_t next = position + offset;
            if (label[next] == weak_unreached) {
                label[next] = kept;
                queue[tail++] = next;
            }
        }
    }

    // Every pixel that became `kept` went through the queue: exactly those are edges.
    const float value_of[3] = {0.0f, 0.0f, strong_value};
    for (std::ptrdiff_t i = 0; i < height; ++i) {
        const unsigned char* labels = label.data() + (i + 1) * stride + 1;
        float* out = result.values + i * width;
        for (std::ptrdiff_t j = 0; j < width; ++j) out[j] = value_of[labels[j]];
    }
    return result;
}

}  // namespace imgproc
