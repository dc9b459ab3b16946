#pragma once

#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>

#include <limits>
#include <string>
#include <vector>

// The printed target as the solve found it: a sheet that may bow out of its plane and whose print
// may be scaled differently along its two axes (see Calibrator::ComputeCalibrationWithTargetShape),
// and whether the run's camera is the one solved with that shape or with the nominal flat grid.
namespace batch {

struct SheetShape {
    bool estimated = false;     // the shaped solve ran
    bool used = false;          // its camera is the result (a pair's: the sheet its calibration files carry)
    std::string reason;         // why the shape was used or not
    double bowX = 0, bowY = 0;  // metres: the grid's middle out of the line through its ends, along x and y
    double scaleY = 0;          // the print's y scale against its x scale, less one
    double deviations[3] = {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::quiet_NaN(),
                            std::numeric_limits<double>::quiet_NaN()};
    double largestFromPlane = 0;       // metres: the circle centre farthest from the plane through the corner ones
    double test = 0;                   // the fall of the sum of squares, in the residuals' variance
    std::vector<cv::Point3d> nominal;  // the grid's circle centres as designed, metres
    std::vector<cv::Point3d> solved;   // the same centres on the estimated sheet
};

// The shape is used when it lowers the sum of squared residuals by more than this many times the
// residuals' variance: the 0.1 % point of the chi-squared distribution of three degrees of
// freedom, which noise alone passes once in a thousand runs.
constexpr double SHAPE_TEST_LIMIT = 16.27;
// A bow beyond this, or a scale off by more than this share (and by three of its deviations), is
// a reason in the verdict.
constexpr double BOW_LIMIT_M = 0.0005;
constexpr double SCALE_LIMIT = 0.002;

// Decides on a shaped solve: `flatSum` and `sum` are the two solves' sums of squared residuals over
// `residuals` coordinates with `freeParameters` free in the shaped one; `pair`: over both cameras
// of a stereo pair, whose views estimated one sheet.
void decideShape(SheetShape& shape, double flatSum, double sum, int residuals, int freeParameters, bool pair = false);

// The nominal centres on the sheet of `shape`'s bows and scale.
std::vector<cv::Point3d> shapedPoints(SheetShape const& shape);
// The largest distance of the points from the plane z = 0, metres.
double largestFromPlane(std::vector<cv::Point3d> const& points);

// "Target: ..." for the summary.
std::string shapeSummaryLine(SheetShape const& shape);
// What the verdict says of the sheet: a bow beyond the limit, a scale off nominal.
std::vector<std::string> shapeReasons(SheetShape const& shape);
nlohmann::ordered_json shapeDocument(SheetShape const& shape);
// The sheet's distance from its plane over the grid, as colour with contours, and the scales.
cv::Mat sheetFigure(SheetShape const& shape);

}  // namespace batch
