// Argument conversion for file paths: bytes and bytearray unchanged, a str
// encoded as open() encodes it (os.fsencode: the file system encoding with
// surrogate escapes, so every name that os.listdir gives back as str names
// its file again), and any os.PathLike object as the str or bytes that
// os.fspath gives for it.
#pragma once

#include <pybind11/pybind11.h>

#include <string>
#include <utility>

namespace quarnel_python {

// The path's bytes, as the native side takes them.
struct PathArgument {
    std::string bytes;
};

}  // namespace quarnel_python

namespace pybind11 {
namespace detail {

template <>
struct type_caster<quarnel_python::PathArgument> {
    PYBIND11_TYPE_CASTER(quarnel_python::PathArgument, const_name("str | bytes | bytearray | os.PathLike"));

    bool load(handle src, bool convert) {
        if (!src) return false;
        object path = reinterpret_borrow<object>(src);
        if (!PyUnicode_Check(src.ptr()) && !PyBytes_Check(src.ptr()) && !PyByteArray_Check(src.ptr())) {
            // Only a path-like object is asked for its path; anything else
            // matches no signature, as before.
            if (!hasattr(reinterpret_borrow<object>(type::handle_of(src)), "__fspath__")) return false;
            // Its own errors (a wrong return type included) reach the caller
            // unchanged, as with os.fspath.
            PyObject* fspath = PyOS_FSPath(src.ptr());
            if (fspath == nullptr) throw error_already_set();
            path = reinterpret_steal<object>(fspath);
        }
        if (PyUnicode_Check(path.ptr())) {
            // A str that no byte string encodes (a lone surrogate that no
            // decoding made) raises UnicodeEncodeError, as with open().
            path = reinterpret_steal<object>(PyUnicode_EncodeFSDefault(path.ptr()));
            if (!path) throw error_already_set();
        }
        make_caster<std::string> text;
        if (!text.load(path, convert)) return false;
        value.bytes = cast_op<std::string&&>(std::move(text));
        return true;
    }
};

}  // namespace detail
}  // namespace pybind11
