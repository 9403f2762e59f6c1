#include "imgproc/simd.hpp"

namespace imgproc {
namespace simd {

namespace {

bool detect_avx2() {
    __builtin_cpu_init();  // the check can run before the library's constructors
    return __builtin_cpu_supports("avx2");
}

bool baseline_forced = false;

}  // namespace

bool avx2_supported() {
    static const bool supported = detect_avx2();
    return supported;
}

bool use_avx2() { return !baseline_forced && avx2_supported(); }

BaselineOnly::BaselineOnly() : previous_(baseline_forced) { baseline_forced = true; }

BaselineOnly::~BaselineOnly() { baseline_forced = previous_; }

}  // namespace simd
}  // namespace imgproc
