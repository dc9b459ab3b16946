#pragma once

// Renders the printed asymmetric circle-grid sheet as a camera with known intrinsics, distortion
// and pose sees it, and gives the true image positions of the circle centres, so detection and
// calibration tests know the right answer.

#include <opencv2/core.hpp>

#include <map>
#include <mutex>
#include <vector>

namespace testsupport {

struct Camera {
    cv::Matx33d K;
    cv::Mat distCoeffs;  // any length cv::projectPoints accepts; empty means none
    cv::Size imageSize;
    // The equidistant fisheye model instead: distCoeffs holds k1..k4 of
    // theta_d = theta (1 + k1 theta^2 + k2 theta^4 + k3 theta^6 + k4 theta^8), projected and
    // inverted here by the renderer's own code.
    bool equidistant = false;
};

// 800 x 600, fx = fy = 300: an equidistant lens of about 150 degrees across.
Camera wideFisheye();

// The pixel of a point in camera coordinates (z > 0) through the camera's model.
cv::Point2d projectThrough(Camera const& camera, cv::Vec3d const& point);
// The normalised ray (x/z, y/z) of a pixel through the camera's model.
cv::Point2d rayThrough(Camera const& camera, cv::Point2d const& pixel);

// 640 x 480, fx = fy = 600, mild barrel distortion.
Camera typicalWebcam();
// 1280 x 720, fx = fy = 1000, mild barrel distortion.
Camera typicalHdCamera();

struct SheetLayout {
    cv::Size patternSize{4, 11};  // circles a row, rows
    double hdist = 0.02;          // grid unit in metres
    double circleRadius = 0.3;    // x hdist
    double margin = 1.5;          // x hdist, white border around the outermost circle centres
    // A sheet as printed and held: the printer scales the grid by printScaleX and printScaleY on
    // the paper, and the paper bows out of its plane, along its x and its y, by bowX and bowY
    // metres at the middle of the printed circles against the line through the outermost ones
    // (a parabola along each axis; positive away from the printed side). Flat, true to scale by
    // default.
    double printScaleX = 1;
    double printScaleY = 1;
    double bowX = 0;
    double bowY = 0;
};

// Sheet to camera, as cv::projectPoints takes them.
struct Pose {
    cv::Vec3d rvec;
    cv::Vec3d tvec;
};

struct RenderOptions {
    int supersampling = 4;  // samples a pixel along each axis
    double blurSigma = 0;   // pixels; 0 for none
    double noiseSigma = 0;  // grey levels; 0 for none
    unsigned seed = 1;      // of the noise
};

// cv::findCirclesGrid with CALIB_CB_ASYMMETRIC_GRID returns the centres of a sheet seen from the
// printed side in object-point order whatever the roll (all of -180..180 degrees) and tilt: the grid's
// only symmetry is a mirror one, which would take a view from behind. So the true centres are the
// projected object points as they are.
struct RenderedView {
    cv::Mat image;                     // CV_8UC3 BGR
    std::vector<cv::Point2d> centres;  // true centres, in the order the detector returns them
    bool gridInside = false;           // printed side towards the camera, every circle fully in the frame
};

class TargetRenderer {
public:
    // Set-up
    explicit TargetRenderer(Camera camera, SheetLayout layout = {});
    Camera const& camera() const { return camera_; }
    SheetLayout const& layout() const { return layout_; }

    // Rendering; safe to call from several threads at once. The back of the sheet is drawn blank.
    RenderedView render(Pose const& pose, RenderOptions const& options = {}) const;
    // The same in two steps, for frames of one pose that differ only in blur and noise: the
    // pose's samples box-averaged to pixels (CV_32F grey), then those finished with the options'
    // blur and noise. finish(sampled(pose, o.supersampling), pose, o) is render(pose, o).
    cv::Mat sampled(Pose const& pose, int supersampling) const;
    RenderedView finish(cv::Mat const& sampled, Pose const& pose, RenderOptions const& options) const;

    // Geometry
    // Circle centres on the sheet (z = 0), row by row, column by column: index r * width + c.
    std::vector<cv::Point3d> objectPoints() const;
    // Where each circle centre really is on the sheet as printed and held (see SheetLayout), in
    // object-point order.
    std::vector<cv::Point3d> sheetPoints() const;
    // The largest distance of a circle centre from the plane through the outermost ones, metres.
    double largestBow() const;
    // Projected centres in object-point order, which is also the detector's order (see RenderedView).
    std::vector<cv::Point2d> projectedCentres(Pose const& pose) const;
    // True when the printed side faces the camera and every circle lies fully inside the frame.
    bool gridInside(Pose const& pose) const;

private:
    // Normalised ray (x/z, y/z) of every sample position, (height * s) x (width * s), CV_32FC2.
    cv::Mat const& rayMap(int supersampling) const;

    Camera camera_;
    SheetLayout layout_;
    mutable std::mutex rayMapMutex_;
    mutable std::map<int, cv::Mat> rayMaps_;  // by supersampling; guarded by rayMapMutex_, never erased;
                                              // shared with other renderers of the same camera
};

// The pose that puts the grid centre on the camera ray through imagePoint at depth distance (metres,
// along the optical axis), the sheet first facing the camera squarely (its x along the image x, its
// y along the image y), then turned about the grid centre: yaw about the camera y axis (positive
// brings the right edge nearer), then pitch about the camera x axis (positive takes the bottom edge
// farther), then roll about the optical axis (positive turns it clockwise in the image).
Pose poseAt(Camera const& camera, SheetLayout const& layout, cv::Point2d imagePoint, double distance, double yawDeg,
            double pitchDeg, double rollDeg);

// About twenty fixed poses with the whole grid inside the frame, varied enough to calibrate from:
// centre, quadrants and corners, near and far, tilts up to 40 degrees each way, some roll.
std::vector<Pose> variedPoses(Camera const& camera, SheetLayout const& layout);

// `count` random poses with the whole grid inside the frame: grid centre anywhere in the middle
// four fifths of the image, grid height a quarter to a half of the image, yaw and pitch up to 35
// degrees, any roll. The same seed gives the same poses.
std::vector<Pose> randomPoses(Camera const& camera, SheetLayout const& layout, size_t count, unsigned seed);

}  // namespace testsupport
