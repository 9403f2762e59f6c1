// sobel_operator.
#include <cmath>
#include <vector>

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
    EXPECT_EQ(runtime_error_of([] { imgproc::sobel_operator(constant_image(1, 5, 1.0f)); }),
              "conv: image is too small for the kernel");
    EXPECT_EQ(runtime_error_of([] { imgproc::sobel_operator(rank1(9)); }), "conv: must have rank 2");
}

TEST(SobelOperator, LeavesTheImageUnchanged) {
    const FloatTensor image = random_image(10, 13, 2);
    const FloatTensor before(image);
    imgproc::sobel_operator(image);
    EXPECT_TRUE(same_bits(image, before));
}

// Image widths around every vector (4 and 8 lanes) of the result rows.
const std::vector<int> image_widths = [] {
    std::vector<int> widths;
    for (int w = 3; w <= 42; ++w) widths.push_back(w);
    for (int w : {49, 50, 51, 65, 66, 67, 97, 98, 99, 129, 130, 131}) widths.push_back(w);
    return widths;
}();

class SobelOnEachPath : public ::testing::TestWithParam<Path> {};

TEST_P(SobelOnEachPath, MatchesReferenceAtEveryShape) {
    RUN_ON_PATH(GetParam());
    unsigned seed = 1;
    for (const int width : image_widths)
        for (const int height : {3, 4, 5, 6, 9, 13}) {
            for (const FloatTensor& image :
                 {random_image(height, width, seed, 0), random_image(height, width, seed, 2),
                  awkward_image(height, width, seed, false, false), awkward_image(height, width, seed, false, true),
                  awkward_image(height, width, seed, true, false)})
                ASSERT_TRUE(same_bits(imgproc::sobel_operator(image), reference_sobel(image)))
                    << height << " x " << width << ", seed " << seed;
            ++seed;
        }
}

// Where a window holds an infinity or a NaN, a zero weight gives a NaN
// product: placed anywhere, including at the zero-weight positions, a single
// one must give the plain result.
TEST_P(SobelOnEachPath, OneNonFiniteValueAnywhere) {
    RUN_ON_PATH(GetParam());
    const float inf = std::numeric_limits<float>::infinity();
    const FloatTensor grey = random_image(9, 13, 5, 0);
    for (const float special : {inf, -inf, std::nanf("")})
        for (int i = 0; i < 9; ++i)
            for (int j = 0; j < 13; ++j) {
                FloatTensor image(grey);
                image(i, j) = special;
                ASSERT_TRUE(same_bits(imgproc::sobel_operator(image), reference_sobel(image)))
                    << special << " at " << i << ", " << j;
            }
}

// Every 3 x 3 window over {+0, -0, v, -v}, side by side in one image (and the
// windows across their seams): the zero-sign cases of the dropped terms and
// the negations. v = 1, and v = 2^-70, whose squares are subnormal.
TEST_P(SobelOnEachPath, EveryWindowOfSignedZerosAndOneValue) {
    RUN_ON_PATH(GetParam());
    for (const float v : {1.0f, std::ldexp(1.0f, -70)}) {
        const float choices[4] = {0.0f, -0.0f, v, -v};
        const int windows = 1 << 18;  // 4^9
        FloatTensor image(3, 3 * windows);
        for (int w = 0; w < windows; ++w)
            for (int cell = 0; cell < 9; ++cell) image(cell / 3, 3 * w + cell % 3) = choices[(w >> (2 * cell)) & 3];
        const FloatTensor result = imgproc::sobel_operator(image);
        ASSERT_TRUE(same_bits(result, reference_sobel(image))) << v;
        EXPECT_GT(result(0, 0), -1.0f);  // a real scale, not NaN everywhere
    }
}

TEST_P(SobelOnEachPath, OverflowingSquaresGiveAZeroScale) {
    RUN_ON_PATH(GetParam());
    // gx = +-2e20 squares to infinity: the maximum is infinite, the scale 0,
    // finite magnitudes give 0 and the infinite ones NaN. Where the value
    // sits at the window's centre, its weights are 0 and it adds nothing.
    const FloatTensor image = make_image(4, 12, [](int i, int j) { return j == 6 && i == 1 ? 1e20f : 0.0f; });
    const FloatTensor result = imgproc::sobel_operator(image);
    EXPECT_TRUE(same_bits(result, reference_sobel(image)));
    EXPECT_TRUE(std::isnan(result(0, 4)));
    EXPECT_TRUE(std::isnan(result(1, 6)));
    EXPECT_EQ(bits(result(0, 5)), 0u);
    EXPECT_EQ(bits(result(0, 0)), 0u);
}

INSTANTIATE_TEST_SUITE_P(Paths, SobelOnEachPath, ::testing::Values(Path::baseline, Path::avx2),
                         [](const auto& info) { return path_name(info.param); });

}  // namespace
}  // namespace imgproc_test
