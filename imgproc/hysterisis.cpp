// Hysteresis inside its own result, with no other memory of image size:
//   1. the result holds the labels of the double threshold: 255 strong,
//      50 weak, 0 neither;
//   2. growth: every strong pixel turns its weak neighbours into kept ones,
//      and so on through 8-connected weak pixels. The pixels still to be
//      visited form a stack threaded through the result itself: a pending
//      pixel holds the position of the next one, tagged with the sign bit,
//      a bit pattern that no label has. Popping it writes 255;
//   3. the weak pixels never reached become 0.
// The kept set does not depend on the order of the growth: it is every
// strong pixel and every weak pixel joined to one by weak pixels.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <emmintrin.h>

#include "imgproc/imgproc.hpp"
#include "imgproc/shape_checks.hpp"
#include "imgproc/simd.hpp"

namespace imgproc {

namespace {

constexpr std::uint32_t pending_tag = 0x80000000u;
constexpr std::uint32_t stack_end = 0x7fffffffu;  // no pixel has this position: counts are below 2^31

// Inlined into each path's function: a call from 8-lane code into baseline
// code would run SSE instructions with the upper vector halves in use, which
// costs a slow state switch on some processors.
class Growth {
public:
    Growth(float* labels, std::ptrdiff_t height, std::ptrdiff_t width)
        : labels_(labels), height_(height), width_(width) {
        std::memcpy(&weak_bits_, &weak_value, sizeof weak_bits_);
    }

    // Keeps every weak pixel joined to the kept pixel (i, j).
    [[gnu::always_inline]] void grow_from(std::ptrdiff_t i, std::ptrdiff_t j) {
        reach_neighbours(i * width_ + j, i, j);
        while (top_ != stack_end) {
            const std::ptrdiff_t next = top_;
            top_ = read(next) & ~pending_tag;
            labels_[next] = strong_value;
            // Positions are below 2^31: the 32-bit division is the cheaper one.
            const std::ptrdiff_t row = static_cast<std::uint32_t>(next) / static_cast<std::uint32_t>(width_);
            reach_neighbours(next, row, next - row * width_);
        }
    }

private:
    [[gnu::always_inline]] std::uint32_t read(std::ptrdiff_t position) const {
        std::uint32_t bits;
        std::memcpy(&bits, labels_ + position, sizeof bits);
        return bits;
    }

    // A weak neighbour becomes pending: pushed on the stack, never pushed
    // again. Branch-free (the label is rewritten unchanged when not weak):
    // whether a neighbour is weak is hard to predict.
    [[gnu::always_inline]] void reach(std::ptrdiff_t position) {
        const std::uint32_t label = read(position);
        const bool weak = label == weak_bits_;
        const std::uint32_t written = weak ? (pending_tag | top_) : label;
        std::memcpy(labels_ + position, &written, sizeof written);
        top_ = weak ? static_cast<std::uint32_t>(position) : top_;
    }

    [[gnu::always_inline]] void push(std::ptrdiff_t position) {
        const std::uint32_t link = pending_tag | top_;
        std::memcpy(labels_ + position, &link, sizeof link);
        top_ = static_cast<std::uint32_t>(position);
    }

    // Bit k set where lane k of the four labels at p is weak (compared as
    // bits: a pending label is no number to compare).
    [[gnu::always_inline]] int weak_lanes(const float* p) const {
        const __m128i labels = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        return _mm_movemask_ps(_mm_castsi128_ps(_mm_cmpeq_epi32(labels, _mm_set1_epi32(static_cast<int>(weak_bits_)))));
    }

    [[gnu::always_inline]] void reach_neighbours(std::ptrdiff_t position, std::ptrdiff_t i, std::ptrdiff_t j) {
        const std::ptrdiff_t w = width_;
        if (i > 0 && i < height_ - 1 && j > 0 && j < w - 1) {
            // Four labels from column j - 1 in the row above and this row,
            // from column j - 2 in the row below: all inside the image.
            const int above = weak_lanes(labels_ + position - w - 1) & 7;
            const int beside = weak_lanes(labels_ + position - 1) & 5;
            const int below = (weak_lanes(labels_ + position + w - 2) >> 1) & 7;
            for (int m = above; m != 0; m &= m - 1) push(position - w - 1 + __builtin_ctz(m));
            for (int m = beside; m != 0; m &= m - 1) push(position - 1 + __builtin_ctz(m));
            for (int m = below; m != 0; m &= m - 1) push(position + w - 1 + __builtin_ctz(m));
            return;
        }
        // On the border: only the neighbours inside the image.
        for (std::ptrdiff_t n = i - 1; n <= i + 1; ++n)
            for (std::ptrdiff_t m = j - 1; m <= j + 1; ++m)
                if (n >= 0 && n < height_ && m >= 0 && m < w && (n != i || m != j)) reach(n * w + m);
    }

    float* labels_;
    std::ptrdiff_t height_;
    std::ptrdiff_t width_;
    std::uint32_t weak_bits_;
    std::uint32_t top_ = stack_end;
};

// Steps 2 and 3. The growth starts from the kept pixels that have a weak
// neighbour; inside the image these are found a vector at a time. A pixel
// kept by the growth has no weak neighbour left when the scan reaches it.
template <class V>
[[gnu::always_inline]] inline void grow_and_settle(float* labels, std::ptrdiff_t height, std::ptrdiff_t width) {
    constexpr int L = simd::lanes<V>;
    using simd::any;
    using simd::load;
    Growth growth(labels, height, width);
    for (std::ptrdiff_t i = 0; i < height; ++i) {
        float* row = labels + i * width;
        const bool inner_row = i > 0 && i < height - 1;
        std::ptrdiff_t j = 0;
        for (; j + L <= width; j += L) {
            const auto kept = load<V>(row + j) == strong_value;
            if (!inner_row || j == 0 || j + L == width) {
                if (!any(kept)) continue;
                for (std::ptrdiff_t q = j; q < j + L; ++q)
                    if (row[q] == strong_value) growth.grow_from(i, q);
                continue;
            }
            const float* above = row - width + j;
            const float* below = row + width + j;
            const auto weak_near = (load<V>(above - 1) == weak_value) | (load<V>(above) == weak_value) |
                                   (load<V>(above + 1) == weak_value) | (load<V>(row + j - 1) == weak_value) |
                                   (load<V>(row + j + 1) == weak_value) | (load<V>(below - 1) == weak_value) |
                                   (load<V>(below) == weak_value) | (load<V>(below + 1) == weak_value);
            // Growing from one seed cannot make another pixel a seed: it
            // only turns weak pixels into kept ones.
            const auto seeds = kept & weak_near;
            if (!any(seeds)) continue;
            for (int q = 0; q < L; ++q)
                if (seeds[q]) growth.grow_from(i, j + q);
        }
        for (; j < width; ++j)
            if (row[j] == strong_value) growth.grow_from(i, j);
    }

    const std::ptrdiff_t count = height * width;
    const V none = simd::broadcast<V>(0.0f);
    std::ptrdiff_t p = 0;
    for (; p + L <= count; p += L) {
        const V label = load<V>(labels + p);
        simd::store<V>(labels + p, label == strong_value ? label : none);
    }
    for (; p < count; ++p) labels[p] = labels[p] == strong_value ? strong_value : 0.0f;
}

void grow_baseline(float* labels, std::ptrdiff_t height, std::ptrdiff_t width) {
    grow_and_settle<simd::f32x4>(labels, height, width);
}

[[gnu::target("avx2")]] void grow_avx2(float* labels, std::ptrdiff_t height, std::ptrdiff_t width) {
    grow_and_settle<simd::f32x8>(labels, height, width);
}

}  // namespace

tensor::Tensor<float> hysterisis(const tensor::Tensor<float>& image, float low, float high) {
    const detail::Shape shape = detail::matrix_shape(image, "hysterisis");
    tensor::Tensor<float> result = double_threshold(image, low, high);
    if (simd::use_avx2()) {
        grow_avx2(result.values, shape.rows, shape.cols);
    } else {
        grow_baseline(result.values, shape.rows, shape.cols);
    }
    return result;
}

}  // namespace imgproc
