#pragma once

#include "ViewGeometry.h"
#include "assessment/AssessedView.h"
#include "assessment/CoverageMap.h"
#include "assessment/CrossValidation.h"
#include "assessment/LensFit.h"
#include "assessment/ModelValidity.h"
#include "assessment/PixelGrid.h"
#include "assessment/ProjectionUncertainty.h"
#include "assessment/Verdict.h"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

namespace batch::assessment {

struct AssessmentOptions {
    int gridColumns = 40;        // samples across the frame for the uncertainty and the comparisons
    int coverageColumns = 8;     // cells across the frame for the coverage
    bool crossValidate = true;   // false skips the splits (for a quick look while views are taken)
    bool compareFisheye = true;  // false skips the fisheye solve that LensFit compares a pinhole camera with
    CrossValidation::Options crossValidation;
};

// Everything the report says about whether a solved camera can be trusted: the projection
// uncertainty over the frame, the cross-validation of its views, their coverage and tilt, where
// the lens model holds, and the verdict. It takes only the camera and the views, so a capture
// loop can call it between views ("where is the uncertainty highest?").
class CalibrationAssessment {
public:
    // Set-up: `model` is the Calibrator model the camera was solved with; each view's pose must be
    // that of the solve (assessedViews fits them when they are not at hand). Throws
    // std::invalid_argument, naming what is wrong, for a camera matrix that is not 3 x 3, an empty
    // image size, a distortion row of no model's length, a value that is not a number, or a view
    // with fewer than 4 points or unequal numbers of object and image points. No views at all is
    // an answer: "poor", the solve unreliable.
    CalibrationAssessment(CameraModel camera, int model, std::vector<AssessedView> views,
                          AssessmentOptions const& options = {});

    // Inputs
    CameraModel const& camera() const { return camera_; }
    int model() const { return model_; }
    std::vector<AssessedView> const& views() const { return views_; }

    // Parts
    PixelGrid const& grid() const { return grid_; }
    ModelValidity const& validity() const { return validity_; }
    ProjectionUncertainty const& uncertainty() const { return uncertainty_; }
    CrossValidation const& crossValidation() const { return crossValidation_; }
    CoverageMap const& coverage() const { return coverage_; }
    TiltStatistics const& tilts() const { return tilts_; }
    LensFit const& lensFit() const { return lensFit_; }
    Verdict const& verdict() const { return verdict_; }

    // Where a new view would help most: the pixel of the highest uncertainty and its region.
    cv::Point2d highestUncertainty() const { return uncertainty_.worstPixel(); }
    std::string highestUncertaintyRegion() const;

    // The report's members: "uncertainty", "crossValidation", "coverage", "modelValidity", "tilt",
    // "lensFit", "deviations" and "verdict".
    nlohmann::ordered_json toJson() const;

private:
    CameraModel camera_;
    int model_;
    std::vector<AssessedView> views_;
    PixelGrid grid_;
    ModelValidity validity_;
    ProjectionUncertainty uncertainty_;
    CrossValidation crossValidation_;
    CoverageMap coverage_;
    TiltStatistics tilts_;
    LensFit lensFit_;
    Verdict verdict_;
};

// Views from the object points and the detected centres of each (labels may be empty); the pose of
// each is taken from `poses` when given (rotation and translation vectors, one a view), otherwise
// fitted through the camera.
std::vector<AssessedView> assessedViews(std::vector<std::vector<cv::Point3d>> const& object,
                                        std::vector<std::vector<cv::Point2d>> const& image, CameraModel const& camera,
                                        std::vector<std::string> const& labels = {},
                                        std::vector<ViewFit> const* poses = nullptr);

}  // namespace batch::assessment
