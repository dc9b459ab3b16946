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

void caption(cv::Mat& image, std::string const& text, cv::Point origin, double scale = 0.5) {
    cv::putText(image, text, origin, cv::FONT_HERSHEY_SIMPLEX, scale, cv::Scalar(0, 0, 0), 3, cv::LINE_AA);
    cv::putText(image, text, origin, cv::FONT_HERSHEY_SIMPLEX, scale, WHITE, 1, cv::LINE_AA);
}

// A distinct colour for view i of n.
cv::Scalar viewColour(size_t i, size_t n) {
    cv::Mat hsv(1, 1, CV_8UC3, cv::Scalar(static_cast<int>(180.0 * i / std::max<size_t>(n, 1)), 220, 255)), bgr;
    cv::cvtColor(hsv, bgr, cv::COLOR_HSV2BGR);
    const cv::Vec3b c = bgr.at<cv::Vec3b>(0, 0);
    return cv::Scalar(c[0], c[1], c[2]);
}

// The outline of the grid through its outer circle centres: first row, last column, last row, first column.
std::vector<cv::Point> outline(std::vector<cv::Point2d> const& centres, cv::Size pattern) {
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
    cv::Mat fill = cv::Mat::zeros(figure.size(), CV_8UC3);
    for (size_t i = 0; i < views.size(); ++i) {
        const std::vector<cv::Point> polygon = outline(views[i], pattern);
        cv::fillConvexPoly(fill, polygon, viewColour(i, views.size()) * 0.15, cv::LINE_AA);
    }
    cv::add(figure, fill, figure);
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
        std::nth_element(lengths.begin(), lengths.begin() + lengths.size() * 95 / 100, lengths.end());
        largest = lengths[lengths.size() * 95 / 100];
    }
    // The 95th percentile residual is drawn 25 pixels long.
    double const magnification = largest > 0 ? 25.0 / largest : 1.0;
    for (size_t v = 0; v < views.size() && v < fits.size(); ++v) {
        for (size_t i = 0; i < views[v].size() && i < fits[v].residuals.size(); ++i) {
            const cv::Point2d from = views[v][i];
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

cv::Mat viewRmsFigure(std::vector<double> const& rms, double overall) {
    int const width = 640, height = 320, left = 60, bottom = 40, top = 30;
    cv::Mat figure(height, width, CV_8UC3, DARK);
    double const highest = std::max(overall, rms.empty() ? 0.0 : *std::max_element(rms.begin(), rms.end())) * 1.1;
    double const scale = highest > 0 ? (height - bottom - top) / highest : 0;
    double const step = rms.empty() ? 0 : static_cast<double>(width - left - 10) / rms.size();
    for (size_t i = 0; i < rms.size(); ++i) {
        int const x0 = left + static_cast<int>(i * step) + 1, x1 = left + static_cast<int>((i + 1) * step) - 1;
        int const y = height - bottom - static_cast<int>(rms[i] * scale);
        cv::rectangle(figure, {x0, y}, {std::max(x0, x1), height - bottom}, cv::Scalar(200, 150, 60), cv::FILLED);
    }
    int const overallY = height - bottom - static_cast<int>(overall * scale);
    cv::line(figure, {left, overallY}, {width - 10, overallY}, cv::Scalar(80, 80, 255), 1, cv::LINE_AA);
    cv::line(figure, {left, top}, {left, height - bottom}, WHITE, 1);
    cv::line(figure, {left, height - bottom}, {width - 10, height - bottom}, WHITE, 1);
    caption(figure, formatted("%.3f", highest), {4, top + 5}, 0.4);
    caption(figure, "0", {40, height - bottom + 5}, 0.4);
    caption(figure, "RMS of each view (px); red line: overall " + formatted("%.3f", overall), {left, 20});
    caption(figure, "kept views in frame order", {left, height - 12}, 0.45);
    return figure;
}

cv::Mat distortionFigure(CameraModel const& camera) {
    // For each pixel of the ideal (undistorted) image, where the lens puts it.
    cv::Mat mapX, mapY;
    undistortMaps(camera, cv::Mat(), camera.K, camera.size, mapX, mapY);
    cv::Mat magnitude(camera.size, CV_32F);
    for (int y = 0; y < camera.size.height; ++y) {
        for (int x = 0; x < camera.size.width; ++x) {
            magnitude.at<float>(y, x) = std::hypot(mapX.at<float>(y, x) - x, mapY.at<float>(y, x) - y);
        }
    }
    double largest = 0;
    cv::minMaxLoc(magnitude, nullptr, &largest);
    cv::Mat scaled, figure;
    magnitude.convertTo(scaled, CV_8U, largest > 0 ? 255.0 / largest : 0);
    cv::applyColorMap(scaled, figure, cv::COLORMAP_VIRIDIS);
    // Contours every pixel of displacement (every 5 when it is large).
    double const spacing = largest > 20 ? 5 : 1;
    for (double level = spacing; level < largest; level += spacing) {
        cv::Mat band = magnitude >= level;
        std::vector<std::vector<cv::Point>> contours;
        cv::findContours(band, contours, cv::RETR_LIST, cv::CHAIN_APPROX_SIMPLE);
        cv::drawContours(figure, contours, -1, WHITE, 1, cv::LINE_AA);
    }
    caption(figure,
            "distortion: pixel displacement, 0 to " + formatted("%.1f", largest) + " px; contours every " +
                formatted("%.0f", spacing) + " px",
            {10, 20});
    // Colour scale along the bottom.
    int const barLeft = 10, barRight = std::min(camera.size.width - 10, 260), barY = camera.size.height - 20;
    for (int x = barLeft; x < barRight; ++x) {
        cv::Mat level(1, 1, CV_8U, cv::Scalar(255 * (x - barLeft) / std::max(1, barRight - barLeft - 1))), colour;
        cv::applyColorMap(level, colour, cv::COLORMAP_VIRIDIS);
        const cv::Vec3b c = colour.at<cv::Vec3b>(0, 0);
        cv::line(figure, {x, barY}, {x, barY + 10}, cv::Scalar(c[0], c[1], c[2]));
    }
    caption(figure, "0", {barLeft, barY - 4}, 0.4);
    caption(figure, formatted("%.1f px", largest), {barRight - 40, barY - 4}, 0.4);
    return figure;
}

cv::Mat sideBySideFigure(cv::Mat const& left, cv::Mat const& right) {
    cv::Mat a = left.clone(), b = right.clone();
    caption(a, "left camera", {10, a.rows - 40});
    caption(b, "right camera", {10, b.rows - 40});
    if (a.rows != b.rows) cv::resize(b, b, cv::Size(b.cols * a.rows / b.rows, a.rows));
    cv::Mat both;
    cv::hconcat(a, b, both);
    return both;
}

}  // namespace batch
