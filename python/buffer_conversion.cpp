// Element types of buffer formats (one table: letter, size, conversion), and
// the copying conversion of a buffer's elements to float32. Each element is converted on its own: the vector
// paths for contiguous runs give exactly what the one-element conversion gives.
#include "python/buffer_conversion.hpp"

#include <emmintrin.h>

#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <type_traits>
#include <vector>

#include "python/bindings.hpp"

namespace quarnel_python {

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "byte-order prefixes are read for a little-endian machine");

using FloatTensor = tensor::Tensor<float>;

int buffer_element_count(const Py_buffer& view) {
    // Without a shape, a buffer is one row of len / itemsize elements.
    if (view.shape != nullptr) return tensor::checked_element_count(view.ndim, view.shape);
    if (view.ndim > 1) throw std::runtime_error("from_array: a buffer of several dimensions must give its shape");
    const Py_ssize_t row = view.len / view.itemsize;
    return tensor::checked_element_count(view.ndim, &row);
}

namespace {

template <typename Unsigned>
Unsigned swap_bytes(Unsigned bits) {
    if constexpr (sizeof(Unsigned) == 2) return __builtin_bswap16(bits);
    if constexpr (sizeof(Unsigned) == 4) return __builtin_bswap32(bits);
    if constexpr (sizeof(Unsigned) == 8) return __builtin_bswap64(bits);
    return bits;
}

template <typename Stored, bool Swapped>
Stored load(const unsigned char* at) {
    using Bits =
        std::conditional_t<sizeof(Stored) == 1, std::uint8_t,
                           std::conditional_t<sizeof(Stored) == 2, std::uint16_t,
                                              std::conditional_t<sizeof(Stored) == 4, std::uint32_t, std::uint64_t>>>;
    Bits bits;
    std::memcpy(&bits, at, sizeof bits);  // buffers need not be aligned
    if constexpr (Swapped) bits = swap_bytes(bits);
    Stored value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

float float_from_bits(std::uint32_t bits) {
    float value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

// A NaN gets its quiet bit, as a float32 -> double -> float32 round trip sets it.
std::uint32_t quieten_nan(std::uint32_t bits) { return (bits & 0x7fffffffu) > 0x7f800000u ? bits | 0x00400000u : bits; }

// Exact half-precision value as float32; a NaN keeps its payload and comes
// out quiet, as it does by way of a double.
float float_from_half(std::uint16_t half) {
    const std::uint32_t sign = static_cast<std::uint32_t>(half & 0x8000u) << 16;
    const std::uint32_t exponent = (half >> 10) & 0x1fu;
    const std::uint32_t mantissa = half & 0x3ffu;
    if (exponent == 0x1f) return float_from_bits(quieten_nan(sign | 0x7f800000u | mantissa << 13));
    if (exponent != 0) return float_from_bits(sign | (exponent + 112) << 23 | mantissa << 13);
    // Zero or subnormal: mantissa * 2^-24 is exact in float32.
    const float magnitude = static_cast<float>(mantissa) * 0x1p-24f;
    return sign != 0 ? -magnitude : magnitude;
}

// half-precision elements are stored as 16-bit patterns.
struct Half {};

// One element's conversion, for each stored type.
template <typename Stored, bool Swapped, Float32Elements Float32>
struct Convert {
    static float at(const unsigned char* p) {
        if constexpr (std::is_same_v<Stored, bool>) {
            return *p != 0 ? 1.0f : 0.0f;
        } else if constexpr (std::is_integral_v<Stored> && sizeof(Stored) <= 4) {
            // Exact in a double, so one rounding to float32 gives the same.
            return static_cast<float>(load<Stored, Swapped>(p));
        } else if constexpr (std::is_integral_v<Stored>) {
            // By way of a double, as Python's float() of the integer: 64-bit
            // integers are rounded twice.
            return static_cast<float>(static_cast<double>(load<Stored, Swapped>(p)));
        } else if constexpr (std::is_same_v<Stored, float>) {
            std::uint32_t bits = load<std::uint32_t, Swapped>(p);
            if constexpr (Float32 == Float32Elements::through_double) bits = quieten_nan(bits);
            return float_from_bits(bits);
        } else if constexpr (std::is_same_v<Stored, double>) {
            return static_cast<float>(load<double, Swapped>(p));
        } else if constexpr (std::is_same_v<Stored, long double>) {
            long double value;
            std::memcpy(&value, p, sizeof value);
            return static_cast<float>(static_cast<double>(value));
        } else {
            return float_from_half(load<std::uint16_t, Swapped>(p));
        }
    }
};

// Bytes per stored element.
template <typename Stored>
constexpr int stored_size = sizeof(std::conditional_t<std::is_same_v<Stored, Half>, std::uint16_t, Stored>);

// Four-lane vectors (GCC/Clang vector extensions, SSE2 on x86-64). Each lane
// converts its element exactly as Convert::at does.
using float4 = float __attribute__((vector_size(16)));
using int4 = std::int32_t __attribute__((vector_size(16)));
using uint4 = std::uint32_t __attribute__((vector_size(16)));
using double4 = double __attribute__((vector_size(32)));

// The types whose contiguous elements convert four at a time.
template <typename Stored, bool Swapped>
constexpr bool converts_in_fours =
    !Swapped && (std::is_same_v<Stored, float> || std::is_same_v<Stored, double> ||
                 std::is_same_v<Stored, std::int32_t> || std::is_same_v<Stored, std::uint32_t>);

template <typename Stored, Float32Elements Float32>
void convert_four(const unsigned char* p, float* out) {
    if constexpr (std::is_same_v<Stored, float>) {
        uint4 bits;
        std::memcpy(&bits, p, sizeof bits);
        if constexpr (Float32 == Float32Elements::through_double) {
            const int4 nan = reinterpret_cast<int4>(bits & 0x7fffffffu) > 0x7f800000;
            bits |= reinterpret_cast<uint4>(nan) & 0x00400000u;
        }
        std::memcpy(out, &bits, sizeof bits);
    } else {
        using Lanes = std::conditional_t<std::is_same_v<Stored, double>, double4,
                                         std::conditional_t<std::is_same_v<Stored, std::int32_t>, int4, uint4>>;
        Lanes values;
        std::memcpy(&values, p, sizeof values);
        const float4 result = __builtin_convertvector(values, float4);
        std::memcpy(out, &result, sizeof result);
    }
}

// 8- and 16-bit integers: widened to 32 bits by SSE2 unpacking (sign- or
// zero-extended), then converted; every such integer is exact in float32.
template <typename Small>
constexpr bool widens = std::is_integral_v<Small> && !std::is_same_v<Small, bool> && sizeof(Small) <= 2;

template <bool Signed>
void convert_eight_shorts(__m128i shorts, float* out) {
    __m128i low, high;
    if constexpr (Signed) {
        low = _mm_srai_epi32(_mm_unpacklo_epi16(shorts, shorts), 16);
        high = _mm_srai_epi32(_mm_unpackhi_epi16(shorts, shorts), 16);
    } else {
        low = _mm_unpacklo_epi16(shorts, _mm_setzero_si128());
        high = _mm_unpackhi_epi16(shorts, _mm_setzero_si128());
    }
    _mm_storeu_ps(out, _mm_cvtepi32_ps(low));
    _mm_storeu_ps(out + 4, _mm_cvtepi32_ps(high));
}

// Converts the leading elements in blocks of 16 bytes; returns how many.
template <typename Small>
int widen_run(const unsigned char* source, int count, float* out) {
    constexpr bool is_signed = std::is_signed_v<Small>;
    constexpr int per_block = 16 / sizeof(Small);
    int i = 0;
    for (; i + per_block <= count; i += per_block) {
        const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(source + i * sizeof(Small)));
        if constexpr (sizeof(Small) == 2) {
            convert_eight_shorts<is_signed>(block, out + i);
        } else if constexpr (is_signed) {
            convert_eight_shorts<true>(_mm_srai_epi16(_mm_unpacklo_epi8(block, block), 8), out + i);
            convert_eight_shorts<true>(_mm_srai_epi16(_mm_unpackhi_epi8(block, block), 8), out + i + 8);
        } else {
            convert_eight_shorts<false>(_mm_unpacklo_epi8(block, _mm_setzero_si128()), out + i);
            convert_eight_shorts<false>(_mm_unpackhi_epi8(block, _mm_setzero_si128()), out + i + 8);
        }
    }
    return i;
}

template <typename Stored, bool Swapped, Float32Elements Float32>
void convert_run(const unsigned char* source, Py_ssize_t stride, int count, float* out) {
    using C = Convert<Stored, Swapped, Float32>;
    constexpr int Size = stored_size<Stored>;
    if (stride == Size) {
        int i = 0;
        if constexpr (std::is_same_v<Stored, float> && !Swapped && Float32 == Float32Elements::keep_bits) {
            std::memcpy(out, source, static_cast<size_t>(count) * Size);
            return;
        } else if constexpr (widens<Stored> && !Swapped) {
            i = widen_run<Stored>(source, count, out);
        } else if constexpr (converts_in_fours<Stored, Swapped>) {
            for (; i + 4 <= count; i += 4)
                convert_four<Stored, Float32>(source + static_cast<Py_ssize_t>(i) * Size, out + i);
        }
        for (; i < count; ++i) out[i] = C::at(source + static_cast<Py_ssize_t>(i) * Size);
    } else {
        for (int i = 0; i < count; ++i) out[i] = C::at(source + static_cast<Py_ssize_t>(i) * stride);
    }
}

// Visits the buffer row by row (the last dimension), outermost index first,
// so that the elements land in row-major order.
using ConvertAll = void (*)(const Py_buffer& view, int count, float* out);

template <typename Stored, bool Swapped, Float32Elements Float32>
void convert_all(const Py_buffer& view, int count, float* out) {
    const auto* base = static_cast<const unsigned char*>(view.buf);
    if (count == 0) return;
    if (view.ndim == 0 || view.shape == nullptr || view.strides == nullptr || PyBuffer_IsContiguous(&view, 'C')) {
        convert_run<Stored, Swapped, Float32>(base, stored_size<Stored>, count, out);
        return;
    }
    const int last = view.ndim - 1;
    const int row_length = static_cast<int>(view.shape[last]);
    std::vector<Py_ssize_t> index(static_cast<size_t>(last), 0);
    const unsigned char* row = base;
    for (int done = 0; done < count; done += row_length) {
        convert_run<Stored, Swapped, Float32>(row, view.strides[last], row_length, out + done);
        // Next row: advance the odometer of the outer indices.
        for (int k = last - 1; k >= 0; --k) {
            if (++index[static_cast<size_t>(k)] < view.shape[k]) {
                row += view.strides[k];
                break;
            }
            row -= view.strides[k] * (view.shape[k] - 1);
            index[static_cast<size_t>(k)] = 0;
        }
    }
}

// Every conversion of one stored type: [byte_swapped][float32 elements through a double].
struct Conversions {
    ConvertAll convert[2][2];
};

template <typename Stored>
constexpr Conversions conversions_of() {
    // One-byte elements have no byte order.
    constexpr bool swaps = 1 < stored_size<Stored>;
    return {{{&convert_all<Stored, false, Float32Elements::keep_bits>,
              &convert_all<Stored, false, Float32Elements::through_double>},
             {&convert_all<Stored, swaps, Float32Elements::keep_bits>,
              &convert_all<Stored, swaps, Float32Elements::through_double>}}};
}

}  // namespace

// Which byte-order prefixes a row applies to: native sizes ('@', '^' or none)
// and standard sizes ('=', '<', '>', '!') differ for 'l' and 'L', and some
// letters have no standard size.
enum class Layout { any, native_only, standard_only };

struct BufferFormat {
    char code;
    Layout layout;
    ElementKind kind;
    int size;
    Conversions conversions;
};

namespace {

static_assert(sizeof(long) == 8 && sizeof(Py_ssize_t) == 8 && sizeof(size_t) == 8, "native sizes of an LP64 machine");

// The one table of the buffer formats whose items are real numbers.
constexpr BufferFormat format_table[] = {
    {'?', Layout::any, ElementKind::boolean, 1, conversions_of<bool>()},
    {'b', Layout::any, ElementKind::signed_integer, 1, conversions_of<std::int8_t>()},
    {'B', Layout::any, ElementKind::unsigned_integer, 1, conversions_of<std::uint8_t>()},
    {'h', Layout::any, ElementKind::signed_integer, 2, conversions_of<std::int16_t>()},
    {'H', Layout::any, ElementKind::unsigned_integer, 2, conversions_of<std::uint16_t>()},
    {'i', Layout::any, ElementKind::signed_integer, 4, conversions_of<std::int32_t>()},
    {'I', Layout::any, ElementKind::unsigned_integer, 4, conversions_of<std::uint32_t>()},
    {'l', Layout::native_only, ElementKind::signed_integer, 8, conversions_of<std::int64_t>()},
    {'l', Layout::standard_only, ElementKind::signed_integer, 4, conversions_of<std::int32_t>()},
    {'L', Layout::native_only, ElementKind::unsigned_integer, 8, conversions_of<std::uint64_t>()},
    {'L', Layout::standard_only, ElementKind::unsigned_integer, 4, conversions_of<std::uint32_t>()},
    {'q', Layout::any, ElementKind::signed_integer, 8, conversions_of<std::int64_t>()},
    {'Q', Layout::any, ElementKind::unsigned_integer, 8, conversions_of<std::uint64_t>()},
    {'e', Layout::any, ElementKind::floating, 2, conversions_of<Half>()},
    {'f', Layout::any, ElementKind::floating, 4, conversions_of<float>()},
    {'d', Layout::any, ElementKind::floating, 8, conversions_of<double>()},
    {'n', Layout::native_only, ElementKind::signed_integer, 8, conversions_of<std::int64_t>()},
    {'N', Layout::native_only, ElementKind::unsigned_integer, 8, conversions_of<std::uint64_t>()},
    {'g', Layout::native_only, ElementKind::floating, sizeof(long double), conversions_of<long double>()},
};

bool applies(Layout layout, bool native_layout) {
    return layout == Layout::any || (layout == Layout::native_only) == native_layout;
}

}  // namespace

std::optional<ElementType> real_element_type(const Py_buffer& view) {
    const char* text = format_of(view);
    char order = '@';
    if (*text != '\0' && std::strchr("@^=<>!", *text) != nullptr) order = *text++;
    if (text[0] == '\0' || text[1] != '\0') return std::nullopt;  // one letter, no repeat count
    const bool native_layout = order == '@' || order == '^';
    for (const BufferFormat& row : format_table) {
        if (row.code != text[0] || !applies(row.layout, native_layout)) continue;
        if (view.itemsize != row.size) return std::nullopt;
        const bool byte_swapped = (order == '>' || order == '!') && row.size > 1;
        return ElementType{&row, row.kind, row.size, byte_swapped, order, row.code};
    }
    return std::nullopt;
}

FloatTensor tensor_from_buffer(const Py_buffer& view, const ElementType& type, Float32Elements float32_elements) {
    const int count = buffer_element_count(view);
    std::vector<int> dims(static_cast<size_t>(view.ndim));
    for (int k = 0; k < view.ndim; ++k)
        dims[static_cast<size_t>(k)] = static_cast<int>(view.shape != nullptr ? view.shape[k] : count);
    FloatTensor result(view.ndim, dims.data(), tensor::uninitialized);
    const bool through_double = float32_elements == Float32Elements::through_double;
    type.format->conversions.convert[type.byte_swapped][through_double](view, count, result.values);
    return result;
}

}  // namespace quarnel_python
