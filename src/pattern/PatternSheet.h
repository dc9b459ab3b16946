#pragma once

#include <optional>
#include <string>
#include <vector>

// The printable target sheet: paper, orientation and grid unit, and where everything goes on the
// page, in millimetres from the top left corner of the page as it is printed (x to the right, y
// down). No drawing here, so the layout can be checked without a surface.
namespace pattern {

enum class Paper { A4, A3, Letter };
enum class Orientation { Landscape, Portrait };

struct PointMm {
    double x = 0;
    double y = 0;
};

// Circles a row and rows of the target the calibrator searches for.
constexpr int GRID_COLUMNS = 4;
constexpr int GRID_ROWS = 11;

// The defaults: the sheet the guided-capture assistant's reference layout was designed as.
constexpr double DEFAULT_HDIST = 0.02;  // metres
constexpr int DEFAULT_DPI = 150;

// Length of the check line printed on the margin.
constexpr double CHECK_LINE_LENGTH = 50.0;  // mm

char const* paperName(Paper paper);              // "A4", "A3", "Letter"
char const* orientationName(Orientation value);  // "landscape", "portrait"

class PatternSheet {
public:
    // hdist in metres; the layout holds for any value, fitProblem() says whether it can be printed.
    PatternSheet(double hdist, Paper paper, Orientation orientation);

    // Page
    double width() const { return width_; }    // mm
    double height() const { return height_; }  // mm
    Paper paper() const { return paper_; }
    Orientation orientation() const { return orientation_; }

    // Grid
    double hdist() const { return hdist_; }            // metres
    double gridUnit() const { return hdist_ * 1000; }  // mm
    double circleRadius() const;                       // mm
    // Circle centres in the calibrator's detection order: row r, circle c at index r * 4 + c, the
    // sheet seen from its printed side. The grid is centred on the page.
    std::vector<PointMm> circleCentres() const;

    // The two ends of the cut across one corner that tells the sheet's orientation.
    std::vector<PointMm> cornerCut() const;

    // Margins: the text lines at the top, the check line at the bottom (left end, then right end).
    std::vector<PointMm> textBaselines() const;  // centre of each line's baseline
    std::vector<PointMm> checkLine() const;
    double textSize() const;  // mm, height of the font

    // Why the sheet cannot be printed as asked (the grid runs into the margins or the cut
    // corner), or nothing when it can.
    std::optional<std::string> fitProblem() const;

private:
    // The sheet is designed landscape; a portrait sheet is that design turned a quarter turn
    // clockwise, so its cut corner is at the top left.
    PointMm toPage(PointMm landscape) const;
    double landscapeWidth() const;
    double landscapeHeight() const;

    double hdist_;
    Paper paper_;
    Orientation orientation_;
    double width_;
    double height_;
};

// The largest grid unit in metres (rounded down to 0.1 mm) that fits on the paper, 0 when none.
double largestFittingHdist(Paper paper, Orientation orientation);

}  // namespace pattern
