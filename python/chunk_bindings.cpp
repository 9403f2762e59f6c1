// Module functions of the chunk-wise edge map (quarnel/chunked.py): a blur
// without trace lines, the labelling of marked pixels and the joining of
// labels across chunks, and the two passes of the fused edge map on one
// chunk (its largest magnitude, then its marks). Each releases the interpreter lock while it works,
// so that the threads of a Dask worker run side by side.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "imageio/inflate.hpp"
#include "imgproc/components.hpp"
#include "imgproc/edge_options.hpp"
#include "imgproc/imgproc.hpp"
#include "imgproc/shared_weights.hpp"
#include "python/bindings.hpp"
#include "python/held_image.hpp"
#include "tensor/storage.hpp"

namespace py = pybind11;
using FloatTensor = tensor::Tensor<float>;

namespace quarnel_python {

namespace {

// Both checks run while the interpreter lock is still held. When sigma is given, one Gaussian of
// that sigma is returned and `blur` is ignored, even if it is below 1. Otherwise the image gets
// `blur` passes of one kernel, so blur 3 means three calls of conv in a row.
FloatTensor blur_quietly(const FloatTensor& image, int blur, std::optional<double> sigma) {
    if (image.rank != 2) throw std::runtime_error("blur_quietly: image must have rank 2");
    if (!sigma && blur < 1) throw std::runtime_error("blur_quietly: blur must be >= 1");
    // No Python object is touched from here on. The lock comes back when `unlocked` goes out of
    // scope, on a return or on a throw.
    const py::gil_scoped_release unlocked;
    if (sigma) return imgproc::gaussian_blur_sigma(image, *sigma);
    const FloatTensor kernel = imgproc::detail::blur_kernel();
    FloatTensor result = imgproc::conv(image, kernel);
    // The pass count starts at 1 because the first convolution is done on the line above.
    for (int pass = 1; pass < blur; ++pass) result = imgproc::conv(result, kernel);
    return result;
}

using Marks = py::array_t<std::uint8_t, py::array::c_style | py::array::forcecast>;
using Nodes = py::array_t<std::int32_t, py::array::c_style | py::array::forcecast>;

// The rows and columns of a 2-D uint8 array, refused above what the labels number.
std::pair<int, int> marks_shape(const py::array& marks, const char* name) {
    // Called with a py::array, so the dimension count is checked here and not by pybind11's
    // conversion.
    if (marks.ndim() != 2) throw std::runtime_error(std::string(name) + ": marks must have 2 dimensions");
    // Each side and the pixel count must fit an int32, because the labels and the pixel indices
    // are int32. A 50000 x 50000 array passes the per-side tests but is refused, since 2.5e9
    // pixels exceed INT32_MAX. With both sides at most INT32_MAX, the product of the two
    // py::ssize_t values cannot overflow.
    if (marks.shape(0) > INT32_MAX || marks.shape(1) > INT32_MAX || marks.shape(0) * marks.shape(1) > INT32_MAX)
        throw std::length_error(std::string(name) + ": marks too large");
    // After the checks above, both casts keep their values.
    return {static_cast<int>(marks.shape(0)), static_cast<int>(marks.shape(1))};
}

// Returns the numpy labels array together with the number of components found.
std::pair<py::array_t<std::int32_t>, std::int32_t> label_marked(const Marks& marks) {
    const auto [rows, cols] = marks_shape(marks, "label_marked");
    // Allocated before the lock is released, because creating a numpy array needs the interpreter.
    py::array_t<std::int32_t> labels({marks.shape(0), marks.shape(1)});
    std::int32_t count;
    {
        const py::gil_scoped_release unlocked;
        // The row stride passed is cols, because Marks makes numpy hand over a C-contiguous uint8
        // copy whenever the input is not already one.
        count = imgproc::label_marked(marks.data(), rows, cols, cols, labels.mutable_data());
    }
    return {labels, count};
}

py::array_t<std::int32_t> join_roots(std::int32_t count, const Nodes& first, const Nodes& second) {
    // count becomes the length of the result array, so a negative value is refused before any
    // allocation.
    if (count < 0) throw std::runtime_error("join_roots: count must be >= 0");
    if (first.ndim() != 1 || second.ndim() != 1 || first.shape(0) != second.shape(0))
        throw std::runtime_error("join_roots: first and second must be 1-D and of one length");
    // The array is left uninitialized here and filled by imgproc::join_roots. With count 0 the
    // result is an empty array.
    py::array_t<std::int32_t> roots(count);
    {
        const py::gil_scoped_release unlocked;
        // The edge count is taken from first alone, since the lengths were checked to be equal.
        imgproc::join_roots(count, first.data(), second.data(), static_cast<std::size_t>(first.shape(0)),
                            roots.mutable_data());
    }
    return roots;
}

float largest_magnitude(const py::object& image, int blur) {
    // The thresholds are zero because only the blur matters for this first pass.
    const imgproc::EdgeMapOptions options{"largest_magnitude", blur, 0.0f, 0.0f};
    imgproc::check_blur(options);  // before the image, as edge_map checks
    // HeldImage pins the image and exposes it as grey(), which is read after the lock is released.
    const HeldImage held(image, options.name);
    const py::gil_scoped_release unlocked;
    return imgproc::edge_map_largest_magnitude(held.grey(), options);
}

py::array_t<std::uint8_t> edge_marks(const py::object& image, int blur, float low, float high, float scale) {
    const imgproc::EdgeMapOptions options{"edge_marks", blur, low, high};
    imgproc::check_blur(options);
    const HeldImage held(image, options.name);
    // The result shape comes from the image size and the blur, the same shape edge_map would
    // return.
    const imgproc::EdgeMapShape shape = imgproc::edge_map_shape(held.grey().rows, held.grey().cols, options);
    py::array_t<std::uint8_t> marks({shape.rows, shape.cols});
    // The pointer is taken while the lock is held. Only raw memory is written once the lock is
    // released.
    std::uint8_t* out = marks.mutable_data();
    {
        const py::gil_scoped_release unlocked;
        // scale multiplies each suppressed magnitude before the thresholds are applied. The
        // docstring describes it as 255 over the largest magnitude across the chunks.
        imgproc::edge_map_marks(held.grey(), options, scale, out);
    }
    return marks;
}

// Each byte is assigned to a bool, so any non-zero flag becomes True.
py::array_t<bool> bool_array(const std::vector<std::uint8_t>& flags) {
    py::array_t<bool> result(static_cast<py::ssize_t>(flags.size()));
    std::copy(flags.begin(), flags.end(), result.mutable_data());
    return result;
}

py::tuple settle_marks(const Marks& marks) {
    const auto [rows, cols] = marks_shape(marks, "settle_marks");
    py::array_t<std::uint8_t> map({marks.shape(0), marks.shape(1)});
    // Both vectors are filled by imgproc::settle_marks. They are turned into numpy arrays only
    // after the lock is back.
    std::vector<std::uint8_t> strong, sides;
    // The four side arrays are allocated while the lock is held and left uninitialized; the copies
    // below fill them.
    py::array_t<std::int32_t> top(cols), bottom(cols), left(rows), right(rows);
    {
        const py::gil_scoped_release unlocked;
        const std::size_t count = static_cast<std::size_t>(rows) * cols;
        // One int32 scratch label per pixel, taken from the storage module with the lock released.
        tensor::storage::KeptArray<std::int32_t> labels(count);
        imgproc::settle_marks(marks.data(), rows, cols, labels.get(), strong, sides, map.mutable_data());
        // The copies are skipped for an empty array (0 rows or 0 columns).
        if (count > 0) {
            const std::int32_t* all = labels.get();
            std::copy(all, all + cols, top.mutable_data());
            // For a 3 x 4 array, count is 12, so the bottom row is labels 8 .. 11.
            std::copy(all + (count - cols), all + count, bottom.mutable_data());
            for (int i = 0; i < rows; ++i) {
                // Row i starts at i * cols: in that 3 x 4 array, left gets labels 0, 4, 8 and
                // right gets 3, 7, 11.
                left.mutable_data()[i] = all[static_cast<std::size_t>(i) * cols];
                right.mutable_data()[i] = all[static_cast<std::size_t>(i) * cols + cols - 1];
            }
        }
    }
    // bool_array creates arrays, so it runs here, after the lock is back.
    return py::make_tuple(map, bool_array(strong), bool_array(sides), top, bottom, left, right);
}

// map is declared c_style and bound with noconvert. A map that is not already a C-contiguous uint8
// array fails to match, so the pending pixels are edited in the caller's own array.
void settle_pending(py::array_t<std::uint8_t, py::array::c_style> map, const Marks& kept) {
    const auto [rows, cols] = marks_shape(map, "settle_pending");
    // A read-only array would otherwise be written through mutable_data.
    if (!map.writeable()) throw std::runtime_error("settle_pending: map must be writable");
    if (kept.ndim() != 1) throw std::runtime_error("settle_pending: kept must have 1 dimension");
    std::uint8_t* values = map.mutable_data();
    const py::gil_scoped_release unlocked;
    // The length of kept is passed as an int32 count of pending components. The check against the
    // number of pending components is done by imgproc::settle_pending.
    imgproc::settle_pending(values, rows, cols, kept.data(), static_cast<std::int32_t>(kept.shape(0)));
}

py::tuple settle_sides(const Marks& marks) {
    const auto [rows, cols] = marks_shape(marks, "settle_sides");
    py::array_t<std::uint8_t> map({marks.shape(0), marks.shape(1)});
    py::array_t<std::int32_t> top(cols), bottom(cols), left(rows), right(rows);
    // Filled with the lock released and returned as a Python int.
    std::int32_t count;
    {
        const py::gil_scoped_release unlocked;
        count = imgproc::settle_sides(marks.data(), rows, cols, map.mutable_data(), top.mutable_data(),
                                      bottom.mutable_data(), left.mutable_data(), right.mutable_data());
    }
    return py::make_tuple(map, count, top, bottom, left, right);
}

py::object inflate_zlib(const py::bytes& data, py::ssize_t size) {
    // size becomes the length of the output array, so a negative value is refused first.
    if (size < 0) throw std::runtime_error("inflate_zlib: size must be >= 0");
    const std::string_view stream(data);  // the bytes object stays alive, and unchanged, meanwhile
    // The output is allocated at its full expected size before inflating, with the lock held.
    py::array_t<std::uint8_t> out(size);
    std::uint8_t* bytes = out.mutable_data();
    bool whole;
    {
        const py::gil_scoped_release unlocked;
        whole = imageio::inflate_zlib(reinterpret_cast<const std::uint8_t*>(stream.data()), stream.size(), bytes,
                                      static_cast<std::size_t>(size));
    }
    // The array allocated above is dropped, and None tells the caller to fall back to zlib.
    if (!whole) return py::none();
    // The array is moved into the py::object being returned.
    return std::move(out);
}

}  // namespace

void bind_chunks(py::module_& m) {
    // sigma defaults to None, which becomes an empty std::optional, so the blur passes are used.
    m.def("blur_quietly", &blur_quietly, py::arg("image"), py::arg("blur") = 1, py::arg("sigma") = py::none(),
          "The blur of the edge chain without trace lines: `blur` passes of\n"
          "gaussian_blur's kernel, or gaussian_blur_sigma when sigma is given.\n"
          "The same values as those functions, bit for bit.");
    m.def("label_marked", &label_marked, py::arg("marks"),
          "(labels, count): the non-zero pixels of a 2-D uint8 array labelled by\n"
          "8-connected component, 1 .. count (int32), 0 elsewhere.");
    m.def("join_roots", &join_roots, py::arg("count"), py::arg("first"), py::arg("second"),
          "The component of each node 0 .. count - 1 of the graph with edges\n"
          "first[k] -- second[k], as its smallest node (int32 array of count).\n"
          "IndexError for a node outside 0 .. count - 1.");
    m.def("largest_magnitude", &largest_magnitude, py::arg("image"), py::arg("blur"),
          "The largest gradient magnitude of the image after `blur` blur passes,\n"
          "-2147483648.0 when every magnitude is NaN: the edge map's first pass.\n"
          "255 / (the largest over the chunks of an image) is the scale of its\n"
          "magnitudes. `image` as edge_map takes it.");
    m.def("edge_marks", &edge_marks, py::arg("image"), py::arg("blur"), py::arg("low"), py::arg("high"),
          py::arg("scale"),
          "The marks of the double threshold, before the hysteresis: uint8, the\n"
          "shape of edge_map's result, 255 where the suppressed gradient magnitude\n"
          "times `scale` is >= high, 1 where it is >= low, 0 elsewhere (the\n"
          "border, NaN). edge_map's values and checks; scale 1 reads the\n"
          "magnitudes unscaled.");
    m.def("settle_marks", &settle_marks, py::arg("marks"),
          "A chunk's own part of the hysteresis, from its marks (0, weak, 255\n"
          "strong) labelled as label_marked labels them: (map, strong, sides,\n"
          "top, bottom, left, right). map (uint8): 255 on components holding a\n"
          "strong pixel, 1 on the other components that reach the chunk's sides\n"
          "(pending: other chunks may join them to a strong pixel), 0 elsewhere;\n"
          "strong and sides (bool, by label, 0 for none): whether each component\n"
          "holds a strong pixel and reaches a side; then the labels along the\n"
          "four sides (int32).");
    // noconvert on map keeps pybind11 from passing a converted copy, which would make the in-place
    // edit invisible to the caller.
    m.def("settle_pending", &settle_pending, py::arg("map").noconvert(), py::arg("kept"),
          "Settles the pending (1) pixels of a map from settle_marks, in place:\n"
          "its pending components, numbered 0, 1, ... in the order of their first\n"
          "pixel, become 255 where kept[n] is not 0, else 0. kept must have one\n"
          "entry per pending component (ValueError otherwise).");
}

void bind_chunk_sides(py::module_& m) {
    m.def("settle_sides", &settle_sides, py::arg("marks"),
          "settle_marks' decisions without labelling every marked pixel: the\n"
          "strong pixels grown through the weak ones, then only the weak ones\n"
          "left that reach a side flooded. (map, count, top, bottom, left,\n"
          "right): map as settle_marks makes it; count pending components; the\n"
          "labels along the four sides (int32): 0 unmarked, 1 .. count the\n"
          "pending components in the order of their first pixel (settle_pending's\n"
          "order), count + 1 every edge pixel.");
    m.def("inflate_zlib", &inflate_zlib, py::arg("data"), py::arg("size"),
          "The zlib stream `data` inflated in one call (libdeflate), as a uint8\n"
          "array of `size` bytes; None unless the stream is whole, valid, of\n"
          "the usual 32 KiB window and inflates to exactly `size` bytes (left\n"
          "to zlib then, with its errors).");
}

}  // namespace quarnel_python
