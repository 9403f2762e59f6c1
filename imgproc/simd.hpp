// Float vectors for the stage kernels, and the choice between the two code
// paths at run time.
//
// A kernel is written once, as a template over its vector type V, from
// element-wise single-precision operations only (the compiler's vector
// extensions). It is inlined into two functions: one compiled for the
// baseline x86-64 (4 lanes, SSE2) and one compiled with the "avx2" target
// (8 lanes). The "fma" target is never enabled, so no fused multiply-add can
// be emitted on either path. Each lane performs exactly the operations the
// scalar loop performs on its element, in the same order, so both paths give
// the same bits; V = float gives that scalar loop itself, for the tails.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace imgproc {
namespace simd {

typedef float f32x4 __attribute__((vector_size(16)));
typedef float f32x8 __attribute__((vector_size(32)));

template <class V>
constexpr int lanes = sizeof(V) / sizeof(float);

template <class V>
[[gnu::always_inline]] inline V load(const float* p) {
    V v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

template <class V>
[[gnu::always_inline]] inline void store(float* p, V v) {
    std::memcpy(p, &v, sizeof v);
}

// Every lane equal to x (the sign of a zero included). Inside the kernels
// the compiler may build such a vector from a variable lane by lane, so they
// broadcast constants only, or variables once per call.
template <class V>
[[gnu::always_inline]] inline V broadcast(float x) {
    if constexpr (lanes<V> == 1) {
        return x;
    } else if constexpr (lanes<V> == 4) {
        return V{x, x, x, x};
    } else {
        static_assert(lanes<V> == 8);
        return V{x, x, x, x, x, x, x, x};
    }
}

// Pins v to a vector register at this point of the program. The
// accumulation loops call it after every update, so that the independent
// sums advance side by side, as written, and the adder never waits on one
// chain; left alone, the compiler tends to emit one whole chain after another.
template <class V>
[[gnu::always_inline]] inline void in_order(V& v) {
    asm volatile("" : "+x"(v));
}

// Makes the compiler read memory again after this point instead of reusing
// values it has loaded before.
[[gnu::always_inline]] inline void reload_memory() { asm volatile("" ::: "memory"); }

// Whether any lane of a comparison result is true.
template <class M>
[[gnu::always_inline]] inline bool any(M mask) {
    if constexpr (sizeof(M) == sizeof(bool) || sizeof(M) == sizeof(int)) {
        return mask != 0;
    } else {
        std::uint64_t words[sizeof(M) / 8];
        std::memcpy(words, &mask, sizeof mask);
        std::uint64_t seen = 0;
        for (std::uint64_t w : words) seen |= w;
        return seen != 0;
    }
}

// True when the stages use the 8-lane path: the processor and the operating
// system support AVX2, and no BaselineOnly is alive.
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
