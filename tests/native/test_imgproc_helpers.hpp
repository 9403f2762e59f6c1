// Helpers shared by the image-stage tests.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <iostream>
#include <limits>
#include <optional>
#include <random>
#include <sstream>
#include <string>

#include "imgproc/imgproc.hpp"
#include "imgproc/simd.hpp"
#include "tensor/tensor.hpp"
#include "test_support.hpp"

namespace imgproc_test {

using FloatTensor = tensor::Tensor<float>;

inline std::uint32_t bits(float value) {
    std::uint32_t out;
    std::memcpy(&out, &value, sizeof out);
    return out;
}

// A rows x cols matrix with element (i, j) = value(i, j).
template <typename F>
FloatTensor make_image(int rows, int cols, F value) {
    FloatTensor image(rows, cols);
    for (int i = 0; i < rows; ++i)
        for (int j = 0; j < cols; ++j) image(i, j) = static_cast<float>(value(i, j));
    return image;
}

inline FloatTensor constant_image(int rows, int cols, float value) {
    return make_image(rows, cols, [value](int, int) { return value; });
}

// Random values of every kind a stage must cope with: grey levels, negatives
// and, in `special_percent` of the elements, huge magnitudes, subnormals,
// infinities and NaN.
inline FloatTensor random_image(int rows, int cols, unsigned seed, int special_percent = 7) {
    std::mt19937 engine(seed);
    std::uniform_real_distribution<float> grey(0.0f, 255.0f);
    std::uniform_real_distribution<float> signed_value(-1000.0f, 1000.0f);
    std::uniform_int_distribution<int> percent(0, 99);
    std::uniform_int_distribution<int> special_kind(0, 4);
    return make_image(rows, cols, [&](int, int) -> float {
        if (percent(engine) >= special_percent) return percent(engine) < 70 ? grey(engine) : signed_value(engine);
        switch (special_kind(engine)) {
            case 0: return signed_value(engine) * 1e35f;
            case 1: return std::numeric_limits<float>::denorm_min() * 7.0f;
            case 2: return std::numeric_limits<float>::infinity();
            case 3: return -std::numeric_limits<float>::infinity();
            default: return std::numeric_limits<float>::quiet_NaN();
        }
    });
}

// Values chosen to break a shortcut: zeros of both signs, subnormals, tiny
// values whose squares are subnormal or vanish, and grey levels; with
// `with_huge`, also values whose double or square overflows; with
// `with_nonfinite`, also infinities and NaN.
inline FloatTensor awkward_image(int rows, int cols, unsigned seed, bool with_nonfinite, bool with_huge = true) {
    const float max = std::numeric_limits<float>::max();
    const float subnormal = std::numeric_limits<float>::denorm_min();
    const float inf = std::numeric_limits<float>::infinity();
    const float finite[] = {0.0f, -0.0f, subnormal, -subnormal, 3 * subnormal, -1e-39f, 1e-30f, 1.0f,  -1.0f,  2.0f,
                            0.5f, 42.0f, 255.0f,    3.0e38f,    -3.0e38f,      max,     -max,   1e20f, -1e20f, 1.7e19f};
    const int finite_kinds = with_huge ? static_cast<int>(std::size(finite)) : 13;
    const float nonfinite[] = {inf, -inf, std::numeric_limits<float>::quiet_NaN()};
    std::mt19937 engine(seed);
    std::uniform_int_distribution<int> pick_finite(0, finite_kinds - 1);
    std::uniform_int_distribution<int> pick_nonfinite(0, static_cast<int>(std::size(nonfinite)) - 1);
    std::uniform_int_distribution<int> percent(0, 99);
    std::uniform_real_distribution<float> grey(0.0f, 255.0f);
    return make_image(rows, cols, [&](int, int) -> float {
        const int roll = percent(engine);
        if (with_nonfinite && roll < 4) return nonfinite[pick_nonfinite(engine)];
        if (roll < 60) return finite[pick_finite(engine)];
        return grey(engine);
    });
}

// The stages run on either code path; the 8-lane one only where the
// processor has AVX2.
enum class Path { baseline, avx2 };

inline std::string path_name(Path path) { return path == Path::baseline ? "baseline" : "avx2"; }

// Selects `path` for the lifetime of the object.
class OnPath {
public:
    explicit OnPath(Path path) {
        if (path == Path::baseline) baseline_.emplace();
    }
    bool available() const { return baseline_ || imgproc::simd::avx2_supported(); }

private:
    std::optional<imgproc::simd::BaselineOnly> baseline_;
};

// Skips the test when the path is missing on this machine, and checks that
// the requested path is the one the stages will take.
#define RUN_ON_PATH(path)                                                    \
    const OnPath on_path_(path);                                             \
    if (!on_path_.available()) GTEST_SKIP() << "this processor has no AVX2"; \
    ASSERT_EQ(imgproc::simd::use_avx2(), (path) == Path::avx2)

// Straightforward correlation through the two-index access, element by
// element in the defined order: the reference for the fast versions.
inline FloatTensor reference_conv(const FloatTensor& image, const FloatTensor& kernel) {
    const int rows = image.dims[0] - kernel.dims[0] + 1;
    const int cols = image.dims[1] - kernel.dims[1] + 1;
    FloatTensor result(rows, cols);
    for (int i = 0; i < rows; ++i)
        for (int j = 0; j < cols; ++j) {
            float sum = 0.0f;
            for (int k = 0; k < kernel.dims[0]; ++k)
                for (int l = 0; l < kernel.dims[1]; ++l) {
                    const float product = image(i + k, j + l) * kernel(k, l);
                    sum = sum + product;
                }
            result(i, j) = sum;
        }
    return result;
}

// The gradient by its plain definition: two full correlations, the
// magnitudes, their maximum from -2^31 with a strict comparison, one scale.
inline FloatTensor reference_sobel(const FloatTensor& image) {
    const FloatTensor gx = reference_conv(image, FloatTensor{{-1, 0, 1}, {-2, 0, 2}, {-1, 0, 1}});
    const FloatTensor gy = reference_conv(image, FloatTensor{{-1, -2, -1}, {0, 0, 0}, {1, 2, 1}});
    FloatTensor magnitude(gx.dims[0], gx.dims[1]);
    float maximum = -2147483648.0f;
    for (int p = 0; p < magnitude.length(); ++p) {
        const float y_squared = gy.values[p] * gy.values[p];
        const float x_squared = gx.values[p] * gx.values[p];
        const float sum = y_squared + x_squared;
        magnitude.values[p] = std::sqrt(sum);
        if (magnitude.values[p] > maximum) maximum = magnitude.values[p];
    }
    const float scale = 255.0f / maximum;
    FloatTensor result(gx.dims[0], gx.dims[1]);
    for (int p = 0; p < result.length(); ++p) result.values[p] = magnitude.values[p] * scale;
    return result;
}

// Same shape and the same bit pattern in every element, except that any NaN
// matches any NaN: IEEE 754 leaves the sign and payload of a NaN result open,
// and the compiler may order the operands of a commutative operation freely.
inline ::testing::AssertionResult same_bits(const FloatTensor& actual, const FloatTensor& expected) {
    if (actual.rank != expected.rank)
        return ::testing::AssertionFailure() << "rank " << actual.rank << " != " << expected.rank;
    for (int k = 0; k < actual.rank; ++k)
        if (actual.dims[k] != expected.dims[k])
            return ::testing::AssertionFailure() << "dim " << k << ": " << actual.dims[k] << " != " << expected.dims[k];
    for (int p = 0; p < actual.length(); ++p)
        if (std::isnan(actual.values[p]) ? !std::isnan(expected.values[p])
                                         : bits(actual.values[p]) != bits(expected.values[p]))
            return ::testing::AssertionFailure()
                   << "element " << p << ": " << actual.values[p] << " != " << expected.values[p];
    return ::testing::AssertionSuccess();
}

// Everything written to std::cout while the object lives.
class CaptureCout {
public:
    CaptureCout() : previous_(std::cout.rdbuf(captured_.rdbuf())) {}
    ~CaptureCout() { std::cout.rdbuf(previous_); }
    std::string text() const { return captured_.str(); }

private:
    std::ostringstream captured_;
    std::streambuf* previous_;
};

inline FloatTensor rank1(int n) {
    const int dims[1] = {n};
    return FloatTensor(1, dims);
}

inline FloatTensor rank3(int a, int b, int c) {
    const int dims[3] = {a, b, c};
    return FloatTensor(3, dims);
}

}  // namespace imgproc_test
