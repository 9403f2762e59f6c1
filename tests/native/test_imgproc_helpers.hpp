// Helpers shared by the image-stage tests.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <iostream>
#include <limits>
#include <random>
#include <sstream>
#include <string>

#include "imgproc/imgproc.hpp"
#include "tensor/tensor.hpp"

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
            return ::testing::AssertionFailure() << "element " << p << ": " << actual.values[p] << " != "
                                                 << expected.values[p];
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

// Runs `call`, expects std::runtime_error with exactly `message`.
template <typename F>
::testing::AssertionResult throws_runtime_error(F call, const std::string& message) {
    try {
        call();
    } catch (const std::runtime_error& error) {
        if (message == error.what()) return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << "message \"" << error.what() << "\", expected \"" << message << "\"";
    } catch (...) {
        return ::testing::AssertionFailure() << "another exception type";
    }
    return ::testing::AssertionFailure() << "nothing thrown";
}

inline FloatTensor rank1(int n) {
    const int dims[1] = {n};
    return FloatTensor(1, dims);
}

inline FloatTensor rank3(int a, int b, int c) {
    const int dims[3] = {a, b, c};
    return FloatTensor(3, dims);
}

}  // namespace imgproc_test
