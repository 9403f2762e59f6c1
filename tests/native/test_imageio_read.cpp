// imread and read_gray over the codecs OpenCV writes, checked against
// OpenCV's own grayscale reading.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#include "imageio/imageio.hpp"
#include "test_support.hpp"

namespace {

using tensor::Tensor;


// A fresh directory for one test's files, removed with them afterwards.
class TempDir {
public:
    TempDir() {
        char pattern[] = "/tmp/quarnel-imageio-XXXXXX";
        path_ = mkdtemp(pattern);
    }
    ~TempDir() {
        for (const std::string& file : files_) std::remove(file.c_str());
        rmdir(path_.c_str());
    }
    std::string file(const std::string& name) {
        files_.push_back(path_ + "/" + name);
        return files_.back();
    }
    const std::string& path() const { return path_; }

private:
    std::string path_;
    std::vector<std::string> files_;
};

// 23 rows by 37 columns: a swapped height and width cannot pass.
constexpr int kRows = 23;
constexpr int kCols = 37;

cv::Mat pattern(int depth, int channels) {
    cv::Mat mat(kRows, kCols, CV_MAKETYPE(depth, channels));
    cv::RNG rng(1234 + depth * 10 + channels);
    rng.fill(mat, cv::RNG::UNIFORM, 0, depth == CV_16U ? 65536 : 256);
    return mat;
}

void expect_equal(const Tensor<float>& t, const cv::Mat& gray) {
    ASSERT_EQ(t.rank, 2);
    ASSERT_EQ(t.dims[0], gray.rows);
    ASSERT_EQ(t.dims[1], gray.cols);
    for (int i = 0; i < gray.rows; ++i)
        for (int j = 0; j < gray.cols; ++j)
            ASSERT_EQ(t(i, j), static_cast<float>(gray.at<unsigned char>(i, j))) << "pixel " << i << "," << j;
}

struct Codec {
    const char* name;
    int depth;
    int channels;
    bool lossless_gray;  // the file keeps an 8-bit single channel exactly
};

class ReadGray : public ::testing::TestWithParam<Codec> {};

TEST_P(ReadGray, GivesOpenCVsGrayscaleReading) {
    const Codec codec = GetParam();
    TempDir dir;
    const std::string path = dir.file(std::string("image.") + codec.name);
    const cv::Mat written = pattern(codec.depth, codec.channels);
    ASSERT_TRUE(cv::imwrite(path, written));

    const cv::Mat reference = cv::imread(path, cv::IMREAD_GRAYSCALE);
    ASSERT_EQ(reference.type(), CV_8UC1);
    ASSERT_EQ(reference.rows, kRows);
    ASSERT_EQ(reference.cols, kCols);
    if (codec.lossless_gray) {
        ASSERT_EQ(cv::norm(reference, written, cv::NORM_INF), 0.0);
    }

    expect_equal(imageio::read_gray(path), reference);
    expect_equal(imageio::imread(path), reference);
}

INSTANTIATE_TEST_SUITE_P(Codecs, ReadGray,
                         ::testing::Values(Codec{"png", CV_8U, 1, true}, Codec{"png", CV_8U, 3, false},
                                           Codec{"png", CV_8U, 4, false}, Codec{"png", CV_16U, 1, false},
                                           Codec{"bmp", CV_8U, 1, true}, Codec{"bmp", CV_8U, 3, false},
                                           Codec{"tiff", CV_8U, 1, true}, Codec{"tiff", CV_8U, 3, false},
                                           Codec{"pgm", CV_8U, 1, true}, Codec{"jpg", CV_8U, 1, false},
                                           Codec{"jpg", CV_8U, 3, false}),
                         [](const ::testing::TestParamInfo<Codec>& info) {
                             return std::string(info.param.name) + "_" +
                                    (info.param.depth == CV_16U ? "16bit" : "8bit") + "_" +
                                    std::to_string(info.param.channels) + "ch";
                         });

TEST(ReadGray, UnreadableFilesGiveNoImageData) {
    TempDir dir;
    const std::string garbage = dir.file("garbage.png");
    std::ofstream(garbage) << "this is not an image";
    const std::string truncated = dir.file("truncated.bmp");
    std::ofstream(truncated) << "BM";
    for (const std::string& path : {dir.path() + "/missing.png", garbage, truncated, dir.path()})
        EXPECT_EQ(runtime_error_of([&] { imageio::read_gray(path); }), "read_gray: No image data") << path;
}

TEST(Imread, EmptyPath) {
    EXPECT_EQ(runtime_error_of([] { imageio::imread(""); }), "imread: path is empty");
}

TEST(Imread, PathWithANullByteIsRefusedNotShortened) {
    TempDir dir;
    const std::string path = dir.file("image.png");
    ASSERT_TRUE(cv::imwrite(path, pattern(CV_8U, 1)));
    const std::string shadowed = path + std::string(1, '\0') + "other.png";
    EXPECT_EQ(runtime_error_of([&] { imageio::imread(shadowed); }), "imread: path contains a null byte");
}

}  // namespace
