/*
 * Draws two report pictures from the detected circle centres: which part of the frame the views
 * cover, and how far the fit misses each centre. Both number the views by their place in `views`
 * and derive the colour from it, so a view has the same colour in both pictures when both get the
 * same list. Captions go on last, over the drawing.
 */
#include "Figures.h"

#include "FisheyeModel.h"

#include <opencv2/calib3d.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace batch {
namespace {

const cv::Scalar WHITE(255, 255, 255);
const cv::Scalar DARK(40, 40, 40);

// Draws the text twice, thick black and then thin white, so it stays readable on light and dark
// ground.
void caption(cv::Mat& image, std::string const& text, cv::Point origin, double scale = 0.5) {
    cv::putText(image, text, origin, cv::FONT_HERSHEY_SIMPLEX, scale, cv::Scalar(0, 0, 0), 3, cv::LINE_AA);
    cv::putText(image, text, origin, cv::FONT_HERSHEY_SIMPLEX, scale, WHITE, 1, cv::LINE_AA);
}

// A distinct colour for view i of n.
cv::Scalar viewColour(size_t i, size_t n) {
    // OpenCV stores 8-bit hue as 0 to 179, so i < n stays in range: four views get hues 0, 45, 90
    // and 135. The lower bound of 1 avoids dividing by zero.
    cv::Mat hsv(1, 1, CV_8UC3, cv::Scalar(static_cast<int>(180.0 * i / std::max<size_t>(n, 1)), 220, 255)), bgr;
    cv::cvtColor(hsv, bgr, cv::COLOR_HSV2BGR);
    const cv::Vec3b c = bgr.at<cv::Vec3b>(0, 0);
    return cv::Scalar(c[0], c[1], c[2]);
}

// The outline of the grid through its outer circle centres: first row, last column, last row, first column.
std::vector<cv::Point> outline(std::vector<cv::Point2d> const& centres, cv::Size pattern) {
    // The convex hull needs no knowledge of the order of the centres, and its convexity is what
    // cv::fillConvexPoly relies on.
    std::vector<cv::Point2f> points(centres.begin(), centres.end()), hull;
    cv::convexHull(points, hull);
    std::vector<cv::Point> polygon;
    for (cv::Point2f const& p : hull) polygon.emplace_back(cvRound(p.x), cvRound(p.y));
    (void)pattern;
    return polygon;
}

std::string formatted(char const* format, double value) {
    char text[64];
    std::snprintf(text, sizeof text, format, value);
    return text;
}

}  // namespace

cv::Mat coverageFigure(cv::Mat const& background, std::vector<std::vector<cv::Point2d>> const& views,
                       cv::Size pattern) {
    cv::Mat figure;
    if (background.channels() == 1)
        cv::cvtColor(background, figure, cv::COLOR_GRAY2BGR);
    else
        figure = background.clone();
    figure = figure * 0.35;
    // The fills go on a black layer of their own. Where views overlap the later one replaces the
    // earlier, so the brightness added to the frame does not build up with the number of views.
    cv::Mat fill = cv::Mat::zeros(figure.size(), CV_8UC3);
    for (size_t i = 0; i < views.size(); ++i) {
        const std::vector<cv::Point> polygon = outline(views[i], pattern);
        cv::fillConvexPoly(fill, polygon, viewColour(i, views.size()) * 0.15, cv::LINE_AA);
    }
    cv::add(figure, fill, figure);
    // A second pass draws the outlines after all fills, so no fill hides a line.
    for (size_t i = 0; i < views.size(); ++i) {
        const std::vector<std::vector<cv::Point>> polygons{outline(views[i], pattern)};
        cv::polylines(figure, polygons, true, viewColour(i, views.size()), 1, cv::LINE_AA);
    }
    caption(figure, std::to_string(views.size()) + " views: grid outlines", {10, 20});
    return figure;
}

cv::Mat residualFigure(cv::Size frameSize, std::vector<std::vector<cv::Point2d>> const& views,
                       std::vector<ViewFit> const& fits) {
    cv::Mat figure(frameSize, CV_8UC3, DARK);
    std::vector<double> lengths;
    for (ViewFit const& fit : fits) {
        for (cv::Point2d const& r : fit.residuals) lengths.push_back(std::hypot(r.x, r.y));
    }
    double largest = 0;
    if (!lengths.empty()) {
        // Only the value at this index needs its sorted place, so a full sort is spared. With 200
        // lengths the index is 190; with one it is 0, and it stays below the size for any
        // non-empty list.
        std::nth_element(lengths.begin(), lengths.begin() + lengths.size() * 95 / 100, lengths.end());
        largest = lengths[lengths.size() * 95 / 100];
    }
    // The 95th percentile residual is drawn 25 pixels long.
    double const magnification = largest > 0 ? 25.0 / largest : 1.0;
    // Both loops stop at the shorter list, so a view without a fit or a centre without a residual
    // is left out.
    for (size_t v = 0; v < views.size() && v < fits.size(); ++v) {
        for (size_t i = 0; i < views[v].size() && i < fits[v].residuals.size(); ++i) {
            const cv::Point2d from = views[v][i];
            // With a 95th percentile of 0.5 px the magnification is 50, so a residual of 0.2 px is
            // drawn 10 px long; the few above the percentile exceed 25 px.
            const cv::Point2d to = from + fits[v].residuals[i] * magnification;
            cv::circle(figure, from, 1, cv::Scalar(160, 160, 160), cv::FILLED, cv::LINE_AA);
            cv::line(figure, from, to, viewColour(v, views.size()), 1, cv::LINE_AA);
        }
    }
    caption(figure,
            "residuals x" + formatted("%.0f", magnification) + " (25 px = " + formatted("%.3f", largest) +
                " px, 95th percentile)",
            {10, 20});
    return figure;
}

}  // namespace batch
