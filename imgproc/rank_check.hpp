// Shared argument check of the stages that take height and width from the
// first two dims.
#pragma once

#include <stdexcept>
#include <string>

#include "tensor/tensor.hpp"

namespace imgproc {
namespace detail {

// A tensor of rank 0 or 1 (or a null tensor) has no second dim to read.
// Higher ranks pass here and meet the tensor core's index check at their
// first element read.
inline void require_height_and_width(const tensor::Tensor<float>& image, const char* operation) {
    if (image.rank < 2) throw std::runtime_error(std::string(operation) + ": must have rank 2");
}

}  // namespace detail
}  // namespace imgproc
