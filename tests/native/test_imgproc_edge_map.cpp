// The edge map against the staged chain, bit for bit, on both code paths.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "test_imgproc_helpers.hpp"

namespace {

using imgproc_test::CaptureCout;
using imgproc_test::FloatTensor;
using imgproc_test::OnPath;
using imgproc_test::Path;

FloatTensor staged(const FloatTensor& image, int blur, float low, float high) {
    const CaptureCout quiet;
    return imgproc::hysterisis(
        imgproc::non_max_suppression(imgproc::sobel_operator(imgproc::gaussian_blur(image, blur))), low, high);
}

imgproc::EdgeMapOptions options(int blur, float low, float high) { return {"edge_map", blur, low, high}; }

// Steps of 3 grey levels along both axes: many equal gradients (ties) and
// flat plateaus where the gradient is 0.
FloatTensor plateaus(int rows, int cols) {
    return imgproc_test::make_image(rows, cols, [](int i, int j) { return 3.0f * ((i / 4 + j / 5) % 4); });
}

// A faint stroke (grey 30) winding down and up across the rows, 2 pixels
// wide, with a bright spot (255) at the foot of its last stroke: at blur 1
// and thresholds (20, 50) only that spot is strong, and the growth reaches
// the whole stroke, back up to the first rows long after they are labelled.
FloatTensor serpentine(int rows, int cols) {
    const int top = 6;
    const int bottom = rows - 7;
    int last = 6;  // the column of the last stroke
    while (last + 10 < cols - 6) last += 8;
    auto on_stroke = [&](int i, int j) {
        if (j < 6 || j >= last + 2) return false;
        const int turn = (j - 6) / 8;  // stroke `turn` goes down when even
        const int x = 6 + 8 * turn;
        if (j < x + 2) return i >= top && i < bottom;
        const int y = turn % 2 == 0 ? bottom - 2 : top;
        return i >= y && i < y + 2;
    };
    return imgproc_test::make_image(rows, cols, [&](int i, int j) {
        if (i >= bottom - 4 && i < bottom && j >= last && j < last + 2) return 255.0f;
        return on_stroke(i, j) ? 30.0f : 0.0f;
    });
}

struct Case {
    std::string name;
    FloatTensor image;
};

// Images of every kind for one blur count; the result sizes cross the vector
// widths and the ends of the row rings.
std::vector<Case> images_for(int blur) {
    const int shrink = 4 * blur + 2;
    std::vector<Case> cases;
    const int out_sizes[][2] = {{1, 1},  {1, 9},   {2, 3},   {3, 7},  {5, 8},   {4, 16},
                                {9, 17}, {13, 40}, {30, 33}, {7, 75}, {6, 200}, {11, 263}};
    unsigned seed = 11u * static_cast<unsigned>(blur);
    for (const auto& size : out_sizes) {
        const int rows = size[0] + shrink;
        const int cols = size[1] + shrink;
        const std::string shape = std::to_string(rows) + "x" + std::to_string(cols);
        cases.push_back({"grey " + shape, imgproc_test::random_image(rows, cols, ++seed, 0)});
        cases.push_back({"special " + shape, imgproc_test::random_image(rows, cols, ++seed)});
        cases.push_back({"awkward " + shape, imgproc_test::awkward_image(rows, cols, ++seed, true)});
        cases.push_back({"plateaus " + shape, plateaus(rows, cols)});
    }
    const int rows = 24 + shrink;
    const int cols = 19 + shrink;
    const float inf = std::numeric_limits<float>::infinity();
    cases.push_back({"serpentine", serpentine(70, 101)});
    // Small spots far apart on a flat ground: words of 64 columns with
    // nothing to label between words with edges, over the rows.
    cases.push_back({"spots", imgproc_test::make_image(40, 330, [](int i, int j) {
                         return (i / 3 + j / 3) % 23 == 0 && (j / 70) % 2 == 0 ? 200.0f : 10.0f;
                     })});
    cases.push_back({"flat", imgproc_test::constant_image(rows, cols, 7.0f)});
    cases.push_back({"zero", imgproc_test::constant_image(rows, cols, 0.0f)});
    cases.push_back({"all NaN", imgproc_test::constant_image(rows, cols, std::nanf(""))});
    cases.push_back({"all inf", imgproc_test::constant_image(rows, cols, inf)});
    cases.push_back({"huge", imgproc_test::constant_image(rows, cols, 3.0e38f)});
    cases.push_back({"one inf", imgproc_test::make_image(rows, cols, [&](int i, int j) {
                         return i == rows / 2 && j == 3 ? inf : 10.0f * (i % 3);
                     })});
    return cases;
}

const float thresholds[][2] = {{20, 50}, {0, 0}, {50, 50}, {0, 255}, {255, 255}, {1e-3f, 2e-3f}, {NAN, 50}, {20, NAN}};

class EdgeMapOnEachPath : public ::testing::TestWithParam<std::tuple<Path, int>> {};

TEST_P(EdgeMapOnEachPath, EqualsTheStagedChain) {
    const auto [path, blur] = GetParam();
    RUN_ON_PATH(path);
    for (const Case& c : images_for(blur))
        for (const auto& t : thresholds) {
            SCOPED_TRACE(c.name + " low " + std::to_string(t[0]) + " high " + std::to_string(t[1]));
            EXPECT_TRUE(imgproc_test::same_bits(imgproc::edge_map(c.image, options(blur, t[0], t[1])),
                                                staged(c.image, blur, t[0], t[1])));
        }
}

// 8- and 16-bit pixels give the map of their float values, read in place
// with any row stride.
TEST_P(EdgeMapOnEachPath, IntegerPixelsEqualTheirFloatValues) {
    const auto [path, blur] = GetParam();
    RUN_ON_PATH(path);
    const int rows = 21 + 4 * blur;
    const int cols = 26 + 4 * blur;
    const int stride = cols + 3;
    std::mt19937 engine(static_cast<unsigned>(blur));
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(rows) * stride);
    std::vector<std::uint16_t> words(bytes.size());
    for (std::size_t p = 0; p < bytes.size(); ++p) {
        // Runs of equal values, so that ties and plateaus occur too.
        bytes[p] = static_cast<std::uint8_t>(engine() % 4 == 0 ? engine() : (p > 0 ? bytes[p - 1] : 0));
        words[p] = static_cast<std::uint16_t>(bytes[p] * 257u + engine() % 3);
    }
    const imgproc::GreyImage u8{bytes.data(), imgproc::GreyImage::Type::u8, rows, cols, stride};
    const imgproc::GreyImage u16{words.data(), imgproc::GreyImage::Type::u16, rows, cols, stride};
    const FloatTensor u8_values =
        imgproc_test::make_image(rows, cols, [&](int i, int j) { return bytes[i * stride + j]; });
    const FloatTensor u16_values =
        imgproc_test::make_image(rows, cols, [&](int i, int j) { return words[i * stride + j]; });
    for (const auto& [image, values] : {std::pair{u8, &u8_values}, std::pair{u16, &u16_values}})
        for (const auto& t : thresholds) {
            const FloatTensor expected = staged(*values, blur, t[0], t[1]);
            std::vector<std::uint8_t> out(static_cast<std::size_t>(expected.length()), 7);
            imgproc::edge_map_bytes(image, options(blur, t[0], t[1]), out.data());
            FloatTensor got(expected.dims[0], expected.dims[1]);
            for (int p = 0; p < got.length(); ++p) got.values[p] = out[p];
            EXPECT_TRUE(imgproc_test::same_bits(got, expected)) << "low " << t[0] << " high " << t[1];
        }
}

// 8- and 16-bit images are labelled from their sums of squares, roots taken
// only where a tie may hang on them. Ramps across both axes give neighbouring
// sums a few floats apart whose scaled roots can round alike; the widths
// cross the vector widths, the 64-column words and the rows whose sums the
// bit rows would reach before they are read.
TEST_P(EdgeMapOnEachPath, IntegerRampsEqualTheStagedChainThroughNearTies) {
    const auto [path, blur] = GetParam();
    RUN_ON_PATH(path);
    const int shrink = 4 * blur + 2;
    const int out_sizes[][2] = {{1, 9}, {3, 10}, {9, 17}, {5, 40}, {20, 75}, {12, 200}, {7, 263}};
    const float ramp_slopes[][2] = {{37.25f, 101.5f}, {0.75f, 0.5f}, {211.0f, 13.0f}};
    const float near_tie_thresholds[][2] = {{20, 50}, {1e-3f, 254.0f}, {200, 250}};
    for (const auto& size : out_sizes) {
        const int rows = size[0] + shrink;
        const int cols = size[1] + shrink;
        for (const auto& slope : ramp_slopes) {
            std::vector<std::uint16_t> words(static_cast<std::size_t>(rows) * cols);
            for (int i = 0; i < rows; ++i)
                for (int j = 0; j < cols; ++j)
                    words[static_cast<std::size_t>(i) * cols + j] =
                        static_cast<std::uint16_t>(std::lround(slope[0] * i + slope[1] * j) % 65536);
            const imgproc::GreyImage u16{words.data(), imgproc::GreyImage::Type::u16, rows, cols, cols};
            const FloatTensor values =
                imgproc_test::make_image(rows, cols, [&](int i, int j) { return words[i * cols + j]; });
            for (const auto& t : near_tie_thresholds) {
                SCOPED_TRACE(std::to_string(rows) + "x" + std::to_string(cols) + " slopes " + std::to_string(slope[0]) +
                             ", " + std::to_string(slope[1]) + " low " + std::to_string(t[0]));
                const FloatTensor expected = staged(values, blur, t[0], t[1]);
                std::vector<std::uint8_t> out(static_cast<std::size_t>(expected.length()), 7);
                imgproc::edge_map_bytes(u16, options(blur, t[0], t[1]), out.data());
                FloatTensor got(expected.dims[0], expected.dims[1]);
                for (int p = 0; p < got.length(); ++p) got.values[p] = out[p];
                EXPECT_TRUE(imgproc_test::same_bits(got, expected));
            }
        }
    }
}

// The chunk-wise passes: the largest magnitude is the one sobel_operator
// scales by, and the marks are the staged double threshold (255 strong, 50
// weak) as 255 and 1, before the hysteresis.
TEST_P(EdgeMapOnEachPath, MarksAreTheStagedDoubleThreshold) {
    const auto [path, blur] = GetParam();
    RUN_ON_PATH(path);
    for (const Case& c : images_for(blur)) {
        const imgproc::GreyImage grey{c.image.values, imgproc::GreyImage::Type::f32, c.image.dims[0], c.image.dims[1],
                                      c.image.dims[1]};
        const float scale = 255.0f / imgproc::edge_map_largest_magnitude(grey, options(blur, 0, 0));
        const FloatTensor suppressed = [&] {
            const CaptureCout quiet;
            return imgproc::non_max_suppression(imgproc::sobel_operator(imgproc::gaussian_blur(c.image, blur)));
        }();
        for (const auto& t : thresholds) {
            SCOPED_TRACE(c.name + " low " + std::to_string(t[0]) + " high " + std::to_string(t[1]));
            const FloatTensor classes = [&] {
                const CaptureCout quiet;
                return imgproc::double_threshold(suppressed, t[0], t[1]);
            }();
            std::vector<std::uint8_t> marks(static_cast<std::size_t>(classes.length()), 7);
            imgproc::edge_map_marks(grey, options(blur, t[0], t[1]), scale, marks.data());
            int wrong = 0;
            for (int p = 0; p < classes.length(); ++p) {
                const float value = classes.values[p];
                wrong += marks[p] != (value == 255.0f ? 255 : value == 50.0f ? 1 : 0);
            }
            EXPECT_EQ(wrong, 0);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Blurs, EdgeMapOnEachPath,
                         ::testing::Combine(::testing::Values(Path::baseline, Path::avx2), ::testing::Range(1, 5)),
                         [](const auto& info) {
                             return imgproc_test::path_name(std::get<0>(info.param)) + "_blur" +
                                    std::to_string(std::get<1>(info.param));
                         });

// The serpentine of the table above does exercise the growth: nearly all of
// what is kept is weak, reached up and down the stroke from a few strong pixels.
TEST(EdgeMap, SerpentineIsKeptThroughEveryWinding) {
    const FloatTensor image = serpentine(70, 101);
    const FloatTensor classes = [&] {
        const CaptureCout quiet;
        return imgproc::double_threshold(
            imgproc::non_max_suppression(imgproc::sobel_operator(imgproc::gaussian_blur(image, 1))), 20, 50);
    }();
    const FloatTensor kept = staged(image, 1, 20, 50);
    int strong = 0;
    int kept_count = 0;
    for (int p = 0; p < kept.length(); ++p) {
        strong += classes.values[p] == 255.0f;
        kept_count += kept.values[p] == 255.0f;
    }
    EXPECT_LT(strong, 50);
    EXPECT_GT(kept_count, 2000);
    for (const Path path : {Path::baseline, Path::avx2}) {
        RUN_ON_PATH(path);
        EXPECT_TRUE(imgproc_test::same_bits(imgproc::edge_map(image, options(1, 20, 50)), kept));
    }
}

TEST(EdgeMap, RefusesWhatTheStagesRefuse) {
    const FloatTensor small = imgproc_test::constant_image(9, 30, 1.0f);
    const struct {
        const FloatTensor* image;
        imgproc::EdgeMapOptions options;
        const char* message;
    } cases[] = {
        {&small, options(0, 1, 2), "edge_map: blur must be >= 1"},
        {&small, options(2, 1, 2), "conv: image is too small for the kernel"},
        {&small, options(1, -1, 2), "edge_map: thresholds must be >= 0"},
        {&small, options(1, 3, 2), "edge_map: low must be <= high"},
    };
    for (const auto& c : cases) {
        try {
            imgproc::edge_map(*c.image, c.options);
            ADD_FAILURE() << "no error for " << c.message;
        } catch (const std::runtime_error& error) {
            EXPECT_STREQ(error.what(), c.message);
        }
    }
    EXPECT_THROW(
        {
            try {
                imgproc::edge_map(imgproc_test::rank1(30), options(1, 1, 2));
            } catch (const std::runtime_error& error) {
                EXPECT_STREQ(error.what(), "conv: must have rank 2");
                throw;
            }
        },
        std::runtime_error);
}

TEST(EdgeMap, ShrinksByTheBlurAndTheGradientDownToAnEmptyMap) {
    const FloatTensor empty = imgproc::edge_map(imgproc_test::constant_image(6, 40, 1.0f), options(1, 1, 2));
    EXPECT_EQ(empty.dims[0], 0);
    EXPECT_EQ(empty.dims[1], 34);
    const FloatTensor staged_empty = staged(imgproc_test::constant_image(6, 40, 1.0f), 1, 1, 2);
    EXPECT_TRUE(imgproc_test::same_bits(empty, staged_empty));
}

TEST(EdgeMap, PrintsNoTraceLine) {
    const CaptureCout output;
    imgproc::edge_map(imgproc_test::random_image(20, 20, 3), options(2, 20, 50));
    EXPECT_EQ(output.text(), "");
}

}  // namespace
