// imread and imshow.
#include <pybind11/pybind11.h>

#include <string>

#include "imageio/imageio.hpp"
#include "python/bindings.hpp"
#include "python/path_caster.hpp"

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

}  // namespace quarnel_python
