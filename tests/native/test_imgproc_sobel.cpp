// sobel_operator.
#include <cmath>

#include "test_imgproc_helpers.hpp"

namespace imgproc_test {
namespace {

TEST(SobelOperator, RampsGiveExactly255) {
    const FloatTensor along_columns = make_image(6, 7, [](int, int j) { return j; });
    const FloatTensor along_rows = make_image(6, 7, [](int i, int) { return i; });
    EXPECT_TRUE(same_bits(imgproc::sobel_operator(along_columns), constant_image(4, 5, 255.0f)));
    EXPECT_TRUE(same_bits(imgproc::sobel_operator(along_rows), constant_image(4, 5, 255.0f)));
}

TEST(SobelOperator, DiagonalRampIsScaledByTheRoundedFactor) {
    const FloatTensor result = imgproc::sobel_operator(make_image(5, 6, [](int i, int j) { return i + j; }));
    EXPECT_TRUE(same_bits(result, constant_image(3, 4, 254.99998f)));
    EXPECT_NE(254.99998f, 255.0f);
}

TEST(SobelOperator, ImpulseGivesZeroEdgesAndCorners) {
    FloatTensor impulse = constant_image(5, 5, 0.0f);
    impulse(2, 2) = 1.0f;
    const float corner = 180.31223f;
    const FloatTensor expected{{corner, 255, corner}, {255, 0, 255}, {corner, 255, corner}};
    EXPECT_TRUE(same_bits(imgproc::sobel_operator(impulse), expected));
}

TEST(SobelOperator, NoGradientGivesNaNEverywhere) {
    const FloatTensor result = imgproc::sobel_operator(constant_image(6, 6, 42.0f));
    ASSERT_EQ(result.length(), 16);
    for (int p = 0; p < result.length(); ++p) EXPECT_TRUE(std::isnan(result.values[p]));
}

TEST(SobelOperator, ThreeByThreeGivesOne255) {
    const FloatTensor result = imgproc::sobel_operator(FloatTensor{{1, 2, 4}, {0, 9, 3}, {7, 5, 6}});
    ASSERT_EQ(result.dims[0], 1);
    ASSERT_EQ(result.dims[1], 1);
    EXPECT_NEAR(result.values[0], 255.0f, 255.0f * 2e-7f);
}

TEST(SobelOperator, NaNMagnitudeIsNeverTheMaximum) {
    // The NaN pixel spoils the windows around it; the others still scale to 255.
    FloatTensor image = make_image(5, 12, [](int, int j) { return 2 * j; });
    image(2, 10) = std::nanf("");
    const FloatTensor result = imgproc::sobel_operator(image);
    EXPECT_EQ(result(0, 0), 255.0f);
    EXPECT_TRUE(std::isnan(result(1, 9)));
}

TEST(SobelOperator, TwoRowsGiveAnEmptyResult) {
    const FloatTensor result = imgproc::sobel_operator(constant_image(2, 5, 1.0f));
    EXPECT_EQ(result.dims[0], 0);
    EXPECT_EQ(result.dims[1], 3);
}

TEST(SobelOperator, RefusesTooSmallAndWrongRank) {
    EXPECT_TRUE(throws_runtime_error([] { imgproc::sobel_operator(constant_image(1, 5, 1.0f)); },
                                     "conv: image is too small for the kernel"));
    EXPECT_TRUE(throws_runtime_error([] { imgproc::sobel_operator(rank1(9)); }, "conv: must have rank 2"));
}

TEST(SobelOperator, LeavesTheImageUnchanged) {
    const FloatTensor image = random_image(10, 13, 2);
    const FloatTensor before(image);
    imgproc::sobel_operator(image);
    EXPECT_TRUE(same_bits(image, before));
}

}  // namespace
}  // namespace imgproc_test
