#pragma once

#include <opencv2/features2d.hpp>

#include <vector>

// The blob detector of the grid search: the key points of cv::SimpleBlobDetector with its default
// parameters, the same ones in the same order to the last bit, computed with less work.
//
// Every threshold (50, 60, ..., 210) is binarised and its blobs found on a task of its own; the
// blobs are then grouped across thresholds in threshold order exactly as the default detector
// groups them, so the result does not depend on how many threads ran the tasks.
//
// Given a region (where the grid was last seen), a threshold is binarised and searched only in
// that region when the frame outside the region's inner part, shrunk by RING pixels, is all on one
// side of the threshold: the binary frame is then uniform there, so every contour the whole frame
// has inside the region is traced through the same pixels and neighbours in the region alone, in
// the same order, and the only other contour (the one along the border of the uniform part) is
// larger than any blob on both sides. Every other threshold is searched on the whole frame, so the
// key points never depend on the region; it only decides how much of the frame is read.
class BlobDetector : public cv::Feature2D {
public:
    // Lifecycle: region is where the grid search looked last (empty for none).
    // Pixels of uniform frame inside the region's border. A blob's border and the neighbours its
    // tracing reads lie within one pixel of the blob, so one would do (none does not); the second is
    // a margin of safety.
    static constexpr int RING = 2;
    explicit BlobDetector(cv::Rect region = cv::Rect(), int ring = RING);

    // Detection: 8-bit images of 1, 3 or 4 channels (BGR, BGRA), as the default detector takes.
    using cv::Feature2D::detect;
    void detect(cv::InputArray image, std::vector<cv::KeyPoint>& keypoints,
                cv::InputArray mask = cv::noArray()) override;
    cv::String getDefaultName() const override;

    // What the last detect did, for the tests and benchmarks: thresholds searched in the region
    // alone, of all thresholds.
    int regionThresholds() const { return regionThresholds_; }
    int thresholdCount() const { return static_cast<int>(thresholds_.size()); }

    struct Centre {
        cv::Point2d location;
        double radius = 0;
        double confidence = 1;
    };

private:
    // The blobs of one threshold, searched in `area` of the grey frame (the whole frame or the region).
    void findCentres(cv::Mat const& grey, double threshold, cv::Rect const& area, std::vector<Centre>& centres) const;
    // The area each threshold is searched in: the region where that gives the whole frame's blobs.
    std::vector<cv::Rect> searchAreas(cv::Mat const& grey) const;

    const cv::SimpleBlobDetector::Params params_;
    std::vector<double> thresholds_;  // as the default detector steps through them
    const cv::Rect region_;
    int const ring_;
    int regionThresholds_ = 0;
};
