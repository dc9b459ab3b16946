#pragma once

#include "ViewGeometry.h"

#include <opencv2/core.hpp>

#include <string>
#include <vector>

// The pictures of the calibration report, as BGR images ready for PNG.
namespace batch {

// The image area the views cover: every view's grid outline over a dimmed frame.
cv::Mat coverageFigure(cv::Mat const& background, std::vector<std::vector<cv::Point2d>> const& views, cv::Size pattern);

// The residual of every circle as a vector from its position, magnified so the largest ones are
// easy to see (the scale is written on the picture).
cv::Mat residualFigure(cv::Size frameSize, std::vector<std::vector<cv::Point2d>> const& views,
                       std::vector<ViewFit> const& fits);

}  // namespace batch
