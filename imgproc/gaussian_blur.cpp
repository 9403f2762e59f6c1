#include <iostream>

#include "imgproc/imgproc.hpp"
#include "imgproc/shared_weights.hpp"

namespace imgproc {

namespace {

tensor::Tensor<float> blur_pass(const tensor::Tensor<float>& image, const tensor::Tensor<float>& kernel) {
    // Kept for compatibility: the core's trace line (test_stages.py::test_blur_trace_lines_on_native_stdout).
    std::cout << "gaussian_blur\n" << std::flush;
    return conv(image, kernel);
}

}  // namespace

tensor::Tensor<float> detail::blur_kernel() {
    const tensor::Tensor<float> weights{
        {2, 4, 5, 4, 2}, {4, 9, 12, 9, 4}, {5, 12, 15, 12, 5}, {4, 9, 12, 9, 4}, {2, 4, 5, 4, 2},
    };
    // Each weight is divided by 159, not multiplied by its reciprocal.
    return scalar_op(weights, 159.0f, "div");
}

tensor::Tensor<float> gaussian_blur(const tensor::Tensor<float>& image, int times,
                                    const std::function<void()>& between_passes) {
    const tensor::Tensor<float> kernel = detail::blur_kernel();

    if (times < 1) return tensor::Tensor<float>(image);
    // The first pass reads the caller's image directly: conv never writes
    // its input, so no working copy is needed.
    tensor::Tensor<float> result = blur_pass(image, kernel);
    for (int pass = 1; pass < times; ++pass) {
        if (between_passes) between_passes();
        result = blur_pass(result, kernel);
    }
    return result;
}

}  // namespace imgproc
