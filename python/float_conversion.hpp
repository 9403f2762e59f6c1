// Explicit conversion of a Python number to float32, by way of a double, as
// pybind11's cast does it, with one difference: KeyboardInterrupt, SystemExit
// and MemoryError raised by the object's own conversion propagate unchanged
// instead of turning into a cast error.
#pragma once

#include <pybind11/pybind11.h>

#include <string>

namespace quarnel_python {

// Throws the pending Python error if it is one that must never be swallowed.
inline void propagate_interrupts() {
    if (PyErr_ExceptionMatches(PyExc_KeyboardInterrupt) || PyErr_ExceptionMatches(PyExc_SystemExit) ||
        PyErr_ExceptionMatches(PyExc_MemoryError))
        throw pybind11::error_already_set();
}

// pybind11's cast error for `src` and the C++ type named `cpp_type`.
[[noreturn]] inline void throw_cast_error(pybind11::handle src, const char* cpp_type) {
    throw pybind11::cast_error("Unable to cast Python instance of type " +
                               pybind11::str(pybind11::type::handle_of(src)).cast<std::string>() + " to C++ type '" +
                               cpp_type + "'");
}

inline float to_float(pybind11::handle src) {
    PyObject* object = src.ptr();
    if (PyFloat_CheckExact(object)) return static_cast<float>(PyFloat_AS_DOUBLE(object));
    double value = PyFloat_AsDouble(object);
    if (value == -1.0 && PyErr_Occurred()) {
        propagate_interrupts();
        PyErr_Clear();
        bool converted = false;
        // Like pybind11: a number-like object gets a second chance through float().
        if (PyNumber_Check(object)) {
            const auto as_float = pybind11::reinterpret_steal<pybind11::object>(PyNumber_Float(object));
            if (!as_float) {
                propagate_interrupts();
                PyErr_Clear();
            } else if (PyFloat_Check(as_float.ptr())) {
                value = PyFloat_AS_DOUBLE(as_float.ptr());
                converted = true;
            }
        }
        if (!converted) throw_cast_error(src, "float");
    }
    return static_cast<float>(value);
}

}  // namespace quarnel_python
