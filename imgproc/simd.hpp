// Four-lane float vectors (GCC/Clang vector extensions, SSE on x86-64).
// Every lane performs exactly the single-precision operation a scalar loop
// would perform on its element, so vector and scalar code agree bit for bit.
#pragma once

#include <cstring>

namespace imgproc {
namespace simd {

using float4 = float __attribute__((vector_size(16)));
using mask4 = int __attribute__((vector_size(16)));  // comparison results: all ones or zero per lane
constexpr int lanes = 4;

inline float4 load(const float* p) {
    float4 v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

inline void store(float* p, float4 v) { std::memcpy(p, &v, sizeof v); }

inline float4 broadcast(float x) { return float4{x, x, x, x}; }

}  // namespace simd
}  // namespace imgproc
