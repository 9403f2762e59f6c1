/*
 * Correlates a rank-2 image with a rank-2 kernel: checks both ranks, derives the output shape from
 * the kernel size, and hands one job to the selected SIMD kernel set.
 */
#include <stdexcept>

#include "imgproc/imgproc.hpp"
#include "imgproc/shape_checks.hpp"
#include "imgproc/simd.hpp"

namespace imgproc {

tensor::Tensor<float> conv(const tensor::Tensor<float>& image, const tensor::Tensor<float>& kernel) {
    if (image.rank != 2 || kernel.rank != 2) throw std::runtime_error("conv: must have rank 2");
    const int kh = kernel.dims[0];
    const int kw = kernel.dims[1];
    const detail::Shape shape = detail::correlation_shape(image, kh, kw);

    // Left uninitialized, so the correlate kernel must write every one of the rows x cols outputs.
    tensor::Tensor<float> result(shape.rows, shape.cols, tensor::uninitialized);
    const kernels::Correlation job{image.values, image.dims[1], kernel.values, kh,
                                   kw,           result.values, shape.rows,    shape.cols};
    simd::kernels().correlate(job);
    return result;
}

}  // namespace imgproc
