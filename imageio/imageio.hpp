// Image I/O bridge: conversions between cv::Mat and tensors, reading an image
// file as grayscale and showing a tensor in a window.
#pragma once

#include <opencv2/core.hpp>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "tensor/tensor.hpp"

namespace imageio {

// An 8-bit single-channel 2-D matrix as a rank-2 tensor [rows, cols] of the
// same byte values (0.0 to 255.0). Any other matrix type is refused.
tensor::Tensor<float> mat2tensor(const cv::Mat& mat);

// A rank-2 tensor as a new CV_8UC1 matrix. Each value is truncated toward
// zero to a 32-bit int whose low 8 bits become the byte; NaN, infinities and
// values outside the 32-bit range give 0.
cv::Mat tensor2mat(const tensor::Tensor<float>& t);

// The byte a tensor value is shown as (see tensor2mat).
unsigned char float_to_byte(float value);

// A rank-2 tensor as a PNG file in memory, with the bytes tensor2mat gives.
// A picture whose longer side exceeds `max_side` is first shrunk by pixel-area
// averaging to fit, keeping its aspect ratio (each side at least 1 pixel).
std::vector<unsigned char> encode_png_preview(const tensor::Tensor<float>& t, int max_side);

// Reads an image file as one 8-bit grayscale channel. A file that the DICOM
// decoder would read is decoded in a child process (decode_in_child): that
// decoder stops the process on some damaged files. `while_waiting`, when
// given, is called while the child works and ends the wait by throwing.
tensor::Tensor<float> read_gray(const std::string& path, const std::function<void()>& while_waiting = {});

// What decode_in_child got: the matrix, or none (no data, or the child died)
// and whether the time limit ran out.
struct ChildDecode {
    cv::Mat mat;
    bool timed_out = false;
};

// Runs `decode` in a forked child process and returns a copy of the matrix
// it gives. The child is killed when `time_limit` runs out, and when
// `while_waiting` (called every 50 ms while waiting) throws; it is reaped on
// every path. Only this thread lives in the child: `decode` must not need
// other threads of the process.
ChildDecode decode_in_child(const std::function<cv::Mat()>& decode, std::chrono::milliseconds time_limit,
                            const std::function<void()>& while_waiting = {});

// Decodes an image file's bytes, already in memory, as one grey channel: the
// pixels read_gray gives for that file (the bytes are read as a file, the way
// read_gray reads one), as a continuous 2-D matrix of 8-bit depth, or with
// keep_depth of the depth the file stores (8- or 16-bit integers, or floating
// point). DICOM content is refused: read its file with read_gray. Throws
// std::runtime_error when nothing can be decoded.
cv::Mat decode_gray(const unsigned char* data, size_t size, bool keep_depth);

// read_gray after checking the path.
tensor::Tensor<float> imread(const std::string& path, const std::function<void()>& while_waiting = {});

// Shows the tensor in the window named `title` (created on first use, kept
// open afterwards) and waits for a key: until a key is pressed when
// delay_ms <= 0, else at most delay_ms milliseconds. Refuses, before any
// window call and before converting the tensor, when no display can be
// reached. The wait runs in short slices; `while_waiting`, when given, is
// called between them and ends the wait by throwing.
void imshow(const tensor::Tensor<float>& image, const std::string& title, int delay_ms,
            const std::function<void()>& while_waiting = {});

// Why no window can be opened, or an empty string when a display server is
// reachable for the platform the GUI toolkit will use.
std::string display_problem();

}  // namespace imageio
