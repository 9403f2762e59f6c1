// Values the stages and the edge map share, so that both compute them alike.
#pragma once

#include "tensor/tensor.hpp"

namespace imgproc {
namespace detail {

// The blur's 5 x 5 kernel: the integer weights, each divided by 159.
tensor::Tensor<float> blur_kernel();

// The largest magnitude of the gradient, from the largest sum of squares
// (-1 when every one is NaN, and then -2^31: see the definition).
float largest_magnitude(float largest_square);

// The factor the gradient's magnitudes are scaled by: 255 / (largest
// magnitude), from the largest sum of squares (-1 when every one is NaN).
float gradient_scale(float largest_square);

}  // namespace detail
}  // namespace imgproc
