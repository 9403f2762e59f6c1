// conv, scalar_op and gaussian_blur.
#include <algorithm>
#include <cmath>
#include <limits>
#include <tuple>
#include <utility>
#include <vector>

#include "test_imgproc_helpers.hpp"

namespace imgproc_test {
namespace {

// The 25 weights add up to 159, but each is divided by 159 on its own as a true float quotient.
// The rounded quotients need not add up to exactly 1, which is why a constant 1 comes out just
// below 1 in ConstantOneBlursToOneMinusUlp.
FloatTensor gaussian_kernel() {
    const int weights[5][5] = {
        {2, 4, 5, 4, 2}, {4, 9, 12, 9, 4}, {5, 12, 15, 12, 5}, {4, 9, 12, 9, 4}, {2, 4, 5, 4, 2},
    };
    return make_image(5, 5, [&](int i, int j) { return static_cast<float>(weights[i][j]) / 159.0f; });
}

// Result widths around every vector (4 and 8 lanes) and block (2 and 4
// vectors) boundary, and heights around the blocks of 2, 4 and 8 rows.
const std::vector<int> result_widths = [] {
    // Every width from 1 to 40 covers each remainder modulo 32, the widest block of four 8-lane
    // vectors. The list after it adds the neighbours of 48, 64, 96 and 128.
    std::vector<int> widths;
    for (int w = 1; w <= 40; ++w) widths.push_back(w);
    for (int w : {47, 48, 49, 63, 64, 65, 95, 96, 97, 127, 128, 129}) widths.push_back(w);
    return widths;
}();
// Heights 1 to 9 cover every remainder of the 2-, 4- and 8-row blocks, and 15, 16, 17 straddle two
// 8-row blocks.
const std::vector<int> result_heights = {1, 2, 3, 4, 5, 6, 7, 8, 9, 11, 15, 16, 17};

// The image handed to conv is sized so that the result is exactly rows x cols of the sweep, which
// needs kernel rows - 1 and cols - 1 extra.
struct KernelShape {
    int rows;
    int cols;
};

// There are 2 paths times 7 kernel shapes, so 14 instances. The shapes 2x7, 7x2 and 1x9 are
// skipped by the test that needs a square kernel.
class ConvOnEachPath : public ::testing::TestWithParam<std::tuple<Path, KernelShape>> {};

TEST_P(ConvOnEachPath, MatchesReferenceAtEveryShape) {
    const auto [path, shape] = GetParam();
    RUN_ON_PATH(path);
    unsigned seed = 1;
    // The seed grows across the whole sweep, so each result shape draws kernels unlike those of
    // every other shape.
    for (const int cols : result_widths)
        for (const int rows : result_heights) {
            std::vector<FloatTensor> kernels;
            kernels.push_back(awkward_image(shape.rows, shape.cols, seed++, false));
            kernels.push_back(random_image(shape.rows, shape.cols, seed++, 0));
            // Only a 5x5 shape also tries the real blur kernel.
            if (shape.rows == 5 && shape.cols == 5) kernels.push_back(gaussian_kernel());
            // A valid correlation yields (image - kernel + 1) rows and columns. With a 3x3 kernel,
            // a 4 x 5 result therefore needs a 6 x 7 image.
            const int height = rows + shape.rows - 1, width = cols + shape.cols - 1;
            for (const FloatTensor& image :
                 {random_image(height, width, seed, 2), awkward_image(height, width, seed, false),
                  awkward_image(height, width, seed, true)}) {
                for (const FloatTensor& kernel : kernels)
                    ASSERT_TRUE(same_bits(imgproc::conv(image, kernel), reference_conv(image, kernel)))
                        << rows << " x " << cols << " results, seed " << seed;
                // The seed advances once per image, so the failure message tells apart the three
                // images of one shape.
                ++seed;
            }
        }
}

INSTANTIATE_TEST_SUITE_P(Kernels, ConvOnEachPath,
                         ::testing::Combine(::testing::Values(Path::baseline, Path::avx2),
                                            ::testing::Values(KernelShape{1, 1}, KernelShape{3, 3}, KernelShape{5, 5},
                                                              KernelShape{2, 7}, KernelShape{7, 2}, KernelShape{4, 4},
                                                              KernelShape{1, 9})),
                         [](const auto& info) {
                             // Names read as the path name, then "_" and rows "x" cols; for
                             // example, the 2x7 shape ends in "_2x7".
                             const KernelShape shape = std::get<1>(info.param);
                             return path_name(std::get<0>(info.param)) + "_" + std::to_string(shape.rows) + "x" +
                                    std::to_string(shape.cols);
                         });

// Kernels symmetric under both flips and the transpose hold few distinct
// weights, kept in registers; a kernel that differs from such symmetry in a
// single weight by one unit in the last place must not be taken for one.
TEST_P(ConvOnEachPath, SymmetricAndNearlySymmetricKernels) {
    const auto [path, shape] = GetParam();
    RUN_ON_PATH(path);
    const int n = shape.rows;
    // Symmetry under the transpose only makes sense when rows equal cols.
    if (shape.cols != n) GTEST_SKIP() << "not square";
    for (unsigned seed = 1; seed <= 8; ++seed) {
        const FloatTensor base = awkward_image(n, n, seed, seed % 4 == 0, false);
        const FloatTensor symmetric = make_image(n, n, [&](int k, int l) {
            // Each index is folded to its distance from the nearer edge, and the pair is then
            // ordered. For n = 5, both (3, 0) and (0, 3) read base(0, 1), so the kernel is
            // unchanged by either flip or the transpose.
            const int a = std::min(k, n - 1 - k), b = std::min(l, n - 1 - l);
            return base(std::min(a, b), std::max(a, b));
        });
        // The image is 19 x 45, so the result width varies with n and crosses vector boundaries
        // for the larger kernels.
        const FloatTensor image = random_image(19, 45, seed, 2);
        ASSERT_TRUE(same_bits(imgproc::conv(image, symmetric), reference_conv(image, symmetric))) << seed;
        for (int k = 0; k < n; ++k)
            for (int l = 0; l < n; ++l) {
                FloatTensor nearly(symmetric);
                // Raising one weight to the next float toward +infinity breaks the symmetry by a
                // single unit in the last place. Every position is tried in turn, one weight at a
                // time.
                nearly(k, l) = std::nextafter(nearly(k, l), std::numeric_limits<float>::infinity());
                ASSERT_TRUE(same_bits(imgproc::conv(image, nearly), reference_conv(image, nearly)))
                    << seed << ": " << k << ", " << l;
            }
    }
}

// Every sum starts from +0: where all terms are -0 (negative zeros, or
// negative values whose products underflow) the result is +0, never -0.
TEST_P(ConvOnEachPath, SumsOfNegativeZerosArePositiveZero) {
    const auto [path, shape] = GetParam();
    RUN_ON_PATH(path);
    // A negative denormal times 0.25, or times a Gaussian weight, rounds to -0. Each term is then
    // -0 whether the pixel is tiny or -0.
    const float tiny = -std::numeric_limits<float>::denorm_min();
    const FloatTensor image =
        make_image(17 + shape.rows, 21 + shape.cols, [&](int i, int j) { return (i + j) % 3 == 0 ? tiny : -0.0f; });
    std::vector<FloatTensor> kernels{make_image(shape.rows, shape.cols, [](int, int) { return 0.25f; })};
    if (shape.rows == 5 && shape.cols == 5) kernels.push_back(gaussian_kernel());
    for (const FloatTensor& kernel : kernels) {
        const FloatTensor result = imgproc::conv(image, kernel);
        ASSERT_TRUE(same_bits(result, reference_conv(image, kernel)));
        // Beyond matching the reference, the sign bit of each result must be clear.
        for (int p = 0; p < result.length(); ++p) ASSERT_FALSE(std::signbit(result.values[p])) << p;
    }
}

// An image with the kernel's own dimensions gives a 1 x 1 result: one weighted sum over all taps.
TEST_P(ConvOnEachPath, KernelAsLargeAsTheImage) {
    const auto [path, shape] = GetParam();
    RUN_ON_PATH(path);
    for (unsigned seed = 1; seed <= 20; ++seed) {
        const FloatTensor image = awkward_image(shape.rows, shape.cols, seed, seed % 2 == 0);
        const FloatTensor kernel = random_image(shape.rows, shape.cols, seed + 100, 0);
        ASSERT_TRUE(same_bits(imgproc::conv(image, kernel), reference_conv(image, kernel))) << seed;
    }
}

TEST_P(ConvOnEachPath, EmptyResults) {
    const auto [path, shape] = GetParam();
    RUN_ON_PATH(path);
    // Each image here is one row or column smaller than the kernel, which is allowed and gives
    // zero extents. An image two smaller is refused, as RefusesAnImageTooSmallForTheKernel shows.
    for (const auto& [rows, cols] : {std::pair{0, 5}, std::pair{5, 0}, std::pair{0, 0}, std::pair{0, 40}}) {
        const FloatTensor result = imgproc::conv(constant_image(rows + shape.rows - 1, cols + shape.cols - 1, 1.0f),
                                                 constant_image(shape.rows, shape.cols, 1.0f));
        // An empty result still reports rank 2 and the exact zero dims.
        EXPECT_EQ(result.rank, 2);
        EXPECT_EQ(result.dims[0], rows);
        EXPECT_EQ(result.dims[1], cols);
    }
}

TEST(Conv, GaussianKernelOnPhotoLikeValuesMatchesReference) {
    // Whole values from 0 to 255 stand in for 8-bit grey pixels.
    const FloatTensor image = make_image(37, 53, [](int i, int j) { return (i * 37 + j * 101) % 256; });
    EXPECT_TRUE(same_bits(imgproc::conv(image, gaussian_kernel()), reference_conv(image, gaussian_kernel())));
}

// Result (i, j) sums image(i + k, j + l) * kernel(k, l), with no flip. The last tap therefore
// picks image(i + 1, j + 1): result (0, 0) = 11.
TEST(Conv, IsACorrelationWithoutFlip) {
    const FloatTensor image = make_image(3, 4, [](int i, int j) { return 10 * i + j; });
    const FloatTensor first_tap{{1, 0}, {0, 0}};
    const FloatTensor last_tap{{0, 0}, {0, 1}};
    EXPECT_TRUE(same_bits(imgproc::conv(image, first_tap), FloatTensor{{0, 1, 2}, {10, 11, 12}}));
    EXPECT_TRUE(same_bits(imgproc::conv(image, last_tap), FloatTensor{{11, 12, 13}, {21, 22, 23}}));
}

// 1*1 + 2*10 + 3*100 + 4*1000 = 4321; every partial sum is exact in float.
TEST(Conv, KernelOfImageSizeGivesOneWeightedSum) {
    const FloatTensor image{{1, 2}, {3, 4}};
    const FloatTensor kernel{{1, 10}, {100, 1000}};
    EXPECT_TRUE(same_bits(imgproc::conv(image, kernel), FloatTensor{{4321}}));
}

TEST(Conv, UnitKernelCopiesTheImage) {
    const FloatTensor image = random_image(9, 21, 7);
    EXPECT_TRUE(same_bits(imgproc::conv(image, FloatTensor{{1}}), image));
}

// A 4 x 10 image under a 5 x 5 kernel gives 4 - 5 + 1 = 0 rows and 10 - 5 + 1 = 6 columns.
TEST(Conv, ImageOneSmallerThanKernelGivesEmptyResult) {
    const FloatTensor result = imgproc::conv(constant_image(4, 10, 1.0f), gaussian_kernel());
    EXPECT_EQ(result.rank, 2);
    EXPECT_EQ(result.dims[0], 0);
    EXPECT_EQ(result.dims[1], 6);
}

TEST(Conv, KernelWithoutElementsGivesZeroSums) {
    // No term to add: every result is the starting +0, one row more than the image.
    FloatTensor image = random_image(3, 4, 12);
    // With a 0 x 2 kernel, the result is (3 - 0 + 1) x (4 - 2 + 1) = 4 x 3.
    const FloatTensor result = imgproc::conv(image, constant_image(0, 2, 1.0f));
    EXPECT_TRUE(same_bits(result, constant_image(4, 3, 0.0f)));
    // Bit pattern 0 is +0, not -0.
    EXPECT_EQ(bits(result.values[0]), 0u);
}

TEST(Conv, RefusesAnImageTooSmallForTheKernel) {
    // 3 rows is two short of the 5-row kernel, and 3 columns two short of its 5 columns. Both are
    // refused, unlike the one-short case.
    for (const auto& [rows, cols] : {std::pair{3, 10}, std::pair{10, 3}, std::pair{0, 0}})
        EXPECT_EQ(runtime_error_of([&] { imgproc::conv(constant_image(rows, cols, 1.0f), gaussian_kernel()); }),
                  "conv: image is too small for the kernel")
            << rows << " x " << cols;
}

// Both arguments are checked. A default FloatTensor has rank 0, and any rank other than 2 gets the
// same message.
TEST(Conv, RefusesRanksOtherThanTwo) {
    const FloatTensor matrix = constant_image(3, 3, 1.0f);
    const FloatTensor scalar;
    EXPECT_EQ(runtime_error_of([&] { imgproc::conv(rank1(9), matrix); }), "conv: must have rank 2");
    EXPECT_EQ(runtime_error_of([&] { imgproc::conv(scalar, matrix); }), "conv: must have rank 2");
    EXPECT_EQ(runtime_error_of([&] { imgproc::conv(rank3(3, 3, 3), matrix); }), "conv: must have rank 2");
    EXPECT_EQ(runtime_error_of([&] { imgproc::conv(matrix, rank1(3)); }), "conv: must have rank 2");
}

TEST(Conv, LeavesItsArgumentsUnchanged) {
    const FloatTensor image = random_image(8, 19, 3);
    const FloatTensor image_before(image);
    const FloatTensor kernel = gaussian_kernel();
    // The result is discarded; only the inputs are compared afterwards.
    imgproc::conv(image, kernel);
    EXPECT_TRUE(same_bits(image, image_before));
    EXPECT_TRUE(same_bits(kernel, gaussian_kernel()));
}

TEST(ScalarOp, DivAndMulKeepRankAndDims) {
    FloatTensor source = rank3(2, 1, 3);
    // The values run from -2 to 3, so signs and zero pass through both operations.
    for (int p = 0; p < 6; ++p) source.values[p] = static_cast<float>(p) - 2.0f;
    const FloatTensor halved = imgproc::scalar_op(source, 2.0f, "div");
    const FloatTensor tripled = imgproc::scalar_op(source, 3.0f, "mul");
    for (const FloatTensor* result : {&halved, &tripled}) {
        ASSERT_EQ(result->rank, 3);
        EXPECT_EQ(result->dims[0], 2);
        EXPECT_EQ(result->dims[1], 1);
        EXPECT_EQ(result->dims[2], 3);
    }
    for (int p = 0; p < 6; ++p) {
        EXPECT_EQ(halved.values[p], source.values[p] / 2.0f);
        EXPECT_EQ(tripled.values[p], source.values[p] * 3.0f);
    }
}

TEST(ScalarOp, WorksOnAScalarTensor) {
    // A default tensor has rank 0 and holds one value.
    FloatTensor scalar;
    scalar.values[0] = 7.0f;
    const FloatTensor result = imgproc::scalar_op(scalar, 2.0f, "mul");
    EXPECT_EQ(result.rank, 0);
    EXPECT_EQ(result.values[0], 14.0f);
}

TEST(ScalarOp, DivIsATrueDivisionNotAReciprocalProduct) {
    // The 16 numerators 0 to 15 give enough quotients for the reciprocal product to round
    // differently at least once.
    const FloatTensor weights = make_image(1, 16, [](int, int j) { return j; });
    const FloatTensor divided = imgproc::scalar_op(weights, 159.0f, "div");
    int differs_from_reciprocal = 0;
    for (int j = 0; j < 16; ++j) {
        EXPECT_EQ(bits(divided.values[j]), bits(static_cast<float>(j) / 159.0f));
        // This counts the indices where multiplying by the rounded reciprocal lands on a different
        // float than the quotient.
        differs_from_reciprocal += divided.values[j] != static_cast<float>(j) * (1.0f / 159.0f);
    }
    EXPECT_GT(differs_from_reciprocal, 0);  // otherwise this test could not tell the two apart
}

TEST(ScalarOp, RefusesAnUnknownOperation) {
    // The match is exact: case, trailing space and the empty name are all refused, and the message
    // quotes the name as given.
    for (const char* name : {"add", "Div", "", "mul "})
        EXPECT_EQ(runtime_error_of([&] { imgproc::scalar_op(constant_image(2, 2, 1.0f), 2.0f, name); }),
                  std::string("scalar_op: unknown operation \"") + name + "\" (expected \"div\" or \"mul\")");
}

TEST(GaussianBlur, ConstantOneBlursToOneMinusUlp) {
    // CaptureCout collects what gaussian_blur prints, keeping the console quiet and letting tests
    // read the trace lines.
    CaptureCout capture;
    // One pass shrinks each side by 4, so 9 x 12 becomes 5 x 8.
    const FloatTensor result = imgproc::gaussian_blur(constant_image(9, 12, 1.0f), 1);
    EXPECT_TRUE(same_bits(result, constant_image(5, 8, 0.99999988f)));
    // This pins the decimal literal to its bit pattern, so the check above cannot pass against a
    // neighbouring float.
    EXPECT_EQ(bits(0.99999988f), 0x3F7FFFFEu);
}

TEST(GaussianBlur, ConstantHundredStaysHundred) {
    CaptureCout capture;
    // Two passes take 9 x 9 to 5 x 5 and then to 1 x 1.
    EXPECT_TRUE(same_bits(imgproc::gaussian_blur(constant_image(9, 9, 100.0f), 2), constant_image(1, 1, 100.0f)));
}

TEST(GaussianBlur, EachPassIsConvWithTheDividedKernel) {
    CaptureCout capture;
    const FloatTensor image = random_image(30, 41, 11, 1);
    // Each pass must equal a plain conv with the divided kernel, including the rounding of the
    // intermediate image.
    const FloatTensor expected = reference_conv(reference_conv(image, gaussian_kernel()), gaussian_kernel());
    EXPECT_TRUE(same_bits(imgproc::gaussian_blur(image, 2), expected));
}

TEST(GaussianBlur, PrintsOneTraceLinePerPass) {
    CaptureCout capture;
    // Three passes remove 4 from each side three times: 20 x 30 becomes 8 x 18.
    const FloatTensor result = imgproc::gaussian_blur(constant_image(20, 30, 1.0f), 3);
    EXPECT_EQ(result.dims[0], 8);
    EXPECT_EQ(result.dims[1], 18);
    EXPECT_EQ(capture.text(), "gaussian_blur\ngaussian_blur\ngaussian_blur\n");
}

TEST(GaussianBlur, FourRowsGiveAnEmptyResultAfterOneLine) {
    CaptureCout capture;
    const FloatTensor result = imgproc::gaussian_blur(constant_image(4, 7, 1.0f), 1);
    EXPECT_EQ(result.dims[0], 0);
    EXPECT_EQ(result.dims[1], 3);
    EXPECT_EQ(capture.text(), "gaussian_blur\n");
}

TEST(GaussianBlur, TooManyPassesForTheImageFailCleanly) {
    CaptureCout capture;
    // 8 x 8 becomes 4 x 4 and then 0 x 0, and the third pass refuses that. Its trace line is
    // printed before conv fails.
    EXPECT_EQ(runtime_error_of([] { imgproc::gaussian_blur(constant_image(8, 8, 1.0f), 3); }),
              "conv: image is too small for the kernel");
    EXPECT_EQ(capture.text(), "gaussian_blur\ngaussian_blur\ngaussian_blur\n");
    // With INT_MAX passes, the run still stops at the third pass with the same error instead of
    // looping on.
    EXPECT_EQ(runtime_error_of([] { imgproc::gaussian_blur(constant_image(8, 8, 1.0f), 2147483647); }),
              "conv: image is too small for the kernel");
}

TEST(GaussianBlur, WrongRankFailsInTheFirstPassAfterItsLine) {
    for (const FloatTensor& image : {rank1(10), FloatTensor()}) {
        CaptureCout capture;
        // The rank is checked inside conv, so the first trace line is already out when the error
        // is thrown.
        EXPECT_EQ(runtime_error_of([&] { imgproc::gaussian_blur(image, 1); }), "conv: must have rank 2");
        EXPECT_EQ(capture.text(), "gaussian_blur\n");
    }
}

TEST(GaussianBlur, NoPassReturnsACopyAndPrintsNothing) {
    CaptureCout capture;
    const FloatTensor image = random_image(6, 6, 5);
    const FloatTensor result = imgproc::gaussian_blur(image, 0);
    EXPECT_TRUE(same_bits(result, image));
    // Zero passes still return new storage, not the caller's buffer.
    EXPECT_NE(result.values, image.values);
    EXPECT_EQ(capture.text(), "");
}

TEST(GaussianBlur, LeavesTheImageUnchanged) {
    CaptureCout capture;
    const FloatTensor image = random_image(14, 14, 9);
    const FloatTensor before(image);
    imgproc::gaussian_blur(image, 2);
    EXPECT_TRUE(same_bits(image, before));
}

}  // namespace
}  // namespace imgproc_test
