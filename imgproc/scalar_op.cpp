/*
 * Divides or multiplies every element of a tensor by one scalar, into a new tensor with the
 * source's rank and dims.
 */
#include <stdexcept>

#include "imgproc/imgproc.hpp"

namespace imgproc {

tensor::Tensor<float> scalar_op(const tensor::Tensor<float>& source, float scalar, const std::string& operation) {
    // Matching is exact and case-sensitive, so "Div" is refused.
    const bool divide = operation == "div";
    // Any other operation is refused before the result is allocated.
    if (!divide && operation != "mul")
        throw std::runtime_error("scalar_op: unknown operation \"" + operation + "\" (expected \"div\" or \"mul\")");

    tensor::Tensor<float> result(source.rank, source.dims, tensor::uninitialized);
    const int count = source.length();
    const float* in = source.values;
    float* out = result.values;
    if (divide) {
        for (int i = 0; i < count; ++i) out[i] = in[i] / scalar;
    } else {
        for (int i = 0; i < count; ++i) out[i] = in[i] * scalar;
    }
    return result;
}

}  // namespace imgproc
