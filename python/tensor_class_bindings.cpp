// The Python Tensor class: construction forms, shape properties, element
// access (get and set, with fast paths) and text form.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "python/bindings.hpp"
#include "python/fast_method.hpp"
#include "python/number_conversion.hpp"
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

// Checks `count` index objects from the front of `args` against the tensor's
// dims, axis by axis, and returns them as 32-bit integers.
std::vector<int> parse_indices(const FloatTensor& t, const py::tuple& args, int count) {
    if (count != t.rank)
        throw std::runtime_error("Expected exactly " + std::to_string(t.rank) + " indices, got " +
                                 std::to_string(count));
    std::vector<int> indices;
    indices.reserve(static_cast<size_t>(count));
    for (int axis = 0; axis < count; ++axis) {
        py::handle arg = PyTuple_GET_ITEM(args.ptr(), axis);
        if (!PyLong_Check(arg.ptr())) throw std::runtime_error("All indices must be int");
        const int index = to_int32(arg);
        if (index < 0) throw std::runtime_error("Index must be >= 0");
        if (index >= t.dims[axis])
            throw std::runtime_error("Index out of bounds at axis " + std::to_string(axis) +
                                     ": idx=" + std::to_string(index) + ", dim=" + std::to_string(t.dims[axis]));
        indices.push_back(index);
    }
    return indices;
}

double get_element(const FloatTensor& self, const py::args& args) {
    const int count = static_cast<int>(args.size());
    if (self.rank == 0) {
        if (count != 0) throw std::runtime_error("Scalar tensor: use get() with no indices");
        return self.values[0];
    }
    const std::vector<int> indices = parse_indices(self, args, count);
    return self.values[self.flat_index(indices.data())];
}

void set_element(FloatTensor& self, const py::args& args) {
    const int count = static_cast<int>(args.size());
    if (self.rank == 0) {
        if (count != 1) throw std::runtime_error("Scalar tensor: use set(value)");
        self.values[0] = to_float(args[0]);
        return;
    }
    if (count != self.rank + 1)
        throw std::runtime_error("Expected " + std::to_string(self.rank) + " indices + value, got " +
                                 std::to_string(count));
    const std::vector<int> indices = parse_indices(self, args, self.rank);
    const int position = self.flat_index(indices.data());
    const float value = to_float(args[static_cast<size_t>(self.rank)]);
    self.values[position] = value;
}

// Fast paths: they answer calls whose indices are all ints within their
// dims (and, for set, whose value is a float or an int), and decline
// everything else before any Python code of the caller's can run; the
// binding above then answers it, errors included.

// Storage position of `count` index objects, or -1 to decline.
long fast_position(const FloatTensor& t, PyObject* const* indices, Py_ssize_t count) {
    if (count != t.rank) return -1;
    long position = 0;
    for (int axis = 0; axis < t.rank; ++axis) {
        PyObject* arg = indices[axis];
        if (!PyLong_Check(arg)) return -1;
        int overflow = 0;
        const long index = PyLong_AsLongAndOverflow(arg, &overflow);  // an int reads without calling Python code
        if (overflow != 0 || index < 0 || index >= t.dims[axis]) return -1;
        position = position * t.dims[axis] + index;
    }
    return position;
}

PyObject* fast_get(FloatTensor& self, PyObject* const* args, Py_ssize_t nargs) {
    const long position = fast_position(self, args, nargs);
    if (position < 0) return nullptr;
    return PyFloat_FromDouble(self.values[position]);
}

// A value that converts without calling Python code, as to_float converts it.
bool fast_value(PyObject* value, float* out) {
    if (PyFloat_CheckExact(value)) {
        *out = static_cast<float>(PyFloat_AS_DOUBLE(value));
        return true;
    }
    if (PyLong_CheckExact(value)) {
        const double wide = PyLong_AsDouble(value);
        if (wide == -1.0 && PyErr_Occurred()) {  // beyond a double: the binding reports it
            PyErr_Clear();
            return false;
        }
        *out = static_cast<float>(wide);
        return true;
    }
    return false;
}

PyObject* fast_set(FloatTensor& self, PyObject* const* args, Py_ssize_t nargs) {
    if (nargs < 1) return nullptr;
    const long position = fast_position(self, args, nargs - 1);
    float value = 0.0f;
    if (position < 0 || !fast_value(args[nargs - 1], &value)) return nullptr;
    self.values[position] = value;
    Py_RETURN_NONE;
}

// Guards on pybind11's common base of bound classes (Tensor.__base__,
// "pybind11_object"). The base holds no native value of its own, and pybind11
// ends the process when it meets an instance of a class that binds none: one
// made by calling the base (copyreg's protocol 0 and 1 reduction does so) or
// by moving an instance to the base with __class__ assignment.
// - Creating an instance of a class without a bound class among its bases
//   raises TypeError; bound classes and their subclasses are made as before.
// - The base is immutable, so CPython refuses __class__ assignment to it.
// The base is shared with other modules built with the same pybind11; both
// guards only refuse what would otherwise crash.

newfunc unguarded_new = nullptr;

PyObject* guarded_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    if (py::detail::all_type_info(type).empty()) {
        PyErr_Format(PyExc_TypeError, "cannot create '%s' instances: the class binds no native type", type->tp_name);
        return nullptr;
    }
    return unguarded_new(type, args, kwargs);
}

// The base and every class below it that still has the unguarded slot: each
// must get the same function, or CPython's __new__ refuses Sub.__new__(Sub)
// as unsafe.
void guard_tree(PyTypeObject* type) {
    if (type->tp_new == unguarded_new) type->tp_new = guarded_new;
    py::list below = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(type)).attr("__subclasses__")();
    for (py::handle sub : below) guard_tree(reinterpret_cast<PyTypeObject*>(sub.ptr()));
}

void guard_binding_base(PyTypeObject* base) {
    if (base->tp_new != guarded_new) {
        unguarded_new = base->tp_new;
        guard_tree(base);
    }
    base->tp_flags |= Py_TPFLAGS_IMMUTABLETYPE;
    PyType_Modified(base);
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
    cls.def("get", &get_element);
    cls.def("set", &set_element);
    install_fast_method(cls, "get", fast_get);
    install_fast_method(cls, "set", fast_set);
    cls.def("__repr__", [](const FloatTensor& self) { return tensor::tensor2str(self); });
    bind_tensor_buffer(cls);
    bind_tensor_pickling(cls);
    bind_notebook_display(cls);
}

}  // namespace quarnel_python
