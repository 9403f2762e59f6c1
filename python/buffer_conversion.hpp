// Tensors from buffer-protocol objects: the element types that convert to
// float32, and one copying conversion for buffers of any rank and strides.
#pragma once

#include <pybind11/pybind11.h>

#include <optional>

#include "tensor/tensor.hpp"

namespace quarnel_python {

enum class ElementKind { boolean, signed_integer, unsigned_integer, floating };

struct BufferFormat;  // a row of the format table

struct ElementType {
    const BufferFormat* format;  // the table's row: how the elements convert
    ElementKind kind;
    int size;           // bytes per element
    bool byte_swapped;  // stored in the byte order opposite to this machine's
    char order;         // the format's byte-order prefix, '@' when it has none
    char code;          // the format letter, 'f' for float32 and so on
};

// A buffer's format (struct-module syntax); a buffer without one holds
// unsigned bytes.
inline const char* format_of(const Py_buffer& view) { return view.format != nullptr ? view.format : "B"; }

// The element type that a buffer's format names, checked against the
// exporter's item size; nothing when the format holds anything other than one
// real number per item.
std::optional<ElementType> real_element_type(const Py_buffer& view);

// float32 elements are either copied bit for bit, or converted the way a
// Python float() of each element and its rounding back to float32 would
// convert them: the same value, except that a signalling NaN comes out quiet.
enum class Float32Elements { keep_bits, through_double };

// True when the buffer describes its elements through suboffsets (pointers).
inline bool has_suboffsets(const Py_buffer& view) {
    if (view.suboffsets == nullptr) return false;
    for (int k = 0; k < view.ndim; ++k)
        if (view.suboffsets[k] >= 0) return true;
    return false;
}

// The element count of a buffer's shape, refused with std::bad_array_new_length
// beyond 2^31 - 1, as the tensor core refuses such shapes.  A buffer of
// several dimensions must describe its shape.
int buffer_element_count(const Py_buffer& view);

// A new tensor of the buffer's shape (rank 0 for a 0-dimensional buffer)
// holding each element converted to float32: integers and booleans by way of
// a double, as Python's float() gives them, floating-point values rounded to
// nearest. Strides of any sign are followed; a buffer without strides is
// C-contiguous. The buffer must have no suboffsets.
tensor::Tensor<float> tensor_from_buffer(const Py_buffer& view, const ElementType& type,
                                         Float32Elements float32_elements);

// A buffer obtained from an object, released when this goes out of scope.
class HeldBuffer {
public:
    HeldBuffer() = default;
    HeldBuffer(const HeldBuffer&) = delete;
    HeldBuffer& operator=(const HeldBuffer&) = delete;
    ~HeldBuffer() {
        if (held_) PyBuffer_Release(&view_);
    }

    // False, with the Python error set, when the object refuses the request.
    bool acquire(PyObject* object, int flags) {
        held_ = PyObject_GetBuffer(object, &view_, flags) == 0;
        return held_;
    }

    const Py_buffer& view() const { return view_; }

private:
    Py_buffer view_{};
    bool held_ = false;
};

}  // namespace quarnel_python
