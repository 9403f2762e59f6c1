// Connected components for edge maps computed piece by piece: the marked
// pixels of one piece labelled with 8-connectivity, and the components of a
// graph whose edges join labels of neighbouring pieces.
#pragma once

#include <cstddef>
#include <cstdint>

namespace imgproc {

// Labels the non-zero pixels of rows x cols bytes (rows `stride` bytes
// apart) by 8-connected component: 1 .. count in `labels` (rows x cols,
// row-major), numbered in the order of their first pixel in a raster scan
// (the same labels for the same marks, always), 0 for unmarked pixels.
// Returns count.
std::int32_t label_marked(const std::uint8_t* marks, int rows, int cols, std::ptrdiff_t stride, std::int32_t* labels);

// The component of each of `count` nodes joined by the `pairs` edges
// first[k] -- second[k]: roots[n] is the smallest node of n's component.
// Node numbers outside 0 .. count - 1 are refused with std::out_of_range.
void join_roots(std::int32_t count, const std::int32_t* first, const std::int32_t* second, std::size_t pairs,
                std::int32_t* roots);

}  // namespace imgproc
