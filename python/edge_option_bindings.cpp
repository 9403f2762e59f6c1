// Module functions of the edge options: gradient_magnitude,
// gradient_suppression and gaussian_blur_sigma, registered after the rest.
#include <string>

#include "imgproc/edge_options.hpp"
#include "python/bindings.hpp"

namespace py = pybind11;
using FloatTensor = tensor::Tensor<float>;

namespace quarnel_python {

namespace {

// Wraps imgproc::gradient_magnitude so that Python passes the magnitude as a string:
// magnitude_named turns it into imgproc's choice and is also given the Python-visible function
// name.
FloatTensor gradient_magnitude(const FloatTensor& image, const std::string& magnitude, bool scaled) {
    return imgproc::gradient_magnitude(image, imgproc::magnitude_named(magnitude, "gradient_magnitude"), scaled);
}

// Same string-to-choice step as gradient_magnitude, under this function's own name.
FloatTensor gradient_suppression(const FloatTensor& image, const std::string& magnitude, bool scaled) {
    return imgproc::gradient_suppression(image, imgproc::magnitude_named(magnitude, "gradient_suppression"), scaled);
}

}  // namespace

void bind_edge_options(py::module_& m) {
    // The Sobel result loses one pixel on each side, so a 480 x 640 image gives 478 x 638.
    m.def("gradient_magnitude", &gradient_magnitude, py::arg("image"), py::arg("magnitude") = "l2",
          py::arg("scaled") = false,
          "The Sobel gradient magnitude, (H - 2) x (W - 2).\n"
          "\n"
          "magnitude \"l2\" is sqrt(gx*gx + gy*gy), \"l1\" is |gx| + |gy|; scaled=True\n"
          "multiplies it by 255 / (largest magnitude), as sobel_operator does.");
    m.def("gradient_suppression", &gradient_suppression, py::arg("image"), py::arg("magnitude") = "l2",
          py::arg("scaled") = false,
          "gradient_magnitude kept only at maxima across the edge, 0 elsewhere.\n"
          "\n"
          "The gradient direction is quantised to four lines; a pixel stays when it is\n"
          "> the neighbour before it and >= the one after it. The outer ring is 0.\n"
          "scaled=True multiplies the kept values by 255 / (largest magnitude).");
    // Bound directly, with no wrapper, because no string has to be mapped; sigma 1.5 gives r =
    // ceil(6.0) = 6, so a 100 x 100 image gives 88 x 88.
    m.def("gaussian_blur_sigma", &imgproc::gaussian_blur_sigma, py::arg("image"), py::arg("sigma"),
          "One separable Gaussian blur of standard deviation sigma > 0.\n"
          "\n"
          "Radius r = ceil(4 * sigma), at least 1; valid region only: (H - 2r) x (W - 2r).");
}

}  // namespace quarnel_python
