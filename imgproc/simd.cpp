/*
 * Chooses the kernel table: the AVX2 one where the processor supports AVX2, detected once and
 * cached, else the baseline one. A live BaselineOnly overrides the cached choice without changing
 * it.
 */
#include "imgproc/simd.hpp"

namespace imgproc {
namespace simd {

namespace {

bool detect_avx2() {
    __builtin_cpu_init();  // the check can run before the library's constructors
    return __builtin_cpu_supports("avx2");
}

bool baseline_forced = false;

const kernels::Table& chosen_table() {
    static const kernels::Table& table = avx2_supported() ? kernels::avx2_table : kernels::baseline_table;
    return table;
}

}  // namespace

bool avx2_supported() {
    static const bool supported = detect_avx2();
    return supported;
}

const kernels::Table& kernels() { return baseline_forced ? kernels::baseline_table : chosen_table(); }

bool use_avx2() { return &kernels() == &kernels::avx2_table; }

// Saving the previous flag lets nested guards restore it in reverse order.
BaselineOnly::BaselineOnly() : previous_(baseline_forced) { baseline_forced = true; }

BaselineOnly::~BaselineOnly() { baseline_forced = previous_; }

}  // namespace simd
}  // namespace imgproc
