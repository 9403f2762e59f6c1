// The growth itself is in kernels/hysteresis.inl.
#include "imgproc/imgproc.hpp"
#include "imgproc/shape_checks.hpp"
#include "imgproc/simd.hpp"

namespace imgproc {

// The name keeps its spelling for compatibility, pinned by
// test_module.py::test_module_holds_only_its_functions_and_the_class.
tensor::Tensor<float> hysterisis(const tensor::Tensor<float>& image, float low, float high) {
    const detail::Shape shape = detail::matrix_shape(image, "hysterisis");
    tensor::Tensor<float> result(shape.rows, shape.cols, tensor::uninitialized);
    simd::kernels().hysteresis(image.values, result.values, shape.rows, shape.cols, low, high);
    return result;
}

}  // namespace imgproc
