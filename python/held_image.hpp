// The pixels of a grey image handed to the edge map's module functions:
// a Tensor, or a 2-D buffer of uint8, uint16 or float32 with strided rows.
#pragma once

#include <pybind11/pybind11.h>

#include <optional>
#include <stdexcept>
#include <string>

#include "imgproc/imgproc.hpp"
#include "python/buffer_conversion.hpp"
#include "tensor/tensor.hpp"

namespace quarnel_python {

// The pixels of a Tensor or of a 2-D buffer, held while the map is computed.
class HeldImage {
public:
    HeldImage(const pybind11::object& image, const char* name) {
        if (pybind11::isinstance<tensor::Tensor<float>>(image)) {
            const tensor::Tensor<float>& tensor = image.cast<const tensor::Tensor<float>&>();
            if (tensor.rank != 2) throw std::runtime_error("conv: must have rank 2");
            grey_ = {tensor.values, imgproc::GreyImage::Type::f32, tensor.dims[0], tensor.dims[1], tensor.dims[1]};
            return;
        }
        if (!PyObject_CheckBuffer(image.ptr()))
            throw std::runtime_error(std::string(name) + ": expected a Tensor or a 2-D buffer of pixels, got '" +
                                     Py_TYPE(image.ptr())->tp_name + "'");
        if (!buffer_.acquire(image.ptr(), PyBUF_RECORDS_RO)) throw pybind11::error_already_set();
        const Py_buffer& view = buffer_.view();
        if (view.ndim != 2) throw std::runtime_error("conv: must have rank 2");
        grey_.type = pixel_type(view, name);
        if (view.suboffsets != nullptr || view.strides[1] != view.itemsize || view.strides[0] % view.itemsize != 0 ||
            view.strides[0] < 0)
            throw std::runtime_error(std::string(name) + ": the pixels of a row must be contiguous");
        tensor::checked_element_count(2, view.shape);  // as many pixels as a tensor may hold, or MemoryError
        grey_.pixels = view.buf;
        grey_.rows = static_cast<int>(view.shape[0]);
        grey_.cols = static_cast<int>(view.shape[1]);
        grey_.stride = view.strides[0] / view.itemsize;
    }

    const imgproc::GreyImage& grey() const { return grey_; }

private:
    static imgproc::GreyImage::Type pixel_type(const Py_buffer& view, const char* name) {
        const std::optional<ElementType> type = real_element_type(view);
        if (type && !type->byte_swapped) {
            if (type->kind == ElementKind::unsigned_integer && type->size == 1) return imgproc::GreyImage::Type::u8;
            if (type->kind == ElementKind::unsigned_integer && type->size == 2) return imgproc::GreyImage::Type::u16;
            if (type->kind == ElementKind::floating && type->code == 'f') return imgproc::GreyImage::Type::f32;
        }
        throw std::runtime_error(std::string(name) + ": pixels must be uint8, uint16 or float32, not format '" +
                                 format_of(view) + "'");
    }

    HeldBuffer buffer_;
    imgproc::GreyImage grey_{};
};

}  // namespace quarnel_python
