// The hysteresis on rows of bits against a plain flood fill on label images.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "imgproc/kernels/table.hpp"

namespace bit_growth_test {
using imgproc::kernels::edge_map_words;
#include "imgproc/kernels/bit_growth.inl"
}  // namespace bit_growth_test

namespace {

using bit_growth_test::bit_word;
using bit_growth_test::BitGrowth;

// These are the label values of the test images: a weak pixel is kept only if joined to a strong
// one, and a strong pixel is always kept.
constexpr std::uint8_t none = 0;
constexpr std::uint8_t weak = 1;
constexpr std::uint8_t strong = 2;

struct Labels {
    int rows;
    int cols;
    std::vector<std::uint8_t> values;
    // Row-major order: element (i, j) is at i * cols + j, and the size_t cast does the product in
    // size_t, not int.
    std::uint8_t& at(int i, int j) { return values[static_cast<std::size_t>(i) * cols + j]; }
};

// Every weak pixel joined to a strong one through weak pixels, 8-connected,
// kept (255); all others 0.
std::vector<std::uint8_t> flood_fill(const Labels& labels) {
    const int rows = labels.rows;
    const int cols = labels.cols;
    // Every strong pixel starts out kept and on the stack, so the search spreads from all of them
    // at once.
    std::vector<std::uint8_t> kept(labels.values.size(), 0);
    std::vector<int> stack;
    for (int p = 0; p < rows * cols; ++p)
        if (labels.values[p] == strong) {
            kept[p] = 255;
            stack.push_back(p);
        }
    while (!stack.empty()) {
        const int p = stack.back();
        stack.pop_back();
        const int i = p / cols;
        const int j = p % cols;
        // All nine positions are visited, the centre included; the centre is already kept and so
        // is skipped.
        for (int n = i - 1; n <= i + 1; ++n)
            for (int m = j - 1; m <= j + 1; ++m) {
                if (n < 0 || n >= rows || m < 0 || m >= cols) continue;
                const int q = n * cols + m;
                // Weak and strong neighbours both count, and a pixel is pushed only when first
                // marked, so each one is popped at most once.
                if (labels.values[q] != none && kept[q] == 0) {
                    kept[q] = 255;
                    stack.push_back(q);
                }
            }
    }
    return kept;
}

// The growth fed row by row, as the labelling feeds it.
std::vector<std::uint8_t> bit_growth(const Labels& labels) {
    const int rows = labels.rows;
    const int cols = labels.cols;
    // A row of bits holds column j in word j / 64 at bit j % 64.
    const std::ptrdiff_t words = BitGrowth::words_of(cols);
    // The memory and the scratch start with non-zero bit patterns rather than zeros, so any word
    // the growth reads before writing it can change the result.
    std::vector<std::uint64_t> memory(static_cast<std::size_t>(rows * BitGrowth::row_words(cols)),
                                      0x5a5a5a5a5a5a5a5aull);
    std::vector<std::uint64_t> scratch(static_cast<std::size_t>(2 * words), 0xa5a5a5a5a5a5a5a5ull);
    BitGrowth growth(memory.data(), scratch.data(), rows, cols);
    for (int i = 0; i < rows; ++i) {
        // A row's candidate and strong words are cleared before its bits are set, since they start
        // with whatever the buffers hold.
        bit_word* const candidates = growth.candidates(i);
        bit_word* const strong_bits = growth.strong();
        for (std::ptrdiff_t x = 0; x < words; ++x) candidates[x] = strong_bits[x] = 0;
        for (int j = 0; j < cols; ++j) {
            const std::uint8_t label = labels.values[static_cast<std::size_t>(i) * cols + j];
            const bit_word bit = bit_word{1} << (j % 64);
            // Weak and strong pixels are both candidates, and only strong ones also set a strong
            // bit.
            if (label != none) candidates[j / 64] |= bit;
            if (label == strong) strong_bits[j / 64] |= bit;
        }
        // Rows are added strictly from top to bottom, one add_row call each, before write_bytes.
        growth.add_row(i);
    }
    // 7 is neither 0 nor 255, so any byte that write_bytes leaves unwritten fails the comparison.
    std::vector<std::uint8_t> out(labels.values.size(), 7);
    growth.write_bytes(out.data(), cols);
    return out;
}

// Scattered labels: many ties of runs and corners between rows.
Labels scattered(int rows, int cols, std::mt19937& engine, int weak_percent, int strong_per_mille) {
    Labels labels{rows, cols, std::vector<std::uint8_t>(static_cast<std::size_t>(rows) * cols)};
    for (auto& label : labels.values) {
        // One draw decides the label: below strong_per_mille it is strong; otherwise its last two
        // digits against weak_percent choose weak or none. With 10 per mille and 45%, draw 7 is
        // strong, 344 is weak (44 < 45) and 545 is none.
        const unsigned draw = engine() % 1000;
        label = draw < static_cast<unsigned>(strong_per_mille)
                    ? strong
                    : (draw % 100 < static_cast<unsigned>(weak_percent) ? weak : none);
    }
    return labels;
}

// Thin weak paths wandering in every direction (up again included) from a
// strong pixel at one end, on a sparse background.
Labels winding(int rows, int cols, std::mt19937& engine, int paths) {
    // The 3% weak background has no strong pixels of its own, so only the paths' strong starts can
    // keep anything.
    Labels labels = scattered(rows, cols, engine, 3, 0);
    for (int k = 0; k < paths; ++k) {
        int i = static_cast<int>(engine() % rows);
        int j = static_cast<int>(engine() % cols);
        // Each path takes between 0 and 4 * (rows + cols) - 1 legs.
        const int length = static_cast<int>(engine() % (4 * (rows + cols)));
        labels.at(i, j) = k % 3 == 0 ? weak : strong;  // some paths have no strong pixel
        for (int s = 0; s < length; ++s) {
            // Long straight legs, so that paths go far up and down.
            const int direction = static_cast<int>(engine() % 8);
            const int leg = 1 + static_cast<int>(engine() % 12);
            const int di[8] = {-1, -1, -1, 0, 0, 1, 1, 1};
            const int dj[8] = {-1, 0, 1, -1, 1, -1, 0, 1};
            for (int t = 0; t < leg; ++t) {
                const int n = i + di[direction];
                const int m = j + dj[direction];
                // A leg stops at the border, and the path carries on from there with its next leg.
                if (n < 0 || n >= rows || m < 0 || m >= cols) break;
                i = n;
                j = m;
                // Only empty pixels turn weak, so a path never lowers a strong pixel it crosses.
                if (labels.at(i, j) == none) labels.at(i, j) = weak;
            }
        }
    }
    return labels;
}

// A one-pixel stroke down and up the rows, column after column, strong
// only at its very end (the last column, top or bottom): the growth walks
// back through every row many times.
Labels serpentine(int rows, int cols) {
    Labels labels{rows, cols, std::vector<std::uint8_t>(static_cast<std::size_t>(rows) * cols, none)};
    // Even columns are full weak strokes, and the odd column after each has one weak pixel,
    // alternately at the bottom and the top, joining it to the next stroke; column 0 joins column
    // 2 through (rows - 1, 1), and column 2 joins column 4 through (0, 3).
    for (int j = 0; j < cols; j += 2) {
        for (int i = 0; i < rows; ++i) labels.at(i, j) = weak;
        if (j + 1 < cols) labels.at((j / 2) % 2 == 0 ? rows - 1 : 0, j + 1) = weak;
    }
    // With an even cols this lands on the last join pixel; with an odd cols it lands on the end of
    // the last stroke away from its join. For 130 columns it is (rows - 1, 129).
    labels.at((cols - 1) / 2 % 2 == 0 ? rows - 1 : 0, cols - 1) = strong;
    return labels;
}

// A negative strong_i leaves the label everywhere, with no strong pixel.
Labels filled(int rows, int cols, std::uint8_t label, int strong_i, int strong_j) {
    Labels labels{rows, cols, std::vector<std::uint8_t>(static_cast<std::size_t>(rows) * cols, label)};
    if (strong_i >= 0) labels.at(strong_i, strong_j) = strong;
    return labels;
}

class BitGrowthSizes : public ::testing::TestWithParam<std::pair<int, int>> {};

TEST_P(BitGrowthSizes, KeepsWhatAFloodFillKeeps) {
    const auto [rows, cols] = GetParam();
    // The seed comes from the shape, so a failing case repeats on the next run.
    std::mt19937 engine(static_cast<unsigned>(rows * 1009 + cols));
    std::vector<std::pair<std::string, Labels>> cases;
    for (const int weak_percent : {20, 45, 70, 95})
        for (const int strong_per_mille : {1, 10, 100})
            cases.push_back({"scattered " + std::to_string(weak_percent) + "% " + std::to_string(strong_per_mille),
                             scattered(rows, cols, engine, weak_percent, strong_per_mille)});
    for (int round = 0; round < 6; ++round)
        cases.push_back({"winding " + std::to_string(round), winding(rows, cols, engine, 1 + round * 3)});
    cases.push_back({"serpentine", serpentine(rows, cols)});
    cases.push_back({"weak, strong last", filled(rows, cols, weak, rows - 1, cols - 1)});
    cases.push_back({"weak, strong first", filled(rows, cols, weak, 0, 0)});
    cases.push_back({"weak, no strong", filled(rows, cols, weak, -1, 0)});
    cases.push_back({"all strong", filled(rows, cols, strong, -1, 0)});
    cases.push_back({"none", filled(rows, cols, none, -1, 0)});
    for (const auto& [name, labels] : cases) {
        SCOPED_TRACE(name);
        const std::vector<std::uint8_t> expected = flood_fill(labels);
        const std::vector<std::uint8_t> got = bit_growth(labels);
        int wrong = 0;
        // Every mismatched pixel is counted rather than stopping at the first, so a single EXPECT
        // per case shows how far off the growth is.
        for (std::size_t p = 0; p < got.size(); ++p) wrong += got[p] != expected[p];
        EXPECT_EQ(wrong, 0);
    }
}

// Widths of 63, 64, 65, 128, 129 and 191 sit on or beside 64-bit word edges, and the shapes with
// one row have no rows above or below.
INSTANTIATE_TEST_SUITE_P(Shapes, BitGrowthSizes,
                         ::testing::Values(std::pair{1, 1}, std::pair{1, 70}, std::pair{2, 3}, std::pair{2, 129},
                                           std::pair{3, 64}, std::pair{3, 200}, std::pair{5, 8}, std::pair{17, 63},
                                           std::pair{40, 65}, std::pair{70, 128}, std::pair{64, 191},
                                           std::pair{120, 37}, std::pair{33, 320}),
                         [](const auto& info) {
                             return std::to_string(info.param.first) + "x" + std::to_string(info.param.second);
                         });

// The serpentine does make the growth turn back: almost all of it is kept
// from one strong pixel at its end.
TEST(BitGrowth, SerpentineIsKeptFromItsEnd) {
    // With 130 columns there are 65 even stroke columns of 50 weak pixels and 65 odd join columns
    // of one pixel each, the last of them strong, all forming one 8-connected path.
    const Labels labels = serpentine(50, 130);
    const std::vector<std::uint8_t> got = bit_growth(labels);
    int kept = 0;
    for (const std::uint8_t value : got) kept += value == 255;
    EXPECT_EQ(kept, 65 * 50 + 65);  // 65 strokes and 65 joins
}

}  // namespace
