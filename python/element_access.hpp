// get and set of the Python Tensor class.
#pragma once

#include <pybind11/pybind11.h>

#include "python/tensor_caster.hpp"

#include "tensor/tensor.hpp"

namespace quarnel_python {

void bind_element_access(pybind11::class_<tensor::Tensor<float>>& cls);

}  // namespace quarnel_python
