// Argument conversion of the module's own kinds of argument:
// - tensor::Tensor<float>: a Python object reaches native code only when its
//   Tensor has been built. pybind11 would otherwise hand an object made by
//   Tensor.__new__ alone to native code as raw storage.
// - file paths (PathArgument): bytes and bytearray unchanged, a str encoded as
//   open() encodes it (os.fsencode: the file system encoding with surrogate
//   escapes, so every name that os.listdir gives back as str names its file
//   again), and any os.PathLike object as the str or bytes that os.fspath
//   gives for it.
#pragma once

#include <pybind11/pybind11.h>

#include <stdexcept>
#include <string>
#include <typeinfo>
#include <utility>

#include "tensor/tensor.hpp"

namespace quarnel_python {

// What a Python object is, seen as a Tensor: the one probe of "is this
// Tensor built".
struct TensorObject {
    bool is_tensor = false;                  // an instance of Tensor or of a subclass
    tensor::Tensor<float>* built = nullptr;  // its native tensor; none until Tensor.__init__ built it
};

// `tensor_type` is the Tensor class (nullptr before it is registered). An
// instance made by __new__ alone, or whose __init__ failed, is a tensor that
// is not built.
inline TensorObject probe_tensor(PyObject* object, PyTypeObject* tensor_type) {
    TensorObject found;
    if (tensor_type == nullptr || !PyObject_TypeCheck(object, tensor_type)) return found;
    found.is_tensor = true;
    auto* instance = reinterpret_cast<pybind11::detail::instance*>(object);
    if (instance->simple_layout) {  // Tensor and its Python subclasses: read directly, for speed
        if (instance->simple_holder_constructed)
            found.built = static_cast<tensor::Tensor<float>*>(instance->simple_value_holder[0]);
        return found;
    }
    // A class with several bound bases keeps a value per base.
    const auto holder = instance->get_value_and_holder(pybind11::detail::get_type_info(tensor_type), false);
    if (holder && holder.holder_constructed()) found.built = static_cast<tensor::Tensor<float>*>(holder.value_ptr());
    return found;
}

// The same, with the Tensor class looked up.
inline TensorObject probe_tensor(pybind11::handle object) {
    const pybind11::detail::type_info* info = pybind11::detail::get_type_info(typeid(tensor::Tensor<float>));
    return probe_tensor(object.ptr(), info != nullptr ? info->type : nullptr);
}

// The path's bytes, as the native side takes them.
struct PathArgument {
    std::string bytes;
};

}  // namespace quarnel_python

namespace pybind11 {
namespace detail {

template <>
class type_caster<tensor::Tensor<float>> : public type_caster_base<tensor::Tensor<float>> {
public:
    bool load(handle src, bool convert) {
        if (!src || src.is_none()) return false;  // None never stands for a tensor
        const quarnel_python::TensorObject found = quarnel_python::probe_tensor(src);
        if (found.is_tensor && found.built == nullptr)
            throw std::runtime_error("Tensor: object was not initialised by Tensor.__init__");
        return type_caster_base<tensor::Tensor<float>>::load(src, convert);
    }
};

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
