#include <cstddef>

#include "imgproc/imgproc.hpp"
#include "imgproc/shape_checks.hpp"
#include "imgproc/simd.hpp"
#include "imgproc/threshold_classes.hpp"

namespace imgproc {

namespace {

void classify_baseline(const float* in, float* out, std::ptrdiff_t count, float low, float high) {
    detail::classify_all<simd::f32x4>(in, out, count, low, high);
}

[[gnu::target("avx2")]] void classify_avx2(const float* in, float* out, std::ptrdiff_t count, float low, float high) {
    detail::classify_all<simd::f32x8>(in, out, count, low, high);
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
