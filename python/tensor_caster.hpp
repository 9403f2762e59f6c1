// Argument conversion for tensor::Tensor<float>: a Python object reaches
// native code only when its Tensor has been built. pybind11 would otherwise
// hand an object made by Tensor.__new__ alone to native code as raw storage.
#pragma once

#include <pybind11/pybind11.h>

#include <stdexcept>
#include <typeinfo>

#include "tensor/tensor.hpp"

namespace quarnel_python {

// True for a Tensor (or subclass) instance whose native tensor was never
// built: made by __new__ alone, or whose __init__ failed.
inline bool is_unbuilt_tensor(pybind11::handle src) {
    const pybind11::detail::type_info* info = pybind11::detail::get_type_info(typeid(tensor::Tensor<float>));
    if (info == nullptr || !PyObject_TypeCheck(src.ptr(), info->type)) return false;
    auto vh = reinterpret_cast<pybind11::detail::instance*>(src.ptr())->get_value_and_holder(info, false);
    return !vh || !vh.holder_constructed();
}

}  // namespace quarnel_python

namespace pybind11 {
namespace detail {

template <>
class type_caster<tensor::Tensor<float>> : public type_caster_base<tensor::Tensor<float>> {
public:
    bool load(handle src, bool convert) {
        if (!src || src.is_none()) return false;  // None never stands for a tensor
        if (quarnel_python::is_unbuilt_tensor(src))
            throw std::runtime_error("Tensor: object was not initialised by Tensor.__init__");
        return type_caster_base<tensor::Tensor<float>>::load(src, convert);
    }
};

}  // namespace detail
}  // namespace pybind11
