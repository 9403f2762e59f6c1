#include "tensor/tensor.hpp"

#include <cstdarg>
#include <cstdio>
#include <typeinfo>

namespace tensor {

namespace {

// Appends printf-style text through vsnprintf.
void append_format(std::string& out, const char* format, ...) {
    char small[64];
    va_list args;
    va_start(args, format);
    va_list again;
    va_copy(again, args);
    const int needed = std::vsnprintf(small, sizeof small, format, args);
    va_end(args);
    if (needed < 0) {
        va_end(again);
        return;
    }
    if (static_cast<size_t>(needed) < sizeof small) {
        out.append(small, static_cast<size_t>(needed));
    } else {
        std::string big(static_cast<size_t>(needed) + 1, '\0');
        std::vsnprintf(big.data(), big.size(), format, again);
        out.append(big.data(), static_cast<size_t>(needed));
    }
    va_end(again);
}

}  // namespace

std::string tensor2str(const Tensor<float>& t) {
    if (t.rank < 0 && t.dims == nullptr && t.values == nullptr) return "tensor(null)";

    std::string out = "tensor(";
    out += std::to_string(t.rank);
    out += "D)<";
    out += typeid(float).name();
    out += ">:\n";

    const int count = t.length();
    if (count <= 0) return out;
    const int last = t.rank >= 1 ? t.dims[t.rank - 1] : 0;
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
