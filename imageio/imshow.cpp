#include <opencv2/highgui.hpp>

#include <algorithm>
#include <chrono>
#include <stdexcept>

#include "imageio/imageio.hpp"

namespace imageio {

namespace {

// Longest single cv::waitKey call: how soon the caller's hook sees a
// pending interrupt.
constexpr int kSliceMs = 50;

// Waits for a key as one cv::waitKey(delay_ms) call would, in slices of at
// most kSliceMs, calling `between` after each slice that ended without a
// key. delay_ms <= 0 waits for a key only. A slice that ends well before its
// time without a key means OpenCV has nothing to wait on (its windows are
// gone), and the single call would have returned then too.
void wait_for_key(int delay_ms, const std::function<void()>& between) {
    using Clock = std::chrono::steady_clock;
    using Ms = std::chrono::milliseconds;
    const bool timed = delay_ms > 0;
    const Clock::time_point deadline = Clock::now() + Ms(timed ? delay_ms : 0);
    while (true) {
        int slice = kSliceMs;
        if (timed) {
            const auto left = std::chrono::duration_cast<Ms>(deadline - Clock::now()).count();
            if (left <= 0) return;
            slice = static_cast<int>(std::min<long long>(left, kSliceMs));
        }
        const Clock::time_point start = Clock::now();
        if (cv::waitKey(slice) != -1) return;  // a key
        if (Clock::now() - start < Ms(slice) / 2) return;
        if (between) between();
    }
}

}  // namespace

void imshow(const tensor::Tensor<float>& image, const std::string& title, int delay_ms,
            const std::function<void()>& while_waiting) {
    // Before the first window call, and before the tensor is converted.
    const std::string problem = display_problem();
    if (!problem.empty()) throw std::runtime_error("imshow: " + problem);

    cv::namedWindow(title, cv::WINDOW_AUTOSIZE);
    {
        const cv::Mat mat = tensor2mat(image);
        cv::imshow(title, mat);
    }
    wait_for_key(delay_ms, while_waiting);
}

}  // namespace imageio
