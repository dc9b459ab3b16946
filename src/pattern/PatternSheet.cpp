#include "PatternSheet.h"

#include <algorithm>
#include <cmath>
#include <sstream>

namespace pattern {
namespace {

// The reference sheet: A4 landscape, 1753 x 1239 units at 150 units to the inch, its corner cut
// from (169, 1239) to (0, 1043). Other papers keep the cut's proportions.
constexpr double CUT_ALONG_BOTTOM = 169.0 / 1753.0;  // of the landscape width
constexpr double CUT_UP_SIDE = 196.0 / 1239.0;       // of the landscape height

constexpr double CIRCLE_RADIUS = 0.3;           // grid units
constexpr double TOP_STRIP = 16;                // mm kept free of circles for the text lines
constexpr double BOTTOM_STRIP = 16;             // mm kept free for the check line
constexpr double SIDE_MARGIN = 8;               // mm
constexpr double CUT_CLEARANCE = 3;             // mm between the cut and the nearest circle's edge
constexpr double TEXT_SIZE = 3;                 // mm
constexpr double TEXT_BASELINES[] = {9, 13.5};  // mm from the top edge
constexpr double CHECK_LINE_FROM_BOTTOM = 10;   // mm

struct PaperSize {
    double longSide;   // mm
    double shortSide;  // mm
};

PaperSize paperSize(Paper paper) {
    switch (paper) {
        case Paper::A4: return {297, 210};
        case Paper::A3: return {420, 297};
        case Paper::Letter: return {279.4, 215.9};
    }
    return {297, 210};
}

std::string metres(double value) {
    std::ostringstream text;
    text << value;
    return text.str();
}

}  // namespace

char const* paperName(Paper paper) {
    switch (paper) {
        case Paper::A4: return "A4";
        case Paper::A3: return "A3";
        case Paper::Letter: return "Letter";
    }
    return "";
}

char const* orientationName(Orientation value) { return value == Orientation::Landscape ? "landscape" : "portrait"; }

PatternSheet::PatternSheet(double hdist, Paper paper, Orientation orientation)
    : hdist_(hdist), paper_(paper), orientation_(orientation) {
    const PaperSize size = paperSize(paper);
    bool const landscape = orientation == Orientation::Landscape;
    width_ = landscape ? size.longSide : size.shortSide;
    height_ = landscape ? size.shortSide : size.longSide;
}

double PatternSheet::landscapeWidth() const { return paperSize(paper_).longSide; }
double PatternSheet::landscapeHeight() const { return paperSize(paper_).shortSide; }

PointMm PatternSheet::toPage(PointMm landscape) const {
    if (orientation_ == Orientation::Landscape) return landscape;
    return {landscapeHeight() - landscape.y, landscape.x};
}

double PatternSheet::circleRadius() const { return CIRCLE_RADIUS * gridUnit(); }

// In the landscape design the detector's rows stand upright, row 0 at the right, each row's first
// circle at the top, as in the assistant's reference layout.
std::vector<PointMm> PatternSheet::circleCentres() const {
    double const u = gridUnit();
    double const centreX = landscapeWidth() / 2;
    double const centreY = landscapeHeight() / 2;
    double const rowSpan = (GRID_ROWS - 1) * u;
    double const columnSpan = (2 * (GRID_COLUMNS - 1) + 1) * u;
    std::vector<PointMm> centres;
    for (int r = 0; r < GRID_ROWS; ++r) {
        for (int c = 0; c < GRID_COLUMNS; ++c) {
            double const along = (2 * c + r % 2) * u;
            centres.push_back(toPage({centreX + rowSpan / 2 - r * u, centreY - columnSpan / 2 + along}));
        }
    }
    return centres;
}

std::vector<PointMm> PatternSheet::cornerCut() const {
    double const w = landscapeWidth(), h = landscapeHeight();
    return {toPage({CUT_ALONG_BOTTOM * w, h}), toPage({0, h - CUT_UP_SIDE * h})};
}

std::vector<PointMm> PatternSheet::textBaselines() const {
    std::vector<PointMm> baselines;
    for (double y : TEXT_BASELINES) baselines.push_back({width_ / 2, y});
    return baselines;
}

std::vector<PointMm> PatternSheet::checkLine() const {
    double const y = height_ - CHECK_LINE_FROM_BOTTOM;
    return {{width_ / 2 - CHECK_LINE_LENGTH / 2, y}, {width_ / 2 + CHECK_LINE_LENGTH / 2, y}};
}

double PatternSheet::textSize() const { return TEXT_SIZE; }

namespace {

// Distance of p from the line through a and b, positive on the side away from `corner`.
double distanceFromCut(PointMm p, PointMm a, PointMm b, PointMm corner) {
    double const dx = b.x - a.x, dy = b.y - a.y;
    double const length = std::hypot(dx, dy);
    auto side = [&](PointMm q) { return (dx * (q.y - a.y) - dy * (q.x - a.x)) / length; };
    double const cornerSide = side(corner);
    return cornerSide < 0 ? side(p) : -side(p);
}

bool fits(PatternSheet const& sheet) {
    if (!(sheet.hdist() > 0)) return false;
    double const r = sheet.circleRadius();
    const std::vector<PointMm> cut = sheet.cornerCut();
    // The cut corner is the page corner nearest to the middle of the cut.
    const PointMm middle{(cut[0].x + cut[1].x) / 2, (cut[0].y + cut[1].y) / 2};
    const PointMm corner{middle.x < sheet.width() / 2 ? 0 : sheet.width(),
                         middle.y < sheet.height() / 2 ? 0 : sheet.height()};
    for (PointMm const& p : sheet.circleCentres()) {
        if (p.x - r < SIDE_MARGIN || p.x + r > sheet.width() - SIDE_MARGIN) return false;
        if (p.y - r < TOP_STRIP || p.y + r > sheet.height() - BOTTOM_STRIP) return false;
        if (distanceFromCut(p, cut[0], cut[1], corner) < r + CUT_CLEARANCE) return false;
    }
    return true;
}

}  // namespace

std::optional<std::string> PatternSheet::fitProblem() const {
    if (fits(*this)) return std::nullopt;
    const std::string where = std::string(paperName(paper_)) + " " + orientationName(orientation_);
    return "a grid unit of " + metres(hdist_) + " m does not fit on " + where + ": the largest that fits is " +
           metres(largestFittingHdist(paper_, orientation_)) + " m";
}

double largestFittingHdist(Paper paper, Orientation orientation) {
    // Fitting is monotone in the grid unit: a larger grid only comes nearer the edges and the cut.
    double low = 0, high = 1;
    for (int step = 0; step < 60; ++step) {
        double const middle = (low + high) / 2;
        (fits(PatternSheet(middle, paper, orientation)) ? low : high) = middle;
    }
    return std::floor(low * 10000) / 10000;
}

}  // namespace pattern
