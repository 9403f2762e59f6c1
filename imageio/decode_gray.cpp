#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <opencv2/imgcodecs.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include "imageio/imageio.hpp"
#include "imageio/plain_png.hpp"
#include "imageio/quiet_decoders.hpp"

namespace imageio {

namespace {

// DICOM files carry "DICM" after a 128-byte preamble. Their decoder can end
// the process on damaged input, so they are not decoded from memory here.
bool looks_like_dicom(const unsigned char* data, size_t size) {
    return size >= 132 && std::memcmp(data + 128, "DICM", 4) == 0;
}

// The bytes as an anonymous in-memory file, closed on every path. The
// decoders read files and memory differently (a cut-short JPEG decodes from
// a file, not from memory), so the bytes are read as a file, exactly as
// read_gray reads one.
class MemoryFile {
public:
    MemoryFile(const unsigned char* data, size_t size) : fd_(memfd_create("quarnel-decode", MFD_CLOEXEC)) {
        if (fd_ < 0) throw std::runtime_error(std::string("decode_gray: ") + std::strerror(errno));
        while (size > 0) {
            const ssize_t written = write(fd_, data, size);
            if (written < 0 && errno == EINTR) continue;
            if (written <= 0) {
                const int error = written < 0 ? errno : ENOSPC;
                close(fd_);
                throw std::runtime_error(std::string("decode_gray: ") + std::strerror(error));
            }
            data += written;
            size -= static_cast<size_t>(written);
        }
    }
    ~MemoryFile() { close(fd_); }
    MemoryFile(const MemoryFile&) = delete;
    MemoryFile& operator=(const MemoryFile&) = delete;

    std::string name() const { return "/proc/self/fd/" + std::to_string(fd_); }

private:
    int fd_;
};

}  // namespace

cv::Mat decode_gray(const unsigned char* data, size_t size, bool keep_depth) {
    if (size == 0) throw std::runtime_error("decode_gray: no data");
    if (looks_like_dicom(data, size)) throw std::runtime_error("decode_gray: DICOM is read from its file only");
    if (std::optional<cv::Mat> plain = decode_plain_png(data, size)) return *std::move(plain);
    const MemoryFile file(data, size);
    // The same conversion to grey (and EXIF orientation) as read_gray's.
    const int flags = keep_depth ? cv::IMREAD_GRAYSCALE | cv::IMREAD_ANYDEPTH : cv::IMREAD_GRAYSCALE;
    cv::Mat mat;
    {
        QuietDecoders quiet;
        mat = cv::imread(file.name(), flags);
    }
    if (mat.data == nullptr) throw std::runtime_error("decode_gray: No image data");
    // Some decoders give floating point whatever is asked (Radiance HDR): refused
    // unless the file's depth is wanted, as mat2tensor refuses them for read_gray.
    if (mat.dims != 2 || mat.channels() != 1 || (!keep_depth && mat.depth() != CV_8U))
        throw std::runtime_error("decode_gray: unsupported image format");
    return mat;
}

}  // namespace imageio
