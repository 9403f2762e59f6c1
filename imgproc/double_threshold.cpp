#include "imgproc/imgproc.hpp"
#include "imgproc/rank_check.hpp"
#include "imgproc/simd.hpp"

namespace imgproc {

tensor::Tensor<float> double_threshold(const tensor::Tensor<float>& image, float low, float high) {
    detail::require_height_and_width(image, "double_threshold");
    const int height = image.dims[0];
    const int width = image.dims[1];
    tensor::Tensor<float> result(height, width);
    if (height == 0 || width == 0) return result;
    image.require_rank(2);

    // Non-strict comparisons; with a NaN value or threshold they are false.
    const int count = height * width;
    const float* in = image.values;
    float* out = result.values;
    const simd::float4 strong = simd::broadcast(strong_value), weak = simd::broadcast(weak_value);
    const simd::float4 none = simd::broadcast(0.0f);
    int p = 0;
    for (; p + simd::lanes <= count; p += simd::lanes) {
        const simd::float4 v = simd::load(in + p);
        simd::store(out + p, v >= high ? strong : v >= low ? weak : none);
    }
    for (; p < count; ++p) out[p] = in[p] >= high ? strong_value : in[p] >= low ? weak_value : 0.0f;
    return result;
}

}  // namespace imgproc
