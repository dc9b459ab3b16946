#pragma once

#include <opencv2/core.hpp>

#include <vector>

// One asymmetric grid search of a live frame, giving what cv::findCirclesGrid with
// CALIB_CB_ASYMMETRIC_GRID and a new default cv::SimpleBlobDetector gives: the key points of a new
// BlobDetector (the default detector's, bit for bit) go to circlesgrid::findAsymmetricGrid
// (OpenCV's grid finder, ported with the same arithmetic and the same draws from cv::theRNG()), so
// the found flag and the points are the plain search's on every frame. The region around the grid
// it finds is where the next search of the same camera looks first (see BlobDetector); a search that
// finds nothing leaves no region, and the next one reads the whole frame.
class GridSearch {
public:
    // Lifecycle: lastRegion is the region the previous search of the same camera left (empty for none).
    GridSearch(cv::Size patternSize, cv::Rect lastRegion);

    // Search: true when the grid is found; points as cv::findCirclesGrid gives them.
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
