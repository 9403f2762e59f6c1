// One Gaussian blur of a chosen standard deviation, as two 1-D correlations.
//
// Weights: w(k) = exp(-(k * k) / (2 * sigma * sigma)) for k = -r .. r in
// double precision, divided by their double sum (taken from k = -r up),
// each rounded once to float. The rows are correlated first
// (H x (W - 2r)), then the columns ((H - 2r) x (W - 2r)): every sum starts
// at +0 and adds the products tap by tap in order, in float.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <stdexcept>
#include <vector>

#include "imgproc/edge_options.hpp"
#include "imgproc/shape_checks.hpp"

namespace imgproc {

namespace {

std::vector<float> gaussian_weights(double sigma, int radius) {
    std::vector<double> raw;
    double total = 0.0;
    for (int k = -radius; k <= radius; ++k) {
        raw.push_back(std::exp(-static_cast<double>(k) * k / (2.0 * sigma * sigma)));
        total += raw.back();
    }
    std::vector<float> weights;
    for (double w : raw) weights.push_back(static_cast<float>(w / total));
    return weights;
}

// out(i, j) = sum over t of in(i + t * down, j + t * right) * weights[t],
// each sum from +0 in tap order. The taps are the outer loop and the columns
// the inner one: every element still adds its products in the same order,
// and the inner loop is a plain one the compiler vectorises.
void correlate(const tensor::Tensor<float>& in, tensor::Tensor<float>& out, const std::vector<float>& weights,
               bool along_rows) {
    const std::ptrdiff_t in_cols = in.dims[1];
    const std::ptrdiff_t step = along_rows ? 1 : in_cols;
    const int rows = out.dims[0];
    const int cols = out.dims[1];
    for (int i = 0; i < rows; ++i) {
        float* sums = out.values + static_cast<std::ptrdiff_t>(i) * cols;
        for (int j = 0; j < cols; ++j) sums[j] = 0.0f;
        for (std::size_t t = 0; t < weights.size(); ++t) {
            const float* source = in.values + i * in_cols + static_cast<std::ptrdiff_t>(t) * step;
            const float weight = weights[t];
            for (int j = 0; j < cols; ++j) sums[j] = sums[j] + source[j] * weight;
        }
    }
}

}  // namespace

double gaussian_radius(double sigma) { return std::max(1.0, std::ceil(4.0 * sigma)); }

tensor::Tensor<float> gaussian_blur_sigma(const tensor::Tensor<float>& image, double sigma) {
    const detail::Shape shape = detail::matrix_shape(image, "gaussian_blur_sigma");
    if (!(sigma > 0.0) || std::isinf(sigma))
        throw std::runtime_error("gaussian_blur_sigma: sigma must be > 0 and finite");
    const double radius = gaussian_radius(sigma);
    if (2.0 * radius > std::min(shape.rows, shape.cols))
        throw std::runtime_error(
            "gaussian_blur_sigma: image is too small for sigma: the kernel has 2 * ceil(4 * sigma) + 1 taps");
    const int r = static_cast<int>(radius);
    const std::vector<float> weights = gaussian_weights(sigma, r);
    tensor::Tensor<float> along_rows(shape.rows, shape.cols - 2 * r, tensor::uninitialized);
    correlate(image, along_rows, weights, true);
    tensor::Tensor<float> result(shape.rows - 2 * r, shape.cols - 2 * r, tensor::uninitialized);
    correlate(along_rows, result, weights, false);
    return result;
}

}  // namespace imgproc
