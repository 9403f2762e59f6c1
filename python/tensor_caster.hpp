// Argument conversion for tensor::Tensor<float>: a Python object reaches
// native code only when its Tensor has been built. pybind11 would otherwise
// hand an object made by Tensor.__new__ alone to native code as raw storage.
#pragma once

#include <pybind11/pybind11.h>

#include <stdexcept>
#include <typeinfo>

#include "tensor/tensor.hpp"

namespace pybind11 {
namespace detail {

template <>
class type_caster<tensor::Tensor<float>> : public type_caster_base<tensor::Tensor<float>> {
public:
    bool load(handle src, bool convert) {
        if (!src || src.is_none()) return false;  // None never stands for a tensor
        const type_info* info = get_type_info(typeid(tensor::Tensor<float>));
        if (info != nullptr && PyObject_TypeCheck(src.ptr(), info->type)) {
            auto vh = reinterpret_cast<instance*>(src.ptr())->get_value_and_holder(info, false);
            if (!vh || !vh.holder_constructed())
                throw std::runtime_error("Tensor: object was not initialised by Tensor.__init__");
        }
        return type_caster_base<tensor::Tensor<float>>::load(src, convert);
    }
};

}  // namespace detail
}  // namespace pybind11
