#include <algorithm>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <stdexcept>

#include "imageio/imageio.hpp"

namespace imageio {

namespace {

// The size that fits `max_side` with the aspect ratio kept, never below 1 x 1.
cv::Size fitted_size(const cv::Size& size, int max_side) {
    const double scale = static_cast<double>(max_side) / std::max(size.width, size.height);
    return {std::max(1, static_cast<int>(size.width * scale)), std::max(1, static_cast<int>(size.height * scale))};
}

}  // namespace

std::vector<unsigned char> encode_png_preview(const tensor::Tensor<float>& t, int max_side) {
    if (max_side < 1) throw std::runtime_error("encode_png_preview: max_side must be >= 1");
    cv::Mat picture = tensor2mat(t);
    if (picture.empty()) throw std::runtime_error("encode_png_preview: empty picture");
    if (std::max(picture.cols, picture.rows) > max_side) {
        cv::Mat smaller;
        cv::resize(picture, smaller, fitted_size(picture.size(), max_side), 0, 0, cv::INTER_AREA);
        picture = smaller;
    }
    std::vector<unsigned char> png;
    // zlib's fastest level: previews are made often and thrown away.
    if (!cv::imencode(".png", picture, png, {cv::IMWRITE_PNG_COMPRESSION, 1}))
        throw std::runtime_error("encode_png_preview: the PNG encoder failed");
    return png;
}

}  // namespace imageio
