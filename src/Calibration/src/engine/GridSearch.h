#pragma once

#include <opencv2/core.hpp>

#include <vector>

// One asymmetric grid search of a live frame: the frame's dark round blobs (BlobDetector) and the
// grid among them (GridFinder, which also defines the order of the points). Where
// cv::findCirclesGrid with CALIB_CB_ASYMMETRIC_GRID and a default cv::SimpleBlobDetector finds the
// grid, this search finds it too, with the same points (within a thousandth of a pixel; mostly to
// the bit) in the same order, apart from the rare heavily tilted view that search reads with its
// rows reversed, which this one reads in the sheet's order. It also finds grids that search
// misses, when the whole grid is in view and nothing else could be taken for it. It draws no
// random numbers.
//
// The region around the grid it finds is where the next search of the same camera reads first
// (see BlobDetector); a search that finds nothing leaves no region, and the next one reads the
// whole frame.
class GridSearch {
public:
    // Lifecycle: lastRegion is the region the previous search of the same camera left (empty for none).
    GridSearch(cv::Size patternSize, cv::Rect lastRegion);

    // Search: true when the grid is found, with its centres in points; points empty otherwise.
    bool find(cv::Mat const& frame, std::vector<cv::Point2d>& points);

    // Results: the region for the next search of the same camera; the thresholds the search read in
    // the region alone (tests and benchmarks).
    cv::Rect nextRegion() const { return nextRegion_; }
    int regionThresholds() const { return regionThresholds_; }

    // The region around found points: their bounding box grown by half its longer side and
    // MARGIN_PIXELS on every side, within the frame. It only decides how much is read.
    static constexpr int MARGIN_PIXELS = 8;
    static cv::Rect regionAround(std::vector<cv::Point2d> const& points, cv::Size frameSize);

private:
    const cv::Size patternSize_;
    const cv::Rect lastRegion_;
    cv::Rect nextRegion_;
    int regionThresholds_ = 0;
};
