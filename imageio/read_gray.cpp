#include <opencv2/core/utils/logger.hpp>
#include <opencv2/imgcodecs.hpp>

#include <stdexcept>

#include "imageio/imageio.hpp"

namespace imageio {

namespace {

// Silences OpenCV's own log while it lives: a file that cannot be read is
// reported once, by our exception, not also by a warning on stderr.
class QuietOpenCvLog {
public:
    QuietOpenCvLog() : previous_(cv::utils::logging::setLogLevel(cv::utils::logging::LOG_LEVEL_SILENT)) {}
    ~QuietOpenCvLog() { cv::utils::logging::setLogLevel(previous_); }
    QuietOpenCvLog(const QuietOpenCvLog&) = delete;
    QuietOpenCvLog& operator=(const QuietOpenCvLog&) = delete;

private:
    cv::utils::logging::LogLevel previous_;
};

}  // namespace

tensor::Tensor<float> read_gray(const std::string& path) {
    // One attempt; OpenCV picks the decoder from the content and converts any
    // colour model and depth to 8-bit gray.
    cv::Mat mat;
    {
        QuietOpenCvLog quiet;
        mat = cv::imread(path, cv::IMREAD_GRAYSCALE);
    }
    if (mat.data == nullptr) throw std::runtime_error("read_gray: No image data");
    return mat2tensor(mat);
}

}  // namespace imageio
