/*
 * Spreads sample points evenly over a frame and condenses the values computed at them. Callers
 * pass the values in the order of pixels(), row by row, and mark a sample without a result by NaN,
 * which the statistics skip and the image keeps.
 */
#include "assessment/PixelGrid.h"

#include <algorithm>
#include <cmath>

namespace batch::assessment {

double medianOf(std::vector<double> values) {
    // NaN must go before the partial sort, because it breaks the ordering that std::nth_element
    // relies on.
    values.erase(std::remove_if(values.begin(), values.end(), [](double v) { return !std::isfinite(v); }),
                 values.end());
    if (values.empty()) return std::numeric_limits<double>::quiet_NaN();
    size_t const middle = values.size() / 2;
    std::nth_element(values.begin(), values.begin() + middle, values.end());
    double const upper = values[middle];
    if (values.size() % 2) return upper;
    // The values before middle are the lower half, so their largest is the other middle value: 4,
    // 1, 3, 2 gives (3 + 2) / 2 = 2.5.
    return 0.5 * (upper + *std::max_element(values.begin(), values.begin() + middle));
}

PixelGrid::PixelGrid(cv::Size image, int columns) : image_(image) {
    int const across = std::max(2, columns);
    // A 1920 x 1080 frame with 40 columns gets 22.5 rows, rounded to 23.
    int const down = std::max(
        2, static_cast<int>(std::lround(across * static_cast<double>(image.height) / std::max(1, image.width))));
    samples_ = cv::Size(across, down);
    for (int r = 0; r < down; ++r) {
        for (int c = 0; c < across; ++c) {
            // At 1920 pixels and 40 columns a cell is 48 wide, and its first centre lies at 24 -
            // 0.5 = 23.5.
            const cv::Point2d p((c + 0.5) * image.width / across - 0.5, (r + 0.5) * image.height / down - 0.5);
            pixels_.push_back(p);
            central_.push_back(p.x >= 0.1 * image.width && p.x <= 0.9 * image.width && p.y >= 0.1 * image.height &&
                               p.y <= 0.9 * image.height);
        }
    }
}

Spread PixelGrid::centralSpread(std::vector<double> const& values) const {
    std::vector<double> inside;
    for (size_t i = 0; i < values.size() && i < pixels_.size(); ++i) {
        if (central_[i] && std::isfinite(values[i])) inside.push_back(values[i]);
    }
    Spread spread;
    spread.samples = static_cast<int>(inside.size());
    if (inside.empty()) return spread;
    // Read before the vector is moved into medianOf.
    spread.worstPx = *std::max_element(inside.begin(), inside.end());
    spread.medianPx = medianOf(std::move(inside));
    return spread;
}

cv::Mat PixelGrid::asImage(std::vector<double> const& values) const {
    cv::Mat image(samples_, CV_32F, cv::Scalar(std::numeric_limits<float>::quiet_NaN()));
    for (size_t i = 0; i < values.size() && i < pixels_.size(); ++i) {
        // With 40 columns, value 85 goes to row 2, column 5.
        image.at<float>(static_cast<int>(i) / samples_.width, static_cast<int>(i) % samples_.width) =
            static_cast<float>(values[i]);
    }
    return image;
}

}  // namespace batch::assessment
