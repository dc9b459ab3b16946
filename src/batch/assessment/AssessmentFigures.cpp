/*
 * Draws the assessment's results as BGR pictures: heat maps, arrows, bars and thumbnails. The map
 * figures share one path: mapSizeOf enlarges a small frame, canvasFor lays out the title and the
 * map area, and the painting goes into that area in map pixels, so positions in camera pixels must
 * be scaled first. drawHeatMap paints the values and finishes with drawScale, which must get the
 * same top for the colours to read true. Where a result is missing, reasonPanel draws the reason
 * at the same map size instead.
 */
#include "assessment/AssessmentFigures.h"

#include "FisheyeModel.h"
#include "assessment/LensModel.h"

#include <opencv2/calib3d.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <optional>

namespace batch::assessment {
namespace {

// Colours are in OpenCV's blue, green, red order, so ALERT is a red.
const cv::Scalar WHITE(255, 255, 255);
const cv::Scalar DARK(40, 40, 40);
const cv::Scalar ALERT(60, 60, 255);

std::string formatted(char const* format, double value) {
    char text[64];
    // The format must take exactly one double. Longer output is cut to 63 characters and still
    // terminated.
    std::snprintf(text, sizeof text, format, value);
    return text;
}

// A value with as many decimals as its size needs.
std::string shortNumber(double value) {
    double const size = std::abs(value);
    // 123.4 gives "123", 12.34 gives "12.3" and 0.1234 gives "0.123". The size is judged before
    // rounding, so 9.996 becomes "10.00".
    return formatted(size >= 100 ? "%.0f" : size >= 10 ? "%.1f" : size >= 1 ? "%.2f" : "%.3f", value);
}

void text(cv::Mat& image, std::string const& line, cv::Point origin, FigureText const& style, double factor = 1.0,
          cv::Scalar colour = WHITE) {
    double const scale = style.scale * factor;
    int const thickness = std::max(1, static_cast<int>(std::lround(style.thickness * factor)));
    // A black, wider copy goes down first as an outline, so the text stays readable on bright and
    // dark colours alike.
    cv::putText(image, line, origin, cv::FONT_HERSHEY_SIMPLEX, scale, cv::Scalar(0, 0, 0), thickness + 2, cv::LINE_AA);
    cv::putText(image, line, origin, cv::FONT_HERSHEY_SIMPLEX, scale, colour, thickness, cv::LINE_AA);
}

// A round level as short as it can be written ("0.8", "5", "250").
std::string levelLabel(double value) { return formatted("%g", std::round(value * 1e6) / 1e6); }

// Scale and thickness must be computed as in text(), with the same factor, or wrapping and
// placement would not match what is drawn.
int textWidth(std::string const& line, FigureText const& style, double factor = 1.0) {
    int baseline = 0;
    return cv::getTextSize(line, cv::FONT_HERSHEY_SIMPLEX, style.scale * factor,
                           std::max(1, static_cast<int>(std::lround(style.thickness * factor))), &baseline)
        .width;
}

// Words of `line` over several lines no wider than `width`.
std::vector<std::string> wrapped(std::string const& line, int width, FigureText const& style) {
    std::vector<std::string> lines;
    std::string current, word;
    auto flush = [&] {
        // Several spaces in a row leave an empty word here and so collapse into one.
        if (word.empty()) return;
        const std::string candidate = current.empty() ? word : current + " " + word;
        // A line is broken before the word that would overflow it. A single word wider than the
        // limit still gets a line of its own, uncut.
        if (!current.empty() && textWidth(candidate, style) > width) {
            lines.push_back(current);
            current = word;
        } else {
            current = candidate;
        }
        word.clear();
    };
    for (char c : line) {
        if (c == ' ')
            flush();
        else
            word += c;
    }
    // The last word has no space after it, so it has to be flushed here.
    flush();
    if (!current.empty()) lines.push_back(current);
    return lines;
}

cv::Scalar viewColour(size_t i, size_t n) {
    // Hue in 8-bit OpenCV images runs from 0 to 179, and i below n stays inside that: four views
    // get 0, 45, 90 and 135.
    cv::Mat hsv(1, 1, CV_8UC3, cv::Scalar(static_cast<int>(180.0 * i / std::max<size_t>(n, 1)), 220, 255)), bgr;
    cv::cvtColor(hsv, bgr, cv::COLOR_HSV2BGR);
    const cv::Vec3b c = bgr.at<cv::Vec3b>(0, 0);
    return cv::Scalar(c[0], c[1], c[2]);
}

// The smallest of 1, 2, 2.5, 5 times a power of ten at or above x.
double niceCeiling(double x) {
    // The negated test catches NaN as well as zero and negative values, so the logarithm below
    // gets a positive number.
    if (!(x > 0) || !std::isfinite(x)) return 1;
    double const power = std::pow(10.0, std::floor(std::log10(x)));
    for (double m : {1.0, 2.0, 2.5, 5.0, 10.0}) {
        // For 0.03 the power is 0.01; 0.025 is too small, so the result is 0.05. The tolerance
        // keeps a value such as 0.2 from being lifted to the next level by rounding.
        if (m * power >= x * (1 - 1e-9)) return m * power;
    }
    return 10 * power;
}

// A round step that divides [0, top] into four to ten parts.
double niceStep(double top) {
    // The top must be above zero, which the callers ensure by flooring theirs.
    double const power = std::pow(10.0, std::floor(std::log10(top)));
    for (double m : {0.1, 0.2, 0.5, 1.0, 2.0, 5.0}) {
        // The first multiple giving at most ten parts wins: a top of 5 gives a step of 0.5, and 25
        // gives a step of 5 because 2 would make 12.5 parts.
        if (top / (m * power) <= 10) return m * power;
    }
    return power;
}

// Frames narrower than the minimum are enlarged in proportion; wider ones keep their size.
double figureScale(cv::Size image) { return std::max(1.0, static_cast<double>(MIN_FIGURE_WIDTH) / image.width); }

cv::Mat hatched(cv::Size size) {
    cv::Mat hatch(size, CV_8UC3, cv::Scalar(70, 70, 70));
    int const spacing = std::max(8, size.width / 80);
    // The lines run down to the right at 45 degrees, so they must start one height left of the
    // image to reach its lower left corner.
    for (int x = -size.height; x < size.width; x += spacing) {
        cv::line(hatch, {x, 0}, {x + size.height, size.height}, cv::Scalar(120, 120, 120), 1, cv::LINE_AA);
    }
    return hatch;
}

// A figure frame: the map under a title strip, a colour scale on the right.
struct Canvas {
    cv::Mat image;
    cv::Rect map;
    FigureText style;
};

Canvas canvasFor(cv::Size mapSize, std::string const& title, bool scaleColumn) {
    Canvas canvas;
    canvas.style = FigureText::forWidth(mapSize.width);
    // The colour scale's bar, ticks and labels have to fit in six line heights.
    int const right = scaleColumn ? canvas.style.lineHeight * 6 : 0;
    // The title over as many lines as the figure's width needs.
    const std::vector<std::string> lines =
        wrapped(title, mapSize.width + right - canvas.style.lineHeight, canvas.style);
    int const step = canvas.style.lineHeight * 5 / 4;
    // At least one line is reserved even for an empty title. With a line height of 40 the step is
    // 50, so one line makes a strip of 80 and two make 130.
    int const strip = canvas.style.lineHeight * 3 / 4 + step * static_cast<int>(std::max<size_t>(1, lines.size()));
    canvas.image = cv::Mat(mapSize.height + strip, mapSize.width + right, CV_8UC3, DARK);
    canvas.map = cv::Rect(0, strip, mapSize.width, mapSize.height);
    for (size_t i = 0; i < lines.size(); ++i) {
        text(canvas.image, lines[i], {canvas.style.lineHeight / 2, step * static_cast<int>(i + 1)}, canvas.style);
    }
    return canvas;
}

// The colour scale right of the map: top to zero, ticks every `step`.
void drawScale(Canvas& canvas, double top, double step, bool beyond, std::string const& unit) {
    FigureText const& style = canvas.style;
    int const x = canvas.map.br().x + style.lineHeight / 2;
    // One line height is left free at both ends, so that the labels of the top and of zero stay
    // within the map's height.
    int const y0 = canvas.map.y + style.lineHeight, y1 = canvas.map.br().y - style.lineHeight;
    // The bar: one column of levels, top to bottom, coloured at once and widened.
    cv::Mat levels(y1 - y0 + 1, 1, CV_8U), bar;
    // The bottom row gets level 0 and the top row 255, the same levels that the map's values are
    // given, so bar and map agree in colour.
    for (int y = y0; y <= y1; ++y)
        levels.at<uchar>(y - y0) = cv::saturate_cast<uchar>(255.0 * (y1 - y) / std::max(1, y1 - y0));
    cv::applyColorMap(levels, bar, cv::COLORMAP_VIRIDIS);
    cv::resize(bar, bar, cv::Size(style.lineHeight, bar.rows), 0, 0, cv::INTER_NEAREST);
    bar.copyTo(canvas.image(cv::Rect(x, y0, bar.cols, bar.rows)));
    auto tick = [&](double value, std::string const& label) {
        // Zero falls on the bar's bottom and top on its upper end, which requires a top above
        // zero.
        int const y = y1 - static_cast<int>(std::lround((y1 - y0) * value / top));
        cv::line(canvas.image, {x + style.lineHeight, y}, {x + style.lineHeight * 3 / 2, y}, WHITE, 1);
        text(canvas.image, label, {x + style.lineHeight * 8 / 5, y + style.lineHeight / 4}, style, 0.7);
    };
    tick(0, "0");
    // The small addition saves the last tick when the quotient lands just under a whole number.
    int const ticks = static_cast<int>(std::floor(top / step + 1e-9));
    for (int i = 1; i <= ticks; ++i) {
        // The top gets its own label below, and a tick closer to it than a quarter step would
        // print over it. With top 5 and step 0.5 the tenth tick is left out this way.
        if (std::abs(i * step - top) < 0.25 * step) continue;
        tick(i * step, levelLabel(i * step));
    }
    tick(top, (beyond ? ">" : "") + shortNumber(top) + " " + unit);
}

struct HeatMap {
    cv::Mat values;        // CV_32F at any resolution of the frame; NaN where there is none
    cv::Mat mask;          // optional CV_8U, 255 where the values mean something
    bool cells = false;    // one flat block a value (else smooth)
    bool contours = true;  // lines at round values
    double top = 0;        // the scale's end; 0 for the largest value
    std::string unit = "px";
};

// Draws the map into the canvas and its colour scale beside it; returns the values at map size.
void drawHeatMap(Canvas& canvas, HeatMap const& heat, cv::Mat const& background = cv::Mat()) {
    cv::Size const size = canvas.map.size();
    cv::Mat finite = heat.values == heat.values;  // false at NaN
    cv::Mat zeroed = heat.values.clone();
    // NaN must go before resizing, since interpolation would spread it into the neighbouring
    // pixels.
    zeroed.setTo(0, ~finite);
    cv::Mat weight;
    // The comparison gives 255 for a number and 0 for NaN; scaled to 1 and 0 it serves as a
    // weight.
    finite.convertTo(weight, CV_32F, 1.0 / 255);
    cv::Mat values, weights;
    int const interpolation = heat.cells ? cv::INTER_NEAREST : cv::INTER_LINEAR;
    cv::resize(zeroed, values, size, 0, 0, interpolation);
    cv::resize(weight, weights, size, 0, 0, interpolation);
    cv::Mat valid = weights > 0.5;
    // Dividing by the resized weight undoes the pull of the zeros put in for NaN. Where a 4 has
    // weight 0.75 beside a gap, the resized value 3 becomes 4 again. The floor avoids dividing by
    // zero in the gaps, which are not valid anyway.
    cv::divide(values, cv::max(weights, 1e-6), values);
    if (!heat.mask.empty()) {
        cv::Mat extra;
        // Nearest neighbour keeps the mask at its original values instead of blending its edge.
        cv::resize(heat.mask, extra, size, 0, 0, cv::INTER_NEAREST);
        valid &= extra > 0;
    }
    double largest = 0;
    cv::minMaxLoc(values, nullptr, &largest, nullptr, nullptr, valid);
    // The floor keeps the level scaling and the step finite when every value is zero.
    double const top = heat.top > 0 ? heat.top : std::max(largest, 1e-9);
    bool const beyond = largest > top * (1 + 1e-6);

    cv::Mat levels, colour;
    // The conversion saturates, so values beyond the top take the last colour; the scale then
    // marks its top with ">".
    values.convertTo(levels, CV_8U, 255.0 / top);
    cv::applyColorMap(levels, colour, cv::COLORMAP_VIRIDIS);
    if (!background.empty()) {
        cv::Mat under;
        cv::resize(background.channels() == 1 ? background : background, under, size);
        if (under.channels() == 1) cv::cvtColor(under, under, cv::COLOR_GRAY2BGR);
        cv::addWeighted(colour, 0.7, under, 0.3, 0, colour);
    }
    // The hatching goes on after the blend with the background, so areas without values are
    // hatched plainly, with no picture showing through.
    hatched(size).copyTo(colour, ~valid);
    // The target is a view into the canvas image of the same size and type as the colours, so the
    // copy and all later drawing land in the canvas itself.
    cv::Mat target = canvas.image(canvas.map);
    colour.copyTo(target);

    double const step = niceStep(top);
    if (heat.contours) {
        // The top gets no line. The small margin keeps a level that summing has left just under it
        // from being drawn.
        for (double level = step; level < top * (1 - 1e-9); level += step) {
            // The line is the outline of the area at or above the level, so it also follows the
            // edge of the valid area where high values meet it.
            cv::Mat band = (values >= level) & valid;
            std::vector<std::vector<cv::Point>> contours;
            cv::findContours(band, contours, cv::RETR_LIST, cv::CHAIN_APPROX_SIMPLE);
            cv::drawContours(target, contours, -1, WHITE, std::max(1, canvas.style.thickness / 2), cv::LINE_AA);
            for (auto const& contour : contours) {
                // Rings shorter than eight line heights are drawn but get no label, which would
                // cover them.
                if (cv::arcLength(contour, true) < 8 * canvas.style.lineHeight) continue;
                cv::Point const at = contour[contour.size() / 2];
                // Labels too near an edge are dropped. The right margin is three line heights
                // because the text runs to the right from its point.
                if (at.x < canvas.style.lineHeight || at.x > size.width - 3 * canvas.style.lineHeight ||
                    at.y < canvas.style.lineHeight || at.y > size.height - canvas.style.lineHeight)
                    continue;
                text(target, levelLabel(level), at, canvas.style, 0.7);
            }
        }
    }

    drawScale(canvas, top, step, beyond, heat.unit);
}

cv::Mat reasonPanel(cv::Size mapSize, std::string const& title, std::string const& reason) {
    Canvas canvas = canvasFor(mapSize, title, false);
    int y = canvas.map.y + canvas.style.lineHeight * 2;
    for (std::string const& line : wrapped(reason, mapSize.width - 2 * canvas.style.lineHeight, canvas.style)) {
        // Lines are placed from two line heights below the title strip, one and a half apart, with
        // a margin of one on either side.
        text(canvas.image, line, {canvas.style.lineHeight, y}, canvas.style);
        y += canvas.style.lineHeight * 3 / 2;
    }
    return canvas.image;
}

cv::Size mapSizeOf(cv::Size image) {
    double const s = figureScale(image);
    return {static_cast<int>(std::lround(image.width * s)), static_cast<int>(std::lround(image.height * s))};
}

}  // namespace

FigureText FigureText::forWidth(int width) {
    FigureText style;
    // A width of 1600 gives scale 1, thickness 2 and line height 40. At 320 the scale is held at
    // 0.4, with thickness 1 and line height 16.
    style.scale = std::max(0.4, width / 1600.0);
    style.thickness = std::max(1, static_cast<int>(std::lround(style.scale * 2)));
    style.lineHeight = std::max(14, static_cast<int>(std::lround(style.scale * 40)));
    return style;
}

cv::Mat uncertaintyFigure(CalibrationAssessment const& assessment) {
    ProjectionUncertainty const& u = assessment.uncertainty();
    cv::Size const mapSize = mapSizeOf(assessment.camera().size);
    // This return comes before the central figures and the per-pixel values are read, as they are
    // wanted just for a reliable result.
    if (!u.reliable()) return reasonPanel(mapSize, "projection uncertainty", "none: " + u.problem());
    Canvas canvas =
        canvasFor(mapSize,
                  "projection uncertainty (1 sigma): median " + shortNumber(u.central().medianPx) + " px, worst " +
                      shortNumber(u.central().worstPx) + " px over the central 80 %; hatched: no ray",
                  true);
    HeatMap heat;
    heat.values = assessment.grid().asImage(u.perPixel());
    heat.mask = assessment.validity().imageMask();
    // The central part decides the scale; the corners beyond it saturate.
    double largest = 0;
    // The comparison of the values with themselves masks out NaN, so the maximum is over real
    // numbers.
    cv::minMaxLoc(heat.values, nullptr, &largest, nullptr, nullptr, heat.values == heat.values);
    // With a central worst of 0.4 and a largest of 3, the smaller of 3 and 0.6 is 0.6, and the
    // scale ends at 1.
    heat.top = niceCeiling(std::min(largest, 1.5 * u.central().worstPx));
    drawHeatMap(canvas, heat);
    return canvas.image;
}

cv::Mat crossValidationFigure(CalibrationAssessment const& assessment) {
    // The local name cv does not get in the way of cv::Size and the like, because a name before ::
    // is looked up among namespaces and types.
    CrossValidation const& cv = assessment.crossValidation();
    cv::Size const mapSize = mapSizeOf(assessment.camera().size);
    if (!cv.done()) return reasonPanel(mapSize, "cross-validation", "not done: " + cv.skipReason());
    Canvas canvas = canvasFor(mapSize,
                              "halves of the views compared (" + std::to_string(cv.splits()) + " splits): median " +
                                  shortNumber(cv.central().medianPx) + " px, worst " +
                                  shortNumber(cv.central().worstPx) + " px over the central 80 %",
                              true);
    HeatMap heat;
    heat.values = assessment.grid().asImage(cv.perPixel());
    heat.mask = assessment.validity().imageMask();
    double largest = 0;
    cv::minMaxLoc(heat.values, nullptr, &largest, nullptr, nullptr, heat.values == heat.values);
    // The same rule as for the uncertainty, applied to this map's own values, so the two figures
    // may end at different tops and their colours cannot be compared directly.
    heat.top = niceCeiling(std::min(largest, 1.5 * cv.central().worstPx));
    drawHeatMap(canvas, heat);
    return canvas.image;
}

cv::Mat coverageHeatFigure(CalibrationAssessment const& assessment, cv::Mat const& background) {
    CoverageMap const& coverage = assessment.coverage();
    cv::Size const image = assessment.camera().size;
    cv::Size const mapSize = mapSizeOf(image);
    Canvas canvas = canvasFor(mapSize,
                              "circle centres per cell: " + std::to_string(assessment.views().size()) + " views, " +
                                  formatted("%.0f", 100 * coverage.coveredShare()) + " % of the cells covered",
                              true);
    HeatMap heat;
    // The heat map works on floats. The counts hold no NaN, so empty cells are coloured as zero
    // and not hatched.
    coverage.counts().convertTo(heat.values, CV_32F);
    heat.cells = true;
    heat.contours = false;
    heat.unit = "points";
    double largest = 0;
    cv::minMaxLoc(heat.values, nullptr, &largest);
    // With no points at all the scale still runs from 0 to 1.
    heat.top = std::max(1.0, largest);
    drawHeatMap(canvas, heat, background);
    cv::Mat target = canvas.image(canvas.map);
    // The factor from camera pixels to map pixels, applied to outlines and cells alike.
    double const s = static_cast<double>(mapSize.width) / image.width;
    // Outlines of the views' grids on top.
    auto const& views = assessment.views();
    for (size_t i = 0; i < views.size(); ++i) {
        std::vector<cv::Point2f> points, hull;
        for (cv::Point2d const& p : views[i].image)
            points.emplace_back(static_cast<float>(p.x * s), static_cast<float>(p.y * s));
        // Fewer than three points enclose no area, so such a view gets no outline, though it keeps
        // its place in the colour order.
        if (points.size() < 3) continue;
        cv::convexHull(points, hull);
        std::vector<cv::Point> polygon;
        for (cv::Point2f const& p : hull) polygon.emplace_back(cvRound(p.x), cvRound(p.y));
        cv::polylines(target, std::vector<std::vector<cv::Point>>{polygon}, true, viewColour(i, views.size()), 1,
                      cv::LINE_AA);
    }
    // Each cell's count; uncovered cells framed.
    for (int r = 0; r < coverage.counts().rows; ++r) {
        for (int c = 0; c < coverage.counts().cols; ++c) {
            const cv::Rect cell = coverage.cell(r, c);
            // Position and size are rounded separately, so neighbouring frames may differ by a
            // pixel.
            const cv::Rect scaled(cvRound(cell.x * s), cvRound(cell.y * s), cvRound(cell.width * s),
                                  cvRound(cell.height * s));
            int const count = coverage.counts().at<int>(r, c);
            // The counts come after the colours and the outlines, so that they stay on top.
            if (count == 0) cv::rectangle(target, scaled, ALERT, canvas.style.thickness + 1);
            text(target, std::to_string(count),
                 {scaled.x + canvas.style.lineHeight / 3, scaled.y + canvas.style.lineHeight}, canvas.style, 0.8,
                 count == 0 ? ALERT : WHITE);
        }
    }
    return canvas.image;
}

cv::Mat distortionMapFigure(CameraModel const& camera, ModelValidity const& validity) {
    // For each pixel of the image (sampled every few pixels), how far it lies from where a pinhole
    // camera of the same matrix would put its ray.
    const PixelGrid samples(camera.size, std::max(2, camera.size.width / 4));
    // Samples start as NaN and stay so where no ray is found, which leaves them out of the maximum
    // and hatches them in the figure.
    std::vector<double> moved(samples.pixels().size(), std::numeric_limits<double>::quiet_NaN());
    for (size_t i = 0; i < moved.size(); ++i) {
        const cv::Point2d pixel = samples.pixels()[i];
        const std::optional<cv::Point2d> ray = validity.rayOf(pixel);
        if (!ray) continue;
        // The ray is put back through the camera matrix without distortion. A lens with none would
        // land on the pixel it started from and give zero.
        const cv::Point2d pinhole = toPixel(camera, *ray);
        moved[i] = std::hypot(pinhole.x - pixel.x, pinhole.y - pixel.y);
    }
    // Hatched: pixels without a ray, and pixels whose pinhole ray lies beyond where the model holds.
    cv::Mat mask;
    cv::bitwise_and(validity.imageMask(), validity.idealMask(), mask);
    HeatMap heat;
    heat.values = samples.asImage(moved);
    heat.mask = mask;
    cv::Mat small;
    // The mask is brought to the samples' resolution, so that the maximum in the title leaves out
    // samples that the figure hatches.
    cv::resize(mask, small, heat.values.size(), 0, 0, cv::INTER_NEAREST);
    double largest = 0;
    cv::minMaxLoc(heat.values, nullptr, &largest, nullptr, nullptr, (heat.values == heat.values) & small);
    std::string title = "distortion: pixel displacement, 0 to " + shortNumber(largest) + " px";
    if (!validity.validOverFrame())
        title += "; hatched: the model breaks down (" + std::string(breakdownName(validity.breakdown())) + ")";
    // The floor gives a lens with hardly any distortion a usable scale.
    heat.top = std::max(largest, 1e-3);
    if (camera.fisheye) {
        // The pinhole picture of a ray runs to infinity toward 90 degrees off the axis: the scale
        // ends at the largest displacement over the central 80 %, the corners beyond it.
        double central = 0;
        for (size_t i = 0; i < moved.size(); ++i) {
            if (samples.central(i) && std::isfinite(moved[i])) central = std::max(central, moved[i]);
        }
        // The scale is shortened when something outside the central part is larger; otherwise it
        // already ends at the largest value.
        if (central > 0 && central < largest) {
            heat.top = niceCeiling(central);
            title += " (the scale ends at the central 80 %'s)";
        }
    }
    // The canvas comes last because the number of title lines sets its height, and the title is
    // complete just now.
    Canvas canvas = canvasFor(mapSizeOf(camera.size), title, true);
    drawHeatMap(canvas, heat);
    return canvas.image;
}

cv::Mat residualArrowFigure(CalibrationAssessment const& assessment) {
    CameraModel const& camera = assessment.camera();
    auto const& views = assessment.views();
    std::vector<std::vector<cv::Point2d>> residuals;
    std::vector<double> lengths;
    for (AssessedView const& view : views) {
        std::vector<cv::Point2d> projected;
        // The projections come in the order of the object points, which is the order of the
        // detected ones, so equal indices belong to one circle.
        projectThrough(camera, view.object, view.rvec, view.tvec, projected);
        residuals.emplace_back();
        for (size_t i = 0; i < view.image.size(); ++i) {
            residuals.back().push_back(view.image[i] - projected[i]);
            lengths.push_back(std::hypot(residuals.back().back().x, residuals.back().back().y));
        }
    }
    double typical = 0;
    if (!lengths.empty()) {
        // Of 200 lengths the one at index 190 is taken. The selection reorders the lengths, which
        // is harmless because the arrows are drawn from the residuals.
        std::nth_element(lengths.begin(), lengths.begin() + lengths.size() * 95 / 100, lengths.end());
        typical = lengths[lengths.size() * 95 / 100];
    }
    cv::Size const mapSize = mapSizeOf(camera.size);
    double const s = static_cast<double>(mapSize.width) / camera.size.width;
    double const keyLength = 0.05 * mapSize.width;  // the 95th percentile is drawn this long
    // Map pixels per camera pixel of residual. If all residuals are zero the factor is 1 and the
    // arrows have no length.
    double const magnification = typical > 0 ? keyLength / typical : 1.0;
    // The title states the enlargement against the picture: 200 map pixels a camera pixel on a map
    // drawn at twice the size is 100 times.
    Canvas canvas = canvasFor(
        mapSize, "residuals, detected minus projected, magnified " + formatted("%.0f", magnification / s) + " times",
        false);
    cv::Mat target = canvas.image(canvas.map);
    int const thickness = std::max(1, canvas.style.thickness / 2);
    for (size_t v = 0; v < views.size(); ++v) {
        for (size_t i = 0; i < views[v].image.size(); ++i) {
            const cv::Point2d from = views[v].image[i] * s;
            // The residual is not multiplied by s as well, since the magnification already leads
            // to map pixels.
            const cv::Point2d to = from + residuals[v][i] * magnification;
            cv::circle(target, from, thickness, cv::Scalar(160, 160, 160), cv::FILLED, cv::LINE_AA);
            cv::arrowedLine(target, from, to, viewColour(v, views.size()), thickness, cv::LINE_AA, 0, 0.3);
        }
    }
    // The key, bottom left: an arrow as long as the 95th percentile residual.
    FigureText const& style = canvas.style;
    const cv::Point keyFrom(style.lineHeight, mapSize.height - style.lineHeight);
    const cv::Point keyTo(keyFrom.x + cvRound(keyLength), keyFrom.y);
    // The box is filled after the arrows so that the key stays readable over them. Its width is
    // measured on a sample text with as many digits as a typical value below ten.
    cv::rectangle(target, {keyFrom.x - style.lineHeight / 2, keyFrom.y - style.lineHeight},
                  {keyTo.x + textWidth("= 0.000 px (95th percentile)", style, 0.8) + style.lineHeight,
                   keyFrom.y + style.lineHeight / 2},
                  DARK, cv::FILLED);
    cv::arrowedLine(target, keyFrom, keyTo, WHITE, canvas.style.thickness, cv::LINE_AA, 0, 0.3);
    text(target, "= " + formatted("%.3f", typical) + " px (95th percentile)",
         {keyTo.x + style.lineHeight / 2, keyFrom.y + style.lineHeight / 4}, style, 0.8);
    return canvas.image;
}

cv::Mat viewBarsFigure(std::vector<double> const& rms, std::vector<std::string> const& labels, double overall) {
    size_t const n = rms.size();
    // Each bar gets about 28 pixels, so 60 views ask for 1820; few views still fill the minimum
    // width.
    int const width = std::max(MIN_FIGURE_WIDTH, static_cast<int>(n) * 28 + 140);
    // The text stops growing at a width of 1600, so a chart of many views gets longer but not
    // coarser.
    const FigureText style = FigureText::forWidth(std::min(width, 1600));
    FigureText const small{style.scale * 0.75, std::max(1, style.thickness - 1), style.lineHeight * 3 / 4};
    // Labels stand upright under their bars.
    int longest = 0;
    for (std::string const& label : labels) longest = std::max(longest, textWidth(label, small));
    // The longest label sets the strip's height, at least one line and at most 260 pixels; longer
    // labels are shortened below.
    int const labelHeight = std::min(std::max(longest + 10, style.lineHeight), 260);
    int const plotHeight = 400, top = style.lineHeight * 2, left = style.lineHeight * 4;
    int const height = top + plotHeight + labelHeight + style.lineHeight;
    cv::Mat figure(height, width, CV_8UC3, DARK);
    // The overall value counts too, so its line stays inside the plot, and a tenth is left free
    // above the highest.
    double const highest = std::max(overall, n ? *std::max_element(rms.begin(), rms.end()) : 0.0) * 1.1;
    double const scale = highest > 0 ? plotHeight / highest : 0;
    double const step = n ? static_cast<double>(width - left - 10) / n : 0;
    int const base = top + plotHeight;
    for (size_t i = 0; i < n; ++i) {
        // One pixel is left free on either side of a bar. Where that leaves no width, the
        // rectangle below falls back to a single column.
        int const x0 = left + static_cast<int>(i * step) + 1, x1 = left + static_cast<int>((i + 1) * step) - 1;
        int const y = base - static_cast<int>(rms[i] * scale);
        cv::rectangle(figure, {x0, y}, {std::max(x0, x1), base}, cv::Scalar(200, 150, 60), cv::FILLED);
        // Fewer labels than values are allowed; the remaining bars stay unnamed.
        if (i >= labels.size()) continue;
        // The label drawn across a strip, turned upright, under the bar's middle.
        std::string label = labels[i];
        // Four characters go and two dots come, so each pass shortens by two: "frame 123" becomes
        // "frame..". The loop ends at three characters even if those are still too wide.
        while (label.size() > 3 && textWidth(label, small) > labelHeight - 10)
            label = label.substr(0, label.size() - 4) + "..";
        cv::Mat strip(small.lineHeight + 4, labelHeight, CV_8UC3, DARK);
        // The text ends near the strip's right edge, which the counterclockwise turn brings to the
        // top, so labels of different length all end just under their bars.
        text(strip, label, {labelHeight - 5 - textWidth(label, small), small.lineHeight}, small);
        cv::Mat upright;
        cv::rotate(strip, upright, cv::ROTATE_90_COUNTERCLOCKWISE);
        int const centre = (x0 + x1) / 2 - upright.cols / 2;
        // The clamp keeps the labels of the outermost bars inside the figure.
        const cv::Rect place(std::clamp(centre, 0, width - upright.cols), base + 4, upright.cols, upright.rows);
        if (place.br().y <= height && place.br().x <= width) upright.copyTo(figure(place));
    }
    // Drawn after the bars so that the line crosses over them.
    int const overallY = base - static_cast<int>(overall * scale);
    cv::line(figure, {left, overallY}, {width - 10, overallY}, cv::Scalar(80, 80, 255), style.thickness, cv::LINE_AA);
    cv::line(figure, {left, top}, {left, base}, WHITE, 1);
    cv::line(figure, {left, base}, {width - 10, base}, WHITE, 1);
    text(figure, shortNumber(highest), {4, top + style.lineHeight / 2}, style, 0.8);
    text(figure, "0", {left - style.lineHeight, base}, style, 0.8);
    text(figure, "RMS of each view (px); red line: overall " + formatted("%.3f", overall) + " px",
         {left, top - style.lineHeight / 2}, style);
    return figure;
}

cv::Mat pairFigure(cv::Mat const& left, cv::Mat const& right) {
    int const width = std::max(left.cols, right.cols);
    const FigureText style = FigureText::forWidth(std::min(width, MIN_FIGURE_WIDTH));
    auto const named = [&](cv::Mat const& figure, std::string const& name) {
        cv::Mat strip(style.lineHeight * 3 / 2, width, CV_8UC3, cv::Scalar(25, 25, 25));
        text(strip, name, {style.lineHeight / 2, style.lineHeight}, style);
        // Stacking needs equal widths and types, so the narrower figure is padded on its right.
        // The figures must be 8-bit with three channels for the copy to write into this image.
        cv::Mat padded(figure.rows, width, CV_8UC3, DARK);
        figure.copyTo(padded(cv::Rect(0, 0, figure.cols, figure.rows)));
        cv::Mat out;
        cv::vconcat(strip, padded, out);
        return out;
    };
    cv::Mat both;
    cv::vconcat(named(left, "left camera"), named(right, "right camera"), both);
    return both;
}

cv::Mat textPanel(cv::Size image, std::string const& title, std::string const& text) {
    return reasonPanel(mapSizeOf(image), title, text);
}

cv::Mat verticalDisparityFigure(RectifiedDisparity const& disparity, cv::Size image, double rms, double baseline) {
    cv::Size const mapSize = mapSizeOf(image);
    Canvas canvas =
        canvasFor(mapSize,
                  "stereo: RMS " + formatted("%.3f", rms) + " px, baseline " + formatted("%.4f", baseline) +
                      " m; vertical disparity after rectification, median " + shortNumber(disparity.medianPx) + " px",
                  true);
    // The top is rounded up from the worst value, with a floor so that a perfect pair still gets a
    // scale.
    double const top = niceCeiling(std::max(disparity.worstPx, 1e-3));
    cv::Mat target = canvas.image(canvas.map);
    double const s = static_cast<double>(mapSize.width) / image.width;
    int const radius = std::max(2, canvas.style.lineHeight / 5);
    for (size_t i = 0; i < disparity.at.size(); ++i) {
        // Sign is dropped: 0.3 px up or down with a top of 0.5 gives level 153. Anything above the
        // top takes the last colour.
        cv::Mat level(1, 1, CV_8U, cv::Scalar(std::min(255.0, 255.0 * std::abs(disparity.verticalPx[i]) / top))), c;
        cv::applyColorMap(level, c, cv::COLORMAP_VIRIDIS);
        const cv::Vec3b v = c.at<cv::Vec3b>(0, 0);
        cv::circle(target, disparity.at[i] * s, radius, cv::Scalar(v[0], v[1], v[2]), cv::FILLED, cv::LINE_AA);
    }
    drawScale(canvas, top, niceStep(top), false, "px");
    return canvas.image;
}

cv::Mat viewThumbnail(cv::Mat const& frame, std::vector<cv::Point2d> const& centres, cv::Size pattern,
                      std::string const& label, int width) {
    cv::Mat picture;
    if (frame.empty()) {
        // Without a frame a dark picture of 4 to 3 stands in, and the caption below is still
        // added.
        picture = cv::Mat(width * 3 / 4, width, CV_8UC3, DARK);
    } else {
        double const s = static_cast<double>(width) / frame.cols;
        // Area interpolation averages the pixels it merges, which keeps the small circles from
        // breaking up when shrunk.
        cv::resize(frame, picture, cv::Size(width, std::max(1, cvRound(frame.rows * s))), 0, 0, cv::INTER_AREA);
        if (picture.channels() == 1) cv::cvtColor(picture, picture, cv::COLOR_GRAY2BGR);
        std::vector<cv::Point2f> points;
        for (cv::Point2d const& p : centres)
            points.emplace_back(static_cast<float>(p.x * s), static_cast<float>(p.y * s));
        // The pattern is drawn when all of its centres are there, since the drawing joins them in
        // grid order.
        if (static_cast<int>(points.size()) == pattern.area())
            cv::drawChessboardCorners(picture, pattern, points, true);
    }
    FigureText const small{std::max(0.4, width / 600.0), 1, std::max(14, width / 15)};
    // As wide as the picture, which the stacking below requires.
    cv::Mat caption(small.lineHeight + 8, picture.cols, CV_8UC3, DARK);
    std::string shown = label;
    while (shown.size() > 3 && textWidth(shown, small) > width - 8) shown = shown.substr(0, shown.size() - 4) + "..";
    text(caption, shown, {4, small.lineHeight + 2}, small);
    cv::Mat thumbnail;
    cv::vconcat(picture, caption, thumbnail);
    return thumbnail;
}

cv::Mat thumbnailSheet(std::vector<cv::Mat> const& thumbnails, int columns) {
    // One pixel instead of an empty image, so the result can be handled like any other picture.
    if (thumbnails.empty()) return cv::Mat(1, 1, CV_8UC3, DARK);
    int cellWidth = 0, cellHeight = 0;
    for (cv::Mat const& t : thumbnails)
        cellWidth = std::max(cellWidth, t.cols), cellHeight = std::max(cellHeight, t.rows);
    // No more columns than thumbnails, and at least one even if zero are asked for, since the row
    // count divides by this.
    int const across = std::max(1, std::min(columns, static_cast<int>(thumbnails.size())));
    // Rounds up: 7 thumbnails in 3 columns need 3 rows.
    int const down = (static_cast<int>(thumbnails.size()) + across - 1) / across;
    int const gap = 6;
    cv::Mat sheet(down * (cellHeight + gap) + gap, across * (cellWidth + gap) + gap, CV_8UC3, cv::Scalar(25, 25, 25));
    for (size_t i = 0; i < thumbnails.size(); ++i) {
        cv::Mat t = thumbnails[i];
        // A picture of another type is left out and its cell stays blank, so the others keep their
        // places.
        if (t.type() != CV_8UC3) continue;
        int const r = static_cast<int>(i) / across, c = static_cast<int>(i) % across;
        // Cells are as large as the largest thumbnail; a smaller one sits in its cell's upper left
        // corner.
        t.copyTo(sheet(cv::Rect(gap + c * (cellWidth + gap), gap + r * (cellHeight + gap), t.cols, t.rows)));
    }
    return sheet;
}

}  // namespace batch::assessment
