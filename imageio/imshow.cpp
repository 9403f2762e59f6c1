#include <opencv2/highgui.hpp>

#include <stdexcept>

#include "imageio/imageio.hpp"

namespace imageio {

void imshow(tensor::Tensor<float> image, const std::string& title, int delay_ms) {
    // The GUI toolkit aborts the whole process when it cannot open its
    // display, so that is checked before the first window call.
    const std::string problem = display_problem();
    if (!problem.empty()) throw std::runtime_error("imshow: " + problem);

    cv::namedWindow(title, cv::WINDOW_AUTOSIZE);
    {
        const cv::Mat mat = tensor2mat(image);
        cv::imshow(title, mat);
    }
    cv::waitKey(delay_ms);
}

}  // namespace imageio
