// The one source of the kernels, included by each target's unit after it
// names its table (KERNEL_TABLE). Everything but the table has internal
// linkage: each unit keeps its own copy, compiled for its own target.
#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <type_traits>

#include "imgproc/imgproc.hpp"
#include "imgproc/kernels/table.hpp"

namespace imgproc {
namespace kernels {
namespace {

// In this order: each part uses those before it.
// clang-format off
#include "imgproc/kernels/vector.inl"
#include "imgproc/kernels/correlate.inl"
#include "imgproc/kernels/gradient.inl"
#include "imgproc/kernels/suppress.inl"
#include "imgproc/kernels/classify.inl"
#include "imgproc/kernels/hysteresis.inl"
#include "imgproc/kernels/bit_growth.inl"
#include "imgproc/kernels/edge_map.inl"
// clang-format on

// The widest vector of this unit's target.
#ifdef __AVX2__
using Vector = f32x8;
#else
using Vector = f32x4;
#endif

}  // namespace

const Table KERNEL_TABLE = {
    correlate<Vector>,        squares_image<Vector>, scale_roots<Vector>, suppress<Vector>,   classify<Vector>,
    hysteresis_image<Vector>, edge_squares<Vector>,  edge_labels<Vector>, edge_marks<Vector>,
};

}  // namespace kernels
}  // namespace imgproc
