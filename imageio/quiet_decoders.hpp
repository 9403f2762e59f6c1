// QuietDecoders: silences the image decoders while a file is decoded.
#pragma once

#include <sys/types.h>

#include <cstdio>
#include <iostream>
#include <opencv2/core/utils/logger.hpp>
#include <streambuf>

namespace imageio {

namespace quiet_detail {

// A stream that accepts and drops everything.
class NullBuffer : public std::streambuf {
protected:
    int overflow(int c) override { return traits_type::not_eof(c); }
    std::streamsize xsputn(const char*, std::streamsize n) override { return n; }
};

inline ssize_t drop(void*, const char*, size_t size) { return static_cast<ssize_t>(size); }

// A C stream without a file descriptor that drops what is written to it;
// made once and never closed, so a pointer to it can never dangle.
inline FILE* null_file() {
    static FILE* const file = fopencookie(nullptr, "w", cookie_io_functions_t{nullptr, drop, nullptr, nullptr});
    return file;
}

}  // namespace quiet_detail

// Keeps the decoders quiet while it lives: a file that cannot be read is
// reported once, by our exception, not also by messages on stderr.
// - OpenCV's own log is set to silent;
// - std::cerr and std::clog write into a null buffer: OpenCV reports a
//   decoder's failure there, and so do some decoding libraries;
// - the C library's `stderr` points to a stream that drops everything:
//   libpng, libjpeg and libtiff write their messages there.
// The process's file descriptors are not touched; what is written straight
// to descriptor 2 still appears. All three are process-wide: while a file is
// read (the interpreter lock is held then), messages that other native
// threads write through them are dropped too.
class QuietDecoders {
public:
    QuietDecoders()
        : log_level_(cv::utils::logging::setLogLevel(cv::utils::logging::LOG_LEVEL_SILENT)),
          cerr_(std::cerr.rdbuf(&null_buffer_)),
          clog_(std::clog.rdbuf(&null_buffer_)),
          stderr_(stderr) {
        if (FILE* quiet = quiet_detail::null_file()) stderr = quiet;
    }
    ~QuietDecoders() {
        stderr = stderr_;
        std::clog.rdbuf(clog_);
        std::cerr.rdbuf(cerr_);
        cv::utils::logging::setLogLevel(log_level_);
    }
    QuietDecoders(const QuietDecoders&) = delete;
    QuietDecoders& operator=(const QuietDecoders&) = delete;

private:
    static inline quiet_detail::NullBuffer null_buffer_;
    cv::utils::logging::LogLevel log_level_;
    std::streambuf* cerr_;
    std::streambuf* clog_;
    FILE* stderr_;
};

}  // namespace imageio
