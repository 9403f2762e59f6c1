// Tensor.get and Tensor.set: one element at a time, indices validated first.
#include "python/element_access.hpp"

#include "python/float_conversion.hpp"

#include <climits>
#include <string>
#include <vector>

namespace py = pybind11;
using FloatTensor = tensor::Tensor<float>;

namespace quarnel_python {

namespace {

// A Python int as a 32-bit integer; one out of range gives pybind11's cast error.
int to_int32(py::handle arg) {
    int overflow = 0;
    const long value = PyLong_AsLongAndOverflow(arg.ptr(), &overflow);
    if (overflow == 0 && value >= INT_MIN && value <= INT_MAX) return static_cast<int>(value);
    return arg.cast<int>();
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
                                     ": idx=" + std::to_string(index) +
                                     ", dim=" + std::to_string(t.dims[axis]));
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

}  // namespace

void bind_element_access(py::class_<FloatTensor>& cls) {
    cls.def("get", &get_element);
    cls.def("set", &set_element);
}

}  // namespace quarnel_python
