// from_list and scalar: tensors built from plain Python values. from_list
// reads numpy arrays and the other buffers whose items it knows exactly
// straight from memory, with the results of its sequence path.
#include <pybind11/pybind11.h>

#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include "python/bindings.hpp"
#include "python/buffer_conversion.hpp"
#include "python/number_conversion.hpp"
#include "tensor/tensor.hpp"

namespace py = pybind11;
using FloatTensor = tensor::Tensor<float>;

namespace quarnel_python {

namespace {

// The exporters whose items from_list's sequence path reads in a known way.
enum class Exporter { other, numpy_array, memory_view, byte_string, typed_array };

// True when `object`'s type is exactly `module`.`name` of an imported module.
bool is_exactly(PyObject* object, const char* module, const char* name) {
    const py::object module_name = py::str(module);
    PyObject* found = PyImport_GetModule(module_name.ptr());
    if (found == nullptr) {
        PyErr_Clear();
        return false;
    }
    const auto imported = py::reinterpret_steal<py::object>(found);
    PyObject* type = PyObject_GetAttrString(imported.ptr(), name);
    if (type == nullptr) {
        PyErr_Clear();
        return false;
    }
    Py_DECREF(type);  // the module keeps it alive
    return type == reinterpret_cast<PyObject*>(Py_TYPE(object));
}

Exporter exporter_of(PyObject* object) {
    if (PyBytes_CheckExact(object) || PyByteArray_CheckExact(object)) return Exporter::byte_string;
    if (PyMemoryView_Check(object) && Py_IS_TYPE(object, &PyMemoryView_Type)) return Exporter::memory_view;
    const std::string type_name = Py_TYPE(object)->tp_name;
    if (type_name == "numpy.ndarray" && is_exactly(object, "numpy", "ndarray")) return Exporter::numpy_array;
    if (type_name == "array.array" && is_exactly(object, "array", "array")) return Exporter::typed_array;
    return Exporter::other;
}

// from_list's result for numpy arrays and other buffers of real numbers,
// read straight from their memory; nothing when the sequence path must run.
std::optional<FloatTensor> from_list_fast_path(py::handle data) {
    PyObject* object = data.ptr();
    if (!PyObject_CheckBuffer(object)) return std::nullopt;
    const Exporter exporter = exporter_of(object);
    if (exporter == Exporter::other) return std::nullopt;
    HeldBuffer buffer;
    if (!buffer.acquire(object, PyBUF_RECORDS_RO)) {
        PyErr_Clear();  // the sequence path meets the same object and says what it finds
        return std::nullopt;
    }
    const Py_buffer& view = buffer.view();
    // numpy arrays of two dimensions are sequences of rows; memoryviews of
    // two dimensions refuse to give their rows.
    const int max_rank = exporter == Exporter::numpy_array ? 2 : 1;
    if (view.ndim < 1 || view.ndim > max_rank || view.shape == nullptr || has_suboffsets(view)) return std::nullopt;
    for (int k = 0; k < view.ndim; ++k)
        if (view.shape[k] == 0) return std::nullopt;  // empty: the sequence path has the message
    const std::optional<ElementType> type = real_element_type(view);
    if (!type) return std::nullopt;
    // A memoryview gives items of native formats only, and its float16
    // items lose their NaN payloads.
    if (exporter == Exporter::memory_view && (type->order != '@' || type->code == 'e')) return std::nullopt;
    try {
        buffer_element_count(view);
    } catch (const std::bad_array_new_length&) {
        return std::nullopt;
    }
    return tensor_from_buffer(view, *type, Float32Elements::through_double);
}

// A sequence in Python's sense: item access, and not a dict.
bool is_sequence(py::handle obj) { return PySequence_Check(obj.ptr()) == 1; }

// Length through the sequence protocol; a Python error propagates.
int sequence_length(py::handle seq) {
    const Py_ssize_t n = PySequence_Size(seq.ptr());
    if (n < 0) throw py::error_already_set();
    return tensor::checked_element_count(1, &n);  // a length is an element count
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

void bind_tensor_values(py::module_& m) {
    m.def("scalar", &scalar, py::arg("value"));
    m.def("from_list", &from_list, py::arg("data"));
}

}  // namespace quarnel_python
