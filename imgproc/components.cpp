#include "imgproc/components.hpp"

#include <algorithm>
#include <climits>
#include <cstring>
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

// The column of the first marked pixel of row[from .. cols), or cols. 0 is
// unmarked under every rule, so unmarked bytes are skipped eight at a time.
template <class Marked>
int next_marked(const std::uint8_t* row, int from, int cols, Marked marked) {
    int j = from;
    while (j + 8 <= cols) {
        std::uint64_t word;
        std::memcpy(&word, row + j, sizeof word);
        if (word != 0) break;
        j += 8;
    }
    while (j < cols && !marked(row[j])) ++j;
    return j;
}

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
    return label_where(marks, rows, cols, stride, labels, [](std::uint8_t mark) { return mark != 0; });
}

std::int32_t settle_marks(const std::uint8_t* marks, int rows, int cols, std::int32_t* labels,
                          std::vector<std::uint8_t>& strong, std::vector<std::uint8_t>& sides, std::uint8_t* map) {
    const std::vector<std::int32_t> numbers =
        provisional_labels(marks, rows, cols, cols, labels, [](std::uint8_t mark) { return mark != 0; });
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

void settle_pending(std::uint8_t* map, int rows, int cols, const std::uint8_t* kept, std::int32_t count) {
    const auto pending_value = [](std::uint8_t value) { return value == map_pending; };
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
