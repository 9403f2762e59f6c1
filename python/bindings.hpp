// Registration steps of the _quarnel module: one file per bound area
// (python/<area>_bindings.cpp); helpers have names of what they do.
#pragma once

#include <pybind11/pybind11.h>

#include "python/argument_casters.hpp"

namespace quarnel_python {

// Raises the pending Python signal handler's exception (Ctrl+C), if any:
// long native waits and loops call it between steps, with the lock held.
inline void raise_pending_signals() {
    if (PyErr_CheckSignals() != 0) throw pybind11::error_already_set();
}

// Module members, in the order module.cpp registers them; the file of each
// step is named after its area: tensor_values_bindings.cpp and so on.
void bind_tensor_values(pybind11::module_& m);   // scalar, from_list
void bind_tensor_class(pybind11::module_& m);    // Tensor
void bind_imageio(pybind11::module_& m);         // imread, imshow
void bind_stages(pybind11::module_& m);          // the five stages
void bind_from_array(pybind11::module_& m);      // from_array (array_bindings.cpp)
void bind_tensor_rebuild(pybind11::module_& m);  // _rebuild_tensor, which unpickles tensors (pickle_bindings.cpp)
void bind_edge_map(pybind11::module_& m);        // edge_map, edge_map_u8, release_memory
void bind_decode_gray(pybind11::module_& m);     // decode_gray (imageio_bindings.cpp)
void bind_edge_options(pybind11::module_& m);    // gradient_magnitude, gradient_suppression, ... (edge_map)
void bind_chunks(pybind11::module_& m);          // blur_quietly, ..., edge_marks (chunk_bindings.cpp)
void bind_kept_limit(pybind11::module_& m);      // set_kept_memory_limit (edge_map_bindings.cpp)
void bind_chunk_sides(pybind11::module_& m);     // settle_sides, inflate_zlib (chunk_bindings.cpp)

// Members that bind_tensor_class adds to the Tensor class after its own.
void bind_tensor_buffer(pybind11::class_<tensor::Tensor<float>>& cls);     // buffer protocol (array_bindings.cpp)
void bind_tensor_pickling(pybind11::class_<tensor::Tensor<float>>& cls);   // __reduce_ex__, __reduce__ (pickle)
void bind_notebook_display(pybind11::class_<tensor::Tensor<float>>& cls);  // _repr_* (notebook)

}  // namespace quarnel_python
