// imread and imshow; decode_gray.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <memory>
#include <stdexcept>
#include <string>

#include "imageio/imageio.hpp"
#include "python/argument_casters.hpp"
#include "python/bindings.hpp"
#include "python/buffer_conversion.hpp"

namespace py = pybind11;

namespace quarnel_python {

void bind_imageio(py::module_& m) {
    m.def(
        "imread",
        [](const PathArgument& path) {
            // A pending signal (Ctrl+C) ends a wait for a decoding child
            // process with whatever its Python handler raises.
            return imageio::imread(path.bytes, raise_pending_signals);
        },
        py::arg("path"), "Read an image as grayscale Tensor<float>.");
    m.def(
        "imshow",
        [](const tensor::Tensor<float>& tensor, const std::string& title, int delay_ms) {
            // A pending signal (Ctrl+C) ends the wait for a key with whatever
            // its Python handler raises; the lock stays held.
            imageio::imshow(tensor, title, delay_ms, raise_pending_signals);
        },
        py::arg("tensor"), py::arg("title") = std::string("Quarnel"), py::arg("delay_ms") = 0,
        "Show a tensor in an OpenCV window.");
}

namespace {

const char* const decode_gray_doc = R"(Decode an image file's bytes as one grey channel, into a 2-D numpy array.

The pixels are those imread gives for the same file (EXIF orientation
included), as uint8; with keep_depth=True, of the depth the file stores:
uint8, uint16 or float32 (and int16, int32 or float64 for the rare files
that hold them). DICOM data is refused: read such files with imread.)";

// The numpy element type of a decoded matrix's depth.
py::dtype dtype_of(int depth) {
    switch (depth) {
        case CV_8U: return py::dtype::of<std::uint8_t>();
        case CV_8S: return py::dtype::of<std::int8_t>();
        case CV_16U: return py::dtype::of<std::uint16_t>();
        case CV_16S: return py::dtype::of<std::int16_t>();
        case CV_32S: return py::dtype::of<std::int32_t>();
        case CV_32F: return py::dtype::of<float>();
        case CV_64F: return py::dtype::of<double>();
        default: throw std::runtime_error("decode_gray: unsupported image format");
    }
}

// The array views the decoded matrix's own pixels; it keeps the matrix alive.
py::array decode_gray(const py::buffer& data, bool keep_depth) {
    HeldBuffer bytes;
    if (!bytes.acquire(data.ptr(), PyBUF_SIMPLE)) throw py::error_already_set();
    const Py_buffer& view = bytes.view();
    auto mat = std::make_unique<cv::Mat>(
        imageio::decode_gray(static_cast<const unsigned char*>(view.buf), static_cast<size_t>(view.len), keep_depth));
    const py::dtype dtype = dtype_of(mat->depth());
    const std::vector<py::ssize_t> shape{mat->rows, mat->cols};
    const std::vector<py::ssize_t> strides{static_cast<py::ssize_t>(mat->step[0]),
                                           static_cast<py::ssize_t>(mat->elemSize())};
    void* pixels = mat->data;
    py::capsule owner(mat.get(), [](void* held) { delete static_cast<cv::Mat*>(held); });
    mat.release();  // the capsule owns it now
    return py::array(dtype, shape, strides, pixels, owner);
}

}  // namespace

void bind_decode_gray(py::module_& m) {
    m.def("decode_gray", &decode_gray, py::arg("data"), py::arg("keep_depth") = false, decode_gray_doc);
}

}  // namespace quarnel_python
