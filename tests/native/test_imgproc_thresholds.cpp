// non_max_suppression, double_threshold and hysterisis.
#include <functional>
#include <vector>

#include "test_imgproc_helpers.hpp"

namespace imgproc_test {
namespace {

// A quiet NaN compares false with everything, so the cases below can check how each stage treats a
// failed comparison.
const float nan_value = std::numeric_limits<float>::quiet_NaN();

// `image` with its border set to 0.
FloatTensor with_zero_border(const FloatTensor& image) {
    // Starting from zeros leaves every border pixel at 0. Only the interior is copied over, from
    // row 1 to rows-2 and column 1 to cols-2.
    FloatTensor result = constant_image(image.dims[0], image.dims[1], 0.0f);
    // With fewer than 3 rows or columns this loop runs no times, and the result is all zeros.
    for (int i = 1; i + 1 < image.dims[0]; ++i)
        for (int j = 1; j + 1 < image.dims[1]; ++j) result(i, j) = image(i, j);
    return result;
}

// The name becomes the suffix of the test's name through the lambda at the instantiation, so each
// name must be unique and a valid identifier.
struct SuppressionCase {
    const char* name;
    FloatTensor image;
    FloatTensor expected;
};

class NonMaxSuppressionCases : public ::testing::TestWithParam<SuppressionCase> {};

TEST_P(NonMaxSuppressionCases, GivesTheExpectedImage) {
    // same_bits compares every bit, so a kept -0 or a dropped value written as +0 would both show
    // up as differences.
    EXPECT_TRUE(same_bits(imgproc::non_max_suppression(GetParam().image), GetParam().expected));
}

// Pixel (i, j) holds row_step*i + j. With row_step 3, pixel (2,2) is 8. Its horizontal neighbours
// are 7 and 9, its vertical ones 5 and 11, its diagonal ones 4 and 12 and its anti-diagonal ones 6
// and 10, so every line has a larger neighbour and the pixel is suppressed. With row_step 1, pixel
// (2,2) is 4, and its anti-diagonal neighbours are 4 and 4, so the tie keeps it.
FloatTensor ramp(int rows, int cols, int row_step) {
    return make_image(rows, cols, [row_step](int i, int j) { return row_step * i + j; });
}

// In the OneGreaterNeighbourOnEveryLine case, the centre 5 has a 6 on one side of each of its four
// lines, so it is dropped. In NaNNeighbourSpoilsOnlyItsLine, the NaN corner spoils only the
// diagonal, and the horizontal 1s still keep the 5.
INSTANTIATE_TEST_SUITE_P(
    Images, NonMaxSuppressionCases,
    ::testing::Values(SuppressionCase{"PeakAmongFives", FloatTensor{{5, 5, 5}, {5, 10, 5}, {5, 5, 5}},
                                      FloatTensor{{0, 0, 0}, {0, 10, 0}, {0, 0, 0}}},
                      SuppressionCase{"ConstantKeepsInterior", constant_image(4, 5, 3.0f),
                                      with_zero_border(constant_image(4, 5, 3.0f))},
                      SuppressionCase{"ColumnRampKeepsInterior", ramp(5, 6, 0), with_zero_border(ramp(5, 6, 0))},
                      SuppressionCase{"DiagonalRampKeepsInterior", ramp(5, 6, 1), with_zero_border(ramp(5, 6, 1))},
                      SuppressionCase{"SteepRampSuppressesAll", ramp(5, 6, 3), constant_image(5, 6, 0.0f)},
                      SuppressionCase{"OneGreaterNeighbourOnEveryLine", FloatTensor{{6, 6, 6}, {6, 5, 0}, {0, 0, 0}},
                                      constant_image(3, 3, 0.0f)},
                      SuppressionCase{"NaNPixelSuppressed", FloatTensor{{1, 1, 1}, {1, nan_value, 1}, {1, 1, 1}},
                                      constant_image(3, 3, 0.0f)},
                      SuppressionCase{"NaNNeighbourSpoilsOnlyItsLine",
                                      FloatTensor{{nan_value, 9, 1}, {1, 5, 1}, {1, 9, 1}},
                                      FloatTensor{{0, 0, 0}, {0, 5, 0}, {0, 0, 0}}},
                      SuppressionCase{"NegativeValues", FloatTensor{{-2, -2, -2}, {-2, -1, -2}, {-2, -2, -2}},
                                      FloatTensor{{0, 0, 0}, {0, -1, 0}, {0, 0, 0}}},
                      SuppressionCase{"TwoRowsAllZero", constant_image(2, 7, 9.0f), constant_image(2, 7, 0.0f)},
                      SuppressionCase{"TwoColumnsAllZero", constant_image(7, 2, 9.0f), constant_image(7, 2, 0.0f)},
                      SuppressionCase{"OnePixelAllZero", constant_image(1, 1, 9.0f), constant_image(1, 1, 0.0f)},
                      SuppressionCase{"NoRows", constant_image(0, 4, 0.0f), constant_image(0, 4, 0.0f)}),
    [](const ::testing::TestParamInfo<SuppressionCase>& info) { return std::string(info.param.name); });

// Straightforward suppression through the two-index access.
FloatTensor reference_suppression(const FloatTensor& in) {
    // Starting from zeros leaves the border and every suppressed pixel at +0. Images under 3 rows
    // or columns come back all zeros.
    FloatTensor out = constant_image(in.dims[0], in.dims[1], 0.0f);
    for (int i = 1; i + 1 < in.dims[0]; ++i)
        for (int j = 1; j + 1 < in.dims[1]; ++j) {
            const float x = in(i, j);
            bool keep = false;
            // The offsets pick out the horizontal, vertical, diagonal and anti-diagonal lines
            // through the pixel. A pixel is kept if, on any one of them, it is at least both of
            // its neighbours. A tie keeps the pixel, and a NaN on either side makes the comparison
            // false.
            for (const auto& [di, dj] : {std::pair{0, 1}, std::pair{1, 0}, std::pair{1, 1}, std::pair{1, -1}})
                keep = keep || (x >= in(i - di, j - dj) && x >= in(i + di, j + dj));
            // The pixel's own value is copied, so negative values and -0 survive unchanged.
            if (keep) out(i, j) = x;
        }
    return out;
}

TEST(NonMaxSuppression, MatchesReferenceOnRandomValues) {
    // With the default special_percent, NaN, infinities, subnormals and huge values appear among
    // the grey levels and negatives.
    const FloatTensor image = random_image(23, 37, 4);
    EXPECT_TRUE(same_bits(imgproc::non_max_suppression(image), reference_suppression(image)));
}

TEST(NonMaxSuppression, LeavesTheImageUnchanged) {
    // The stage takes the image by const reference. The test still checks each element bit for bit
    // against a copy made beforehand.
    const FloatTensor image = random_image(9, 9, 8);
    const FloatTensor before(image);
    imgproc::non_max_suppression(image);
    EXPECT_TRUE(same_bits(image, before));
}

// The three stages that take height and width from the first two dims.
struct RankedStage {
    // Besides naming the test, this is the prefix of the rank error the stage must raise.
    const char* name;
    std::function<FloatTensor(const FloatTensor&)> run;
};

class RankChecks : public ::testing::TestWithParam<RankedStage> {};

TEST_P(RankChecks, RefuseRankZeroAndOneWithTheirOwnMessage) {
    // A default-constructed tensor (rank 0) and a rank-1 tensor must both give the stage-specific
    // message.
    const std::string message = std::string(GetParam().name) + ": must have rank 2";
    EXPECT_EQ(runtime_error_of([&] { GetParam().run(FloatTensor()); }), message);
    EXPECT_EQ(runtime_error_of([&] { GetParam().run(rank1(12)); }), message);
}

TEST_P(RankChecks, RankThreeFailsAtTheFirstElementRead) {
    // Rank 3 is not expected to give the stage's own message. It must give the tensor's
    // index-count error instead.
    EXPECT_EQ(runtime_error_of([&] { GetParam().run(rank3(4, 4, 2)); }), "Error: incorrect number of indexes");
}

INSTANTIATE_TEST_SUITE_P(
    Stages, RankChecks,
    ::testing::Values(
        RankedStage{"non_max_suppression", [](const FloatTensor& t) { return imgproc::non_max_suppression(t); }},
        RankedStage{"double_threshold", [](const FloatTensor& t) { return imgproc::double_threshold(t, 1, 2); }},
        RankedStage{"hysterisis", [](const FloatTensor& t) { return imgproc::hysterisis(t, 1, 2); }}),
    [](const ::testing::TestParamInfo<RankedStage>& info) { return std::string(info.param.name); });

TEST_P(RankChecks, RankThreeIsRefusedEvenWithNothingToRead) {
    // Before any pixel is read or any result made: shapes with no interior
    // pixel, or no pixel at all, are refused the same way.
    for (const FloatTensor& image : {rank3(2, 5, 3), rank3(0, 5, 3), rank3(1, 1, 1), rank3(2, 8, 8)})
        EXPECT_EQ(runtime_error_of([&] { GetParam().run(image); }), "Error: incorrect number of indexes");
    const int dims[4] = {3, 3, 3, 3};
    // Rank 4 is refused with the same message.
    EXPECT_EQ(runtime_error_of([&] { GetParam().run(FloatTensor(4, dims)); }), "Error: incorrect number of indexes");
}

struct ThresholdCase {
    const char* name;
    float low;
    float high;
    // pixels and expected must have the same length, because the test indexes both by the same
    // column.
    std::vector<float> pixels;
    std::vector<float> expected;
};

class DoubleThresholdCases : public ::testing::TestWithParam<ThresholdCase> {};

TEST_P(DoubleThresholdCases, ClassifiesEachPixel) {
    const ThresholdCase& c = GetParam();
    const int n = static_cast<int>(c.pixels.size());
    // The pixels form one 1 x n row. double_threshold has no border rule, so each pixel is
    // classified on its own.
    const FloatTensor image = make_image(1, n, [&](int, int j) { return c.pixels[j]; });
    const FloatTensor expected = make_image(1, n, [&](int, int j) { return c.expected[j]; });
    EXPECT_TRUE(same_bits(imgproc::double_threshold(image, c.low, c.high), expected));
}

// The rule is: at least high gives 255, else at least low gives 50, else 0. High is checked first,
// so in LowAboveHigh 75 and 50 reach high 50 and give 255, while 20 gives 0. A NaN pixel fails
// both tests and gives 0. With a NaN high, nothing is 255, and 0 and 1e30 give 50. With a NaN low,
// only 10 (which equals high) is marked.
INSTANTIATE_TEST_SUITE_P(
    Thresholds, DoubleThresholdCases,
    ::testing::Values(ThresholdCase{"Ordinary", 50, 100, {100, 99.5f, 50, 49.9f, 1e30f}, {255, 50, 50, 0, 255}},
                      ThresholdCase{"LowAboveHigh", 100, 50, {75, 20, 100, 50}, {255, 0, 255, 255}},
                      ThresholdCase{"LowEqualsHigh", 7, 7, {6.99f, 7, 8}, {0, 255, 255}},
                      ThresholdCase{"NegativeThresholds", -1, 300, {-1.5f, -1, 0, 299.9f, 300}, {0, 50, 50, 50, 255}},
                      ThresholdCase{"NaNPixel", 0, 1, {nan_value, 1}, {0, 255}},
                      ThresholdCase{"NaNHigh", 0, nan_value, {0, 1e30f, -1}, {50, 50, 0}},
                      ThresholdCase{"NaNLow", nan_value, 10, {0, 10}, {0, 255}}),
    [](const ::testing::TestParamInfo<ThresholdCase>& info) { return std::string(info.param.name); });

TEST(DoubleThreshold, ClassifiesTheBorderAndKeepsShape) {
    // Unlike suppression, the border pixels are classified too: the 2 x 2 image yields four
    // labels.
    const FloatTensor result = imgproc::double_threshold(FloatTensor{{100, 60}, {0, 100}}, 50, 100);
    EXPECT_TRUE(same_bits(result, FloatTensor{{255, 50}, {0, 255}}));
    // An image with no rows yields an empty result that keeps the column count.
    EXPECT_TRUE(same_bits(imgproc::double_threshold(constant_image(0, 3, 0.0f), 1, 2), constant_image(0, 3, 0.0f)));
}

// Hysteresis by repeated sweeps until nothing changes: slow but plainly right.
FloatTensor reference_hysteresis(const FloatTensor& in, float low, float high) {
    const int rows = in.dims[0], cols = in.dims[1];
    // Strong pixels start as 255 and everything else as 0, so a weak pixel that is never reached
    // ends as 0, never 50.
    FloatTensor out = make_image(rows, cols, [&](int i, int j) { return in(i, j) >= high ? 255.0f : 0.0f; });
    // Full row-major sweeps repeat until one changes nothing. A sweep carries growth forward
    // within itself, but growth running back up needs a further sweep. Each sweep that continues
    // marks at least one more pixel, so there are at most rows*cols sweeps.
    for (bool changed = true; changed;) {
        changed = false;
        for (int i = 0; i < rows; ++i)
            for (int j = 0; j < cols; ++j) {
                // The condition is written as !(in >= low), so a NaN pixel counts as below low and
                // is never grown into.
                if (out(i, j) == 255.0f || !(in(i, j) >= low)) continue;
                // The 3 x 3 neighbourhood is clamped at the border, so corner and edge pixels see
                // only their existing neighbours.
                for (int n = std::max(i - 1, 0); n <= std::min(i + 1, rows - 1); ++n)
                    for (int m = std::max(j - 1, 0); m <= std::min(j + 1, cols - 1); ++m)
                        if (out(n, m) == 255.0f && out(i, j) != 255.0f) {
                            out(i, j) = 255.0f;
                            changed = true;
                        }
            }
    }
    return out;
}

TEST(Hysterisis, WorkedExample) {
    // The 60 at (0,1) touches the 120 at (1,2) diagonally and is kept. The 60 at (1,4) has only
    // zeros around it and is dropped.
    const FloatTensor image{{0, 60, 0, 0, 0}, {0, 0, 120, 0, 60}, {0, 0, 0, 0, 0}};
    const FloatTensor expected{{0, 255, 0, 0, 0}, {0, 0, 255, 0, 0}, {0, 0, 0, 0, 0}};
    EXPECT_TRUE(same_bits(imgproc::hysterisis(image, 50, 100), expected));
}

TEST(Hysterisis, WeakLineIsKeptUpToABreak) {
    FloatTensor line = constant_image(3, 12, 0.0f);
    for (int j = 0; j < 12; ++j) line(1, j) = 60.0f;
    // Every pixel of row 1 is weak except the strong first one, so all twelve are kept along a
    // chain.
    line(1, 0) = 200.0f;
    FloatTensor expected = constant_image(3, 12, 0.0f);
    for (int j = 0; j < 12; ++j) expected(1, j) = 255.0f;
    EXPECT_TRUE(same_bits(imgproc::hysterisis(line, 50, 100), expected));

    // 10 is below low 50, which breaks the chain. Rows 0 and 2 are 0, so columns 6 to 11 have no
    // other route back to column 0.
    line(1, 6) = 10.0f;
    for (int j = 6; j < 12; ++j) expected(1, j) = 0.0f;
    EXPECT_TRUE(same_bits(imgproc::hysterisis(line, 50, 100), expected));
}

TEST(Hysterisis, StrongCornersReachAcrossTheBorder) {
    // The weak pixels at (0,1) and (1,0) touch the strong (0,0), the one at (0,3) touches (1,3)
    // from the border, and the one at (2,2) touches (1,3) diagonally.
    const FloatTensor image{{200, 60, 0, 60}, {60, 0, 0, 200}, {0, 0, 60, 0}};
    const FloatTensor expected{{255, 255, 0, 255}, {255, 0, 0, 255}, {0, 0, 255, 0}};
    EXPECT_TRUE(same_bits(imgproc::hysterisis(image, 50, 100), expected));
}

TEST(Hysterisis, SnakeOfWeakPixelsIsFollowedToTheEnd) {
    // A one-pixel-wide path winding through the whole image: the growth must
    // follow it to its far end, however long it is.
    const int rows = 41, cols = 40;
    FloatTensor image = make_image(rows, cols, [&](int i, int j) {
        // Even rows are fully weak. Each odd row has a single weak pixel, at the last column when
        // i/2 is even and at column 0 otherwise. For example, row 1 joins rows 0 and 2 at column
        // 39, and row 3 joins rows 2 and 4 at column 0.
        if (i % 2 == 0) return 60.0f;
        return ((i / 2) % 2 == 0 ? j == cols - 1 : j == 0) ? 60.0f : 0.0f;
    });
    // With 41 rows, the last row is 40, which is even and fully weak, so (40, 39) lies on the
    // path.
    image(0, 0) = 150.0f;
    const FloatTensor result = imgproc::hysterisis(image, 50, 100);
    EXPECT_EQ(result(rows - 1, cols - 1), 255.0f);
    EXPECT_TRUE(same_bits(result, reference_hysteresis(image, 50, 100)));
}

TEST(Hysterisis, MatchesReferenceOnRandomImages) {
    for (unsigned seed = 1; seed <= 5; ++seed) {
        const FloatTensor image = make_image(31, 45, [&](int i, int j) {
            // Unsigned multiplication wraps with defined results, and the hash fixes each image
            // for a given seed.
            const unsigned h =
                (static_cast<unsigned>(i) * 2654435761u) ^ (static_cast<unsigned>(j) * 40503u) ^ seed * 97u;
            // Values fall from 0 to 119. With thresholds 60 and 110, values 110 to 119 are strong
            // and 60 to 109 are weak.
            return static_cast<float>((h >> 7) % 120);
        });
        EXPECT_TRUE(same_bits(imgproc::hysterisis(image, 60, 110), reference_hysteresis(image, 60, 110))) << seed;
    }
}

TEST(Hysterisis, OutputHoldsOnly0And255) {
    // The input holds NaN, infinities and negatives. Whatever the values, only the two labels may
    // appear.
    const FloatTensor result = imgproc::hysterisis(random_image(20, 20, 6), 0, 100);
    for (int p = 0; p < result.length(); ++p)
        EXPECT_TRUE(result.values[p] == 0.0f || result.values[p] == 255.0f) << result.values[p];
}

TEST(Hysterisis, ThresholdEdgeCases) {
    const FloatTensor image{{-1, 0, 5}, {nan_value, 10, 3}};
    // With low = high = 0, every pixel at 0 or above is strong, while -1 and the NaN give 0. With
    // both at 3, the 0 is neither weak nor strong.
    EXPECT_TRUE(same_bits(imgproc::hysterisis(image, 0, 0), FloatTensor{{0, 255, 255}, {0, 255, 255}}));
    EXPECT_TRUE(same_bits(imgproc::hysterisis(image, 3, 3), FloatTensor{{0, 0, 255}, {0, 255, 255}}));
    // A NaN high makes nothing strong, so nothing grows and the weak pixels end as 0.
    EXPECT_TRUE(same_bits(imgproc::hysterisis(image, 0, nan_value), constant_image(2, 3, 0.0f)));
    // A NaN low makes no pixel weak, so only the 10 (equal to high) is kept.
    EXPECT_TRUE(same_bits(imgproc::hysterisis(image, nan_value, 10), FloatTensor{{0, 0, 0}, {0, 255, 0}}));
    // 4 equals high and is strong by itself. In the next case, 3 is weak with no neighbour and
    // gives 0.
    EXPECT_TRUE(same_bits(imgproc::hysterisis(constant_image(1, 1, 4.0f), 1, 4), constant_image(1, 1, 255.0f)));
    EXPECT_TRUE(same_bits(imgproc::hysterisis(constant_image(1, 1, 3.0f), 1, 4), constant_image(1, 1, 0.0f)));
    EXPECT_TRUE(same_bits(imgproc::hysterisis(constant_image(0, 6, 0.0f), 1, 4), constant_image(0, 6, 0.0f)));
}

TEST(Hysterisis, LeavesTheImageUnchanged) {
    const FloatTensor image = random_image(12, 12, 10);
    const FloatTensor before(image);
    imgproc::hysterisis(image, 50, 100);
    // Both stages are run on the same input before it is compared with the copy.
    imgproc::double_threshold(image, 50, 100);
    EXPECT_TRUE(same_bits(image, before));
}

FloatTensor reference_double_threshold(const FloatTensor& in, float low, float high) {
    return make_image(in.dims[0], in.dims[1], [&](int i, int j) {
        const float v = in(i, j);
        // high is tested first, so when low exceeds high, a pixel at or above high still gets 255.
        return v >= high ? 255.0f : v >= low ? 50.0f : 0.0f;
    });
}

// Widths around every vector (4 and 8 lanes), heights around the border rows.
const std::vector<int> widths_to_try = [] {
    std::vector<int> widths;
    // Widths 1 to 40 cover every remainder modulo 4 and 8 several times, and 63 to 67 lie around
    // 64. Heights 1 and 2 have no interior row for suppression.
    for (int w = 1; w <= 40; ++w) widths.push_back(w);
    for (int w : {63, 64, 65, 66, 67}) widths.push_back(w);
    return widths;
}();
const std::vector<int> heights_to_try = {1, 2, 3, 4, 5, 8, 17};

class ThresholdStagesOnEachPath : public ::testing::TestWithParam<Path> {};

TEST_P(ThresholdStagesOnEachPath, MatchReferencesAtEveryShape) {
    RUN_ON_PATH(GetParam());
    // The seed is advanced once per shape, so each shape gets different values while both
    // generators share that seed.
    unsigned seed = 1;
    for (const int width : widths_to_try)
        for (const int height : heights_to_try) {
            for (const FloatTensor& image :
                 {random_image(height, width, seed, 7), awkward_image(height, width, seed, true)}) {
                ASSERT_TRUE(same_bits(imgproc::non_max_suppression(image), reference_suppression(image)))
                    << height << " x " << width << ", seed " << seed;
                // 20.5 and 100 lie inside the grey range, so all three labels occur.
                ASSERT_TRUE(same_bits(imgproc::double_threshold(image, 20.5f, 100.0f),
                                      reference_double_threshold(image, 20.5f, 100.0f)))
                    << height << " x " << width << ", seed " << seed;
                ASSERT_TRUE(
                    same_bits(imgproc::hysterisis(image, 20.5f, 100.0f), reference_hysteresis(image, 20.5f, 100.0f)))
                    << height << " x " << width << ", seed " << seed;
            }
            ++seed;
        }
}

TEST_P(ThresholdStagesOnEachPath, SpecialThresholds) {
    RUN_ON_PATH(GetParam());
    const FloatTensor image = awkward_image(19, 37, 3, true);
    const float inf = std::numeric_limits<float>::infinity();
    // -0 >= 0 holds, so the signed-zero pair behaves as low = high = 0. With -inf and inf, every
    // non-NaN pixel is at least weak and only +inf pixels are strong.
    for (const auto& [low, high] : {std::pair{nan_value, 1.0f}, std::pair{0.0f, nan_value}, std::pair{-0.0f, 0.0f},
                                    std::pair{-inf, inf}, std::pair{100.0f, 50.0f}, std::pair{0.0f, 0.0f}}) {
        ASSERT_TRUE(
            same_bits(imgproc::double_threshold(image, low, high), reference_double_threshold(image, low, high)))
            << low << ", " << high;
        ASSERT_TRUE(same_bits(imgproc::hysterisis(image, low, high), reference_hysteresis(image, low, high)))
            << low << ", " << high;
    }
}

// Long weak paths through the whole image, in every direction, reached from
// strong pixels on the border and inside.
TEST_P(ThresholdStagesOnEachPath, HysteresisOnDenseWeakRegions) {
    RUN_ON_PATH(GetParam());
    for (unsigned seed = 1; seed <= 6; ++seed) {
        std::mt19937 engine(seed);
        std::uniform_int_distribution<int> roll(0, 99);
        // Seeds divisible by 3 have no strong pixel, so the expected result is all zeros. With 60%
        // weak pixels, the connected regions are long.
        const int strong_percent = seed % 3 == 0 ? 0 : 2;
        const FloatTensor image = make_image(29 + seed, 41 + 3 * seed, [&](int, int) {
            const int r = roll(engine);
            return r < strong_percent ? 200.0f : r < 60 ? 60.0f : 10.0f;
        });
        ASSERT_TRUE(same_bits(imgproc::hysterisis(image, 50, 100), reference_hysteresis(image, 50, 100))) << seed;
    }
    // Serpentines of weak pixels running down and up the columns, or along
    // the rows, from a strong pixel at either end: the growth must go back
    // up to rows it has left behind.
    for (const bool along_columns : {true, false})
        for (const bool strong_at_start : {true, false}) {
            // Rows and columns are swapped between the two orientations, and the last lane (40) is
            // even and fully weak, so both corners lie on the snake.
            const int rows = along_columns ? 37 : 41, cols = along_columns ? 41 : 37;
            FloatTensor snake = make_image(rows, cols, [&](int i, int j) {
                // lane is the column when running along columns and the row otherwise. The odd
                // lanes hold one linking pixel, at the far end and then at the start in turn.
                const int lane = along_columns ? j : i, step = along_columns ? i : j;
                const int length = along_columns ? rows : cols;
                if (lane % 2 == 0) return 60.0f;
                return ((lane / 2) % 2 == 0 ? step == length - 1 : step == 0) ? 60.0f : 0.0f;
            });
            if (strong_at_start) {
                snake(0, 0) = 150.0f;
            } else {
                // A strong pixel at the far corner makes the growth run against the sweep order,
                // back to (0,0).
                snake(rows - 1, cols - 1) = 150.0f;
            }
            const FloatTensor result = imgproc::hysterisis(snake, 50, 100);
            EXPECT_EQ(result(0, 0), 255.0f);
            EXPECT_EQ(result(rows - 1, cols - 1), 255.0f);
            EXPECT_TRUE(same_bits(result, reference_hysteresis(snake, 50, 100))) << along_columns << strong_at_start;
        }
    // Everything weak but one strong corner: all of it is kept.
    FloatTensor all_weak = constant_image(23, 35, 60.0f);
    // 100 equals high, so this pixel is strong. Every other pixel is weak and must be reached from
    // the bottom-right corner back up to row 0.
    all_weak(22, 34) = 100.0f;
    EXPECT_TRUE(same_bits(imgproc::hysterisis(all_weak, 50, 100), constant_image(23, 35, 255.0f)));
}

// The growth runs behind the writing of the result and must never look at
// rows not yet written: the result's memory is not cleared first, and here
// it is made to hold zeros or other labels already (memory just freed is
// handed out again).
TEST_P(ThresholdStagesOnEachPath, HysteresisIgnoresUnwrittenResultMemory) {
    RUN_ON_PATH(GetParam());
    // The shapes include a 9 x 300 image as well as near-square ones.
    for (const auto& [rows, cols] : {std::pair{6, 9}, std::pair{40, 41}, std::pair{9, 300}}) {
        FloatTensor image =
            make_image(rows, cols, [](int i, int j) { return (i * 7 + j * 3) % 5 == 0 ? 60.0f : 10.0f; });
        // A weak column through the middle, strong at its top, carries the growth down the whole
        // height. The scattered weak pixels where (7i + 3j) % 5 == 0 branch off it.
        for (int i = 0; i < rows; ++i) image(i, cols / 2) = 60.0f;
        image(0, cols / 2) = 150.0f;
        const FloatTensor expected = reference_hysteresis(image, 50, 100);
        // The left-over values are 0 and 255, matching the output labels, plus 50 and the weak
        // input value 60. Before each call, a same-shaped image filled with the left-over value is
        // built and destroyed in the inner block. The expected result is computed once, outside
        // this loop.
        for (const float left_over : {0.0f, 50.0f, 60.0f, 255.0f}) {
            { const FloatTensor previous = constant_image(rows, cols, left_over); }
            ASSERT_TRUE(same_bits(imgproc::hysterisis(image, 50, 100), expected)) << rows << " x " << cols;
        }
    }
}

// The lambda names each instance by its path, as baseline or avx2.
INSTANTIATE_TEST_SUITE_P(Paths, ThresholdStagesOnEachPath, ::testing::Values(Path::baseline, Path::avx2),
                         [](const auto& info) { return path_name(info.param); });

}  // namespace
}  // namespace imgproc_test
