// Module functions of the chunk-wise edge map (quarnel/chunked.py): a blur
// without trace lines, the labelling of marked pixels and the joining of
// labels across chunks. Each releases the interpreter lock while it works,
// so that the threads of a Dask worker run side by side.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <utility>

#include "imgproc/components.hpp"
#include "imgproc/edge_options.hpp"
#include "imgproc/imgproc.hpp"
#include "imgproc/shared_weights.hpp"
#include "python/bindings.hpp"

namespace py = pybind11;
using FloatTensor = tensor::Tensor<float>;

namespace quarnel_python {

namespace {

FloatTensor blur_quietly(const FloatTensor& image, int blur, std::optional<double> sigma) {
    if (image.rank != 2) throw std::runtime_error("blur_quietly: image must have rank 2");
    if (!sigma && blur < 1) throw std::runtime_error("blur_quietly: blur must be >= 1");
    const py::gil_scoped_release unlocked;
    if (sigma) return imgproc::gaussian_blur_sigma(image, *sigma);
    const FloatTensor kernel = imgproc::detail::blur_kernel();
    FloatTensor result = imgproc::conv(image, kernel);
    for (int pass = 1; pass < blur; ++pass) result = imgproc::conv(result, kernel);
    return result;
}

using Marks = py::array_t<std::uint8_t, py::array::c_style | py::array::forcecast>;
using Nodes = py::array_t<std::int32_t, py::array::c_style | py::array::forcecast>;

std::pair<py::array_t<std::int32_t>, std::int32_t> label_marked(const Marks& marks) {
    if (marks.ndim() != 2) throw std::runtime_error("label_marked: marks must have 2 dimensions");
    if (marks.shape(0) > INT32_MAX || marks.shape(1) > INT32_MAX || marks.shape(0) * marks.shape(1) > INT32_MAX)
        throw std::length_error("label_marked: marks too large");
    const int rows = static_cast<int>(marks.shape(0));
    const int cols = static_cast<int>(marks.shape(1));
    py::array_t<std::int32_t> labels({marks.shape(0), marks.shape(1)});
    std::int32_t count;
    {
        const py::gil_scoped_release unlocked;
        count = imgproc::label_marked(marks.data(), rows, cols, cols, labels.mutable_data());
    }
    return {labels, count};
}

py::array_t<std::int32_t> join_roots(std::int32_t count, const Nodes& first, const Nodes& second) {
    if (count < 0) throw std::runtime_error("join_roots: count must be >= 0");
    if (first.ndim() != 1 || second.ndim() != 1 || first.shape(0) != second.shape(0))
        throw std::runtime_error("join_roots: first and second must be 1-D and of one length");
    py::array_t<std::int32_t> roots(count);
    {
        const py::gil_scoped_release unlocked;
        imgproc::join_roots(count, first.data(), second.data(), static_cast<std::size_t>(first.shape(0)),
                            roots.mutable_data());
    }
    return roots;
}

}  // namespace

void bind_chunks(py::module_& m) {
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
}

}  // namespace quarnel_python
