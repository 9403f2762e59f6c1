// imread and read_gray over the codecs OpenCV writes, checked against
// OpenCV's own grayscale reading.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "imageio/imageio.hpp"
#include "test_support.hpp"

namespace {

using tensor::Tensor;

// A fresh directory for one test's files, removed with them afterwards.
class TempDir {
public:
    // mkdtemp creates a directory with a unique name and writes that name into pattern, which is
    // then copied into path_.
    TempDir() {
        char pattern[] = "/tmp/quarnel-imageio-XXXXXX";
        path_ = mkdtemp(pattern);
    }
    // Only paths handed out by file() are removed, so rmdir succeeds only if the test left nothing
    // else in the directory.
    ~TempDir() {
        for (const std::string& file : files_) std::remove(file.c_str());
        rmdir(path_.c_str());
    }
    // The path is recorded before the file exists, so the destructor tries to remove it whether or
    // not the test created it.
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

// The seed depends on depth and channels, so each codec case writes its own fixed picture; 16-bit
// patterns cover 0 to 65535, and the others draw from [0, 256).
cv::Mat pattern(int depth, int channels) {
    cv::Mat mat(kRows, kCols, CV_MAKETYPE(depth, channels));
    cv::RNG rng(1234 + depth * 10 + channels);
    rng.fill(mat, cv::RNG::UNIFORM, 0, depth == CV_16U ? 65536 : 256);
    return mat;
}

// An ASSERT inside a void helper returns only from the helper, so the check stops at the first
// wrong pixel instead of flooding the log.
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

    // OpenCV's own grayscale reading is the reference, so lossy and colour formats are held to
    // whatever conversion OpenCV applies.
    const cv::Mat reference = cv::imread(path, cv::IMREAD_GRAYSCALE);
    ASSERT_EQ(reference.type(), CV_8UC1);
    ASSERT_EQ(reference.rows, kRows);
    ASSERT_EQ(reference.cols, kCols);
    if (codec.lossless_gray) {
        // Only formats that keep 8-bit gray exactly must also match the written picture.
        ASSERT_EQ(cv::norm(reference, written, cv::NORM_INF), 0.0);
    }

    expect_equal(imageio::read_gray(path), reference);
    // read_gray and imread must each give the same tensor as the reference.
    expect_equal(imageio::imread(path), reference);
}

// Names come from codec, depth and channels, such as png_16bit_1ch; each case in the list gets a
// different name, which gtest requires.
INSTANTIATE_TEST_SUITE_P(Codecs, ReadGray,
                         ::testing::Values(Codec{"png", CV_8U, 1, true}, Codec{"png", CV_8U, 3, false},
                                           Codec{"png", CV_8U, 4, false}, Codec{"png", CV_16U, 1, false},
                                           Codec{"bmp", CV_8U, 1, true}, Codec{"bmp", CV_8U, 3, false},
                                           Codec{"tiff", CV_8U, 1, true}, Codec{"tiff", CV_8U, 3, false},
                                           Codec{"pgm", CV_8U, 1, true}, Codec{"jpg", CV_8U, 1, false},
                                           Codec{"jpg", CV_8U, 3, false}, Codec{"ppm", CV_8U, 3, false},
                                           Codec{"pbm", CV_8U, 1, false}, Codec{"sr", CV_8U, 3, false},
                                           Codec{"webp", CV_8U, 3, false}, Codec{"pfm", CV_32F, 1, false}),
                         [](const ::testing::TestParamInfo<Codec>& info) {
                             const int depth = info.param.depth;
                             return std::string(info.param.name) + "_" +
                                    (depth == CV_16U   ? "16bit"
                                     : depth == CV_32F ? "float"
                                                       : "8bit") +
                                    "_" + std::to_string(info.param.channels) + "ch";
                         });

TEST(ReadGray, UnreadableFilesGiveNoImageData) {
    TempDir dir;
    const std::string garbage = dir.file("garbage.png");
    // Text that no decoder recognizes, despite the .png name.
    std::ofstream(garbage) << "this is not an image";
    const std::string truncated = dir.file("truncated.bmp");
    // Two bytes and nothing more: far too short to hold any image.
    std::ofstream(truncated) << "BM";
    const std::string dangling = dir.file("dangling.png");
    // The link exists, but its target never does.
    ASSERT_EQ(symlink((dir.path() + "/missing.png").c_str(), dangling.c_str()), 0);
    // Missing files, a missing directory, a dangling link, garbage and a truncated file all give
    // the same message.
    for (const std::string& path :
         {dir.path() + "/missing.png", dir.path() + "/missing/image.png", dangling, garbage, truncated})
        EXPECT_EQ(runtime_error_of([&] { imageio::read_gray(path); }), "read_gray: No image data") << path;
}

// The decoders are silenced only while a file is read: afterwards, and after
// a failed read, the C and C++ error streams are the process's own again.
TEST(ReadGray, ErrorStreamsAreRestored) {
    TempDir dir;
    const std::string truncated = dir.file("truncated.png");
    std::vector<unsigned char> png;
    ASSERT_TRUE(cv::imencode(".png", pattern(CV_8U, 1), png));
    // Only the first half of a valid PNG is written, so the file starts correctly but ends early.
    std::ofstream(truncated, std::ios::binary).write(reinterpret_cast<const char*>(png.data()), png.size() / 2);
    const std::string whole = dir.file("whole.png");
    ASSERT_TRUE(cv::imwrite(whole, pattern(CV_8U, 1)));

    // Saved before reading, so a redirection left in place shows up as a different FILE pointer or
    // stream buffer.
    FILE* const c_stream = stderr;
    std::streambuf* const cerr_buffer = std::cerr.rdbuf();
    std::streambuf* const clog_buffer = std::clog.rdbuf();
    EXPECT_EQ(runtime_error_of([&] { imageio::read_gray(truncated); }), "read_gray: No image data");
    EXPECT_EQ(stderr, c_stream);
    EXPECT_EQ(std::cerr.rdbuf(), cerr_buffer);
    EXPECT_EQ(std::clog.rdbuf(), clog_buffer);
    // A successful read must restore the streams just as the failed one did.
    imageio::read_gray(whole);
    EXPECT_EQ(stderr, c_stream);
    EXPECT_EQ(std::cerr.rdbuf(), cerr_buffer);
    EXPECT_EQ(std::clog.rdbuf(), clog_buffer);
    // good() shows that std::cerr was not left with an error flag set.
    EXPECT_TRUE(std::cerr.good());
}

// Refused before they are opened: opening or reading them might not end.
// (A FIFO, which would block the open, is tried from Python in a child process.)
TEST(ReadGray, PathsThatAreNotRegularFilesAreRefused) {
    TempDir dir;
    const std::string link_to_directory = dir.file("link");
    // A link to a directory must be refused for what it points to, so both cases report
    // "directory".
    ASSERT_EQ(symlink(dir.path().c_str(), link_to_directory.c_str()), 0);
    const std::pair<std::string, std::string> cases[] = {
        {dir.path(), "directory"},
        {link_to_directory, "directory"},
        {"/dev/null", "character device"},
    };
    // The message names the kind of file, so each case checks both the refusal and how the path
    // was classed.
    for (const auto& [path, kind] : cases)
        EXPECT_EQ(runtime_error_of([&] { imageio::read_gray(path); }), "read_gray: not a regular file: " + kind)
            << path;
}

TEST(ReadGray, LinkToAnImageIsRead) {
    TempDir dir;
    const std::string path = dir.file("image.png");
    const std::string link = dir.file("link");
    ASSERT_TRUE(cv::imwrite(path, pattern(CV_8U, 1)));
    // A relative link target is resolved from the link's own directory, not from the working
    // directory.
    ASSERT_EQ(symlink("image.png", link.c_str()), 0);
    expect_equal(imageio::read_gray(link), cv::imread(path, cv::IMREAD_GRAYSCALE));
}

// A JPEG whose EXIF orientation says "rotate 90 degrees clockwise" is read
// turned, as cv::imread turns it.
TEST(ReadGray, ExifOrientationIsApplied) {
    std::vector<unsigned char> jpeg;
    ASSERT_TRUE(cv::imencode(".jpg", pattern(CV_8U, 1), jpeg));
    // An APP1 segment right after the start-of-image marker: "Exif", then a
    // big-endian TIFF header and one directory entry, Orientation (0x0112) = 6.
    const unsigned char exif[] = {0xFF, 0xE1, 0x00, 0x22, 'E',  'x',  'i',  'f',  0x00, 0x00, 'M',  'M',
                                  0x00, 0x2A, 0x00, 0x00, 0x00, 0x08, 0x00, 0x01, 0x01, 0x12, 0x00, 0x03,
                                  0x00, 0x00, 0x00, 0x01, 0x00, 0x06, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
    // Offset 2 skips the two marker bytes; the rest of the encoded JPEG follows unchanged.
    jpeg.insert(jpeg.begin() + 2, std::begin(exif), std::end(exif));
    TempDir dir;
    const std::string path = dir.file("turned.jpg");
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(jpeg.data()), jpeg.size());

    // IMREAD_IGNORE_ORIENTATION gives the stored 23-row layout, which the turned reading is
    // checked against below.
    const cv::Mat unturned = cv::imread(path, cv::IMREAD_GRAYSCALE | cv::IMREAD_IGNORE_ORIENTATION);
    ASSERT_EQ(unturned.rows, kRows);
    const cv::Mat reference = cv::imread(path, cv::IMREAD_GRAYSCALE);
    // The reference is turned, so it has 37 rows and 23 columns.
    ASSERT_EQ(reference.rows, kCols);
    ASSERT_EQ(reference.cols, kRows);
    const Tensor<float> t = imageio::read_gray(path);
    expect_equal(t, reference);
    // The first row of the turned image is the first column of the stored one, bottom to top.
    for (int j = 0; j < kRows; ++j) EXPECT_EQ(t(0, j), unturned.at<unsigned char>(kRows - 1 - j, 0)) << j;
}

TEST(Imread, EmptyPath) {
    // An empty path gets its own message rather than the general no-image-data one.
    EXPECT_EQ(runtime_error_of([] { imageio::imread(""); }), "imread: path is empty");
}

TEST(Imread, PathWithANullByteIsRefusedNotShortened) {
    TempDir dir;
    const std::string path = dir.file("image.png");
    ASSERT_TRUE(cv::imwrite(path, pattern(CV_8U, 1)));
    // As a C string this path would stop at the null byte and name the existing image.png, so
    // imread must refuse it instead of reading that file.
    const std::string shadowed = path + std::string(1, '\0') + "other.png";
    EXPECT_EQ(runtime_error_of([&] { imageio::imread(shadowed); }), "imread: path contains a null byte");
}

}  // namespace
