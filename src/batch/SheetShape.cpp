/*
 * Decides whether a bent and unevenly scaled target explains the views better than a flat one, and
 * describes that sheet in words, as JSON and as a colour map. The sheet is two bow heights and a y
 * scale over the nominal centres; Surface turns the bows into a height at a given place, for the
 * centres in shapedPoints and for each map pixel in sheetFigure. decideShape sets the test, the
 * reason and the used flag that the describing functions read, so an estimated sheet has to pass
 * through it first. Lengths are kept in metres and shown in millimetres.
 */
#include "SheetShape.h"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <sstream>

namespace batch {
namespace {

std::string fixedText(double value, int decimals) {
    std::ostringstream text;
    text.setf(std::ios::fixed);
    text.precision(decimals);
    text << value;
    return text.str();
}

// Zero is refused along with NaN and infinity, so a deviation left at zero does not pass for a
// perfectly known value.
bool determined(double deviation) { return std::isfinite(deviation) && deviation > 0; }

// JSON cannot express NaN or infinity, so these become null.
nlohmann::ordered_json numberOrNull(double value) {
    return std::isfinite(value) ? nlohmann::ordered_json(value) : nlohmann::ordered_json();
}

// The sheet's height over its plane at nominal (x, y): the bows are parabolas over the extent of
// the nominal centres, zero at both ends of each axis.
struct Surface {
    // The unit extent stays in force when there are no nominal centres, so that height() does not
    // divide by zero.
    double left = 0, right = 1, top = 0, bottom = 1, bowX = 0, bowY = 0;

    explicit Surface(SheetShape const& shape) : bowX(shape.bowX), bowY(shape.bowY) {
        if (shape.nominal.empty()) return;
        // Starts from the first centre, because the default extent of 0 to 1 would otherwise be
        // included in the result.
        left = right = shape.nominal[0].x;
        top = bottom = shape.nominal[0].y;
        for (cv::Point3d const& p : shape.nominal) {
            left = std::min(left, p.x);
            right = std::max(right, p.x);
            top = std::min(top, p.y);
            bottom = std::max(bottom, p.y);
        }
        // A single column has no width, so it gets an extent of 1. Its centres then lie at a = -1,
        // where the bow along x is zero.
        if (right <= left) right = left + 1;
        if (bottom <= top) bottom = top + 1;
    }
    double height(double x, double y) const {
        // a and b run from -1 to 1 across the extent. With x from 0 to 0.2, x = 0.1 gives a = 0
        // and the full bowX, and x = 0.05 gives a = -0.5 and 0.75 of it. All four corners come out
        // at zero, and outside the extent a bow's sign turns.
        double const a = (2 * x - left - right) / (right - left), b = (2 * y - top - bottom) / (bottom - top);
        return bowX * (1 - a * a) + bowY * (1 - b * b);
    }
};

void text(cv::Mat& image, std::string const& line, cv::Point at, double scale, int thickness = 1) {
    cv::putText(image, line, at, cv::FONT_HERSHEY_SIMPLEX, scale, cv::Scalar(30, 30, 30), thickness, cv::LINE_AA);
}

}  // namespace

std::vector<cv::Point3d> shapedPoints(SheetShape const& shape) {
    const Surface surface(shape);
    std::vector<cv::Point3d> points;
    for (cv::Point3d const& p : shape.nominal)
        points.emplace_back(p.x, (1 + shape.scaleY) * p.y, p.z + surface.height(p.x, p.y));
    return points;
}

// Takes |z| as the distance, so the points must be given with the reference plane at z = 0, as
// shapedPoints does for a flat nominal grid. No points give 0.
double largestFromPlane(std::vector<cv::Point3d> const& points) {
    double largest = 0;
    for (cv::Point3d const& p : points) largest = std::max(largest, std::abs(p.z));
    return largest;
}

// Measures how far the shape lowers the sum of squares, in units of the residuals' variance. With
// 2010 residuals, 10 free parameters and sums of 203 flat and 200 shaped, the variance is 200 /
// 2000 = 0.1 and the test 30. The shape adds three parameters, which is why noise alone gives
// about 3. Without spare residuals the test is 0 and the flat target stays.
void decideShape(SheetShape& shape, double flatSum, double sum, int residuals, int freeParameters, bool pair) {
    int const dof = residuals - freeParameters;
    double const variance = dof > 0 ? sum / dof : 0;
    shape.test = variance > 0 ? (flatSum - sum) / variance : 0;
    bool const sound = determined(shape.deviations[0]) && determined(shape.deviations[1]) &&
                       determined(shape.deviations[2]) && std::isfinite(sum);
    // Comes before the test, since a large gain means nothing when a bow or the scale is
    // undetermined.
    if (!sound) {
        shape.used = false;
        shape.reason = "the flat target was kept: the views do not determine the sheet's shape";
    } else if (shape.test > SHAPE_TEST_LIMIT) {
        shape.used = true;
        shape.reason = std::string("the sheet's shape was estimated") + (pair ? " from both cameras' views" : "") +
                       ": it lowers the residuals' sum of squares by " + fixedText(shape.test, 1) +
                       " times their variance (noise alone: about 3; more than " + fixedText(SHAPE_TEST_LIMIT, 2) +
                       " needed)";
    } else {
        shape.used = false;
        shape.reason = std::string("the flat target was kept: ") +
                       (pair ? "the shape estimated from both cameras' views" : "the estimated shape") +
                       " lowers the residuals' sum of squares by " + fixedText(std::max(shape.test, 0.0), 1) +
                       " times their variance only (noise alone: about " + "3; more than " +
                       fixedText(SHAPE_TEST_LIMIT, 2) + " needed)";
    }
}

std::string shapeSummaryLine(SheetShape const& shape) {
    std::string line = "Target: " + shape.reason;
    // A sheet that is used but not estimated came with the files, hence the different wording.
    // When neither holds, the reason stands alone.
    if (shape.estimated || shape.used) {
        line += std::string(shape.estimated ? "; estimated sheet: " : "; its sheet: ") +
                fixedText(shape.largestFromPlane * 1000, 2) + " mm at most from its plane, " + "scale x 1 (held), y " +
                fixedText(1 + shape.scaleY, 4);
    }
    return line;
}

std::vector<std::string> shapeReasons(SheetShape const& shape) {
    std::vector<std::string> reasons;
    if (!shape.used || !shape.estimated) return reasons;  // a sheet from files was reported when they were made
    if (shape.largestFromPlane > BOW_LIMIT_M) {
        reasons.push_back("the target bows by " + fixedText(shape.largestFromPlane * 1000, 1) +
                          " mm at its middle: mount it on something flat");
    }
    // The scale must exceed the limit and also three of its own deviations: 0.004 with a deviation
    // of 0.002 gives no advice, because 0.004 is below 0.006.
    if (std::abs(shape.scaleY) > SCALE_LIMIT && std::abs(shape.scaleY) > 3 * shape.deviations[2]) {
        reasons.push_back("the print's rows and columns are scaled " + fixedText(std::abs(shape.scaleY) * 100, 2) +
                          " % apart (printer scaling): measure the printed grid and pass its true unit");
    }
    return reasons;
}

nlohmann::ordered_json shapeDocument(SheetShape const& shape) {
    nlohmann::ordered_json document;
    document["used"] = shape.used;
    document["estimated"] = shape.estimated;
    document["reason"] = shape.reason;
    if (!shape.estimated && !shape.used) return document;
    // A sheet from files went through no test in this run, so only an estimated one lists the test
    // and its limit.
    if (shape.estimated) {
        document["residualTest"] = shape.test;
        document["residualTestLimit"] = SHAPE_TEST_LIMIT;
    }
    document["largestFromPlaneMm"] = shape.largestFromPlane * 1000;
    document["bowXMm"] = shape.bowX * 1000;
    document["bowYMm"] = shape.bowY * 1000;
    document["bowXDeviationMm"] = numberOrNull(shape.deviations[0] * 1000);
    document["bowYDeviationMm"] = numberOrNull(shape.deviations[1] * 1000);
    document["scaleX"] = 1.0;
    document["scaleY"] = 1 + shape.scaleY;
    document["scaleYDeviation"] = numberOrNull(shape.deviations[2]);
    return document;
}

cv::Mat sheetFigure(SheetShape const& shape) {
    constexpr int WIDTH = 1160, HEIGHT = 760, MAP_HEIGHT = 640, MARGIN = 50;
    cv::Mat figure(HEIGHT, WIDTH, CV_8UC3, cv::Scalar(255, 255, 255));
    const Surface surface(shape);
    double const spanX = surface.right - surface.left, spanY = surface.bottom - surface.top;
    // The map keeps the sheet's proportions, with half a unit of the grid around the centres.
    double const pad = 0.08 * std::max(spanX, spanY);
    // Pixels per metre, set by the fixed map height; the width follows from the sheet. A 0.2 by
    // 0.2 m extent has a pad of 0.016 m and gives a map of 640 by 640 pixels.
    double const scale = MAP_HEIGHT / (spanY + 2 * pad);
    int const mapWidth = static_cast<int>(std::lround((spanX + 2 * pad) * scale));
    const cv::Point origin(MARGIN, MARGIN + 40);
    // The lower bound of 1e-6 keeps a perfectly flat sheet from causing a division by zero in the
    // colours and the contours.
    double const extreme = std::max({std::abs(shape.bowX) + std::abs(shape.bowY), shape.largestFromPlane, 1e-6});
    auto const sheetAt = [&](int column, int row) {
        // The half pixel samples each pixel at its centre.
        return cv::Point2d(surface.left - pad + (column + 0.5) / scale, surface.top - pad + (row + 0.5) / scale);
    };
    cv::Mat heights(MAP_HEIGHT, mapWidth, CV_64F);
    for (int row = 0; row < MAP_HEIGHT; ++row)
        for (int column = 0; column < mapWidth; ++column) {
            const cv::Point2d p = sheetAt(column, row);
            heights.at<double>(row, column) = surface.height(p.x, p.y);
        }
    cv::Mat levels;
    // Maps -extreme to 0, the plane to the middle of the range and +extreme to 255; convertTo
    // clamps what falls outside.
    heights.convertTo(levels, CV_8U, 127.5 / extreme, 127.5);
    cv::Mat coloured;
    cv::applyColorMap(levels, coloured, cv::COLORMAP_JET);
    // Contours every tenth of the largest height.
    double const step = extreme / 5;
    for (int row = 0; row + 1 < MAP_HEIGHT; ++row)
        for (int column = 0; column + 1 < mapWidth; ++column) {
            double const h = heights.at<double>(row, column);
            double const right = heights.at<double>(row, column + 1), below = heights.at<double>(row + 1, column);
            // Darkens a pixel whose right or lower neighbour lies in another height band, which is
            // why the loops stop one short of the edge. floor keeps the bands on either side of
            // zero apart, where truncation would merge them.
            if (std::floor(h / step) != std::floor(right / step) || std::floor(h / step) != std::floor(below / step))
                coloured.at<cv::Vec3b>(row, column) = cv::Vec3b(60, 60, 60);
        }
    coloured.copyTo(figure(cv::Rect(origin, coloured.size())));
    for (cv::Point3d const& p : shape.nominal) {
        const cv::Point centre(origin.x + static_cast<int>(std::lround((p.x - surface.left + pad) * scale)),
                               origin.y + static_cast<int>(std::lround((p.y - surface.top + pad) * scale)));
        cv::circle(figure, centre, 6, cv::Scalar(0, 0, 0), 2, cv::LINE_AA);
    }
    text(figure, "Sheet's distance from the plane through its corner circles", {MARGIN, 40}, 0.8, 2);

    // The colour scale and the figures.
    int const barX = origin.x + mapWidth + 40, barWidth = 30;
    for (int row = 0; row < MAP_HEIGHT; ++row) {
        // Runs from 255 in the top row to 0 in the bottom one, through the same colour map as the
        // heights, so the bar and the map match.
        double const level = 255.0 * (MAP_HEIGHT - 1 - row) / (MAP_HEIGHT - 1);
        cv::Mat one(1, 1, CV_8U, cv::Scalar(level)), colour;
        cv::applyColorMap(one, colour, cv::COLORMAP_JET);
        cv::line(figure, {barX, origin.y + row}, {barX + barWidth, origin.y + row},
                 cv::Scalar(colour.at<cv::Vec3b>(0)));
    }
    text(figure, "+" + fixedText(extreme * 1000, 2) + " mm", {barX + barWidth + 8, origin.y + 12}, 0.6);
    text(figure, "0 mm", {barX + barWidth + 8, origin.y + MAP_HEIGHT / 2 + 6}, 0.6);
    text(figure, "-" + fixedText(extreme * 1000, 2) + " mm", {barX + barWidth + 8, origin.y + MAP_HEIGHT}, 0.6);
    int const textX = barX + barWidth + 130;
    int y = origin.y + 70;
    // Each call moves y down by 30 pixels, so the order of the calls is the order on the figure.
    auto const line = [&](std::string const& words) {
        text(figure, words, {textX, y}, 0.6);
        y += 30;
    };
    line(shape.used ? "used for the camera" : "not used: flat target kept");
    line("largest from plane: " + fixedText(shape.largestFromPlane * 1000, 2) + " mm");
    line("bow along x: " + fixedText(shape.bowX * 1000, 2) + " mm");
    line("bow along y: " + fixedText(shape.bowY * 1000, 2) + " mm");
    line("scale x: 1 (held)");
    line("scale y: " + fixedText(1 + shape.scaleY, 4));
    line("positive: away from the print");
    return figure;
}

}  // namespace batch
