// Registration steps of the _quarnel module, called in table order.
#pragma once

#include <pybind11/pybind11.h>

#include "python/tensor_caster.hpp"

namespace quarnel_python {

void bind_tensor_from_values(pybind11::module_& m);  // scalar, from_list
void bind_tensor_class(pybind11::module_& m);        // Tensor
void bind_imageio(pybind11::module_& m);             // imread, imshow
void bind_stages(pybind11::module_& m);              // the five edge-detection stages

// Members added to the Tensor class after its own.
void bind_tensor_buffer(pybind11::class_<tensor::Tensor<float>>& cls);  // buffer protocol

}  // namespace quarnel_python
