/*
 * Counts the circle centres of all views in a grid of cells and names the parts of the frame with
 * empty cells. The constructor does all the work; it places the middle of each empty cell in the
 * same table of thirds that regionName uses, so both name a place alike.
 */
#include "assessment/CoverageMap.h"

#include <algorithm>
#include <cmath>

namespace batch::assessment {
namespace {

// Thirds of the frame, row by row.
char const* const REGIONS[3][3] = {{"the top-left corner", "the top edge", "the top-right corner"},
                                   {"the left edge", "the centre", "the right edge"},
                                   {"the bottom-left corner", "the bottom edge", "the bottom-right corner"}};

// In a length of 1920, position 700 gives 1.09 and so index 1. The clamp puts positions outside
// the frame in the nearest third.
int third(double position, int length) {
    return std::clamp(static_cast<int>(3 * position / std::max(1, length)), 0, 2);
}

}  // namespace

std::string regionName(cv::Point2d pixel, cv::Size image) {
    return REGIONS[third(pixel.y, image.height)][third(pixel.x, image.width)];
}

CoverageMap::CoverageMap(cv::Size image, std::vector<AssessedView> const& views, int columns) : image_(image) {
    int const across = std::max(1, columns);
    // Eight columns on 1920 x 1080 give 4.5, rounded to 5 rows.
    int const down = std::max(
        1, static_cast<int>(std::lround(across * static_cast<double>(image.height) / std::max(1, image.width))));
    counts_ = cv::Mat::zeros(down, across, CV_32S);
    for (AssessedView const& view : views) {
        for (cv::Point2d const& p : view.image) {
            // A centre outside the frame would index past the matrix.
            if (p.x < 0 || p.y < 0 || p.x >= image.width || p.y >= image.height) continue;
            ++counts_.at<int>(static_cast<int>(p.y * down / image.height),
                              static_cast<int>(p.x * across / image.width));
        }
    }
    coveredShare_ = static_cast<double>(cv::countNonZero(counts_)) / counts_.total();
    // Flags, so a region with several empty cells is named once.
    bool named[3][3] = {};
    for (int r = 0; r < down; ++r) {
        for (int c = 0; c < across; ++c) {
            if (counts_.at<int>(r, c) > 0) continue;
            const cv::Rect box = cell(r, c);
            const cv::Point2d middle(box.x + 0.5 * box.width, box.y + 0.5 * box.height);
            named[third(middle.y, image.height)][third(middle.x, image.width)] = true;
        }
    }
    for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 3; ++c) {
            if (named[r][c]) uncovered_.push_back(REGIONS[r][c]);
        }
    }
}

cv::Rect CoverageMap::cell(int row, int column) const {
    // Neighbours compute their shared edge alike, so cells leave no gaps: width 100 in 8 columns
    // has edges 0, 12, 25, 37.
    int const x0 = column * image_.width / counts_.cols, x1 = (column + 1) * image_.width / counts_.cols;
    int const y0 = row * image_.height / counts_.rows, y1 = (row + 1) * image_.height / counts_.rows;
    return {x0, y0, x1 - x0, y1 - y0};
}

}  // namespace batch::assessment
