#pragma once

#include "engine/Blob.h"

#include <opencv2/core.hpp>

#include <vector>

// The dark round blobs of a frame, as the grid search needs them: the blobs cv::SimpleBlobDetector
// finds with its default parameters, in the order it lists them, their centres within a
// thousandth of a pixel of its key points (kept at single precision, as key points are, so they
// mostly agree to the bit).
//
// How a blob is found: the grey frame is cut at the levels 50, 60, ..., 210; at each level every
// outline of a dark hole in the light part is measured, and one that is large enough but not too
// large, not too elongated, solid (nearly convex) and dark at its middle becomes a sighting. Sightings of one blob at
// several levels are tracked together; a blob seen at two levels or more is kept, its centre the
// mean of its sightings weighted by how round each one is (its elongation ratio squared).
//
// The levels are cut on tasks of their own and their sightings tracked afterwards in level order,
// so the result does not depend on how many threads ran.
//
// Given a region (where the grid was last seen), a level is cut and traced only in that region
// when the frame outside the region's inner part, shrunk by `ring` pixels, lies wholly on one side
// of the level: the cut frame is uniform there, so every outline inside the region is traced
// through the same pixels as in the whole frame, and the only outline the region adds (along its
// border) is larger than any blob. Other levels are traced on the whole frame, so the blobs never
// depend on the region; it only decides how much of the frame is read.
class BlobDetector {
public:
    // Lifecycle: region is where the grid search looked last (empty for none). A blob's outline
    // and the pixels its tracing reads lie within one pixel of the blob, so a ring of one would
    // do (none would not); the second pixel is a margin of safety.
    static constexpr int RING = 2;
    explicit BlobDetector(cv::Rect region = cv::Rect(), int ring = RING);

    // Detection: 8-bit images of 1, 3 (BGR) or 4 (BGRA) channels; any other raises cv::Exception.
    std::vector<Blob> detect(cv::Mat const& image);

    // What the last detect did, for the tests and benchmarks: levels traced in the region alone,
    // of all levels.
    int regionThresholds() const { return regionThresholds_; }
    int thresholdCount() const { return static_cast<int>(levels_.size()); }

private:
    struct Sighting;
    class Track;

    // The sightings at one level, traced in `area` of the grey frame (the whole frame or the region).
    void sightingsAt(cv::Mat const& grey, int level, cv::Rect const& area, std::vector<Sighting>& sightings) const;
    // The area each level is traced in: the region where that gives the whole frame's outlines.
    std::vector<cv::Rect> tracedAreas(cv::Mat const& grey) const;

    std::vector<int> levels_;
    const cv::Rect region_;
    int const ring_;
    int regionThresholds_ = 0;
};
