/*
 * Builds a one-line text description of a float tensor from its rank, its dimensions and a short
 * account of its values. tensor_summary joins the output of dims_text and values_text. values_text
 * scans the values once, keeping the lowest and highest non-NaN value and counting the NaNs.
 */
#include <cmath>
#include <cstdio>
#include <string>

#include "tensor/tensor.hpp"

namespace tensor {

namespace {

// Six significant digits: enough to read a range at a glance.
std::string short_number(float value) {
    // %g keeps even extreme floats short, such as -3.40282e+38, so 32 bytes hold any result.
    char text[32];
    std::snprintf(text, sizeof text, "%g", static_cast<double>(value));
    return text;
}

std::string dims_text(const Tensor<float>& t) {
    std::string text = "[";
    // Commas go only between entries, so dims {3, 5} give "[3, 5]" and rank 0 gives "[]".
    for (int k = 0; k < t.rank; ++k) text += (k > 0 ? ", " : "") + std::to_string(t.dims[k]);
    return text + "]";
}

std::string values_text(const Tensor<float>& t) {
    const int count = t.length();
    if (count == 0) return "no values";
    // A single value is shown as it is, NaN included, without scanning for a range.
    if (count == 1) return "value " + short_number(t.values[0]);
    long nan_count = 0;
    float low = 0.0f, high = 0.0f;
    bool seen = false;
    for (int k = 0; k < count; ++k) {
        const float v = t.values[k];
        if (std::isnan(v)) {
            ++nan_count;
        } else if (!seen) {
            // The first non-NaN value seeds both ends, so leading NaNs never enter the range.
            low = high = v;
            seen = true;
        } else {
            if (v < low) low = v;
            if (v > high) high = v;
        }
    }
    if (!seen) return "values all NaN";
    std::string text = "values " + short_number(low) + " to " + short_number(high);
    if (nan_count > 0) text += ", " + std::to_string(nan_count) + " NaN";
    return text;
}

}  // namespace

std::string tensor_summary(const Tensor<float>& t) {
    return "rank " + std::to_string(t.rank) + ", dims " + dims_text(t) + ", " + values_text(t);
}

}  // namespace tensor
