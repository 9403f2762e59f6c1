// Explicit conversion of a Python int to a 32-bit integer, as pybind11's cast
// does it, except that KeyboardInterrupt, SystemExit and MemoryError raised by
// the object's own code propagate unchanged. Only an int beyond 64 bits runs
// such code: pybind11 then gives int() a second chance, which calls an int
// subclass's own __int__.
#pragma once

#include <pybind11/pybind11.h>

#include <climits>
#include <string>

#include "python/float_conversion.hpp"

namespace quarnel_python {

inline bool fits_int32(long value) { return value >= INT_MIN && value <= INT_MAX; }

// `src` must be an int (PyLong_Check).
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
