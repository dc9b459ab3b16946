#include "CentreRefinement.h"

#include <opencv2/calib3d.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>

namespace batch {
namespace {

// Patch geometry in grid units (hdist): the circle's window and the ring of paper around it that
// gives the paper's grey level. Circles of the sheet are at most half a unit in radius and their
// nearest neighbours 1.41 units away.
constexpr double WINDOW = 0.5;
constexpr double RING_INNER = 0.55;
constexpr double RING_OUTER = 0.7;
constexpr int RECENTRINGS = 4;
// Share of the circle's contrast above which a pixel on the frame's border holds ink: the circle
// may then go on beyond the frame, and its centroid would be pulled inwards.
constexpr double EDGE_INK_SHARE = 0.05;
// Mapping pixel corners onto the sheet: at most so many Newton steps, done when every corner's
// projection is this near (pixels), given up on beyond the tolerance; the step (metres) of the
// numerical derivatives.
constexpr int NEWTON_ITERATIONS = 12;
constexpr double NEWTON_DONE = 1e-8;
constexpr double NEWTON_TOLERANCE = 1e-4;
constexpr double DERIVATIVE_STEP = 1e-7;

// The frame's pixels around one circle, each with its position on the sheet and the area it covers
// there: the centroid over these is the fronto-parallel view's centroid, without resampling.
struct SheetPixels {
    std::vector<cv::Point2d> position;  // metres on the sheet
    std::vector<double> area;           // square metres on the sheet
    std::vector<double> grey;
    std::vector<bool> onFrameBorder;  // in the frame's first or last row or column
};

class SheetMapper {
public:
    SheetMapper(cv::Mat const& grey, ViewFit const& fit, CameraModel const& camera)
        : grey_(grey), fit_(fit), camera_(camera) {
        cv::Rodrigues(fit.rvec, rotation_);
    }

    // The pixels whose centres lie within `reach` (metres) of sheet point `centre`, as far as the
    // frame holds them; false when it holds none, or the sheet is seen edge-on.
    bool pixelsAround(cv::Point2d centre, double reach, SheetPixels& pixels) const {
        const cv::Rect frame(0, 0, grey_.cols, grey_.rows);
        const cv::Rect box = boxAround(centre, reach) & frame;
        if (box.empty()) return false;
        int const x0 = box.x, y0 = box.y, x1 = box.x + box.width - 1, y1 = box.y + box.height - 1;

        // Sheet positions of the pixel corners (half-integer positions), then of each pixel as
        // the mean of its four corners and its area as the quadrilateral's.
        int const columns = x1 - x0 + 2, rows = y1 - y0 + 2;
        std::vector<cv::Point2d> image;
        for (int r = 0; r < rows; ++r) {
            for (int c = 0; c < columns; ++c) image.emplace_back(x0 + c - 0.5, y0 + r - 0.5);
        }
        const std::vector<cv::Point2d> sheet = toSheet(image, centre);
        if (sheet.empty()) return false;
        pixels = {};
        for (int r = 0; r + 1 < rows; ++r) {
            for (int c = 0; c + 1 < columns; ++c) {
                cv::Point2d const& a = sheet[r * columns + c];
                cv::Point2d const& b = sheet[r * columns + c + 1];
                cv::Point2d const& d = sheet[(r + 1) * columns + c];
                cv::Point2d const& e = sheet[(r + 1) * columns + c + 1];
                const cv::Point2d middle = 0.25 * (a + b + d + e);
                if (std::hypot(middle.x - centre.x, middle.y - centre.y) > reach) continue;
                const cv::Point2d p = e - a, q = d - b;
                pixels.position.push_back(middle);
                pixels.area.push_back(0.5 * std::abs(p.x * q.y - p.y * q.x));
                pixels.grey.push_back(grey_.at<float>(y0 + r, x0 + c));
                pixels.onFrameBorder.push_back(x0 + c == 0 || y0 + r == 0 || x0 + c == grey_.cols - 1 ||
                                               y0 + r == grey_.rows - 1);
            }
        }
        return !pixels.position.empty();
    }

private:
    // The pixels around the image of a disc of `radius` on the sheet, with a pixel to spare.
    cv::Rect boxAround(cv::Point2d centre, double radius) const {
        std::vector<cv::Point3d> rim;
        for (int k = 0; k < 16; ++k) {
            double const a = 2 * CV_PI * k / 16;
            rim.emplace_back(centre.x + radius * std::cos(a), centre.y + radius * std::sin(a), 0.0);
        }
        std::vector<cv::Point2d> outline;
        cv::projectPoints(rim, fit_.rvec, fit_.tvec, camera_.K, camera_.dist, outline);
        const cv::Rect2d box = cv::boundingRect(std::vector<cv::Point2f>(outline.begin(), outline.end()));
        int const x0 = static_cast<int>(std::floor(box.x)) - 1, y0 = static_cast<int>(std::floor(box.y)) - 1;
        int const x1 = static_cast<int>(std::ceil(box.x + box.width)) + 1;
        int const y1 = static_cast<int>(std::ceil(box.y + box.height)) + 1;
        return {x0, y0, x1 - x0 + 1, y1 - y0 + 1};
    }

    std::vector<cv::Point2d> project(std::vector<cv::Point2d> const& sheet, cv::Point2d shift = {}) const {
        std::vector<cv::Point3d> object;
        object.reserve(sheet.size());
        for (cv::Point2d const& s : sheet) object.emplace_back(s.x + shift.x, s.y + shift.y, 0.0);
        std::vector<cv::Point2d> image;
        cv::projectPoints(object, fit_.rvec, fit_.tvec, camera_.K, camera_.dist, image);
        return image;
    }

    // The sheet points (metres) that the camera images at `image`, all near the image of sheet
    // point `near`: Newton's method on the projection the refined centres go back through. (The
    // model's own inverse, cv::undistortPoints, can stop far from the answer towards the frame's
    // corners, where a solved rational model bends strongly.) Empty when a point does not converge
    // or lies behind the camera.
    std::vector<cv::Point2d> toSheet(std::vector<cv::Point2d> const& image, cv::Point2d near) const {
        std::vector<cv::Point2d> sheet(image.size(), near);
        double worst = 0;
        for (int iteration = 0; iteration < NEWTON_ITERATIONS; ++iteration) {
            const std::vector<cv::Point2d> at = project(sheet);
            worst = 0;
            for (size_t i = 0; i < at.size(); ++i) worst = std::max(worst, cv::norm(at[i] - image[i]));
            if (worst < NEWTON_DONE) break;
            const std::vector<cv::Point2d> alongX = project(sheet, {DERIVATIVE_STEP, 0});
            const std::vector<cv::Point2d> alongY = project(sheet, {0, DERIVATIVE_STEP});
            for (size_t i = 0; i < sheet.size(); ++i) {
                const cv::Point2d dx = (alongX[i] - at[i]) / DERIVATIVE_STEP,
                                  dy = (alongY[i] - at[i]) / DERIVATIVE_STEP;
                double const determinant = dx.x * dy.y - dy.x * dx.y;
                if (!(std::abs(determinant) > 0)) return {};
                const cv::Point2d miss = image[i] - at[i];
                sheet[i] += cv::Point2d(dy.y * miss.x - dy.x * miss.y, dx.x * miss.y - dx.y * miss.x) / determinant;
            }
        }
        if (!(worst < NEWTON_TOLERANCE)) return {};
        for (cv::Point2d const& s : sheet) {
            if (rotation_(2, 0) * s.x + rotation_(2, 1) * s.y + fit_.tvec[2] <= 0) return {};
        }
        return sheet;
    }

    cv::Mat const& grey_;
    ViewFit const& fit_;
    CameraModel const& camera_;
    cv::Matx33d rotation_;  // sheet to camera
};

double distanceInUnits(cv::Point2d a, cv::Point2d b, double hdist) { return std::hypot(a.x - b.x, a.y - b.y) / hdist; }

// The paper's grey level around the window: the median of the ring's pixels.
bool paperLevel(SheetPixels const& pixels, cv::Point2d centre, double hdist, double& paper) {
    std::vector<double> ring;
    for (size_t i = 0; i < pixels.position.size(); ++i) {
        double const r = distanceInUnits(pixels.position[i], centre, hdist);
        if (r >= RING_INNER && r <= RING_OUTER) ring.push_back(pixels.grey[i]);
    }
    if (ring.empty()) return false;
    std::nth_element(ring.begin(), ring.begin() + ring.size() / 2, ring.end());
    paper = ring[ring.size() / 2];
    return true;
}

// The centroid of the ink within WINDOW of `centre`, over the sheet.
bool inkCentroid(SheetPixels const& pixels, cv::Point2d centre, double hdist, double paper, cv::Point2d& found) {
    double weight = 0, x = 0, y = 0;
    for (size_t i = 0; i < pixels.position.size(); ++i) {
        cv::Point2d const& p = pixels.position[i];
        if (distanceInUnits(p, centre, hdist) > WINDOW) continue;
        double const w = std::max(0.0, paper - pixels.grey[i]) * pixels.area[i];
        weight += w;
        x += w * p.x;
        y += w * p.y;
    }
    if (weight <= 0) return false;
    found = {x / weight, y / weight};
    return true;
}

// True when the circle within WINDOW of `centre` is whole in the frame: no pixel of the window on
// the frame's border holds ink. Where the window is cut by the frame edge but the ink is not, the
// part cut off is paper, which weighs nothing in the centroid.
bool wholeInFrame(SheetPixels const& pixels, cv::Point2d centre, double hdist, double paper) {
    double darkest = paper;
    for (size_t i = 0; i < pixels.position.size(); ++i) {
        if (distanceInUnits(pixels.position[i], centre, hdist) <= WINDOW) darkest = std::min(darkest, pixels.grey[i]);
    }
    double const contrast = paper - darkest;
    if (contrast <= 0) return false;
    for (size_t i = 0; i < pixels.position.size(); ++i) {
        if (!pixels.onFrameBorder[i] || distanceInUnits(pixels.position[i], centre, hdist) > WINDOW) continue;
        if (paper - pixels.grey[i] > EDGE_INK_SHARE * contrast) return false;
    }
    return true;
}

// The circle's centre on the sheet, starting at its nominal place and moving the window onto the
// centroid; false when the circle cannot be measured (cut by the frame edge, lost, no paper seen).
bool circleCentre(SheetPixels const& pixels, cv::Point2d nominal, double hdist, cv::Point2d& centre) {
    centre = nominal;
    double paper = 0;
    for (int round = 0; round < RECENTRINGS; ++round) {
        cv::Point2d next;
        if (!paperLevel(pixels, centre, hdist, paper) || !inkCentroid(pixels, centre, hdist, paper, next)) return false;
        // A centre that wanders off by more than the window has lost its circle.
        if (distanceInUnits(next, nominal, hdist) >= WINDOW) return false;
        centre = next;
    }
    return wholeInFrame(pixels, centre, hdist, paper);
}

// The ink's grey level: the median of the pixels within INK_CORE of `centre`, all inside the circle.
constexpr double INK_CORE = 0.15;

bool inkLevel(SheetPixels const& pixels, cv::Point2d centre, double hdist, double& ink) {
    std::vector<double> core;
    for (size_t i = 0; i < pixels.position.size(); ++i) {
        if (distanceInUnits(pixels.position[i], centre, hdist) <= INK_CORE) core.push_back(pixels.grey[i]);
    }
    if (core.empty()) return false;
    std::nth_element(core.begin(), core.begin() + core.size() / 2, core.end());
    ink = core[core.size() / 2];
    return true;
}

cv::Mat greyOf(cv::Mat const& frame) {
    cv::Mat grey;
    if (frame.channels() == 3)
        cv::cvtColor(frame, grey, cv::COLOR_BGR2GRAY);
    else
        grey = frame;
    grey.convertTo(grey, CV_32F);
    return grey;
}

}  // namespace

std::vector<double> inkRadii(cv::Mat const& frame, std::vector<cv::Point3d> const& object, ViewFit const& fit,
                             CameraModel const& camera, double hdist) {
    std::vector<double> radii;
    if (frame.empty()) return radii;
    const cv::Mat grey = greyOf(frame);
    const SheetMapper mapper(grey, fit, camera);
    for (cv::Point3d const& point : object) {
        const cv::Point2d centre(point.x, point.y);
        SheetPixels pixels;
        double paper = 0, ink = 0;
        if (!mapper.pixelsAround(centre, RING_OUTER * hdist, pixels) || !paperLevel(pixels, centre, hdist, paper) ||
            !inkLevel(pixels, centre, hdist, ink) || !wholeInFrame(pixels, centre, hdist, paper) ||
            !(paper - ink > 0)) {
            continue;
        }
        // The shares are not clipped: noise on the paper then adds nothing on average.
        double area = 0;
        for (size_t i = 0; i < pixels.position.size(); ++i) {
            if (distanceInUnits(pixels.position[i], centre, hdist) > WINDOW) continue;
            area += pixels.area[i] * (paper - pixels.grey[i]) / (paper - ink);
        }
        if (area > 0) radii.push_back(std::sqrt(area / CV_PI));
    }
    return radii;
}

std::vector<cv::Point2d> correctedCentres(std::vector<cv::Point2d> const& detected,
                                          std::vector<cv::Point3d> const& object, ViewFit const& fit,
                                          CameraModel const& camera, double radius) {
    if (detected.size() != object.size() || !(radius > 0)) return detected;
    constexpr int RIM = 64;
    std::vector<cv::Point3d> points;
    for (cv::Point3d const& centre : object) {
        points.push_back(centre);
        for (int k = 0; k < RIM; ++k) {
            double const a = 2 * CV_PI * k / RIM;
            points.emplace_back(centre.x + radius * std::cos(a), centre.y + radius * std::sin(a), 0.0);
        }
    }
    std::vector<cv::Point2d> image;
    cv::projectPoints(points, fit.rvec, fit.tvec, camera.K, camera.dist, image);
    std::vector<cv::Point2d> corrected = detected;
    for (size_t i = 0; i < object.size(); ++i) {
        cv::Point2d const* rim = &image[i * (RIM + 1) + 1];
        const cv::Point2d centre = image[i * (RIM + 1)];
        // The centroid of the imaged disc: of the polygon its rim's image outlines.
        double area = 0, x = 0, y = 0;
        for (int k = 0; k < RIM; ++k) {
            cv::Point2d const& p = rim[k];
            cv::Point2d const& q = rim[(k + 1) % RIM];
            double const cross = (p.x - centre.x) * (q.y - centre.y) - (q.x - centre.x) * (p.y - centre.y);
            area += cross;
            x += cross * (p.x + q.x - 2 * centre.x);
            y += cross * (p.y + q.y - 2 * centre.y);
        }
        if (!(std::abs(area) > 0)) continue;
        const cv::Point2d offset(x / (3 * area), y / (3 * area));  // centroid minus the image of the centre
        corrected[i] = detected[i] - offset;
    }
    return corrected;
}

std::vector<cv::Point2d> refineCentres(cv::Mat const& frame, std::vector<cv::Point2d> const& detected,
                                       std::vector<cv::Point3d> const& object, ViewFit const& fit,
                                       CameraModel const& camera, double hdist) {
    if (frame.empty() || detected.size() != object.size()) return detected;
    cv::Mat grey;
    if (frame.channels() == 3)
        cv::cvtColor(frame, grey, cv::COLOR_BGR2GRAY);
    else
        grey = frame;
    grey.convertTo(grey, CV_32F);

    const SheetMapper mapper(grey, fit, camera);
    std::vector<cv::Point3d> found;
    std::vector<bool> refined(object.size(), false);
    for (size_t i = 0; i < object.size(); ++i) {
        const cv::Point2d nominal(object[i].x, object[i].y);
        SheetPixels pixels;
        cv::Point2d centre = nominal;
        refined[i] =
            mapper.pixelsAround(nominal, RING_OUTER * hdist, pixels) && circleCentre(pixels, nominal, hdist, centre);
        found.emplace_back(centre.x, centre.y, 0.0);
    }
    std::vector<cv::Point2d> mapped;
    cv::projectPoints(found, fit.rvec, fit.tvec, camera.K, camera.dist, mapped);
    for (size_t i = 0; i < mapped.size(); ++i) {
        if (!refined[i]) mapped[i] = detected[i];
    }
    return mapped;
}

}  // namespace batch
