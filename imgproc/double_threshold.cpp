#include <cstddef>

#include "imgproc/imgproc.hpp"
#include "imgproc/shape_checks.hpp"
#include "imgproc/simd.hpp"

namespace imgproc {

namespace {

// Non-strict comparisons; with a NaN value or threshold they are false.
template <class V>
[[gnu::always_inline]] inline V classify(V v, float low, float high) {
    const V strong = simd::broadcast<V>(strong_value);
    const V weak = simd::broadcast<V>(weak_value);
    const V none = simd::broadcast<V>(0.0f);
    return v >= high ? strong : (v >= low ? weak : none);
}

// Every element written once; the last vector overlaps the one before it
// and stores the same bits again.
template <class V>
[[gnu::always_inline]] inline void classify_all(const float* in, float* out, std::ptrdiff_t count, float low,
                                                float high) {
    constexpr int L = simd::lanes<V>;
    if (count < L) {
        for (std::ptrdiff_t p = 0; p < count; ++p) out[p] = classify<float>(in[p], low, high);
        return;
    }
    const std::ptrdiff_t last = count - L;
    for (std::ptrdiff_t p = 0;; p += L) {
        if (p > last) p = last;
        simd::store<V>(out + p, classify<V>(simd::load<V>(in + p), low, high));
        if (p == last) break;
    }
}

void classify_baseline(const float* in, float* out, std::ptrdiff_t count, float low, float high) {
    classify_all<simd::f32x4>(in, out, count, low, high);
}

[[gnu::target("avx2")]] void classify_avx2(const float* in, float* out, std::ptrdiff_t count, float low, float high) {
    classify_all<simd::f32x8>(in, out, count, low, high);
}

}  // namespace

tensor::Tensor<float> double_threshold(const tensor::Tensor<float>& image, float low, float high) {
    const detail::Shape shape = detail::matrix_shape(image, "double_threshold");
    tensor::Tensor<float> result(shape.rows, shape.cols, tensor::uninitialized);
    const std::ptrdiff_t count = static_cast<std::ptrdiff_t>(shape.rows) * shape.cols;
    if (simd::use_avx2()) {
        classify_avx2(image.values, result.values, count, low, high);
    } else {
        classify_baseline(image.values, result.values, count, low, high);
    }
    return result;
}

}  // namespace imgproc
