// numpy and the buffer protocol: from_array, a tensor of any rank from a
// buffer-protocol object; and Tensor's own buffer, a writable, C-contiguous
// float32 view of the tensor's elements, without copying. The view holds a
// reference to the Python object, so the elements outlive every view; nothing
// in the module replaces or frees a live tensor's elements (a second __init__
// is ignored).
#include <pybind11/pybind11.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "python/bindings.hpp"
#include "python/buffer_conversion.hpp"
#include "python/number_conversion.hpp"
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
    const std::optional<ElementType> type = real_element_type(view);
    if (!type)
        throw std::runtime_error(std::string("from_array: unsupported element format '") + format_of(view) +
                                 "': expected real numbers (floating point, integer or bool)");
    if (has_suboffsets(view)) throw std::runtime_error("from_array: buffers with suboffsets are not supported");
    return tensor_from_buffer(view, *type, Float32Elements::keep_bits);
}

py::buffer_info element_view(FloatTensor& self) {
    const int rank = self.rank > 0 ? self.rank : 0;
    std::vector<py::ssize_t> shape(static_cast<size_t>(rank));
    std::vector<py::ssize_t> strides(static_cast<size_t>(rank));
    // Row-major strides. Only an empty tensor can have later dims whose
    // product overflows (a tensor with elements has fewer than 2**31); it
    // addresses no element, so from there outwards its strides are 0.
    py::ssize_t stride = static_cast<py::ssize_t>(sizeof(float));
    for (int k = rank - 1; k >= 0; --k) {
        shape[static_cast<size_t>(k)] = self.dims[k];
        strides[static_cast<size_t>(k)] = stride;
        if (__builtin_mul_overflow(stride, static_cast<py::ssize_t>(self.dims[k]), &stride)) stride = 0;
    }
    return py::buffer_info(self.values, static_cast<py::ssize_t>(sizeof(float)), py::format_descriptor<float>::format(),
                           rank, std::move(shape), std::move(strides),
                           /*readonly=*/false);
}

}  // namespace

void bind_from_array(py::module_& m) { m.def("from_array", &from_array, py::arg("array"), from_array_doc); }

void bind_tensor_buffer(py::class_<FloatTensor>& cls) { cls.def_buffer(&element_view); }

}  // namespace quarnel_python
