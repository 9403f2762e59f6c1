// Explicit conversions of Python numbers, as pybind11's cast does them, with
// one difference: KeyboardInterrupt, SystemExit and MemoryError raised by the
// object's own conversion propagate unchanged instead of turning into a cast
// error.
#pragma once

#include <pybind11/pybind11.h>

#include <climits>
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

// A number to float32, by way of a double.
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

inline bool fits_int32(long value) { return value >= INT_MIN && value <= INT_MAX; }

// An int (`src` must pass PyLong_Check) to a 32-bit integer. Only an int
// beyond 64 bits runs the object's own code: pybind11 then gives int() a
// second chance, which calls an int subclass's own __int__.
inline int to_int32(pybind11::handle src) {
    PyObject* object = src.ptr();
    long value = PyLong_AsLong(object);
    const bool beyond_long = value == -1 && PyErr_Occurred();
    if (!beyond_long && fits_int32(value)) return static_cast<int>(value);
    if (beyond_long) {
        PyErr_Clear();
        const auto as_int = pybind11::reinterpret_steal<pybind11::object>(PyNumber_Long(object));
        if (!as_int) {
            propagate_interrupts();
            PyErr_Clear();
        } else {
            value = PyLong_AsLong(as_int.ptr());
            if (value == -1 && PyErr_Occurred())
                PyErr_Clear();
            else if (fits_int32(value))
                return static_cast<int>(value);
        }
    }
    throw_cast_error(src, "int");
}

}  // namespace quarnel_python
