// How IPython and Jupyter show a Tensor: a one-line summary instead of the
// full text form (which runs to megabytes for a photograph) and, for rank 2,
// a PNG picture. A notebook shows only its richest form, so the HTML form
// carries both, the summary above the picture; the plain text and PNG forms
// stay for front ends without HTML (terminal, Qt console, PDF export).
// repr() and str() keep the full text form.
#include <pybind11/pybind11.h>

#include <string>
#include <vector>

#include "imageio/imageio.hpp"
#include "python/bindings.hpp"
#include "tensor/tensor.hpp"

namespace py = pybind11;
using FloatTensor = tensor::Tensor<float>;

namespace quarnel_python {

namespace {

// Longest side of the notebook picture: larger tensors are shown shrunk.
constexpr int notebook_picture_max_side = 1024;

// "<_quarnel.Tensor rank 2, dims [480, 640], values 0 to 255>", with the
// class of `self` (a subclass shows its own name).
std::string notebook_summary(const py::object& self, const FloatTensor& t) {
    const py::handle cls = py::type::handle_of(self);
    const std::string name = py::str(cls.attr("__module__")).cast<std::string>() + "." +
                             py::str(cls.attr("__qualname__")).cast<std::string>();
    return "<" + name + " " + tensor::tensor_summary(t) + ">";
}

// The PNG bytes for rank-2 tensors with elements; None (no picture) otherwise.
py::object notebook_png(const FloatTensor& t) {
    if (t.rank != 2 || t.length() == 0) return py::none();
    const std::vector<unsigned char> png = imageio::encode_png_preview(t, notebook_picture_max_side);
    return py::bytes(reinterpret_cast<const char*>(png.data()), png.size());
}

// The summary in a <pre> (as a notebook shows plain text) and, when there is
// a picture, the PNG below it as a data URL. The text is escaped: a subclass
// name may hold "<locals>" and the summary itself starts with "<".
std::string notebook_html(const py::object& self) {
    const FloatTensor& t = self.cast<const FloatTensor&>();
    const py::object escaped = py::module_::import("html").attr("escape")(notebook_summary(self, t));
    std::string page = "<pre>" + escaped.cast<std::string>() + "</pre>";
    const py::object png = notebook_png(t);
    if (!png.is_none()) {
        const py::object base64 = py::module_::import("binascii").attr("b2a_base64")(png, py::arg("newline") = false);
        page += "<img src=\"data:image/png;base64," + base64.attr("decode")("ascii").cast<std::string>() + "\">";
    }
    return page;
}

}  // namespace

void bind_notebook_display(py::class_<FloatTensor>& cls) {
    cls.def(
           "_repr_pretty_",
           [](const py::object& self, const py::object& printer, bool /*cycle*/) {
               printer.attr("text")(notebook_summary(self, self.cast<const FloatTensor&>()));
           },
           py::arg("p"), py::arg("cycle"), "IPython's text form: one line with the rank, dims and value range.")
        .def("_repr_png_", &notebook_png,
             "The picture a notebook shows for a rank-2 tensor (PNG bytes, longer side at most 1024 "
             "pixels), or None.")
        .def("_repr_html_", &notebook_html,
             "What a notebook shows: the one-line summary and, for rank 2, the picture of _repr_png_ "
             "below it.");
}

}  // namespace quarnel_python
