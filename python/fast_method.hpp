// A method of the Python Tensor class with a fast path in front of its
// pybind11 binding.
//
// pybind11 dispatches every call through its general machinery: an argument
// tuple, overload resolution, a bound-method object per attribute access.
// For one-element methods that costs more than the work. A fast method is a
// descriptor installed in place of the bound method: a call goes straight to
// its fast path (no tuple, no bound method), and any call the fast path does
// not answer completely (keywords, an unusual argument, anything that fails)
// is handed, unchanged, to the original pybind11 function. So every error,
// message and check order stays the one of the binding, and the fast path
// must decline before it runs any Python code of the caller's.
#pragma once

#include <pybind11/pybind11.h>

#include "tensor/tensor.hpp"

namespace quarnel_python {

// The fast path: `args` are the positional arguments after `self`. Returns a
// new reference, or nullptr with no Python error set to decline the call.
using FastPath = PyObject* (*)(tensor::Tensor<float>& self, PyObject* const* args, Py_ssize_t nargs);

// Puts a fast method in front of the already bound method `name`. Reading
// `Tensor.name` on the class still gives the binding's own method object.
void install_fast_method(pybind11::class_<tensor::Tensor<float>>& cls, const char* name, FastPath fast);

}  // namespace quarnel_python
