#include "imgproc/components.hpp"

#include <emmintrin.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <vector>

namespace imgproc {

namespace {

std::int32_t root_of(std::vector<std::int32_t>& parents, std::int32_t node) {
    std::int32_t root = node;
    while (parents[root] != root) root = parents[root];
    while (parents[node] != root) {  // path compression
        const std::int32_t next = parents[node];
        parents[node] = root;
        node = next;
    }
    return root;
}

// Joins the sets of a and b; the smaller root stays, so a root is its set's smallest member.
void unite(std::vector<std::int32_t>& parents, std::int32_t a, std::int32_t b) {
    a = root_of(parents, a);
    b = root_of(parents, b);
    if (a < b) parents[b] = a;
    if (b < a) parents[a] = b;
}

// The first of two raster scans: provisional labels joined through the
// neighbours already seen (left d, upper left a, upper b, upper right c);
// returns the number of each provisional label's set, in the order of the
// set's first pixel (0 for 0). The numbering depends on the marks alone,
// never on threads, so a piece labelled twice gets the same labels twice.
// A pixel is marked where marked(byte) holds.
//
// Every labelled pixel is already in one set with its labelled neighbours
// seen before it, so few joins are needed: b is joined to a, c and d; a to
// d; only c may still need joining to a (or else d).
template <class Marked>
std::vector<std::int32_t> provisional_labels(const std::uint8_t* marks, int rows, int cols, std::ptrdiff_t stride,
                                             std::int32_t* labels, Marked marked) {
    std::vector<std::int32_t> parents{0};  // provisional label 0: unmarked
    for (int i = 0; i < rows; ++i) {
        const std::uint8_t* row = marks + i * stride;
        std::int32_t* here = labels + static_cast<std::ptrdiff_t>(i) * cols;
        const std::int32_t* above = i > 0 ? here - cols : nullptr;
        for (int j = 0; j < cols; ++j) {
            if (!marked(row[j])) {
                here[j] = 0;
                continue;
            }
            const std::int32_t d = j > 0 ? here[j - 1] : 0;
            const std::int32_t a = above && j > 0 ? above[j - 1] : 0;
            const std::int32_t b = above ? above[j] : 0;
            const std::int32_t c = above && j + 1 < cols ? above[j + 1] : 0;
            std::int32_t label = b;
            if (label == 0 && c != 0) {
                label = c;
                if (a != 0 || d != 0) unite(parents, c, a != 0 ? a : d);
            }
            if (label == 0) label = a != 0 ? a : d;
            if (label == 0) {
                if (parents.size() > static_cast<std::size_t>(INT32_MAX))
                    throw std::length_error("label_marked: too many components");
                label = static_cast<std::int32_t>(parents.size());
                parents.push_back(label);
            }
            here[j] = label;
        }
    }
    // A set's root is its smallest label, the one made at its first pixel:
    // numbering the roots in order numbers the sets by first pixel.
    std::vector<std::int32_t> numbers(parents.size(), 0);
    std::int32_t count = 0;
    for (std::size_t label = 1; label < parents.size(); ++label) {
        const std::int32_t root = root_of(parents, static_cast<std::int32_t>(label));
        numbers[label] = root == static_cast<std::int32_t>(label) ? ++count : numbers[root];
    }
    return numbers;
}

// The second scan: each provisional label replaced by its number. Returns the count.
std::int32_t number_labels(const std::vector<std::int32_t>& numbers, std::int32_t* labels, std::ptrdiff_t total) {
    for (std::ptrdiff_t p = 0; p < total; ++p) labels[p] = numbers[labels[p]];
    return numbers.empty() ? 0 : *std::max_element(numbers.begin(), numbers.end());
}

template <class Marked>
std::int32_t label_where(const std::uint8_t* marks, int rows, int cols, std::ptrdiff_t stride, std::int32_t* labels,
                         Marked marked) {
    const std::vector<std::int32_t> numbers = provisional_labels(marks, rows, cols, stride, labels, marked);
    return number_labels(numbers, labels, static_cast<std::ptrdiff_t>(rows) * cols);
}

// Pending pixels are few: a map's pending components are labelled run by run,
// without a label per pixel (the marks, dense with short runs, are labelled
// pixel by pixel: there runs cost more than they save).

// The column of the first marked pixel of row[from .. cols), or cols. Words
// that cannot hold a marked byte (Marked::may_hold) are skipped whole.
template <class Marked>
int next_marked(const std::uint8_t* row, int from, int cols, Marked marked) {
    int j = from;
    while (j + 8 <= cols) {
        std::uint64_t word;
        std::memcpy(&word, row + j, sizeof word);
        if (marked.may_hold(word)) break;
        j += 8;
    }
    while (j < cols && !marked(row[j])) ++j;
    return j;
}

constexpr std::uint64_t low_bits = 0x0101010101010101u;
constexpr std::uint64_t high_bits = 0x8080808080808080u;

// Whether a byte of the word is 0 (exact: a borrow starts only at a zero byte).
constexpr bool has_zero_byte(std::uint64_t word) { return ((word - low_bits) & ~word & high_bits) != 0; }

// Non-zero bytes; a word may hold one unless it is 0.
struct NonZero {
    bool operator()(std::uint8_t byte) const { return byte != 0; }
    static bool may_hold(std::uint64_t word) { return word != 0; }
};

// Bytes of one value; a word holds one where its bytes xor the value have a zero byte.
template <std::uint8_t Value>
struct Equal {
    bool operator()(std::uint8_t byte) const { return byte == Value; }
    static bool may_hold(std::uint64_t word) { return has_zero_byte(word ^ (low_bits * Value)); }
};

// visit(row, start, end) for each run of marked pixels (where marked(byte)
// holds), start .. end - 1 of a row, in raster order.
template <class Marked, class Visit>
void scan_runs(const std::uint8_t* marks, int rows, int cols, std::ptrdiff_t stride, Marked marked, Visit visit) {
    for (int i = 0; i < rows; ++i) {
        const std::uint8_t* row = marks + i * stride;
        for (int j = next_marked(row, 0, cols, marked); j < cols; j = next_marked(row, j, cols, marked)) {
            const int start = j;
            while (j < cols && marked(row[j])) ++j;
            visit(i, start, j);
        }
    }
}

// The label of each run (in raster order) by 8-connected component, 1 ..
// count, numbered in the order of the component's first pixel: the same marks
// always get the same labels. A run touches a run of the row above when their
// columns, widened by one on each side, overlap. The union keeps the smaller
// root, the component's first run, so numbering the roots in order numbers
// the components by first pixel.
template <class Marked>
std::vector<std::int32_t> run_labels(const std::uint8_t* marks, int rows, int cols, std::ptrdiff_t stride,
                                     Marked marked, std::int32_t& count) {
    struct Span {
        int start, end;
        std::int32_t run;
    };
    std::vector<std::int32_t> parents;  // by run
    std::vector<Span> above, here;
    int row = -1;
    std::size_t touch = 0;  // the first run above that may touch the next run here
    scan_runs(marks, rows, cols, stride, marked, [&](int i, int start, int end) {
        if (i != row) {
            if (i == row + 1)
                above.swap(here);
            else
                above.clear();
            here.clear();
            row = i;
            touch = 0;
        }
        if (parents.size() >= static_cast<std::size_t>(INT32_MAX)) throw std::length_error("too many components");
        const auto run = static_cast<std::int32_t>(parents.size());
        parents.push_back(run);
        here.push_back({start, end, run});
        while (touch < above.size() && above[touch].end < start) ++touch;
        for (std::size_t k = touch; k < above.size() && above[k].start <= end; ++k) unite(parents, run, above[k].run);
    });
    std::vector<std::int32_t> labels(parents.size());
    count = 0;
    for (std::size_t run = 0; run < parents.size(); ++run) {
        const std::int32_t root = root_of(parents, static_cast<std::int32_t>(run));
        labels[run] = root == static_cast<std::int32_t>(run) ? ++count : labels[root];
    }
    return labels;
}

// Writes value[label] over each run of the marks labelled by run_labels.
template <class Marked>
void fill_runs(const std::uint8_t* marks, int rows, int cols, Marked marked, const std::vector<std::int32_t>& labels,
               const std::vector<std::uint8_t>& value, std::uint8_t* map) {
    std::size_t run = 0;
    scan_runs(marks, rows, cols, cols, marked, [&](int i, int start, int end) {
        const std::int32_t label = labels[run++];
        std::memset(map + static_cast<std::ptrdiff_t>(i) * cols + start, value[label],
                    static_cast<std::size_t>(end - start));
    });
}

}  // namespace

std::int32_t label_marked(const std::uint8_t* marks, int rows, int cols, std::ptrdiff_t stride, std::int32_t* labels) {
    return label_where(marks, rows, cols, stride, labels, NonZero{});
}

std::int32_t settle_marks(const std::uint8_t* marks, int rows, int cols, std::int32_t* labels,
                          std::vector<std::uint8_t>& strong, std::vector<std::uint8_t>& sides, std::uint8_t* map) {
    const std::vector<std::int32_t> numbers = provisional_labels(marks, rows, cols, cols, labels, NonZero{});
    const std::int32_t count = numbers.empty() ? 0 : *std::max_element(numbers.begin(), numbers.end());
    strong.assign(static_cast<std::size_t>(count) + 1, 0);
    sides.assign(static_cast<std::size_t>(count) + 1, 0);
    // The second scan, and the strong pixels of each component on the way.
    const std::ptrdiff_t total = static_cast<std::ptrdiff_t>(rows) * cols;
    for (std::ptrdiff_t p = 0; p < total; ++p) {
        const std::int32_t label = numbers[labels[p]];
        labels[p] = label;
        if (marks[p] == strong_mark) strong[label] = 1;
    }
    if (total > 0) {
        const std::ptrdiff_t last_row = static_cast<std::ptrdiff_t>(rows - 1) * cols;
        for (int j = 0; j < cols; ++j) sides[labels[j]] = sides[labels[last_row + j]] = 1;
        for (int i = 0; i < rows; ++i) {
            const std::ptrdiff_t first = static_cast<std::ptrdiff_t>(i) * cols;
            sides[labels[first]] = sides[labels[first + cols - 1]] = 1;
        }
    }
    sides[0] = 0;
    std::vector<std::uint8_t> value(static_cast<std::size_t>(count) + 1);  // each component's map value
    for (std::size_t label = 0; label < value.size(); ++label)
        value[label] = strong[label] ? map_edge : (sides[label] ? map_pending : 0);
    for (std::ptrdiff_t p = 0; p < total; ++p) map[p] = value[labels[p]];
    return count;
}

std::int32_t settle_sides(const std::uint8_t* marks, int rows, int cols, std::uint8_t* map, std::int32_t* top,
                          std::int32_t* bottom, std::int32_t* left, std::int32_t* right) {
    if (rows <= 0 || cols <= 0) return 0;
    // The marks in a frame of unmarked bytes: every pixel has eight neighbours to test.
    constexpr std::uint8_t weak = 1;
    constexpr std::uint8_t reached = 2;  // a weak pixel flooded from a side
    const std::ptrdiff_t width = static_cast<std::ptrdiff_t>(cols) + 2;
    const std::ptrdiff_t framed_count = (static_cast<std::ptrdiff_t>(rows) + 2) * width;
    const std::unique_ptr<std::uint8_t[]> framed(new std::uint8_t[static_cast<std::size_t>(framed_count)]);
    std::uint8_t* const work = framed.get();
    std::memset(work, 0, static_cast<std::size_t>(width));
    std::memset(work + (rows + 1) * width, 0, static_cast<std::size_t>(width));
    for (int i = 0; i < rows; ++i) {
        std::uint8_t* line = work + (i + 1) * width;
        line[0] = line[width - 1] = 0;
        std::memcpy(line + 1, marks + static_cast<std::ptrdiff_t>(i) * cols, static_cast<std::size_t>(cols));
    }
    const std::ptrdiff_t around[8] = {-width - 1, -width, -width + 1, -1, 1, width - 1, width, width + 1};
    std::vector<std::ptrdiff_t> stack;
    // Pixels of value `from` joined to a pixel on the stack through such
    // pixels get value `to`; visit(q) sees each pixel popped.
    const auto drain = [&](std::uint8_t from, std::uint8_t to, auto&& visit) {
        while (!stack.empty()) {
            const std::ptrdiff_t q = stack.back();
            stack.pop_back();
            visit(q);
            for (const std::ptrdiff_t step : around) {
                if (work[q + step] != from) continue;
                work[q + step] = to;
                stack.push_back(q + step);
            }
        }
    };
    // The growth: every weak pixel joined to a strong one becomes strong.
    // Seeded 16 pixels at a time: the weak bytes of rows i - 1 to i + 1
    // beside a strong byte of row i (a strong byte spread by one to each
    // side) become strong and are pushed; then each pushed pixel reaches its
    // own weak neighbours. The last vector of a row overlaps the one before
    // it and finds nothing more.
    constexpr int lanes = 16;
    const __m128i strong_lanes = _mm_set1_epi8(static_cast<char>(strong_mark));
    const __m128i weak_lanes = _mm_set1_epi8(static_cast<char>(weak));
    const auto load = [](const std::uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); };
    for (int i = 1; i <= rows; ++i) {
        const std::uint8_t* line = work + i * width;
        for (int j = 1; cols >= lanes && j <= cols; j += lanes) {
            if (j > cols + 1 - lanes) j = cols + 1 - lanes;
            const __m128i near_strong = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(load(line + j - 1), strong_lanes),
                                                                  _mm_cmpeq_epi8(load(line + j), strong_lanes)),
                                                     _mm_cmpeq_epi8(load(line + j + 1), strong_lanes));
            if (_mm_movemask_epi8(near_strong) == 0) continue;
            for (int n = i - 1; n <= i + 1; ++n) {
                std::uint8_t* target = work + n * width + j;
                const __m128i bytes = load(target);
                const __m128i reached = _mm_and_si128(near_strong, _mm_cmpeq_epi8(bytes, weak_lanes));
                unsigned bits = static_cast<unsigned>(_mm_movemask_epi8(reached));
                if (bits == 0) continue;
                _mm_storeu_si128(reinterpret_cast<__m128i*>(target), _mm_or_si128(bytes, reached));
                for (; bits != 0; bits &= bits - 1) stack.push_back(n * width + j + __builtin_ctz(bits));
            }
        }
        if (cols < lanes)  // narrower than a vector: seeded pixel by pixel
            for (int j = 1; j <= cols; ++j)
                if (line[j] == strong_mark) stack.push_back(i * width + j);
        drain(weak, strong_mark, [](std::ptrdiff_t) {});
    }
    // The weak pixels left that reach a side, flooded component by component;
    // each side pixel reached takes the component's number (from 1).
    std::fill(top, top + cols, 0);
    std::fill(bottom, bottom + cols, 0);
    std::fill(left, left + rows, 0);
    std::fill(right, right + rows, 0);
    std::vector<std::ptrdiff_t> firsts;  // each component's first pixel
    const auto flood = [&](std::ptrdiff_t p) {
        if (work[p] != weak) return;
        if (firsts.size() >= static_cast<std::size_t>(INT32_MAX - 1))
            throw std::length_error("settle_sides: too many components");
        const auto number = static_cast<std::int32_t>(firsts.size()) + 1;
        std::ptrdiff_t first = p;
        work[p] = reached;
        stack.push_back(p);
        drain(weak, reached, [&](std::ptrdiff_t q) {
            first = std::min(first, q);
            const std::ptrdiff_t i = q / width, j = q % width;
            if (i == 1) top[j - 1] = number;
            if (i == rows) bottom[j - 1] = number;
            if (j == 1) left[i - 1] = number;
            if (j == cols) right[i - 1] = number;
        });
        firsts.push_back(first);
    };
    for (int j = 1; j <= cols; ++j) flood(width + j);
    for (int j = 1; j <= cols; ++j) flood(rows * width + j);
    for (int i = 1; i <= rows; ++i) flood(i * width + 1);
    for (int i = 1; i <= rows; ++i) flood(i * width + cols);
    // Numbered again in the order of their first pixels, the edge pixels of the sides after them.
    const auto count = static_cast<std::int32_t>(firsts.size());
    std::vector<std::int32_t> order(firsts.size());
    for (std::int32_t n = 0; n < count; ++n) order[n] = n;
    std::sort(order.begin(), order.end(), [&](std::int32_t a, std::int32_t b) { return firsts[a] < firsts[b]; });
    std::vector<std::int32_t> renumbered(firsts.size() + 1, 0);
    for (std::int32_t n = 0; n < count; ++n) renumbered[order[n] + 1] = n + 1;
    const auto side_label = [&](std::int32_t& label, std::ptrdiff_t p) {
        label = work[p] == strong_mark ? count + 1 : renumbered[label];
    };
    for (int j = 0; j < cols; ++j) side_label(top[j], width + j + 1);
    for (int j = 0; j < cols; ++j) side_label(bottom[j], rows * width + j + 1);
    for (int i = 0; i < rows; ++i) side_label(left[i], (i + 1) * width + 1);
    for (int i = 0; i < rows; ++i) side_label(right[i], (i + 1) * width + cols);
    for (int i = 0; i < rows; ++i) {
        const std::uint8_t* line = work + (i + 1) * width + 1;
        std::uint8_t* out = map + static_cast<std::ptrdiff_t>(i) * cols;
        for (int j = 0; j < cols; ++j) {
            const std::uint8_t value = line[j];
            out[j] =
                static_cast<std::uint8_t>((value == strong_mark ? map_edge : 0) | (value == reached ? map_pending : 0));
        }
    }
    return count;
}

void settle_pending(std::uint8_t* map, int rows, int cols, const std::uint8_t* kept, std::int32_t count) {
    const Equal<map_pending> pending_value;
    std::int32_t pending = 0;
    const std::vector<std::int32_t> labels = run_labels(map, rows, cols, cols, pending_value, pending);
    if (pending != count) throw std::length_error("settle_pending: the map's pending components are not the table's");
    std::vector<std::uint8_t> value(static_cast<std::size_t>(count) + 1, 0);
    for (std::int32_t n = 0; n < count; ++n) value[n + 1] = kept[n] ? map_edge : 0;
    fill_runs(map, rows, cols, pending_value, labels, value, map);
}

void join_roots(std::int32_t count, const std::int32_t* first, const std::int32_t* second, std::size_t pairs,
                std::int32_t* roots) {
    std::vector<std::int32_t> parents(static_cast<std::size_t>(count));
    for (std::int32_t n = 0; n < count; ++n) parents[n] = n;
    for (std::size_t k = 0; k < pairs; ++k) {
        if (first[k] < 0 || first[k] >= count || second[k] < 0 || second[k] >= count)
            throw std::out_of_range("join_roots: node out of range");
        unite(parents, first[k], second[k]);
    }
    for (std::int32_t n = 0; n < count; ++n) roots[n] = root_of(parents, n);
}

}  // namespace imgproc
