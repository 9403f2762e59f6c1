#include <cstddef>
#include <limits>
#include <new>
#include <stdexcept>

#include "imgproc/imgproc.hpp"
#include "imgproc/simd.hpp"

namespace imgproc {

namespace {

using simd::float4;
using simd::lanes;
constexpr int block_width = 16;  // four accumulators per block: independent chains keep the adder busy

// out[0..16) for the windows whose top-left corners are in[0..16).
void correlate_block(const float* in, std::ptrdiff_t in_stride, const float* kernel, int kh, int kw,
                     float* out) {
    float4 acc[block_width / lanes] = {};
    for (int k = 0; k < kh; ++k) {
        const float* in_row = in + k * in_stride;
        for (int l = 0; l < kw; ++l) {
            const float weight = kernel[k * kw + l];
            for (int q = 0; q < block_width / lanes; ++q)
                acc[q] = acc[q] + simd::load(in_row + l + q * lanes) * weight;
        }
    }
    for (int q = 0; q < block_width / lanes; ++q) simd::store(out + q * lanes, acc[q]);
}

// One output element: the window whose top-left corner is in[0].
float correlate_one(const float* in, std::ptrdiff_t in_stride, const float* kernel, int kh, int kw) {
    float sum = 0.0f;
    for (int k = 0; k < kh; ++k)
        for (int l = 0; l < kw; ++l) sum = sum + in[k * in_stride + l] * kernel[k * kw + l];
    return sum;
}

}  // namespace

tensor::Tensor<float> conv(const tensor::Tensor<float>& image, const tensor::Tensor<float>& kernel) {
    if (image.rank != 2 || kernel.rank != 2) throw std::runtime_error("conv: must have rank 2");
    const int kh = kernel.dims[0];
    const int kw = kernel.dims[1];
    const long long rows = static_cast<long long>(image.dims[0]) - kh + 1;
    const long long cols = static_cast<long long>(image.dims[1]) - kw + 1;
    // A result dimension of 0 is a valid empty result; a negative one is not.
    if (rows < 0 || cols < 0) throw std::runtime_error("conv: image is too small for the kernel");
    if (rows > std::numeric_limits<int>::max() || cols > std::numeric_limits<int>::max())
        throw std::bad_array_new_length();

    tensor::Tensor<float> result(static_cast<int>(rows), static_cast<int>(cols));
    const std::ptrdiff_t in_stride = image.dims[1];
    for (std::ptrdiff_t i = 0; i < rows; ++i) {
        const float* in_row = image.values + i * in_stride;
        float* out_row = result.values + i * cols;
        std::ptrdiff_t j = 0;
        for (; j + block_width <= cols; j += block_width)
            correlate_block(in_row + j, in_stride, kernel.values, kh, kw, out_row + j);
        for (; j < cols; ++j) out_row[j] = correlate_one(in_row + j, in_stride, kernel.values, kh, kw);
    }
    return result;
}

}  // namespace imgproc
