// lensquire-pattern, run as a program: the sheets it writes are read back the way a printer and a
// camera would see them (the PNG as it is, the PDF through poppler, the SVG through librsvg), the
// grid is found again, and the spacing, page size and check line are measured.
#include "CalibAssistantTestPeer.h"
#include "Calibrator.h"
#include "ChildProcess.h"
#include "PoseModelFiles.h"
#include "WorkingFrame.h"

#include <gtest/gtest.h>
#include <opencv2/calib3d.hpp>
#include <opencv2/features2d.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::ProgramRun;
using testsupport::ScratchDirectory;

const std::string PATTERN = LENSQUIRE_PATTERN_BINARY;
constexpr auto RUN_LIMIT = 120s;
const cv::Size GRID(4, 11);
constexpr double MM_PER_INCH = 25.4;

ProgramRun runPattern(std::vector<std::string> args) {
    args.insert(args.begin(), PATTERN);
    return testsupport::runProgram(args, RUN_LIMIT);
}

ProgramRun runTool(std::vector<std::string> const& argv) { return testsupport::runProgram(argv, RUN_LIMIT); }

std::string readFile(std::string const& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

double pixelsPerMm(int dpi) { return dpi / MM_PER_INCH; }

// The rest of the line after the first `label` in the text, without leading blanks; nothing when the
// label is not there.
std::optional<std::string> after(std::string const& text, std::string const& label) {
    const size_t at = text.find(label);
    if (at == std::string::npos) return std::nullopt;
    const size_t start = text.find_first_not_of(' ', at + label.size());
    if (start == std::string::npos) return "";
    return text.substr(start, text.find('\n', start) - start);
}

// The grid at full resolution, with a blob detector that takes circles of any size.
bool findGrid(cv::Mat const& grey, std::vector<cv::Point2f>& centres) {
    cv::SimpleBlobDetector::Params params;
    params.maxArea = static_cast<float>(grey.total());
    return cv::findCirclesGrid(grey, GRID, centres, cv::CALIB_CB_ASYMMETRIC_GRID,
                               cv::SimpleBlobDetector::create(params));
}

// Neighbours in a row are two grid units apart, the same circle of neighbouring rows sqrt(2), row 0
// and row 10 ten: each within a pixel.
void expectSpacing(std::vector<cv::Point2f> const& centres, double unitPixels) {
    ASSERT_EQ(centres.size(), 44u);
    auto at = [&](int r, int c) { return centres[r * GRID.width + c]; };
    for (int r = 0; r < GRID.height; ++r) {
        for (int c = 0; c + 1 < GRID.width; ++c) {
            EXPECT_NEAR(cv::norm(at(r, c + 1) - at(r, c)), 2 * unitPixels, 1.0) << "row " << r << " circle " << c;
        }
        if (r + 1 < GRID.height) {
            EXPECT_NEAR(cv::norm(at(r + 1, 0) - at(r, 0)), std::sqrt(2.0) * unitPixels, 1.0) << "row " << r;
        }
    }
    EXPECT_NEAR(cv::norm(at(10, 0) - at(0, 0)), 10 * unitPixels, 1.0);
    EXPECT_NEAR(cv::norm(at(0, 3) - at(0, 0)), 6 * unitPixels, 1.0);
}

// The calibrator's own detection, after its scaling to the 640 x 480 working frame, finds the grid
// where the full-resolution search found it. A portrait sheet is seen by a camera turned with it: the
// picture is turned a quarter turn clockwise first.
void expectDetectedInWorkingFrame(cv::Mat const& grey, std::vector<cv::Point2f> const& fullResolution, double hdist) {
    Calibrator calibrator(GRID, static_cast<float>(hdist), Calibrator::MONOCULAR, 640, 480);
    bool const portrait = grey.rows > grey.cols;
    cv::Mat frame;
    cv::cvtColor(grey, frame, cv::COLOR_GRAY2BGR);
    if (portrait) cv::rotate(frame, frame, cv::ROTATE_90_CLOCKWISE);
    auto turned = [&](cv::Point2f p) { return portrait ? cv::Point2f(grey.rows - 1 - p.y, p.x) : p; };
    const cv::Size sourceSize = frame.size();
    std::vector<cv::Point2d> points;
    ASSERT_TRUE(calibrator.DetectPoints(frame, points, false));
    ASSERT_EQ(points.size(), fullResolution.size());
    for (size_t k = 0; k < points.size(); ++k) {
        const cv::Point2d expected = testsupport::toWorkingFrame(turned(fullResolution[k]), sourceSize);
        EXPECT_LT(cv::norm(points[k] - expected), 1.0) << "centre " << k;
    }
}

// The longest horizontal run of ink below the grid: the check line, 5 cm from end to end.
int longestRunBelow(cv::Mat const& grey, int fromRow) {
    int longest = 0;
    for (int y = fromRow; y < grey.rows; ++y) {
        int run = 0;
        for (int x = 0; x < grey.cols; ++x) {
            run = grey.at<uint8_t>(y, x) < 128 ? run + 1 : 0;
            longest = std::max(longest, run);
        }
    }
    return longest;
}

// Everything a raster of the sheet must show: the grid found at full resolution and by the
// calibrator, its spacing at true scale, and the 5 cm line.
void expectTrueScaleSheet(cv::Mat const& grey, double hdist, int dpi) {
    ASSERT_FALSE(grey.empty());
    std::vector<cv::Point2f> centres;
    ASSERT_TRUE(findGrid(grey, centres));
    expectSpacing(centres, hdist * 1000 * pixelsPerMm(dpi));
    expectDetectedInWorkingFrame(grey, centres, hdist);

    float lowest = 0;
    for (cv::Point2f const& c : centres) lowest = std::max(lowest, c.y);
    int const belowGrid = static_cast<int>(lowest + 0.3 * hdist * 1000 * pixelsPerMm(dpi)) + 2;
    EXPECT_NEAR(longestRunBelow(grey, belowGrid), 50 * pixelsPerMm(dpi), 1.0);
}

// The resolution in a PNG's pHYs chunk, in pixels per metre along x and y and its unit byte.
struct PngResolution {
    uint32_t x = 0, y = 0;
    int unit = -1;
};

PngResolution pngResolution(std::string const& bytes) {
    const size_t chunk = bytes.find("pHYs");
    PngResolution resolution;
    if (chunk == std::string::npos || chunk + 13 > bytes.size()) return resolution;
    auto number = [&](size_t at) {
        uint32_t value = 0;
        for (size_t i = 0; i < 4; ++i) value = value << 8 | static_cast<uint8_t>(bytes[at + i]);
        return value;
    };
    resolution.x = number(chunk + 4);
    resolution.y = number(chunk + 8);
    resolution.unit = static_cast<uint8_t>(bytes[chunk + 12]);
    return resolution;
}

struct SheetCase {
    std::string name;
    std::vector<std::string> options;  // without --output
    double hdist;
    int dpi;
    double widthMm, heightMm;
};

std::string caseName(testing::TestParamInfo<SheetCase> const& info) { return info.param.name; }

const SheetCase SHEETS[] = {
    {"Default", {}, 0.02, 150, 297, 210},
    {"A4Portrait300", {"--orientation", "portrait", "--dpi", "300"}, 0.02, 300, 210, 297},
    {"LetterLandscapeSmallGrid", {"--paper", "letter", "--hdist", "0.015", "--dpi", "100"}, 0.015, 100, 279.4, 215.9},
    {"A3PortraitLargeGrid",
     {"--paper", "A3", "--orientation", "portrait", "--hdist", "0.03", "--dpi", "72"},
     0.03,
     72,
     297,
     420},
};

class PngSheet : public testing::TestWithParam<SheetCase> {};

TEST_P(PngSheet, IsTrueToScaleAtItsResolution) {
    SheetCase const& sheet = GetParam();
    ScratchDirectory scratch;
    std::vector<std::string> args = sheet.options;
    args.insert(args.end(), {"--output", scratch.file("sheet.png")});
    const ProgramRun run = runPattern(args);
    ASSERT_EQ(run.exitCode, 0) << run.errors;
    EXPECT_NE(run.output.find("Wrote " + scratch.file("sheet.png")), std::string::npos) << run.output;

    const cv::Mat grey = cv::imread(scratch.file("sheet.png"), cv::IMREAD_UNCHANGED);
    ASSERT_EQ(grey.type(), CV_8UC1);
    EXPECT_EQ(grey.cols, std::lround(sheet.widthMm * pixelsPerMm(sheet.dpi)));
    EXPECT_EQ(grey.rows, std::lround(sheet.heightMm * pixelsPerMm(sheet.dpi)));
    const PngResolution resolution = pngResolution(readFile(scratch.file("sheet.png")));
    EXPECT_EQ(resolution.unit, 1) << "pixels per metre";
    EXPECT_EQ(resolution.x, std::lround(sheet.dpi / 0.0254));
    EXPECT_EQ(resolution.y, resolution.x);
    expectTrueScaleSheet(grey, sheet.hdist, sheet.dpi);
}

INSTANTIATE_TEST_SUITE_P(Sheets, PngSheet, testing::ValuesIn(SHEETS), caseName);

// The default sheet is the assistant's reference layout at 150 dpi: circle k where the layout has
// point k, and the cut across the corner where its outline cuts it.
TEST(DefaultSheet, MatchesTheAssistantsReferenceLayout) {
    ScratchDirectory scratch;
    const ProgramRun run = runPattern({"--output", scratch.file("default.png")});
    ASSERT_EQ(run.exitCode, 0) << run.errors;
    const cv::Mat grey = cv::imread(scratch.file("default.png"), cv::IMREAD_GRAYSCALE);
    std::vector<cv::Point2f> centres;
    ASSERT_TRUE(findGrid(grey, centres));

    const CalibAssistant assistant(640, 480, 4, 11);
    std::vector<cv::Point2f> const& layout = CalibAssistantTestPeer::patternPoints(assistant);
    ASSERT_EQ(centres.size(), layout.size());
    for (size_t k = 0; k < layout.size(); ++k) {
        EXPECT_LT(cv::norm(centres[k] - layout[k]), 1.0) << "circle " << k;
    }

    std::vector<cv::Point2f> const& outline = CalibAssistantTestPeer::patternOutline(assistant);
    ASSERT_EQ(outline.size(), 6u);
    EXPECT_NEAR(grey.cols, outline[2].x, 1.0);
    EXPECT_NEAR(grey.rows, outline[2].y, 1.0);
    // The dashed cut: ink along the outline's cut line, none on a parallel line 8 pixels inside.
    const cv::Point2f from = outline[4], to = outline[5];
    const cv::Point2f normal = cv::Point2f(to.y - from.y, from.x - to.x) / static_cast<float>(cv::norm(to - from));
    auto inkAlong = [&](cv::Point2f offset) {
        int inked = 0, samples = 0;
        for (double t = 0.1; t <= 0.9; t += 0.01, ++samples) {
            const cv::Point2f p = from + (to - from) * static_cast<float>(t) + offset;
            cv::Mat around = grey(cv::Rect(cvRound(p.x) - 1, cvRound(p.y) - 1, 3, 3));
            double darkest = 0;
            cv::minMaxLoc(around, &darkest);
            if (darkest < 160) ++inked;
        }
        return static_cast<double>(inked) / samples;
    };
    const cv::Point2f inside = normal * (normal.x > 0 ? 8.f : -8.f);  // towards the grid, to the right
    EXPECT_GT(inkAlong({0, 0}), 0.4);
    EXPECT_EQ(inkAlong(inside), 0.0);
}

// The page size of each PDF in points, as poppler reads it.
struct PdfCase {
    std::string name;
    std::vector<std::string> options;
    double widthPt, heightPt;
};

std::string pdfCaseName(testing::TestParamInfo<PdfCase> const& info) { return info.param.name; }

class PdfSheet : public testing::TestWithParam<PdfCase> {};

TEST_P(PdfSheet, PageIsThePaperSize) {
    PdfCase const& sheet = GetParam();
    ScratchDirectory scratch;
    std::vector<std::string> args = sheet.options;
    args.insert(args.end(), {"--output", scratch.file("sheet.pdf")});
    const ProgramRun run = runPattern(args);
    ASSERT_EQ(run.exitCode, 0) << run.errors;

    const ProgramRun info = runTool({"pdfinfo", scratch.file("sheet.pdf")});
    ASSERT_EQ(info.exitCode, 0) << info.errors;
    const std::optional<std::string> size = after(info.output, "Page size:");
    ASSERT_TRUE(size) << info.output;
    double width = 0, height = 0;
    std::string by, unit;
    std::istringstream(*size) >> width >> by >> height >> unit;
    EXPECT_EQ(by + " " + unit, "x pts") << *size;
    EXPECT_NEAR(width, sheet.widthPt, 0.01);
    EXPECT_NEAR(height, sheet.heightPt, 0.01);
    EXPECT_EQ(after(info.output, "Producer:").value_or("").rfind("cairo ", 0), 0u) << info.output;
    EXPECT_EQ(after(info.output, "Pages:"), "1") << info.output;
}

INSTANTIATE_TEST_SUITE_P(
    Papers, PdfSheet,
    testing::Values(PdfCase{"A4Landscape", {}, 841.89, 595.28},
                    PdfCase{"A4Portrait", {"--orientation", "portrait"}, 595.28, 841.89},
                    PdfCase{"A3Portrait", {"--paper", "a3", "--orientation", "portrait"}, 841.89, 1190.55},
                    PdfCase{"LetterLandscape", {"--paper", "letter"}, 792, 612}),
    pdfCaseName);

// The PDF drawn by poppler at 120 dpi, and its margin text as poppler extracts it.
TEST(PdfSheetContent, RasterisesToTheGridAndNamesItsGridUnit) {
    ScratchDirectory scratch;
    const ProgramRun run = runPattern({"--hdist", "0.018", "--output", scratch.file("sheet.pdf")});
    ASSERT_EQ(run.exitCode, 0) << run.errors;

    const ProgramRun raster = runTool(
        {"pdftoppm", "-r", "120", "-gray", "-png", "-singlefile", scratch.file("sheet.pdf"), scratch.file("raster")});
    ASSERT_EQ(raster.exitCode, 0) << raster.errors;
    expectTrueScaleSheet(cv::imread(scratch.file("raster.png"), cv::IMREAD_GRAYSCALE), 0.018, 120);

    const ProgramRun text = runTool({"pdftotext", scratch.file("sheet.pdf"), "-"});
    ASSERT_EQ(text.exitCode, 0) << text.errors;
    EXPECT_NE(text.output.find("grid unit 18 mm (hdist 0.018 m)"), std::string::npos) << text.output;
    EXPECT_NE(text.output.find("A4 landscape"), std::string::npos) << text.output;
    EXPECT_NE(text.output.find("5 cm"), std::string::npos) << text.output;
}

// The SVG's size attributes are the paper in points, and librsvg (drawing with cairo) renders it
// at true scale.
TEST(SvgSheet, HasThePaperSizeAndRendersAtTrueScale) {
    ScratchDirectory scratch;
    const ProgramRun run =
        runPattern({"--paper", "letter", "--orientation", "portrait", "--output", scratch.file("sheet.svg")});
    ASSERT_EQ(run.exitCode, 0) << run.errors;
    const std::string svg = readFile(scratch.file("sheet.svg"));
    const std::string root = svg.substr(svg.find("<svg "), svg.find('>', svg.find("<svg ")) - svg.find("<svg "));
    const std::optional<std::string> width = after(root, " width=\""), height = after(root, " height=\"");
    ASSERT_TRUE(width && height) << root;
    EXPECT_NEAR(std::stod(*width), 612, 0.01) << root;
    EXPECT_EQ(width->substr(width->find_first_not_of("0123456789."), 3), "pt\"") << root;
    EXPECT_NEAR(std::stod(*height), 792, 0.01) << root;
    EXPECT_EQ(height->substr(height->find_first_not_of("0123456789."), 3), "pt\"") << root;

    const ProgramRun raster = runTool({"rsvg-convert", "--dpi-x", "110", "--dpi-y", "110", "--background-color",
                                       "white", "--output", scratch.file("raster.png"), scratch.file("sheet.svg")});
    ASSERT_EQ(raster.exitCode, 0) << raster.errors;
    const cv::Mat grey = cv::imread(scratch.file("raster.png"), cv::IMREAD_GRAYSCALE);
    EXPECT_EQ(grey.cols, std::lround(215.9 * pixelsPerMm(110)));
    expectTrueScaleSheet(grey, 0.02, 110);
}

TEST(PatternHelp, NamesTheDefaultGridUnit) {
    const ProgramRun run = runPattern({"--help"});
    ASSERT_EQ(run.exitCode, 0) << run.errors;
    for (char const* part :
         {"Usage: lensquire-pattern", "--hdist METRES", "--paper a4|a3|letter", "--orientation landscape|portrait",
          "--dpi N", "--output FILE", "A4 landscape with a grid unit of 0.02 m (20 mm)", "1753 x 1239 units"}) {
        EXPECT_NE(run.output.find(part), std::string::npos) << part;
    }
}

// Wrong options: status 2, one line on standard error naming what is wrong, no file written.
struct BadOptions {
    std::string name;
    std::vector<std::string> args;
    std::string message;
};

std::string badName(testing::TestParamInfo<BadOptions> const& info) { return info.param.name; }

class PatternRefusal : public testing::TestWithParam<BadOptions> {};

TEST_P(PatternRefusal, ExplainsAndWritesNothing) {
    ScratchDirectory scratch;
    std::vector<std::string> args;
    for (std::string const& arg : GetParam().args) args.push_back(arg == "OUT" ? scratch.file("sheet.png") : arg);
    const ProgramRun run = runPattern(args);
    EXPECT_EQ(run.exitCode, 2);
    EXPECT_NE(run.errors.find("lensquire-pattern: " + GetParam().message), std::string::npos) << run.errors;
    EXPECT_EQ(std::count(run.errors.begin(), run.errors.end(), '\n'), 1) << run.errors;
    EXPECT_TRUE(run.output.empty()) << run.output;
    EXPECT_TRUE(fs::is_empty(scratch.path()));
}

INSTANTIATE_TEST_SUITE_P(
    Options, PatternRefusal,
    testing::Values(
        BadOptions{"NoOptions", {}, "--output FILE is required"},
        BadOptions{"NoOutput", {"--dpi", "300"}, "--output FILE is required"},
        BadOptions{"UnknownOption", {"--colour", "red", "--output", "OUT"}, "unknown option '--colour'"},
        BadOptions{"MissingValue", {"--output", "OUT", "--dpi"}, "option --dpi needs a value"},
        BadOptions{"GivenTwice", {"--dpi", "100", "--dpi", "200", "--output", "OUT"}, "option --dpi is given twice"},
        BadOptions{"UnknownPaper", {"--paper", "b5", "--output", "OUT"}, "--paper 'b5' is not one of a4, a3, letter"},
        BadOptions{"UnknownOrientation",
                   {"--orientation", "upright", "--output", "OUT"},
                   "--orientation 'upright' is not one of landscape, portrait"},
        BadOptions{"DpiZero", {"--dpi", "0", "--output", "OUT"}, "--dpi '0' is not a whole number from 50 to 600"},
        BadOptions{"DpiOneBelowTheLeast", {"--dpi", "49", "--output", "OUT"}, "--dpi '49' is not"},
        BadOptions{"DpiOneAboveTheMost", {"--dpi", "601", "--output", "OUT"}, "--dpi '601' is not"},
        BadOptions{"DpiNotANumber", {"--dpi", "150dpi", "--output", "OUT"}, "--dpi '150dpi' is not"},
        BadOptions{"DpiNegative", {"--dpi", "-150", "--output", "OUT"}, "--dpi '-150' is not"},
        BadOptions{"HdistNotANumber", {"--hdist", "2cm", "--output", "OUT"}, "--hdist '2cm' is not a number of metres"},
        BadOptions{"HdistNan", {"--hdist", "nan", "--output", "OUT"}, "--hdist 'nan' is not a number of metres"},
        BadOptions{"HdistEmpty", {"--hdist", "", "--output", "OUT"}, "--hdist '' is not a number of metres"},
        BadOptions{"HdistZero", {"--hdist", "0", "--output", "OUT"}, "--hdist '0' is below the smallest, 0.002 m"},
        BadOptions{"HdistJustBelowTheLeast",
                   {"--hdist", "0.001999", "--output", "OUT"},
                   "--hdist '0.001999' is below the smallest, 0.002 m"},
        BadOptions{"HdistNegative", {"--hdist", "-0.02", "--output", "OUT"}, "--hdist '-0.02' is below the smallest"},
        BadOptions{"GridTooLarge",
                   {"--hdist", "0.05", "--output", "OUT"},
                   "a grid unit of 0.05 m does not fit on A4 landscape: the largest that fits is 0.0234 m"},
        BadOptions{
            "UnknownFormat", {"--output", "sheet.jpg"}, "--output 'sheet.jpg' does not end in .svg, .pdf or .png"},
        BadOptions{"NoExtension", {"--output", "sheet"}, "--output 'sheet' does not end in"},
        BadOptions{"DotInFolderOnly", {"--output", "out.png/sheet"}, "--output 'out.png/sheet' does not end in"}),
    badName);

// The options at the edges of their ranges are taken (the steps past them are refused above): the
// least and the most dots per inch, the smallest grid unit.
struct EdgeOptions {
    std::string name;
    std::vector<std::string> args;
    std::string file;
};

class PatternEdge : public testing::TestWithParam<EdgeOptions> {};

TEST_P(PatternEdge, IsTakenAndWritesTheSheet) {
    ScratchDirectory scratch;
    std::vector<std::string> args = GetParam().args;
    args.insert(args.end(), {"--output", scratch.file(GetParam().file)});
    const ProgramRun run = runPattern(args);
    EXPECT_EQ(run.exitCode, 0) << run.errors;
    // no line of the tool's own (a sanitizer build adds its summary of suppressed leaks)
    EXPECT_EQ(run.errors.find("lensquire-pattern: "), std::string::npos) << run.errors;
    EXPECT_GT(fs::file_size(scratch.file(GetParam().file)), 0u);
}

INSTANTIATE_TEST_SUITE_P(Options, PatternEdge,
                         testing::Values(EdgeOptions{"LeastDpi", {"--dpi", "50"}, "sheet.png"},
                                         EdgeOptions{"MostDpi", {"--dpi", "600"}, "sheet.svg"},
                                         EdgeOptions{"SmallestGridUnit", {"--hdist", "0.002"}, "sheet.svg"}),
                         [](testing::TestParamInfo<EdgeOptions> const& info) { return info.param.name; });

// The largest grid unit a refusal names is printed; a tenth of a millimetre more is refused.
TEST(PatternFit, TheLargestGridUnitNamedFits) {
    ScratchDirectory scratch;
    for (auto const& [paper, orientation] : std::vector<std::pair<std::string, std::string>>{{"a4", "landscape"},
                                                                                             {"a4", "portrait"},
                                                                                             {"letter", "landscape"},
                                                                                             {"letter", "portrait"},
                                                                                             {"a3", "landscape"},
                                                                                             {"a3", "portrait"}}) {
        SCOPED_TRACE(paper + " " + orientation);
        const ProgramRun refused = runPattern(
            {"--hdist", "0.5", "--paper", paper, "--orientation", orientation, "--output", scratch.file("sheet.pdf")});
        std::istringstream named(after(refused.errors, "the largest that fits is ").value_or(""));
        std::string largest, unit;
        named >> largest >> unit;
        ASSERT_EQ(unit, "m") << refused.errors;
        double const fitting = std::stod(largest);
        EXPECT_GT(fitting, 0.015);
        std::ostringstream more;
        more << fitting + 0.0001;
        EXPECT_EQ(runPattern({"--hdist", largest, "--paper", paper, "--orientation", orientation, "--output",
                              scratch.file("sheet.pdf")})
                      .exitCode,
                  0);
        EXPECT_EQ(runPattern({"--hdist", more.str(), "--paper", paper, "--orientation", orientation, "--output",
                              scratch.file("sheet.pdf")})
                      .exitCode,
                  2);
    }
}

// A file that cannot be written: status 1, the reason, nothing left behind; an earlier file of the
// same name survives a refused run unchanged.
TEST(PatternOutput, FailedWritesLeaveNothingAndRefusalsKeepOldFiles) {
    ScratchDirectory scratch;
    const ProgramRun missingFolder = runPattern({"--output", scratch.file("no/such/folder/sheet.pdf")});
    EXPECT_EQ(missingFolder.exitCode, 1);
    EXPECT_NE(missingFolder.errors.find("lensquire-pattern: cannot write " + scratch.file("no/such/folder/sheet.pdf") +
                                        ": No such file or directory"),
              std::string::npos)
        << missingFolder.errors;

    fs::create_directory(scratch.file("taken.svg"));
    const ProgramRun ontoFolder = runPattern({"--output", scratch.file("taken.svg")});
    EXPECT_EQ(ontoFolder.exitCode, 1);
    EXPECT_NE(ontoFolder.errors.find("cannot write " + scratch.file("taken.svg")), std::string::npos)
        << ontoFolder.errors;
    EXPECT_TRUE(fs::is_empty(scratch.file("taken.svg")));

    std::ofstream(scratch.file("old.png")) << "an earlier sheet";
    EXPECT_EQ(runPattern({"--dpi", "9000", "--output", scratch.file("old.png")}).exitCode, 2);
    EXPECT_EQ(readFile(scratch.file("old.png")), "an earlier sheet");
    std::vector<fs::path> left;
    for (auto const& entry : fs::directory_iterator(scratch.path())) left.push_back(entry.path().filename());
    EXPECT_EQ(left.size(), 2u) << "no partial files";

    const ProgramRun replaced = runPattern({"--output", scratch.file("old.png")});
    EXPECT_EQ(replaced.exitCode, 0) << replaced.errors;
    EXPECT_FALSE(cv::imread(scratch.file("old.png")).empty());
}

}  // namespace
