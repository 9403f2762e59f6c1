// Decoding in a child process: a decoder that stops the process (a failed
// assertion, a crash) or never returns ends or blocks only the child.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <stdexcept>

#include "imageio/imageio.hpp"

namespace imageio {

namespace {

// What the child sends before the matrix's bytes; type -1 for no image.
struct MatHeader {
    std::int32_t type;
    std::int32_t rows;
    std::int32_t cols;
};

bool write_all(int fd, const void* data, std::size_t size) {
    const auto* bytes = static_cast<const unsigned char*>(data);
    while (size > 0) {
        const ssize_t written = write(fd, bytes, size);
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return false;
        bytes += written;
        size -= static_cast<std::size_t>(written);
    }
    return true;
}

// The child's whole life: no signal of the parent's terminal reaches it (the
// parent stops it when it must), a crash ends it without running the
// parent's crash handlers (Python's faulthandler would report it on the
// parent's error output), nothing it writes reaches the parent's output, and
// it ends with _exit, running none of the parent's exit handlers.
[[noreturn]] void run_child(int out, const std::function<cv::Mat()>& decode) {
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, nullptr);
    for (int crash : {SIGABRT, SIGBUS, SIGFPE, SIGILL, SIGSEGV, SIGSYS, SIGTRAP}) signal(crash, SIG_DFL);
    const int null_device = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null_device >= 0) {
        dup2(null_device, STDOUT_FILENO);
        dup2(null_device, STDERR_FILENO);
    }
    cv::Mat mat;
    try {
        mat = decode();
    } catch (...) {
        mat.release();
    }
    if (mat.data == nullptr || mat.dims != 2) {
        const MatHeader none{-1, 0, 0};
        _exit(write_all(out, &none, sizeof none) ? 0 : 1);
    }
    if (!mat.isContinuous()) mat = mat.clone();
    const MatHeader header{mat.type(), mat.rows, mat.cols};
    const bool sent = write_all(out, &header, sizeof header) && write_all(out, mat.data, mat.total() * mat.elemSize());
    _exit(sent ? 0 : 1);
}

// The running child: stopped and reaped on every path out of the parent.
class Child {
public:
    Child(pid_t pid, int in) : pid_(pid), in_(in) {}
    ~Child() {
        close(in_);
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            reap();
        }
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    // Waits for the child to end after it has closed its end of the pipe.
    void reap() {
        while (waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {}
        pid_ = -1;
    }
    int in() const { return in_; }

private:
    pid_t pid_;
    int in_;
};

using Clock = std::chrono::steady_clock;

// Reads exactly `size` bytes from the child, waiting at most until
// `deadline`. False when the child closed the pipe first.
class Reader {
public:
    struct TimedOut {};

    Reader(const Child& child, Clock::time_point deadline, const std::function<void()>& while_waiting)
        : child_(child), deadline_(deadline), while_waiting_(while_waiting) {}

    bool read_exactly(void* data, std::size_t size) {
        auto* bytes = static_cast<unsigned char*>(data);
        while (size > 0) {
            wait_for_data();
            const ssize_t got = read(child_.in(), bytes, std::min<std::size_t>(size, 1 << 20));
            if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
            if (got <= 0) return false;
            bytes += got;
            size -= static_cast<std::size_t>(got);
        }
        return true;
    }

private:
    static constexpr int slice_ms = 50;

    // Returns when the pipe can be read (data, or the child's end closed).
    // Between slices, while_waiting may end the wait by throwing; past the
    // deadline, TimedOut ends it.
    void wait_for_data() {
        for (;;) {
            if (Clock::now() >= deadline_) throw TimedOut{};
            pollfd ready{child_.in(), POLLIN, 0};
            if (poll(&ready, 1, slice_ms) > 0) return;
            if (while_waiting_) while_waiting_();
        }
    }

    const Child& child_;
    Clock::time_point deadline_;
    const std::function<void()>& while_waiting_;
};

bool plausible(const MatHeader& header) {
    return header.type >= 0 && header.type == CV_MAT_TYPE(header.type) && header.rows > 0 && header.cols > 0;
}

}  // namespace

ChildDecode decode_in_child(const std::function<cv::Mat()>& decode, std::chrono::milliseconds time_limit,
                            const std::function<void()>& while_waiting) {
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) throw std::runtime_error("decode_in_child: no pipe for the child");
    const pid_t pid = fork();
    if (pid < 0) {
        close(ends[0]);
        close(ends[1]);
        throw std::runtime_error("decode_in_child: no child process");
    }
    if (pid == 0) {
        close(ends[0]);
        run_child(ends[1], decode);
    }
    close(ends[1]);
    Child child(pid, ends[0]);
    Reader reader(child, Clock::now() + time_limit, while_waiting);
    ChildDecode result;
    try {
        MatHeader header{};
        if (!reader.read_exactly(&header, sizeof header) || !plausible(header)) return result;
        cv::Mat mat(header.rows, header.cols, header.type);
        if (!reader.read_exactly(mat.data, mat.total() * mat.elemSize())) return result;
        result.mat = mat;
    } catch (const Reader::TimedOut&) {
        result.timed_out = true;
        return result;
    }
    child.reap();
    return result;
}

}  // namespace imageio
