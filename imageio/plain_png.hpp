// The PNG files most tools write, decoded without OpenCV: see plain_png.cpp.
#pragma once

#include <opencv2/core.hpp>

#include <cstddef>
#include <optional>

namespace imageio {

// The grey pixels OpenCV's imread(IMREAD_GRAYSCALE) gives for these bytes,
// when they are a plain PNG: 8-bit grey or RGB, not interlaced, no chunk
// but IHDR, IDAT, IEND and text, time and pixel-size chunks, every checksum
// right. Anything else gives nullopt, to be decoded by OpenCV.
std::optional<cv::Mat> decode_plain_png(const unsigned char* data, std::size_t size);

}  // namespace imageio
