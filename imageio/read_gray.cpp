#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <iostream>
#include <opencv2/core/utils/logger.hpp>
#include <opencv2/imgcodecs.hpp>
#include <stdexcept>
#include <string>

#include "imageio/imageio.hpp"
#include "imageio/quiet_decoders.hpp"

namespace imageio {

namespace {

const char* kind_of(mode_t mode) {
    if (S_ISDIR(mode)) return "directory";
    if (S_ISFIFO(mode)) return "FIFO";
    if (S_ISSOCK(mode)) return "socket";
    if (S_ISCHR(mode)) return "character device";
    if (S_ISBLK(mode)) return "block device";
    return "special file";
}

[[noreturn]] void refuse_kind(mode_t mode) {
    throw std::runtime_error(std::string("read_gray: not a regular file: ") + kind_of(mode));
}

[[noreturn]] void no_image_data() { throw std::runtime_error("read_gray: No image data"); }

// A regular file open for reading, closed on every path. Anything else could
// block the open or the read for ever (a FIFO without a writer, a terminal)
// or never end (a device), so it is refused before it is opened. The open
// itself cannot block either, and the descriptor is checked again, so a
// file swapped for a FIFO in between is refused too. Symbolic links are
// followed: a link to a regular file is read.
class RegularFile {
public:
    explicit RegularFile(const std::string& path) {
        struct stat info {};
        if (stat(path.c_str(), &info) != 0) no_image_data();  // missing or unreachable, as before
        if (!S_ISREG(info.st_mode)) refuse_kind(info.st_mode);
        do {
            fd_ = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        } while (fd_ < 0 && errno == EINTR);
        if (fd_ < 0) no_image_data();  // no permission, or gone meanwhile
        const bool described = fstat(fd_, &info) == 0;
        if (!described || !S_ISREG(info.st_mode)) {
            close(fd_);
            if (described) refuse_kind(info.st_mode);
            no_image_data();
        }
        device_ = info.st_dev;
        inode_ = info.st_ino;
    }
    ~RegularFile() { close(fd_); }

    // True when the DICOM magic "DICM" follows the 128-byte preamble: then
    // OpenCV may hand the file to its DICOM decoder.
    bool may_be_dicom() const {
        char magic[4] = {};
        ssize_t got;
        do {
            got = pread(fd_, magic, sizeof magic, dicom_preamble);
        } while (got < 0 && errno == EINTR);
        return got == sizeof magic && std::memcmp(magic, "DICM", sizeof magic) == 0;
    }
    RegularFile(const RegularFile&) = delete;
    RegularFile& operator=(const RegularFile&) = delete;

    // A name by which OpenCV opens exactly this file, even if the path has
    // changed since; the path itself where the process cannot name its
    // descriptors (no /proc).
    std::string name(const std::string& path) const {
        const std::string by_descriptor = "/proc/self/fd/" + std::to_string(fd_);
        struct stat info {};
        if (stat(by_descriptor.c_str(), &info) == 0 && info.st_dev == device_ && info.st_ino == inode_)
            return by_descriptor;
        return path;
    }

private:
    static constexpr off_t dicom_preamble = 128;
    int fd_ = -1;
    dev_t device_ = 0;
    ino_t inode_ = 0;
};

// The high byte of each 16-bit sample.
cv::Mat high_bytes(const cv::Mat& wide) {
    cv::Mat narrow(wide.rows, wide.cols, CV_8UC1);
    for (int row = 0; row < wide.rows; ++row) {
        const auto* in = wide.ptr<std::uint16_t>(row);
        auto* out = narrow.ptr<std::uint8_t>(row);
        for (int col = 0; col < wide.cols; ++col) out[col] = static_cast<std::uint8_t>(in[col] >> 8);
    }
    return narrow;
}

// OpenCV's DICOM decoder (the DICOM library) stops the whole process with a
// failed assertion on some damaged files, so such files are decoded in a
// child process, which such a file ends alone; a child that is still
// decoding after this long is stopped.
constexpr std::chrono::seconds dicom_time_limit{60};

cv::Mat decode_gray(const RegularFile& file, const std::string& path, const std::function<void()>& while_waiting) {
    // One attempt; OpenCV picks the decoder from the content and converts any
    // colour model and depth to 8-bit gray. cv::imread itself reads the file,
    // so every format reads as it always has, EXIF orientation included.
    const std::string name = file.name(path);
    const auto decode = [&name] {
        QuietDecoders quiet;
        return cv::imread(name, cv::IMREAD_GRAYSCALE);
    };
    if (!file.may_be_dicom()) return decode();
    // The DICOM decoder keeps 16-bit samples at 16 bits whatever depth was
    // asked for; they keep their high byte, as 16-bit PNG, PGM and TIFF
    // samples do. Other depths stay refused by mat2tensor.
    const auto decode_dicom = [&decode] {
        cv::Mat mat = decode();
        return mat.type() == CV_16UC1 ? high_bytes(mat) : mat;
    };
    ChildDecode decoded = decode_in_child(decode_dicom, dicom_time_limit, while_waiting);
    if (decoded.timed_out)
        throw std::runtime_error("read_gray: decoding took longer than " + std::to_string(dicom_time_limit.count()) +
                                 " s");
    return decoded.mat;
}

}  // namespace

tensor::Tensor<float> read_gray(const std::string& path, const std::function<void()>& while_waiting) {
    cv::Mat mat;
    {
        const RegularFile file(path);
        mat = decode_gray(file, path, while_waiting);
    }
    if (mat.data == nullptr) no_image_data();
    return mat2tensor(mat);
}

}  // namespace imageio
