// The live grid search: the frame's blobs, then the grid among them.
#include "engine/GridSearch.h"

#include "engine/BlobDetector.h"
#include "engine/GridFinder.h"

#include <algorithm>
#include <cmath>

// Detects a frame's blobs with the region handed in at construction, looks for the grid among
// them, and keeps an enlarged box around a found grid. That box is not fed back into this object,
// whose lastRegion_ is const: the caller passes nextRegion() to the constructor of the next
// search.
GridSearch::GridSearch(cv::Size patternSize, cv::Rect lastRegion)
    : patternSize_(patternSize), lastRegion_(lastRegion) {}

bool GridSearch::find(cv::Mat const& frame, std::vector<cv::Point2d>& points) {
    BlobDetector detector(lastRegion_);
    std::vector<Blob> const blobs = detector.detect(frame);
    regionThresholds_ = detector.regionThresholds();
    bool const found = GridFinder(patternSize_).find(blobs, points);
    // Set on failure too, so a region from an earlier call on this object never outlives a miss.
    nextRegion_ = found ? regionAround(points, frame.size()) : cv::Rect();
    return found;
}
cv::Rect GridSearch::regionAround(std::vector<cv::Point2d> const& points, cv::Size frameSize) {
    if (points.empty()) return cv::Rect();
    double left = points[0].x, right = left, top = points[0].y, bottom = top;
    for (cv::Point2d const& point : points) {
        left = std::min(left, point.x);
        right = std::max(right, point.x);
        top = std::min(top, point.y);
        bottom = std::max(bottom, point.y);
    }
    // Points spanning x 100 to 300 and y 50 to 150 give grow = 100 + 8 = 108; in a 640 x 480 frame
    // the region is then x 0 to 408, y 0 to 258.
    double const grow = 0.5 * std::max(right - left, bottom - top) + MARGIN_PIXELS;
    double const x0 = std::max(0.0, std::floor(left - grow));
    double const y0 = std::max(0.0, std::floor(top - grow));
    double const x1 = std::min<double>(frameSize.width, std::ceil(right + grow));
    double const y1 = std::min<double>(frameSize.height, std::ceil(bottom + grow));
    // Clamping leaves no area when the grown box lies wholly outside the frame or the frame is
    // empty.
    if (!(x1 > x0 && y1 > y0)) return cv::Rect();
    return cv::Rect(static_cast<int>(x0), static_cast<int>(y0), static_cast<int>(x1 - x0), static_cast<int>(y1 - y0));
}
