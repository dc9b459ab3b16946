#pragma once

#include <opencv2/core.hpp>

#include <string>
#include <vector>

// One view of the target as the assessment takes it: where the circles are on the sheet, where
// the camera saw them, and the sheet's pose in the solved camera.
namespace batch::assessment {

struct AssessedView {
    std::vector<cv::Point3d> object;  // metres, on the sheet
    std::vector<cv::Point2d> image;   // pixels, in the same order
    cv::Vec3d rvec, tvec;             // sheet to camera
    std::string label;                // "frame 12" or an image file name
};

// How far each view's sheet is turned from facing the camera squarely (the angle between its
// normal and the optical axis), in degrees.
struct TiltStatistics {
    std::vector<double> perViewDeg;
    double largestDeg = 0;
    double medianDeg = 0;
};

TiltStatistics tiltsOf(std::vector<AssessedView> const& views);

}  // namespace batch::assessment
