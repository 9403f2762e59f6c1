// Module functions of the edge-detection stages, registered in table order.
#include <stdexcept>

#include "imgproc/imgproc.hpp"
#include "python/bindings.hpp"

namespace py = pybind11;
using FloatTensor = tensor::Tensor<float>;

namespace quarnel_python {

namespace {

FloatTensor gaussian_blur(const FloatTensor& image, int times) {
    if (times < 1) throw std::runtime_error("gaussian_blur: times must be >= 1");
    // A pending signal (Ctrl+C) ends a long blur between two passes.
    return imgproc::gaussian_blur(image, times, raise_pending_signals);
}

FloatTensor hysterisis(const FloatTensor& image, float low, float high) {
    // NaN and -0.0 pass both tests.
    if (low < 0 || high < 0) throw std::runtime_error("hysterisis: thresholds must be >= 0");
    if (low > high) throw std::runtime_error("hysterisis: low must be <= high");
    return imgproc::hysterisis(image, low, high);
}

}  // namespace

void bind_stages(py::module_& m) {
    m.def("gaussian_blur", &gaussian_blur, py::arg("image"), py::arg("times") = 1);
    m.def("sobel_operator", &imgproc::sobel_operator, py::arg("image"));
    m.def("non_max_suppression", &imgproc::non_max_suppression, py::arg("image"));
    m.def("double_threshold", &imgproc::double_threshold, py::arg("image"), py::arg("low"), py::arg("high"));
    // Spelling kept for compatibility (test_module.py::test_module_holds_only_its_functions_and_the_class).
    m.def("hysterisis", &hysterisis, py::arg("image"), py::arg("low"), py::arg("high"));
}

}  // namespace quarnel_python
