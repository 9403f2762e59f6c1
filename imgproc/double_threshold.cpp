/*
 * Marks each pixel as strong, weak or neither by passing the whole flat buffer to the SIMD
 * classify kernel.
 */
#include <cstddef>

#include "imgproc/imgproc.hpp"
#include "imgproc/shape_checks.hpp"
#include "imgproc/simd.hpp"

namespace imgproc {

tensor::Tensor<float> double_threshold(const tensor::Tensor<float>& image, float low, float high) {
    const detail::Shape shape = detail::matrix_shape(image, "double_threshold");
    tensor::Tensor<float> result(shape.rows, shape.cols, tensor::uninitialized);
    // Widened before multiplying, so a large rows x cols does not overflow int.
    const std::ptrdiff_t count = static_cast<std::ptrdiff_t>(shape.rows) * shape.cols;
    simd::kernels().classify(image.values, result.values, count, low, high);
    return result;
}

}  // namespace imgproc
