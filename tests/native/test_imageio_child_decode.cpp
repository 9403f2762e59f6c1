// decode_in_child: the matrix comes back unchanged, and a decoder that
// aborts, throws, hangs or is interrupted costs the child process alone.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <opencv2/core.hpp>
#include <ostream>
#include <stdexcept>
#include <string>

#include "imageio/imageio.hpp"

namespace {

using namespace std::chrono_literals;

// True when this process has no child left, reaped or not.
bool no_child_left() { return waitpid(-1, nullptr, WNOHANG) < 0 && errno == ECHILD; }

// The seed comes from the shape and type, so each parameter gets the same matrix on every run,
// with values drawn from [0, 256).
cv::Mat random_mat(int rows, int cols, int type) {
    cv::Mat mat(rows, cols, type);
    cv::RNG rng(rows * 131 + cols + type);
    rng.fill(mat, cv::RNG::UNIFORM, 0, 256);
    return mat;
}

// A matrix with a short name: test names show the name, not every element.
struct Sent {
    const char* name;
    cv::Mat mat;
};

// gtest prints a parameter through PrintTo, so printing only the name keeps large matrices out of
// the test output.
void PrintTo(const Sent& sent, std::ostream* out) { *out << sent.name; }

class ChildDecodeKeepsTheMatrix : public ::testing::TestWithParam<Sent> {};

TEST_P(ChildDecodeKeepsTheMatrix, BitForBit) {
    const cv::Mat sent = GetParam().mat;
    // The decoder only returns the captured matrix, so any difference in type, size or element
    // found below comes from passing it back from the child.
    const imageio::ChildDecode got = imageio::decode_in_child([&sent] { return sent; }, 10s);
    ASSERT_FALSE(got.timed_out);
    ASSERT_EQ(got.mat.type(), sent.type());
    ASSERT_EQ(got.mat.size(), sent.size());
    // NORM_INF is the largest absolute difference over all elements and channels, so zero means
    // every element matches.
    EXPECT_EQ(cv::norm(got.mat, sent, cv::NORM_INF), 0.0);
    // This is checked after the result is in hand, so the child must already have been reaped and
    // not left behind as a zombie.
    EXPECT_TRUE(no_child_left());
}

// The 1x1 case is the smallest matrix, and the 16u and 32fc3 cases check that depth and channel
// count come back with the data.
INSTANTIATE_TEST_SUITE_P(Types, ChildDecodeKeepsTheMatrix,
                         ::testing::Values(Sent{"8u_23x37", random_mat(23, 37, CV_8UC1)},
                                           Sent{"8u_1x1", random_mat(1, 1, CV_8UC1)},
                                           Sent{"16u_5x3", random_mat(5, 3, CV_16UC1)},
                                           Sent{"32fc3_4x6", random_mat(4, 6, CV_32FC3)},
                                           // more than a pipe holds at once
                                           Sent{"8u_1000x1500", random_mat(1000, 1500, CV_8UC1)},
                                           // a view into a larger matrix: not continuous
                                           Sent{"8u_view", random_mat(40, 40, CV_8UC1)(cv::Rect(3, 5, 17, 11))}));

struct Failure {
    const char* name;
    std::function<cv::Mat()> decode;
};

class ChildDecodeFailure : public ::testing::TestWithParam<Failure> {};

TEST_P(ChildDecodeFailure, GivesNoMatrixAndLeavesNoChild) {
    // Each decoder ends without a usable matrix: by a signal, an uncaught exception, an empty Mat,
    // or by leaving the child with status 0 before a result is sent. Every one must read as a
    // plain failure, not as a timeout.
    const imageio::ChildDecode got = imageio::decode_in_child(GetParam().decode, 10s);
    EXPECT_FALSE(got.timed_out);
    // An empty cv::Mat has null data, which is how a failed decode shows.
    EXPECT_EQ(got.mat.data, nullptr);
    EXPECT_TRUE(no_child_left());
}

INSTANTIATE_TEST_SUITE_P(Decoders, ChildDecodeFailure,
                         ::testing::Values(Failure{"aborts", []() -> cv::Mat { std::abort(); }},
                                           Failure{"crashes",
                                                   []() -> cv::Mat {
                                                       *static_cast<volatile int*>(nullptr) = 1;
                                                       // Never reached; it only gives the lambda a return
                                                       // on every path.
                                                       return {};
                                                   }},
                                           Failure{"throws", []() -> cv::Mat { throw std::runtime_error("broken"); }},
                                           Failure{"no_data", [] { return cv::Mat(); }},
                                           Failure{"exits", []() -> cv::Mat { _exit(0); }}),
                         [](const ::testing::TestParamInfo<Failure>& info) { return std::string(info.param.name); });

// Sleeps far longer than any test runs; signals are blocked in the child.
cv::Mat hang() {
    // pause returns only after a handled signal, and the loop then waits again.
    for (;;) pause();
}

TEST(ChildDecode, AChildThatHangsIsKilledAtTheTimeLimit) {
    // The child never returns, so only the 300 ms limit can end it.
    const imageio::ChildDecode got = imageio::decode_in_child(hang, 300ms);
    EXPECT_TRUE(got.timed_out);
    EXPECT_EQ(got.mat.data, nullptr);
    EXPECT_TRUE(no_child_left());
}

TEST(ChildDecode, WhileWaitingEndsTheWaitAndTheChild) {
    int calls = 0;
    const auto interrupt = [&calls] {
        if (++calls == 3) throw std::runtime_error("interrupted");
    };
    // The limit of 60 s is far beyond the test's run, so the exception thrown on the third call,
    // not the time limit, must end the wait.
    EXPECT_THROW(imageio::decode_in_child(hang, 60s, interrupt), std::runtime_error);
    // Exactly 3 calls shows that decode_in_child stops calling the callback once it has thrown,
    // and the next check shows the child was ended and reaped before the exception left.
    EXPECT_EQ(calls, 3);
    EXPECT_TRUE(no_child_left());
}

}  // namespace
