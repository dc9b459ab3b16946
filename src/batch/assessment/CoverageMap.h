#pragma once

#include "assessment/AssessedView.h"

#include <opencv2/core.hpp>

#include <string>
#include <vector>

namespace batch::assessment {

// How many circle centres of all views fall in each cell of the frame. A cell without any is
// uncovered: the solve knows nothing of the lens there.
class CoverageMap {
public:
    // `columns` cells across, as many rows as keep them near square.
    CoverageMap(cv::Size image, std::vector<AssessedView> const& views, int columns = 8);

    cv::Size image() const { return image_; }
    cv::Mat const& counts() const { return counts_; }  // CV_32S, one entry a cell
    cv::Rect cell(int row, int column) const;
    double coveredShare() const { return coveredShare_; }
    // The parts of the frame with uncovered cells, in the user's terms ("the bottom-left corner",
    // "the top edge", "the centre"), top to bottom, left to right.
    std::vector<std::string> const& uncoveredRegions() const { return uncovered_; }

private:
    cv::Size image_;
    cv::Mat counts_;
    double coveredShare_ = 0;
    std::vector<std::string> uncovered_;
};

// The part of the frame a pixel lies in, as uncoveredRegions names it.
std::string regionName(cv::Point2d pixel, cv::Size image);

}  // namespace batch::assessment
