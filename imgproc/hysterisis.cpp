#include <cstddef>
#include <vector>

#include "imgproc/imgproc.hpp"
#include "imgproc/rank_check.hpp"

namespace imgproc {

namespace {

enum Label : unsigned char { not_edge, weak_unreached, kept };

}  // namespace

tensor::Tensor<float> hysterisis(const tensor::Tensor<float>& image, float low, float high) {
    detail::require_height_and_width(image, "hysterisis");
    const int height = image.dims[0];
    const int width = image.dims[1];
    tensor::Tensor<float> result(height, width);
    if (height == 0 || width == 0) return result;
    image.require_rank(2);

    // Classify every pixel once; strong pixels seed the queue in row-major
    // order. A position is queued only when its label becomes `kept`, so each
    // pixel enters the queue at most once.
    const std::size_t count = static_cast<std::size_t>(height) * width;
    std::vector<Label> label(count, not_edge);
    std::vector<int> queue;  // row-major positions; `head` is the front
    for (std::size_t p = 0; p < count; ++p) {
        const float v = image.values[p];
        if (v >= high) {
            label[p] = kept;
            queue.push_back(static_cast<int>(p));
        } else if (v >= low) {
            label[p] = weak_unreached;
        }
    }

    // Grow through 8-connected weak pixels, breadth first.
    for (std::size_t head = 0; head < queue.size(); ++head) {
        const int position = queue[head];
        result.values[position] = strong_value;
        const int i = position / width;
        const int j = position % width;
        for (int n = i - 1; n <= i + 1; ++n) {
            if (n < 0 || n >= height) continue;
            for (int m = j - 1; m <= j + 1; ++m) {
                if (m < 0 || m >= width) continue;
                const int neighbour = n * width + m;
                if (label[neighbour] == weak_unreached) {
                    label[neighbour] = kept;
                    queue.push_back(neighbour);
                }
            }
        }
    }
    return result;
}

}  // namespace imgproc
