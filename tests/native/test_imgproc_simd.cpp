// The choice between the baseline and the 8-lane code path.
#include <gtest/gtest.h>

#include "imgproc/simd.hpp"

namespace {

using imgproc::simd::avx2_supported;
using imgproc::simd::BaselineOnly;
using imgproc::simd::use_avx2;

TEST(CodePath, Avx2WhereverTheProcessorHasIt) { EXPECT_EQ(use_avx2(), avx2_supported()); }

// Each BaselineOnly keeps use_avx2 false while it lives. When the inner one ends, the outer one
// must still hold it, and once both end the choice follows avx2_supported again.
TEST(CodePath, BaselineOnlyHoldsWhileItLivesAndNests) {
    {
        const BaselineOnly outer;
        EXPECT_FALSE(use_avx2());
        {
            const BaselineOnly inner;
            EXPECT_FALSE(use_avx2());
        }
        EXPECT_FALSE(use_avx2());
    }
    EXPECT_EQ(use_avx2(), avx2_supported());
}

}  // namespace
