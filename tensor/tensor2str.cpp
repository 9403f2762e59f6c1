/*
 * Renders a float tensor as text: a header with the rank and the implementation's name for float,
 * then every element as " %f" in storage order. A newline ends each run of the last extent, and a
 * second newline ends each block of the last two.
 */
#include "tensor/tensor.hpp"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <typeinfo>

namespace tensor {

namespace {

// Appends printf-style text. 64 bytes hold every " %f" of a float: the
// largest, FLT_MAX, prints as 39 digits, a sign and six decimals.
void append_format(std::string& out, const char* format, ...) {
    char text[64];
    va_list args;
    va_start(args, format);
    const int written = std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    // vsnprintf returns the full length it wanted, so the append is clamped to what fits in the
    // buffer.
    if (written > 0) out.append(text, std::min(static_cast<size_t>(written), sizeof text - 1));
}

}  // namespace

std::string tensor2str(const Tensor<float>& t) {
    // A moved-from or released tensor has rank -1 and null dims and values.
    if (t.rank < 0 && t.dims == nullptr && t.values == nullptr) return "tensor(null)";

    std::string out = "tensor(";
    out += std::to_string(t.rank);
    out += "D)<";
    out += typeid(float).name();
    out += ">:\n";

    const int count = t.length();
    if (count <= 0) return out;
    const int last = t.rank >= 1 ? t.dims[t.rank - 1] : 0;
    // For dims [2, 3, 4], last is 4 and block is 12, so p = 12 gets two newlines. A scalar's zeros
    // are never used as divisors.
    const int block = t.rank >= 2 ? last * t.dims[t.rank - 2] : 0;
    out.reserve(out.size() + static_cast<size_t>(count) * 12);
    for (int p = 0; p < count; ++p) {
        if (t.rank >= 1 && p > 0 && p % last == 0) out += '\n';
        if (t.rank >= 2 && p > 0 && p % block == 0) out += '\n';
        append_format(out, " %f", static_cast<double>(t.values[p]));
    }
    return out;
}

}  // namespace tensor
