/*
 * Suppresses the non-maxima of a rank-2 float image with the kernel table chosen for this
 * processor, into a new tensor of the same shape.
 */
#include "imgproc/imgproc.hpp"
#include "imgproc/shape_checks.hpp"
#include "imgproc/simd.hpp"

namespace imgproc {

tensor::Tensor<float> non_max_suppression(const tensor::Tensor<float>& image) {
    const detail::Shape shape = detail::matrix_shape(image, "non_max_suppression");
    tensor::Tensor<float> result(shape.rows, shape.cols, tensor::uninitialized);
    simd::kernels().suppress(image.values, result.values, shape.rows, shape.cols);
    return result;
}

}  // namespace imgproc
