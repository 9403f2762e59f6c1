// Edge options beside the five stages: a gradient magnitude in either norm,
// suppression along the gradient direction, and a Gaussian blur of a chosen
// standard deviation. The five stages do not use them and are unchanged.
//
// Like the stages, each works in single precision in a fixed order of
// operations (described at each definition), so results are reproducible
// bit for bit.
#pragma once

#include <string>

#include "tensor/tensor.hpp"

namespace imgproc {

enum class Magnitude { l2, l1 };

// "l2" or "l1"; anything else is refused with "<stage>: magnitude must be \"l2\" or \"l1\"".
Magnitude magnitude_named(const std::string& name, const char* stage);

// The Sobel gradient magnitude of each 3 x 3 window, (H - 2) x (W - 2):
// sqrt(gy * gy + gx * gx) (l2) or |gx| + |gy| (l1), gx and gy summed as
// sobel_operator sums them. With `scaled`, every value is multiplied by
// 255 / (largest value), sobel_operator's rule, so the l2 map is then
// sobel_operator's result.
tensor::Tensor<float> gradient_magnitude(const tensor::Tensor<float>& image, Magnitude magnitude, bool scaled);

// The magnitude map above, kept only where a pixel is a maximum across the
// edge: along the gradient direction quantised to four lines, > the
// neighbour before it and >= the neighbour after it; of a solid 2 x 2 block
// of such maxima the lowest is dropped, so lines are one pixel wide. Every
// other pixel, the outer ring included, is 0; a pixel depends on
// magnitudes up to 2 pixels away. With `scaled`, the kept values are
// multiplied by 255 / (largest magnitude of the whole map).
tensor::Tensor<float> gradient_suppression(const tensor::Tensor<float>& image, Magnitude magnitude, bool scaled);

// The radius of the Gaussian of standard deviation `sigma`: ceil(4 sigma), at least 1.
double gaussian_radius(double sigma);

// One separable Gaussian blur of standard deviation `sigma` > 0 with
// 2 * gaussian_radius(sigma) + 1 taps, valid region only:
// (H - 2r) x (W - 2r).
tensor::Tensor<float> gaussian_blur_sigma(const tensor::Tensor<float>& image, double sigma);

}  // namespace imgproc
