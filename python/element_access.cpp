// Tensor.get and Tensor.set: one element at a time, indices validated first.
#include "python/element_access.hpp"

#include "python/fast_method.hpp"
#include "python/float_conversion.hpp"
#include "python/int_conversion.hpp"

#include <string>
#include <vector>

namespace py = pybind11;
using FloatTensor = tensor::Tensor<float>;

namespace quarnel_python {

namespace {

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

}  // namespace

void bind_element_access(py::class_<FloatTensor>& cls) {
    cls.def("get", &get_element);
    cls.def("set", &set_element);
    install_fast_method(cls, "get", fast_get);
    install_fast_method(cls, "set", fast_set);
}

}  // namespace quarnel_python
