// imread and imshow.
#include <pybind11/pybind11.h>

#include <string>

#include "imageio/imageio.hpp"
#include "python/bindings.hpp"

namespace py = pybind11;

namespace quarnel_python {

void bind_imageio(py::module_& m) {
    m.def("imread", &imageio::imread, py::arg("path"), "Read an image as grayscale Tensor<float>.");
    // The tensor is taken by value: imshow works on its own copy.
    m.def("imshow", &imageio::imshow, py::arg("tensor"), py::arg("title") = std::string("Quarnel"),
          py::arg("delay_ms") = 0, "Show a tensor in an OpenCV window.");
}

}  // namespace quarnel_python
