#pragma once

#include "ViewGeometry.h"
#include "assessment/AssessedView.h"
#include "assessment/ModelValidity.h"

#include <limits>
#include <string>
#include <vector>

namespace batch::assessment {

// The residuals of a solve by distance from the principal point: the points of the inner half of
// the reach of the views (the farthest circle from the principal point) against those of its
// outer quarter.
struct RadialResiduals {
    double innerRmsPx = std::numeric_limits<double>::quiet_NaN();
    double outerRmsPx = std::numeric_limits<double>::quiet_NaN();
    int innerPoints = 0, outerPoints = 0;
};

// Residuals of the views through the camera and their poses, by the distance of each circle from
// `centre` against `reachPx`.
RadialResiduals radialResiduals(CameraModel const& camera, std::vector<AssessedView> const& views, cv::Point2d centre,
                                double reachPx);

// Whether a pinhole camera fits the lens toward the frame's edge: the same views solved with the
// equidistant fisheye model (cv::fisheye), and both solves compared.
//
// The pinhole model fits the lens poorly, and the fisheye model is the one to take, when
// - the lens is a fisheye one: the fisheye solve puts the frame's corners at least WIDE_DEG off
//   the axis (a field of view of 150 degrees or more along the diagonal);
// - the fisheye solve fits the views as well: its RMS at most FIT_SHARE times the pinhole one's,
//   and its model holds over the whole frame;
// - and the pinhole model breaks down inside the frame (ModelValidity).
// On views rendered through an equidistant lens the rational model follows the views as closely
// as the fisheye one (its residuals do not grow toward the edge of the views) but breaks down
// beyond them. An ordinary lens is far narrower. A wide rectilinear lens (up to 130 degrees along
// the diagonal, its corners 70 degrees off the axis) the fisheye model fits 3 to 11 % worse than
// the pinhole models, which the noise of the views can hide: the angle is what tells them apart.
class LensFit {
public:
    static constexpr double WIDE_DEG = 75;
    static constexpr double FIT_SHARE = 1.1;

    // Set-up; the views' poses must be those of the camera's solve, `validity` that of the camera.
    // A fisheye camera is not compared, nor a pinhole one whose model holds over the frame (the
    // fisheye solve, some 0.3 s for 40 views, is made only when the advice may follow).
    LensFit(CameraModel const& camera, std::vector<AssessedView> const& views, ModelValidity const& validity);

    // Whether the comparison was made; otherwise why not.
    bool compared() const { return skipReason_.empty(); }
    std::string const& skipReason() const { return skipReason_; }

    // Residuals in the middle and toward the edge, of the camera's solve and of the fisheye one.
    RadialResiduals const& solved() const { return solved_; }
    RadialResiduals const& fisheye() const { return fisheye_; }
    double solvedRmsPx() const { return solvedRms_; }
    double fisheyeRmsPx() const { return fisheyeRms_; }
    double reachPx() const { return reach_; }
    CameraModel const& fisheyeCamera() const { return fisheyeCamera_; }
    // How far off the axis the fisheye solve puts the frame's farthest corner, in degrees.
    double cornerAngleDeg() const { return cornerAngleDeg_; }
    bool fisheyeHolds() const { return fisheyeHolds_; }
    bool solvedBreaksDown() const { return solvedBreaksDown_; }
    double breakdownRadiusPx() const { return breakdownRadiusPx_; }

    // The pinhole model fits the lens poorly toward the edge, the fisheye model does not.
    bool suggestsFisheye() const;

private:
    std::string skipReason_;
    RadialResiduals solved_, fisheye_;
    double solvedRms_ = 0, fisheyeRms_ = 0;
    CameraModel fisheyeCamera_;
    double reach_ = 0;
    double cornerAngleDeg_ = 0;
    bool fisheyeHolds_ = false;
    bool solvedBreaksDown_ = false;
    double breakdownRadiusPx_ = 0;
};

}  // namespace batch::assessment
