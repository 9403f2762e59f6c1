// Registration steps of the _quarnel module, called in table order.
#pragma once

#include <pybind11/pybind11.h>

#include <optional>

#include "python/tensor_caster.hpp"

namespace quarnel_python {

// Raises the pending Python signal handler's exception (Ctrl+C), if any:
// long native waits and loops call it between steps, with the lock held.
inline void raise_pending_signals() {
    if (PyErr_CheckSignals() != 0) throw pybind11::error_already_set();
}

void bind_tensor_from_values(pybind11::module_& m);  // scalar, from_list
void bind_tensor_class(pybind11::module_& m);        // Tensor
void bind_imageio(pybind11::module_& m);             // imread, imshow
void bind_stages(pybind11::module_& m);              // the five edge-detection stages

// Registered after all of the above.
void bind_from_array(pybind11::module_& m);      // from_array
void bind_tensor_rebuild(pybind11::module_& m);  // _rebuild_tensor, which unpickles tensors
void bind_edge_map(pybind11::module_& m);        // edge_map, edge_map_u8, release_memory
void bind_decode_gray(pybind11::module_& m);     // decode_gray, image bytes to a numpy array
void bind_edge_options(pybind11::module_& m);    // gradient_magnitude, gradient_suppression, gaussian_blur_sigma
void bind_chunks(pybind11::module_& m);          // blur_quietly, label_marked, join_roots

// from_list's result for numpy arrays and other buffers of real numbers,
// read straight from their memory; nothing when the sequence path must run.
std::optional<tensor::Tensor<float>> from_list_fast_path(pybind11::handle data);

// Refuses instances of pybind11's common base of bound classes, which crash
// the interpreter; called with Tensor's base when Tensor is registered.
void guard_binding_base(PyTypeObject* base);

// Members added to the Tensor class after its own.
void bind_tensor_buffer(pybind11::class_<tensor::Tensor<float>>& cls);    // buffer protocol
void bind_tensor_pickling(pybind11::class_<tensor::Tensor<float>>& cls);  // __reduce_ex__, __reduce__
// _repr_pretty_ and _repr_png_: how IPython and notebooks show a tensor.
void bind_notebook_display(pybind11::class_<tensor::Tensor<float>>& cls);

}  // namespace quarnel_python
