#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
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
    int fd_ = -1;
    dev_t device_ = 0;
    ino_t inode_ = 0;
};

}  // namespace

tensor::Tensor<float> read_gray(const std::string& path) {
    // One attempt; OpenCV picks the decoder from the content and converts any
    // colour model and depth to 8-bit gray. cv::imread itself reads the file,
    // so every format reads as it always has, EXIF orientation included.
    cv::Mat mat;
    {
        const RegularFile file(path);
        QuietDecoders quiet;
        mat = cv::imread(file.name(path), cv::IMREAD_GRAYSCALE);
    }
    if (mat.data == nullptr) no_image_data();
    return mat2tensor(mat);
}

}  // namespace imageio
