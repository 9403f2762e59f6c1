// The factor the gradient's magnitudes are scaled by, shared by the Sobel
// stage and the edge map.
#pragma once

namespace imgproc {
namespace detail {

// 255 / (largest magnitude), from the largest sum of squares (-1 when every
// one is NaN).
float gradient_scale(float largest_square);

}  // namespace detail
}  // namespace imgproc
