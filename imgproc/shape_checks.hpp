// Argument checks shared by the stages: each runs before anything is read
// or computed.
#pragma once

#include <limits>
#include <new>
#include <stdexcept>
#include <string>

#include "tensor/tensor.hpp"

namespace imgproc {
namespace detail {

struct Shape {
    int rows;
    int cols;
};

// Height and width of a stage's rank-2 input. Ranks 0 and 1 (and a null
// tensor) have no second dim and get the stage's own message; ranks above 2
// get the tensor core's two-index message, whatever their dims.
inline Shape matrix_shape(const tensor::Tensor<float>& image, const char* stage) {
    if (image.rank < 2) throw std::runtime_error(std::string(stage) + ": must have rank 2");
    // Kept for compatibility: rank > 2 gets the core's message (test_stages.py::test_rank_checks).
    image.require_rank(2);
    return {image.dims[0], image.dims[1]};
}

// Shape of the correlation of a rank-2 image with a kh x kw kernel. A result
// dimension of 0 is a valid empty result; a negative one is refused.
inline Shape correlation_shape(const tensor::Tensor<float>& image, int kh, int kw) {
    const long long rows = static_cast<long long>(image.dims[0]) - kh + 1;
    const long long cols = static_cast<long long>(image.dims[1]) - kw + 1;
    if (rows < 0 || cols < 0) throw std::runtime_error("conv: image is too small for the kernel");
    // Only a kernel with a zero dim makes a result larger than the image.
    if (rows > std::numeric_limits<int>::max() || cols > std::numeric_limits<int>::max())
        throw std::bad_array_new_length();
    return {static_cast<int>(rows), static_cast<int>(cols)};
}

}  // namespace detail
}  // namespace imgproc
