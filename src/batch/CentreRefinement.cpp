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

// The frame's pixels around one circle, each with its position on the sheet and the area it covers
// there: the centroid over these is the fronto-parallel view's centroid, without resampling.
struct SheetPixels {
    std::vector<cv::Point2d> position;  // metres on the sheet
    std::vector<double> area;           // square metres on the sheet
    std::vector<double> grey;
};

class SheetMapper {
public:
    SheetMapper(const cv::Mat& grey, const ViewFit& fit, const CameraModel& camera)
        : grey_(grey), fit_(fit), camera_(camera) {
        cv::Matx33d R;
        cv::Rodrigues(fit.rvec, R);
        const cv::Matx33d sheetToNormalised(R(0, 0), R(0, 1), fit.tvec[0], R(1, 0), R(1, 1), fit.tvec[1], R(2, 0),
                                            R(2, 1), fit.tvec[2]);
        normalisedToSheet_ = sheetToNormalised.inv();
    }

    // The pixels whose centres lie within `reach` (metres) of sheet point `centre`, as far as the
    // frame holds them; false when the frame does not hold all within `needed`, or the sheet is
    // seen edge-on.
    bool pixelsAround(cv::Point2d centre, double reach, double needed, SheetPixels& pixels) const {
        const cv::Rect frame(0, 0, grey_.cols, grey_.rows);
        const cv::Rect inner = boxAround(centre, needed);
        if ((inner & frame) != inner) return false;
        const cv::Rect box = boxAround(centre, reach) & frame;
        const int x0 = box.x, y0 = box.y, x1 = box.x + box.width - 1, y1 = box.y + box.height - 1;

        // Sheet positions of the pixel corners (half-integer positions), then of each pixel as
        // the mean of its four corners and its area as the quadrilateral's.
        const int columns = x1 - x0 + 2, rows = y1 - y0 + 2;
        std::vector<cv::Point2d> image;
        for (int r = 0; r < rows; ++r) {
            for (int c = 0; c < columns; ++c) image.emplace_back(x0 + c - 0.5, y0 + r - 0.5);
        }
        const std::vector<cv::Point2d> sheet = toSheet(image);
        if (sheet.empty()) return false;
        pixels = {};
        for (int r = 0; r + 1 < rows; ++r) {
            for (int c = 0; c + 1 < columns; ++c) {
                const cv::Point2d& a = sheet[r * columns + c];
                const cv::Point2d& b = sheet[r * columns + c + 1];
                const cv::Point2d& d = sheet[(r + 1) * columns + c];
                const cv::Point2d& e = sheet[(r + 1) * columns + c + 1];
                const cv::Point2d middle = 0.25 * (a + b + d + e);
                if (std::hypot(middle.x - centre.x, middle.y - centre.y) > reach) continue;
                const cv::Point2d p = e - a, q = d - b;
                pixels.position.push_back(middle);
                pixels.area.push_back(0.5 * std::abs(p.x * q.y - p.y * q.x));
                pixels.grey.push_back(grey_.at<float>(y0 + r, x0 + c));
            }
        }
        return !pixels.position.empty();
    }

private:
    // The pixels around the image of a disc of `radius` on the sheet, with a pixel to spare.
    cv::Rect boxAround(cv::Point2d centre, double radius) const {
        std::vector<cv::Point3d> rim;
        for (int k = 0; k < 16; ++k) {
            const double a = 2 * CV_PI * k / 16;
            rim.emplace_back(centre.x + radius * std::cos(a), centre.y + radius * std::sin(a), 0.0);
        }
        std::vector<cv::Point2d> outline;
        cv::projectPoints(rim, fit_.rvec, fit_.tvec, camera_.K, camera_.dist, outline);
        const cv::Rect2d box = cv::boundingRect(std::vector<cv::Point2f>(outline.begin(), outline.end()));
        const int x0 = static_cast<int>(std::floor(box.x)) - 1, y0 = static_cast<int>(std::floor(box.y)) - 1;
        const int x1 = static_cast<int>(std::ceil(box.x + box.width)) + 1;
        const int y1 = static_cast<int>(std::ceil(box.y + box.height)) + 1;
        return {x0, y0, x1 - x0 + 1, y1 - y0 + 1};
    }

    std::vector<cv::Point2d> toSheet(const std::vector<cv::Point2d>& image) const {
        std::vector<cv::Point2d> normalised;
        cv::undistortPoints(image, normalised, camera_.K, camera_.dist, cv::noArray(), cv::noArray(),
                            cv::TermCriteria(cv::TermCriteria::COUNT + cv::TermCriteria::EPS, 40, 1e-12));
        std::vector<cv::Point2d> sheet;
        sheet.reserve(normalised.size());
        for (const cv::Point2d& n : normalised) {
            const cv::Vec3d s = normalisedToSheet_ * cv::Vec3d(n.x, n.y, 1);
            if (s[2] <= 0) return {};
            sheet.emplace_back(s[0] / s[2], s[1] / s[2]);
        }
        return sheet;
    }

    const cv::Mat& grey_;
    const ViewFit& fit_;
    const CameraModel& camera_;
    cv::Matx33d normalisedToSheet_;
};

// The centroid of the ink within WINDOW of `centre`, over the sheet, with the paper's grey level
// taken from the ring around the window.
bool inkCentroid(const SheetPixels& pixels, cv::Point2d centre, double hdist, cv::Point2d& found) {
    std::vector<double> ring;
    for (size_t i = 0; i < pixels.position.size(); ++i) {
        const double r = std::hypot(pixels.position[i].x - centre.x, pixels.position[i].y - centre.y) / hdist;
        if (r >= RING_INNER && r <= RING_OUTER) ring.push_back(pixels.grey[i]);
    }
    if (ring.empty()) return false;
    std::nth_element(ring.begin(), ring.begin() + ring.size() / 2, ring.end());
    const double paper = ring[ring.size() / 2];
    double weight = 0, x = 0, y = 0;
    for (size_t i = 0; i < pixels.position.size(); ++i) {
        const cv::Point2d& p = pixels.position[i];
        if (std::hypot(p.x - centre.x, p.y - centre.y) / hdist > WINDOW) continue;
        const double w = std::max(0.0, paper - pixels.grey[i]) * pixels.area[i];
        weight += w;
        x += w * p.x;
        y += w * p.y;
    }
    if (weight <= 0) return false;
    found = {x / weight, y / weight};
    return true;
}

}  // namespace

std::vector<cv::Point2d> refineCentres(const cv::Mat& frame, const std::vector<cv::Point2d>& detected,
                                       const std::vector<cv::Point3d>& object, const ViewFit& fit,
                                       const CameraModel& camera, double hdist) {
    if (frame.empty() || detected.size() != object.size()) return detected;
    cv::Mat grey;
    if (frame.channels() == 3) cv::cvtColor(frame, grey, cv::COLOR_BGR2GRAY);
    else grey = frame;
    grey.convertTo(grey, CV_32F);

    const SheetMapper mapper(grey, fit, camera);
    std::vector<cv::Point3d> found;
    std::vector<bool> refined(object.size(), false);
    for (size_t i = 0; i < object.size(); ++i) {
        const cv::Point2d nominal(object[i].x, object[i].y);
        SheetPixels pixels;
        bool ok = mapper.pixelsAround(nominal, RING_OUTER * hdist, WINDOW * hdist, pixels);
        cv::Point2d centre = nominal;
        for (int round = 0; ok && round < RECENTRINGS; ++round) {
            cv::Point2d next;
            // A centre that wanders off by more than the window has lost its circle.
            ok = inkCentroid(pixels, centre, hdist, next) &&
                 std::hypot(next.x - nominal.x, next.y - nominal.y) < WINDOW * hdist;
            if (ok) centre = next;
        }
        refined[i] = ok;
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
