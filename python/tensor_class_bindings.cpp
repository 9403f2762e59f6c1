// The Python Tensor class: construction forms, shape properties and text form.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <stdexcept>
#include <vector>

#include "python/bindings.hpp"
#include "python/element_access.hpp"
#include "python/int_conversion.hpp"
#include "tensor/tensor.hpp"

namespace py = pybind11;
using FloatTensor = tensor::Tensor<float>;

namespace quarnel_python {

namespace {

// Tensor(rank, dims)
FloatTensor from_rank_and_dims(int rank, const std::vector<int>& dims) {
    if (rank < 0) throw std::runtime_error("Tensor(rank, dims): rank must be >= 0");
    if (rank == 0) throw std::runtime_error("Incorrect type: only ints in explicit Tensor(int ... dims)");
    if (dims.size() != static_cast<size_t>(rank))
        throw std::runtime_error("Tensor(rank, dims): len(dims) must equal rank");
    for (int d : dims)
        if (d <= 0) throw std::runtime_error("Tensor(rank, dims): dims must be > 0");
    return FloatTensor(rank, dims.data());
}

// Tensor(d0, d1, ...)
FloatTensor from_positional_dims(const py::args& args) {
    if (args.empty()) throw std::runtime_error("Tensor(*dims): provide at least one int");
    std::vector<int> dims;
    dims.reserve(args.size());
    for (py::handle arg : args) {
        if (!PyLong_Check(arg.ptr())) throw std::runtime_error("Tensor(*dims): all dims must be int");
        const int d = to_int32(arg);
        if (d <= 0) throw std::runtime_error("Tensor(*dims): dims must be > 0");
        dims.push_back(d);
    }
    return FloatTensor(static_cast<int>(dims.size()), dims.data());
}

}  // namespace

void bind_tensor_class(py::module_& m) {
    // Every member takes `self` by reference, so an unbuilt or None `self` is
    // refused by the binding instead of reaching native code.
    py::class_<FloatTensor> cls(m, "Tensor", py::buffer_protocol());
    guard_binding_base(reinterpret_cast<PyTypeObject*>(cls.ptr())->tp_base);
    cls.def(py::init<>())
        .def(py::init(&from_rank_and_dims), py::arg("rank"), py::arg("dims"))
        .def(py::init(&from_positional_dims))
        .def_property_readonly("rank", [](const FloatTensor& self) { return self.rank; })
        .def_property_readonly("length", [](const FloatTensor& self) { return self.length(); })
        .def_property_readonly("dims", [](const FloatTensor& self) {
            return std::vector<int>(self.dims, self.dims + (self.rank > 0 ? self.rank : 0));
        });
    bind_element_access(cls);
    cls.def("__repr__", [](const FloatTensor& self) { return tensor::tensor2str(self); });
    bind_tensor_buffer(cls);
    bind_tensor_pickling(cls);
    bind_notebook_display(cls);
}

}  // namespace quarnel_python
