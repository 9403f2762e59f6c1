// Module functions of the edge options: gradient_magnitude,
// gradient_suppression and gaussian_blur_sigma, registered after the rest.
#include <string>

#include "imgproc/edge_options.hpp"
#include "python/bindings.hpp"

namespace py = pybind11;
using FloatTensor = tensor::Tensor<float>;

namespace quarnel_python {

namespace {

FloatTensor gradient_magnitude(const FloatTensor& image, const std::string& magnitude, bool scaled) {
    return imgproc::gradient_magnitude(image, imgproc::magnitude_named(magnitude, "gradient_magnitude"), scaled);
}

FloatTensor gradient_suppression(const FloatTensor& image, const std::string& magnitude, bool scaled) {
    return imgproc::gradient_suppression(image, imgproc::magnitude_named(magnitude, "gradient_suppression"), scaled);
}

}  // namespace

void bind_edge_options(py::module_& m) {
    m.def("gradient_magnitude", &gradient_magnitude, py::arg("image"), py::arg("magnitude") = "l2",
          py::arg("scaled") = false,
          "The Sobel gradient magnitude, (H - 2) x (W - 2): magnitude \"l2\" is sqrt(gx*gx + gy*gy), \"l1\" is "
          "|gx| + |gy|; scaled=True multiplies it by 255 / (largest magnitude) as sobel_operator does.");
    m.def("gradient_suppression", &gradient_suppression, py::arg("image"), py::arg("magnitude") = "l2",
          py::arg("scaled") = false,
          "gradient_magnitude kept only at maxima across the edge (the gradient direction quantised to four "
          "lines; > the neighbour before, >= the one after), 0 elsewhere and on the outer ring; scaled=True "
          "multiplies the kept values by 255 / (largest magnitude).");
    m.def("gaussian_blur_sigma", &imgproc::gaussian_blur_sigma, py::arg("image"), py::arg("sigma"),
          "One separable Gaussian blur of standard deviation sigma > 0, radius r = ceil(4 * sigma) (at least 1), "
          "valid region only: (H - 2r) x (W - 2r).");
}

}  // namespace quarnel_python
