#include "imgproc/imgproc.hpp"
#include "imgproc/rank_check.hpp"

namespace imgproc {

tensor::Tensor<float> double_threshold(const tensor::Tensor<float>& image, float low, float high) {
    detail::require_height_and_width(image, "double_threshold");
    const int height = image.dims[0];
    const int width = image.dims[1];
    tensor::Tensor<float> result(height, width);
    if (height == 0 || width == 0) return result;
    image.require_rank(2);

    const int count = height * width;
    for (int p = 0; p < count; ++p) {
        const float v = image.values[p];
        result.values[p] = v >= high ? strong_value : v >= low ? weak_value : 0.0f;
    }
    return result;
}

}  // namespace imgproc
