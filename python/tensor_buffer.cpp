// The buffer protocol of Tensor: a writable, C-contiguous float32 view of the
// tensor's own elements, without copying. The view holds a reference to the
// Python object, so the elements outlive every view; nothing in the module
// replaces or frees a live tensor's elements (a second __init__ is ignored).
#include <pybind11/pybind11.h>

#include <vector>

#include "python/bindings.hpp"
#include "tensor/tensor.hpp"

namespace py = pybind11;
using FloatTensor = tensor::Tensor<float>;

namespace quarnel_python {

namespace {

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

void bind_tensor_buffer(py::class_<FloatTensor>& cls) { cls.def_buffer(&element_view); }

}  // namespace quarnel_python
