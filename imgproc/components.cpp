#include "imgproc/components.hpp"

#include <algorithm>
#include <climits>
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

void settle_pending(std::uint8_t* map, int rows, int cols, const std::uint8_t* kept, std::int32_t count,
                    std::int32_t* labels) {
    const std::int32_t pending =
        label_where(map, rows, cols, cols, labels, [](std::uint8_t value) { return value == map_pending; });
    if (pending != count) throw std::length_error("settle_pending: the map's pending components are not the table's");
    const std::ptrdiff_t total = static_cast<std::ptrdiff_t>(rows) * cols;
    for (std::ptrdiff_t p = 0; p < total; ++p)
        if (labels[p] != 0) map[p] = kept[labels[p] - 1] ? map_edge : 0;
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
