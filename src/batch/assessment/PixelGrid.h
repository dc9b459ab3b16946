#pragma once

#include <opencv2/core.hpp>

#include <limits>
#include <vector>

// The pixels at which the assessment samples a camera: a regular grid over the frame, with the
// central 80 % of the width and of the height marked, over which the report's figures are taken.
namespace batch::assessment {

struct Spread {
    double medianPx = std::numeric_limits<double>::quiet_NaN();
    double worstPx = std::numeric_limits<double>::quiet_NaN();
    int samples = 0;  // values that entered
};

class PixelGrid {
public:
    // `columns` samples across, as many rows as keep them square; each sample at a cell's centre.
    PixelGrid(cv::Size image, int columns = 40);

    cv::Size image() const { return image_; }
    cv::Size samples() const { return samples_; }                       // columns x rows
    std::vector<cv::Point2d> const& pixels() const { return pixels_; }  // row by row
    bool central(size_t i) const { return central_[i]; }

    // Median and largest of the finite values at the central samples.
    Spread centralSpread(std::vector<double> const& values) const;
    // The values as a CV_32F image of samples() (NaN where none).
    cv::Mat asImage(std::vector<double> const& values) const;

private:
    cv::Size image_, samples_;
    std::vector<cv::Point2d> pixels_;
    std::vector<bool> central_;
};

// Median of the finite values; NaN when there is none.
double medianOf(std::vector<double> values);

}  // namespace batch::assessment
