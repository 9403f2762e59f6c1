// from_list and scalar: tensors built from plain Python values.
#include <pybind11/pybind11.h>

#include <climits>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include "python/bindings.hpp"
#include "python/float_conversion.hpp"
#include "tensor/tensor.hpp"

namespace py = pybind11;
using FloatTensor = tensor::Tensor<float>;

namespace quarnel_python {

namespace {

// A sequence in Python's sense: item access, and not a dict.
bool is_sequence(py::handle obj) { return PySequence_Check(obj.ptr()) == 1; }

// Length through the sequence protocol; a Python error propagates.
int sequence_length(py::handle seq) {
    const Py_ssize_t n = PySequence_Size(seq.ptr());
    if (n < 0) throw py::error_already_set();
    if (n > INT_MAX) throw std::bad_array_new_length();  // beyond a 32-bit element count
    return static_cast<int>(n);
}

// Item i through the sequence protocol; a Python error propagates.
py::object sequence_item(py::handle seq, int i) {
    PyObject* item = PySequence_GetItem(seq.ptr(), i);
    if (item == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(item);
}

FloatTensor from_list_1d(py::handle seq) {
    const int n = sequence_length(seq);
    FloatTensor result(1, &n, tensor::uninitialized);  // every element is written below
    for (int i = 0; i < n; ++i) result.values[i] = to_float(sequence_item(seq, i));
    return result;
}

FloatTensor from_list_2d(py::handle seq) {
    const int rows = sequence_length(seq);
    if (rows == 0) throw std::runtime_error("from_list: empty 2D list");
    const py::object first_row = sequence_item(seq, 0);
    if (!is_sequence(first_row)) throw std::runtime_error("from_list: expected list of lists");
    const int cols = sequence_length(first_row);
    if (cols == 0) throw std::runtime_error("from_list: empty row in 2D list");

    // Every row's shape is checked before any element is converted.
    for (int i = 0; i < rows; ++i) {
        py::object row = sequence_item(seq, i);
        if (!is_sequence(row)) throw std::runtime_error("from_list: expected list of lists");
        if (sequence_length(row) != cols) throw std::runtime_error("from_list: all rows must have same length");
    }

    FloatTensor result(rows, cols, tensor::uninitialized);  // the fill pass writes every element
    for (int i = 0; i < rows; ++i) {
        py::object row = sequence_item(seq, i);
        if (!is_sequence(row))
            throw py::type_error(std::string("Object of type '") + Py_TYPE(row.ptr())->tp_name +
                                 "' is not an instance of 'sequence'");
        float* out = result.values + static_cast<size_t>(i) * cols;
        for (int j = 0; j < cols; ++j) out[j] = to_float(sequence_item(row, j));
    }
    return result;
}

FloatTensor from_list(const py::object& data) {
    // numpy arrays and buffers of real numbers are read from memory, with
    // the sequence path's results.
    if (std::optional<FloatTensor> fast = from_list_fast_path(data)) return std::move(*fast);
    if (!is_sequence(data)) throw std::runtime_error("from_list: expected a sequence");
    if (sequence_length(data) == 0) throw std::runtime_error("from_list: empty list");
    // Only the first item decides between one and two dimensions.
    if (is_sequence(sequence_item(data, 0))) return from_list_2d(data);
    return from_list_1d(data);
}

FloatTensor scalar(float value) {
    FloatTensor result;
    result.values[0] = value;
    return result;
}

}  // namespace

void bind_tensor_from_values(py::module_& m) {
    m.def("scalar", &scalar, py::arg("value"));
    m.def("from_list", &from_list, py::arg("data"));
}

}  // namespace quarnel_python
