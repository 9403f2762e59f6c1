// mat2tensor and tensor2mat with real OpenCV matrices.
#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <stdexcept>

#include "imageio/imageio.hpp"
#include "test_support.hpp"

namespace {

using tensor::Tensor;

// The top byte value must become exactly 255.0f, and a 1x1 Mat still gives a rank-2 tensor.
TEST(Mat2Tensor, SinglePixel) {
    const cv::Mat mat(1, 1, CV_8UC1, cv::Scalar(255));
    const Tensor<float> t = imageio::mat2tensor(mat);
    ASSERT_EQ(t.rank, 2);
    EXPECT_EQ(t.dims[0], 1);
    EXPECT_EQ(t.dims[1], 1);
    EXPECT_EQ(t.values[0], 255.0f);
}

TEST(Mat2Tensor, RowsComeFirstAndBytesStayInRowMajorOrder) {
    // Three rows of two must become dims {3, 2}; reading the shape the other way round would give
    // {2, 3}.
    const cv::Mat mat = (cv::Mat_<unsigned char>(3, 2) << 1, 2, 3, 4, 250, 0);
    const Tensor<float> t = imageio::mat2tensor(mat);
    ASSERT_EQ(t.rank, 2);
    EXPECT_EQ(t.dims[0], 3);
    EXPECT_EQ(t.dims[1], 2);
    const float expected[] = {1, 2, 3, 4, 250, 0};
    for (int k = 0; k < 6; ++k) EXPECT_EQ(t.values[k], expected[k]) << "position " << k;
}

TEST(Mat2Tensor, PaddedRowsAreAddressedByTheirStride) {
    // 3 rows of 5 pixels in rows of 8 bytes; the spare bytes hold 0xEE.
    unsigned char buffer[3 * 8];
    // Element (i, j) holds 10 * i + j, so row 2, column 3 holds 23, and a read that ignores the
    // stride picks up a wrong value or a spare byte.
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 8; ++j) buffer[i * 8 + j] = j < 5 ? static_cast<unsigned char>(10 * i + j) : 0xEE;
    unsigned char before[sizeof buffer];
    std::copy(buffer, buffer + sizeof buffer, before);

    // The last argument is the row step in bytes: 8 rather than 5, so OpenCV sees padded rows and
    // the matrix is not continuous.
    const cv::Mat mat(3, 5, CV_8UC1, buffer, 8);
    ASSERT_FALSE(mat.isContinuous());
    const Tensor<float> t = imageio::mat2tensor(mat);
    ASSERT_EQ(t.dims[0], 3);
    ASSERT_EQ(t.dims[1], 5);
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 5; ++j) EXPECT_EQ(t(i, j), static_cast<float>(10 * i + j)) << i << "," << j;
    // Comparing against the saved copy shows that mat2tensor only reads the borrowed buffer.
    EXPECT_TRUE(std::equal(buffer, buffer + sizeof buffer, before)) << "the matrix was written to";
}

TEST(Mat2Tensor, RegionOfALargerMatrix) {
    cv::Mat big(20, 30, CV_8UC1);
    // i * 31 + j wraps modulo 256 in the byte; for example, (4, 7) holds 131.
    for (int i = 0; i < big.rows; ++i)
        for (int j = 0; j < big.cols; ++j) big.at<unsigned char>(i, j) = static_cast<unsigned char>(i * 31 + j);
    // Rect takes x and y first, so the region is 11 rows by 9 columns, starting at row 4, column
    // 7.
    const cv::Mat region = big(cv::Rect(/*x=*/7, /*y=*/4, /*width=*/9, /*height=*/11));
    const Tensor<float> t = imageio::mat2tensor(region);
    ASSERT_EQ(t.dims[0], 11);
    ASSERT_EQ(t.dims[1], 9);
    for (int i = 0; i < 11; ++i)
        for (int j = 0; j < 9; ++j)
            EXPECT_EQ(t(i, j), static_cast<float>(big.at<unsigned char>(4 + i, 7 + j))) << i << "," << j;
}

class Mat2TensorRefusedType : public ::testing::TestWithParam<int> {};

TEST_P(Mat2TensorRefusedType, NonEmptyMatrix) {
    const cv::Mat mat(4, 3, GetParam(), cv::Scalar::all(1));
    EXPECT_EQ(runtime_error_of([&] { imageio::mat2tensor(mat); }), "mat2tensor: unsupported image format");
}

TEST_P(Mat2TensorRefusedType, EmptyMatrixIsReportedAsEmptyFirst) {
    const cv::Mat mat(0, 0, GetParam());
    // With zero rows and columns the empty message wins over the format message, so emptiness is
    // checked before the type.
    EXPECT_EQ(runtime_error_of([&] { imageio::mat2tensor(mat); }), "mat2tensor: empty Mat");
}

// Every type other than single-channel 8-bit is refused: other depths with one channel, 8-bit with
// 2 to 4 channels, and 16-bit with three.
INSTANTIATE_TEST_SUITE_P(OtherDepthsAndChannelCounts, Mat2TensorRefusedType,
                         ::testing::Values(CV_8UC3, CV_8UC4, CV_8UC2, CV_8SC1, CV_16UC1, CV_16SC1, CV_32FC1, CV_64FC1,
                                           CV_16UC3));

TEST(Mat2Tensor, EmptyMatrices) {
    // Zero rows or zero columns count as empty, just like a default Mat, even though the type
    // CV_8UC1 is accepted.
    for (const cv::Mat& mat : {cv::Mat(), cv::Mat(0, 5, CV_8UC1), cv::Mat(5, 0, CV_8UC1)})
        EXPECT_EQ(runtime_error_of([&] { imageio::mat2tensor(mat); }), "mat2tensor: empty Mat");
}

TEST(Mat2Tensor, MatrixOfThreeDimensionsIsRefused) {
    // Its rows and cols read -1; it is no image.
    const int sizes[] = {2, 3, 4};
    // The depth and channels are accepted here, so this matrix is refused for its three dimensions
    // alone.
    const cv::Mat mat(3, sizes, CV_8UC1, cv::Scalar(7));
    EXPECT_EQ(runtime_error_of([&] { imageio::mat2tensor(mat); }), "mat2tensor: unsupported image format");
}

TEST(Mat2Tensor, LeavesTheMatrixUnchanged) {
    cv::Mat mat(6, 7, CV_8UC1);
    cv::randu(mat, 0, 256);
    // clone gives separate storage, so the comparison cannot pass through shared data.
    const cv::Mat copy = mat.clone();
    imageio::mat2tensor(mat);
    EXPECT_EQ(cv::norm(mat, copy, cv::NORM_INF), 0.0);
}

struct ByteCase {
    float value;
    int byte;
};

class FloatToByte : public ::testing::TestWithParam<ByteCase> {};

// The cast to int makes a failure print the byte as a number, not as a character.
TEST_P(FloatToByte, TruncatesThenKeepsTheLow8Bits) {
    EXPECT_EQ(static_cast<int>(imageio::float_to_byte(GetParam().value)), GetParam().byte)
        << "value " << GetParam().value;
}

constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// Worked through the rule in the test name: 300.7 truncates to 300, and 300 mod 256 is 44. -1
// keeps low bits 255, -0.5 truncates to 0, and -129.5 truncates to -129, whose low byte is 127.
// NaN, the infinities, and values outside the 32-bit integer range all give 0.
INSTANTIATE_TEST_SUITE_P(
    Values, FloatToByte,
    ::testing::Values(ByteCase{0.0f, 0}, ByteCase{127.9f, 127}, ByteCase{255.0f, 255}, ByteCase{255.99f, 255},
                      ByteCase{256.0f, 0}, ByteCase{300.7f, 44}, ByteCase{-1.0f, 255}, ByteCase{-0.5f, 0},
                      ByteCase{-0.0f, 0}, ByteCase{-129.5f, 127}, ByteCase{511.0f, 255}, ByteCase{kNaN, 0},
                      ByteCase{-kNaN, 0}, ByteCase{kInf, 0}, ByteCase{-kInf, 0},
                      // The 32-bit range: 2147483520 and -2147483520 are the floats next to its ends.
                      ByteCase{2147483520.0f, 0x80}, ByteCase{-2147483520.0f, 0x80}, ByteCase{-2147483648.0f, 0},
                      ByteCase{2147483648.0f, 0}, ByteCase{-2147483904.0f, 0}, ByteCase{1e10f, 0}, ByteCase{-1e10f, 0},
                      ByteCase{3e38f, 0}));

TEST(Tensor2Mat, MapsEachElement) {
    // The same values as the cases above, read back in row-major order; for example, row 1, column
    // 1 is 300.7 and comes out as 44.
    const Tensor<float> t{{0.0f, 127.9f, 255.0f, 255.99f}, {256.0f, 300.7f, -1.0f, kNaN}};
    const cv::Mat mat = imageio::tensor2mat(t);
    ASSERT_EQ(mat.type(), CV_8UC1);
    ASSERT_EQ(mat.rows, 2);
    ASSERT_EQ(mat.cols, 4);
    const int expected[2][4] = {{0, 127, 255, 255}, {0, 44, 255, 0}};
    for (int i = 0; i < 2; ++i)
        for (int j = 0; j < 4; ++j) EXPECT_EQ(mat.at<unsigned char>(i, j), expected[i][j]) << i << "," << j;
}

TEST(Tensor2Mat, RowsAreTheFirstDimension) {
    Tensor<float> t(3, 5);
    // Value k sits at row k / 5, column k % 5, so (2, 1) holds 11 and (0, 4) holds 4.
    for (int k = 0; k < 15; ++k) t.values[k] = static_cast<float>(k);
    const cv::Mat mat = imageio::tensor2mat(t);
    ASSERT_EQ(mat.rows, 3);
    ASSERT_EQ(mat.cols, 5);
    EXPECT_EQ(mat.at<unsigned char>(2, 1), 11);
    EXPECT_EQ(mat.at<unsigned char>(0, 4), 4);
    EXPECT_EQ(t.values[14], 14.0f) << "the tensor was changed";
}

TEST(Tensor2Mat, RefusesEveryRankButTwo) {
    const int dims[] = {2, 2, 2};
    // Ranks 0, 1 and 3 are all refused with one message; only rank 2 maps onto rows and columns.
    for (int rank : {0, 1, 3}) {
        const Tensor<float> t(rank, dims);
        EXPECT_EQ(runtime_error_of([&] { imageio::tensor2mat(t); }), "tensor2mat: unsupported image format")
            << "rank " << rank;
    }
}

TEST(RoundTrip, ReproducesEveryByte) {
    cv::Mat every_value(16, 16, CV_8UC1);
    // 16 x 16 holds each byte from 0 to 255 exactly once, and writing through data in order works
    // because a freshly allocated Mat is continuous.
    for (int k = 0; k < 256; ++k) every_value.data[k] = static_cast<unsigned char>(k);
    cv::Mat noise(37, 53, CV_8UC1);
    cv::randu(noise, 0, 256);
    cv::Mat big(40, 60, CV_8UC1);
    cv::randu(big, 0, 256);
    // A view into big, so the round trip is also checked on rows that are not adjacent in memory.
    const cv::Mat region = big(cv::Rect(3, 5, 41, 29));

    for (const cv::Mat& mat : {every_value, noise, region}) {
        // mat2tensor gives whole-number floats from 0 to 255, which tensor2mat maps straight back,
        // so every byte must survive.
        const cv::Mat back = imageio::tensor2mat(imageio::mat2tensor(mat));
        ASSERT_EQ(back.type(), CV_8UC1);
        ASSERT_EQ(back.size(), mat.size());
        EXPECT_EQ(cv::norm(back, mat, cv::NORM_INF), 0.0);
    }
}

// The decoded preview keeps tensor2mat's bytes and fits the longer side into max_side.
TEST(PngPreview, ShrinksToTheLongerSideAndRefusesWhatIsNoPicture) {
    const int dims[2] = {4, 10};
    Tensor<float> t(2, dims);
    std::fill(t.values, t.values + t.length(), 300.0f);  // shown as 44
    // max_side 10 equals the longer side, so the 4x10 picture keeps its size; cv::Size is width by
    // height, hence Size(10, 4).
    const cv::Mat same = cv::imdecode(imageio::encode_png_preview(t, 10), cv::IMREAD_UNCHANGED);
    ASSERT_EQ(same.size(), cv::Size(10, 4));
    EXPECT_EQ(cv::countNonZero(same != 44), 0);
    const cv::Mat shrunk = cv::imdecode(imageio::encode_png_preview(t, 5), cv::IMREAD_UNCHANGED);
    // With max_side 5 the longer side goes from 10 to 5, and the shorter side follows from 4 to 2,
    // keeping the shape.
    ASSERT_EQ(shrunk.size(), cv::Size(5, 2));
    // Every pixel must still read 44 after the shrink.
    EXPECT_EQ(cv::countNonZero(shrunk != 44), 0);
    EXPECT_EQ(runtime_error_of([&] { imageio::encode_png_preview(t, 0); }),
              "encode_png_preview: max_side must be >= 1");
    // A default tensor fails inside tensor2mat, so the error carries tensor2mat's message, not
    // encode_png_preview's.
    EXPECT_EQ(runtime_error_of([] { imageio::encode_png_preview(Tensor<float>(), 8); }),
              "tensor2mat: unsupported image format");
}

}  // namespace
