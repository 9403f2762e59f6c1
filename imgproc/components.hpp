// Connected components for edge maps computed piece by piece: the marked
// pixels of one piece labelled with 8-connectivity, and the components of a
// graph whose edges join labels of neighbouring pieces.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace imgproc {

// Labels the non-zero pixels of rows x cols bytes (rows `stride` bytes
// apart) by 8-connected component: 1 .. count in `labels` (rows x cols,
// row-major), numbered in the order of their first pixel in a raster scan
// (the same labels for the same marks, always), 0 for unmarked pixels.
// Returns count.
std::int32_t label_marked(const std::uint8_t* marks, int rows, int cols, std::ptrdiff_t stride, std::int32_t* labels);

// A piece's own part of the hysteresis, from its marks (0 none, weak,
// strong; strong_mark for strong) labelled as label_marked labels them:
// `map` gets map_edge for the pixels of components holding a strong pixel,
// map_pending for those of the other components that reach the piece's
// sides (the pieces around may still join them to a strong pixel), 0
// elsewhere; strong[l] and sides[l] (count + 1 bytes each, label 0 none)
// tell whether component l holds a strong pixel and reaches a side. The
// labels of the four sides are left in `labels` (rows x cols). Returns count.
inline constexpr std::uint8_t strong_mark = 255;
inline constexpr std::uint8_t map_edge = 255;
inline constexpr std::uint8_t map_pending = 1;
std::int32_t settle_marks(const std::uint8_t* marks, int rows, int cols, std::int32_t* labels,
                          std::vector<std::uint8_t>& strong, std::vector<std::uint8_t>& sides, std::uint8_t* map);

// The same decisions as settle_marks without a label per pixel: the
// components holding a strong pixel are found by growing the strong pixels
// through the weak ones (the growth of the whole-image hysteresis), then
// only the weak pixels left that reach a side are flooded from the sides.
// `map` gets map_edge, map_pending or 0 as settle_marks gives it. The sides'
// labels (top, bottom: cols each; left, right: rows each) are 0 for
// unmarked pixels, 1 .. count for the pending components numbered in the
// order of their first pixel (as settle_pending numbers them), and
// count + 1 for edge pixels, all of which stand for one kept component.
// Returns count, the number of pending components.
std::int32_t settle_sides(const std::uint8_t* marks, int rows, int cols, std::uint8_t* map, std::int32_t* top,
                          std::int32_t* bottom, std::int32_t* left, std::int32_t* right);

// Settles the map_pending pixels of a map made by settle_marks: the pending
// components, numbered 0, 1, ... in the order of their first pixel, become
// map_edge where kept[n] is not 0, else 0. Refuses a map with more or fewer
// pending components than `count` (std::length_error).
void settle_pending(std::uint8_t* map, int rows, int cols, const std::uint8_t* kept, std::int32_t count);

// The component of each of `count` nodes joined by the `pairs` edges
// first[k] -- second[k]: roots[n] is the smallest node of n's component.
// Node numbers outside 0 .. count - 1 are refused with std::out_of_range.
void join_roots(std::int32_t count, const std::int32_t* first, const std::int32_t* second, std::size_t pairs,
                std::int32_t* roots);

}  // namespace imgproc
