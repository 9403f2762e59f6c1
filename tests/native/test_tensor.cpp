/*
 * Tests Tensor<float>: construction and shape checks, row-major addressing, deep copies and moves,
 * and the text form from tensor2str. Failing calls are compared by the exact message that
 * runtime_error_of returns, or by exception type where the element count is refused. The
 * parameterized suites name each case after its name field, so a failure reports the case by name.
 */
#include <gtest/gtest.h>

#include <new>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "tensor/tensor.hpp"
#include "test_support.hpp"

using tensor::Tensor;
using tensor::tensor2str;

namespace {

// Fills the elements 1, 2, 3, … in flat order, so in a 2 x 3 matrix element (0, 0) holds 1 and
// element (1, 0) holds 4.
Tensor<float> iota_matrix(int rows, int cols) {
    Tensor<float> t(rows, cols);
    for (int i = 0; i < t.length(); ++i) t.values[i] = static_cast<float>(i + 1);
    return t;
}

}  // namespace

// A default tensor is rank 0 with no dims, yet still owns one zeroed element.
TEST(TensorConstruction, DefaultIsAZeroedScalar) {
    Tensor<float> s;
    EXPECT_EQ(s.rank, 0);
    EXPECT_EQ(s.dims, nullptr);
    ASSERT_NE(s.values, nullptr);
    EXPECT_EQ(s.length(), 1);
    EXPECT_EQ(s.values[0], 0.0f);
}

// With rank 0 the dims pointer is never read, so both a real array and nullptr give the same
// one-element scalar.
TEST(TensorConstruction, RankZeroIgnoresDims) {
    const int dims[] = {7, 9};
    Tensor<float> a(0, dims), b(0, nullptr);
    for (const auto* t : {&a, &b}) {
        EXPECT_EQ(t->rank, 0);
        EXPECT_EQ(t->dims, nullptr);
        EXPECT_EQ(t->length(), 1);
    }
}

TEST(TensorConstruction, FromRankAndDimsCopiesDimsAndZeroFills) {
    int dims[] = {3, 4};
    Tensor<float> t(2, dims);
    dims[0] = 99;  // the tensor keeps its own copy
    EXPECT_EQ(t.dims[0], 3);
    EXPECT_EQ(t.dims[1], 4);
    EXPECT_EQ(t.length(), 12);
    for (int i = 0; i < 12; ++i) EXPECT_EQ(t.values[i], 0.0f);
    // Row-major: (1, 2) in a 4-column matrix is flat index 1 * 4 + 2 = 6.
    t(1, 2) = 5.0f;
    EXPECT_EQ(t.values[6], 5.0f);
}

// Zero rows give length 0, but values still points at an array, and the text form is only the
// header.
TEST(TensorConstruction, ZeroExtentGivesAnEmptyButPresentArray) {
    Tensor<float> t(0, 5);
    EXPECT_EQ(t.length(), 0);
    EXPECT_NE(t.values, nullptr);
    EXPECT_EQ(tensor2str(t), "tensor(2D)<f>:\n");
}

// A negative rank and a null dims with a nonzero rank are both refused with std::runtime_error.
TEST(TensorConstruction, InvalidRankOrDimsThrow) {
    const int dims[] = {2};
    EXPECT_EQ(runtime_error_of([&] { Tensor<float>(-1, dims); }), "Error: Null tensor, rank is invalid!");
    EXPECT_EQ(runtime_error_of([] { Tensor<float>(2, nullptr); }), "Error: Null tensor, dims is invalid!");
}

struct BadShape {
    int rows, cols;
};
class RefusedShape : public testing::TestWithParam<BadShape> {};

// Both the (rows, cols) and the (rank, dims) constructors must refuse these shapes with
// std::bad_array_new_length.
TEST_P(RefusedShape, FailsBeforeAllocatingWithBadArrayNewLength) {
    const BadShape s = GetParam();
    EXPECT_THROW(Tensor<float>(s.rows, s.cols), std::bad_array_new_length);
    const int dims[] = {s.rows, s.cols};
    EXPECT_THROW(Tensor<float>(2, dims), std::bad_array_new_length);
}

// The cases are a negative extent, 50000 x 50000 = 2.5e9 (over 2^31 - 1), a product of exactly
// 2^32, two negatives whose product 12 looks valid, and 2^31 - 1 doubled.
INSTANTIATE_TEST_SUITE_P(Shapes, RefusedShape,
                         testing::Values(BadShape{-1, 5}, BadShape{50000, 50000}, BadShape{65536, 65536},
                                         BadShape{-3, -4}, BadShape{2147483647, 2}));

// The one element-count rule, with the 64-bit extents that Python sizes have:
// each extent and the running product at most 2^31 - 1, none negative.
struct WideShape {
    const char* name;
    std::vector<long long> extents;
    // A negative count marks a case that must throw std::bad_array_new_length.
    long long count;  // -1: refused
};
// Makes gtest print a case by its name rather than by its bytes.
void PrintTo(const WideShape& shape, std::ostream* out) { *out << shape.name; }
class ElementCountOfWideExtents : public testing::TestWithParam<WideShape> {};

// The rank is the number of extents, so an empty list is rank 0 and must count one element.
TEST_P(ElementCountOfWideExtents, FollowsTheTensorsLimit) {
    const WideShape s = GetParam();
    const int rank = static_cast<int>(s.extents.size());
    if (s.count < 0)
        EXPECT_THROW(tensor::checked_element_count(rank, s.extents.data()), std::bad_array_new_length);
    else
        EXPECT_EQ(tensor::checked_element_count(rank, s.extents.data()), s.count);
}

// 46340 x 46341 = 2147441940 fits under 2147483647, while 46341 x 46341 = 2147488281 does not; in
// running_product each extent fits but the product after the third does not.
INSTANTIATE_TEST_SUITE_P(Extents, ElementCountOfWideExtents,
                         testing::Values(WideShape{"scalar", {}, 1}, WideShape{"largest", {2147483647}, 2147483647},
                                         WideShape{"one_beyond", {2147483648LL}, -1},
                                         // An extent beyond the limit is refused, though nothing is counted.
                                         WideShape{"empty_but_wide", {0, 1LL << 40}, -1},
                                         WideShape{"square_below", {46340, 46341}, 2147441940},
                                         WideShape{"square_beyond", {46341, 46341}, -1},
                                         WideShape{"negative", {3, -1}, -1},
                                         WideShape{"running_product", {2147483647, 1, 2}, -1}),
                         [](const ::testing::TestParamInfo<WideShape>& info) { return std::string(info.param.name); });

// Strides for dims {2, 3, 4} are 12, 4 and 1, so index {1, 2, 3} is 12 + 8 + 3 = 23.
TEST(TensorAddressing, RankThreeIsRowMajor) {
    const int dims[] = {2, 3, 4};
    Tensor<float> t(3, dims);
    const int index[] = {1, 2, 3};
    EXPECT_EQ(t.flat_index(index), 23);
}

// The call operator takes exactly rank indexes, too few or too many, and the const overload checks
// the same rule.
TEST(TensorAddressing, WrongIndexCountThrows) {
    Tensor<float> m(2, 3);
    const int d1[] = {4}, d3[] = {2, 2, 2};
    Tensor<float> v(1, d1), cube(3, d3);
    const std::string message = "Error: incorrect number of indexes";
    EXPECT_EQ(runtime_error_of([&] { m(0); }), message);
    EXPECT_EQ(runtime_error_of([&] { v(0, 0); }), message);
    EXPECT_EQ(runtime_error_of([&] { cube(0, 0); }), message);
    EXPECT_EQ(runtime_error_of([&] { cube(0); }), message);
    const Tensor<float>& cm = m;
    EXPECT_EQ(runtime_error_of([&] { cm(1); }), message);
}

// The copy owns new dims and values, so writing to it leaves the source unchanged; a scalar copy
// stays rank 0 with null dims.
TEST(TensorLifecycle, CopyIsDeep) {
    Tensor<float> source = iota_matrix(2, 3);
    Tensor<float> copy(source);
    EXPECT_NE(copy.values, source.values);
    EXPECT_NE(copy.dims, source.dims);
    EXPECT_EQ(tensor2str(copy), tensor2str(source));
    copy(0, 0) = -1.0f;
    EXPECT_EQ(source(0, 0), 1.0f);

    Tensor<float> s;
    s.values[0] = 3.5f;
    Tensor<float> scopy(s);
    EXPECT_EQ(scopy.rank, 0);
    EXPECT_EQ(scopy.dims, nullptr);
    EXPECT_EQ(scopy.values[0], 3.5f);
}

// A moved-from tensor becomes the null tensor: rank -1, null dims and values, printed as
// "tensor(null)".
TEST(TensorLifecycle, MoveLeavesTheNullTensor) {
    Tensor<float> source = iota_matrix(2, 3);
    float* values = source.values;
    Tensor<float> moved(std::move(source));
    EXPECT_EQ(moved.values, values);  // no element was copied
    EXPECT_EQ(source.rank, -1);
    EXPECT_EQ(source.dims, nullptr);
    EXPECT_EQ(source.values, nullptr);
    EXPECT_EQ(tensor2str(source), "tensor(null)");

    // Move assignment gives up the target's own 4 x 4 array and takes the source's pointer, so the
    // target ends with the 2 x 3 shape.
    Tensor<float> target(4, 4);
    target = std::move(moved);
    EXPECT_EQ(target.dims[1], 3);
    EXPECT_EQ(target.values, values);
    EXPECT_EQ(moved.rank, -1);
    EXPECT_EQ(tensor2str(moved), "tensor(null)");

    Tensor<float> null_copy(moved);  // copying a null tensor stays null
    EXPECT_EQ(null_copy.values, nullptr);
}

// Rows of a braced list fill the tensor in reading order, and rows of different lengths are
// refused.
TEST(TensorLifecycle, ListOfRowsCopiesInReadingOrder) {
    Tensor<float> k{{1, 2, 3}, {4, 5, 6}};
    EXPECT_EQ(k.dims[0], 2);
    EXPECT_EQ(k.dims[1], 3);
    EXPECT_EQ(k(1, 0), 4.0f);
    EXPECT_EQ(runtime_error_of([] { Tensor<float>{{1, 2}, {3}}; }), "Tensor: all rows must have the same length");
}

struct TextCase {
    const char* name;
    int rank;
    std::vector<int> dims;
    std::vector<float> values;
    const char* text;
};

class TextForm : public testing::TestWithParam<TextCase> {};

// Values are written in flat order, so each case lists the elements row by row.
TEST_P(TextForm, Renders) {
    const TextCase& c = GetParam();
    Tensor<float> t(c.rank, c.dims.data());
    for (size_t i = 0; i < c.values.size(); ++i) t.values[i] = c.values[i];
    EXPECT_EQ(tensor2str(t), c.text);
}

// Each element is printed with six decimals after a space. Rows end with a newline, and a blank
// line separates each slice of the last two extents. With dims {2, 2, 1, 2} every slice is one
// row, so a blank line follows each row. 1e30f prints its exact float value, and infinities print
// as inf and -inf.
INSTANTIATE_TEST_SUITE_P(
    Examples, TextForm,
    testing::Values(
        TextCase{"scalar", 0, {}, {3.5f}, "tensor(0D)<f>:\n 3.500000"},
        TextCase{"vector", 1, {3}, {0.5f, -2.0f, 7.0f}, "tensor(1D)<f>:\n 0.500000 -2.000000 7.000000"},
        TextCase{"matrix",
                 2,
                 {2, 3},
                 {1, 2, 3, 4, 5, 6},
                 "tensor(2D)<f>:\n 1.000000 2.000000 3.000000\n 4.000000 5.000000 6.000000"},
        TextCase{"cube",
                 3,
                 {2, 2, 2},
                 {1, 2, 3, 4, 5, 6, 7, 8},
                 "tensor(3D)<f>:\n 1.000000 2.000000\n 3.000000 4.000000\n\n 5.000000 6.000000\n 7.000000 8.000000"},
        TextCase{
            "rank4_single_rows",
            4,
            {2, 2, 1, 2},
            {1, 2, 3, 4, 5, 6, 7, 8},
            "tensor(4D)<f>:\n 1.000000 2.000000\n\n 3.000000 4.000000\n\n 5.000000 6.000000\n\n 7.000000 8.000000"},
        TextCase{"big_and_special",
                 1,
                 {4},
                 {1e30f, -1.5f, 1.0f / 0.0f, -1.0f / 0.0f},
                 "tensor(1D)<f>:\n 1000000015047466219876688855040.000000 -1.500000 inf -inf"}),
    [](const testing::TestParamInfo<TextCase>& info) { return std::string(info.param.name); });
