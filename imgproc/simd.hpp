// The choice between the two code paths at run time: the kernels of the
// baseline x86-64 (4 lanes) or those built for AVX2 (8 lanes); see
// kernels/table.hpp.
#pragma once

#include "imgproc/kernels/table.hpp"

namespace imgproc {
namespace simd {

// The kernels the stages call: the AVX2 table where the processor and the
// operating system support AVX2 (decided once), unless a BaselineOnly is alive.
const kernels::Table& kernels();

// True when the stages use the 8-lane path.
bool use_avx2();

// Whether the processor and the operating system support AVX2.
bool avx2_supported();

// While an object of this type lives, every stage takes the baseline path,
// so that tests can compare both paths on an AVX2 machine. Not thread-safe;
// nothing else in the module uses it.
class BaselineOnly {
public:
    BaselineOnly();
    ~BaselineOnly();
    BaselineOnly(const BaselineOnly&) = delete;
    BaselineOnly& operator=(const BaselineOnly&) = delete;

private:
    bool previous_;
};

}  // namespace simd
}  // namespace imgproc
