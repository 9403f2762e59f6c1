// from_array: a tensor of any rank from a buffer-protocol object; and the
// fast path of from_list for the buffers whose items it knows exactly.
#include <pybind11/pybind11.h>

#include <new>
#include <optional>
#include <stdexcept>
#include <string>

#include "python/bindings.hpp"
#include "python/buffer_conversion.hpp"
#include "python/float_conversion.hpp"
#include "tensor/tensor.hpp"

namespace py = pybind11;
using FloatTensor = tensor::Tensor<float>;

namespace quarnel_python {

namespace {

const char* const from_array_doc = R"(Build a Tensor from a numpy array or any other object with the buffer protocol.

The tensor has the array's shape, of any rank: a 0-dimensional array gives a
scalar, and extents of 0 give a tensor without elements. Element types:
float16, float32, float64, long double, signed and unsigned integers of 8 to
64 bits, and bool, in either byte order and with any strides. Each element is
converted as from_list converts a number, by way of a Python float (a double):
so 64-bit integers are rounded to a double first, then to float32, and bool
gives 0.0 or 1.0. float32 elements are copied bit for bit, NaN payloads
included. The elements are copied: the tensor does not share the array's memory.

Raises RuntimeError for an object without the buffer protocol and for other
element types (complex, object, strings, dates), and MemoryError for more
than 2**31 - 1 elements.)";

FloatTensor from_array(const py::object& array) {
    PyObject* object = array.ptr();
    if (!PyObject_CheckBuffer(object))
        throw std::runtime_error(std::string("from_array: expected a numpy array or another object with the "
                                             "buffer protocol, got '") +
                                 Py_TYPE(object)->tp_name + "'");
    HeldBuffer buffer;
    if (!buffer.acquire(object, PyBUF_RECORDS_RO)) {
        propagate_interrupts();
        py::error_already_set cause;
        const std::string message = "from_array: " + py::str(cause.value()).cast<std::string>();
        cause.restore();
        py::raise_from(PyExc_RuntimeError, message.c_str());
        throw py::error_already_set();
    }
    const Py_buffer& view = buffer.view();
    const std::optional<ElementType> type = real_element_type(view.format, view.itemsize);
    if (!type)
        throw std::runtime_error(std::string("from_array: unsupported element format '") +
                                 (view.format != nullptr ? view.format : "B") +
                                 "': expected real numbers (floating point, integer or bool)");
    if (has_suboffsets(view)) throw std::runtime_error("from_array: buffers with suboffsets are not supported");
    return tensor_from_buffer(view, *type, Float32Elements::keep_bits);
}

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

}  // namespace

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
    const std::optional<ElementType> type = real_element_type(view.format, view.itemsize);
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

void bind_from_array(py::module_& m) { m.def("from_array", &from_array, py::arg("array"), from_array_doc); }

}  // namespace quarnel_python
