#include "TargetRenderer.h"

#include <opencv2/calib3d.hpp>
#include <opencv2/core/utility.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <list>
#include <mutex>

namespace testsupport {
namespace {

// Grey levels of printed paper, ink and what lies around the sheet.
constexpr float kPaper = 235.f;
constexpr float kInk = 25.f;
constexpr float kBackground = 128.f;

// A function, not a global, so callers from other files' static initialisers get it set up.
cv::TermCriteria undistortCriteria() { return {cv::TermCriteria::COUNT + cv::TermCriteria::EPS, 50, 1e-12}; }

Camera makeCamera(cv::Size size, double f) {
    Camera camera;
    camera.imageSize = size;
    camera.K = cv::Matx33d(f, 0, (size.width - 1) / 2.0, 0, f, (size.height - 1) / 2.0, 0, 0, 1);
    camera.distCoeffs = (cv::Mat_<double>(1, 5) << -0.12, 0.05, 0.0005, -0.0003, 0);
    return camera;
}

cv::Point2d gridCentre(SheetLayout const& layout) {
    cv::Size const& p = layout.patternSize;
    double const right = 2 * (p.width - 1) + (p.height > 1 ? 1 : 0);
    return {right / 2 * layout.hdist, (p.height - 1) / 2.0 * layout.hdist};
}

cv::Matx33d rotationOf(Pose const& pose) {
    cv::Matx33d R;
    cv::Rodrigues(pose.rvec, R);
    return R;
}

// The printed side faces the camera when the sheet's z axis (pointing from the print into the paper)
// points away from the camera centre.
bool facesCamera(Pose const& pose) {
    const cv::Matx33d R = rotationOf(pose);
    return R(0, 2) * pose.tvec[0] + R(1, 2) * pose.tvec[1] + R(2, 2) * pose.tvec[2] > 0;
}

// Maps a normalised image point (x/z, y/z, 1) to sheet coordinates in units of hdist; the third
// component is 1 / depth, so it is positive only for rays that meet the sheet in front of the camera.
cv::Matx33d normalisedToSheet(Pose const& pose, double hdist) {
    const cv::Matx33d R = rotationOf(pose);
    const cv::Matx33d sheetToNormalised(R(0, 0), R(0, 1), pose.tvec[0], R(1, 0), R(1, 1), pose.tvec[1], R(2, 0),
                                        R(2, 1), pose.tvec[2]);
    const cv::Matx33d toUnits(1 / hdist, 0, 0, 0, 1 / hdist, 0, 0, 0, 1);
    return toUnits * sheetToNormalised.inv();
}

// Paper, ink or background at sheet point (x, y) in units of hdist. Circles are less than half a unit
// across, so only the circle of the nearest row and nearest column in it can contain the point.
class SheetShader {
public:
    SheetShader(SheetLayout const& layout, bool printedSideVisible)
        : printed_(printedSideVisible),
          width_(layout.patternSize.width),
          height_(layout.patternSize.height),
          radius2_(layout.circleRadius * layout.circleRadius),
          left_(-layout.margin),
          top_(-layout.margin),
          right_(2 * (width_ - 1) + (height_ > 1 ? 1 : 0) + layout.margin),
          bottom_(height_ - 1 + layout.margin) {}

    float shade(double x, double y) const {
        if (x < left_ || x > right_ || y < top_ || y > bottom_) return kBackground;
        if (!printed_) return kPaper;
        int const r = static_cast<int>(std::lround(y));
        if (r < 0 || r >= height_) return kPaper;
        int const shift = r & 1;
        int const c = std::clamp(static_cast<int>(std::lround((x - shift) / 2)), 0, width_ - 1);
        double const dx = x - (2 * c + shift), dy = y - r;
        return dx * dx + dy * dy <= radius2_ ? kInk : kPaper;
    }

private:
    bool printed_;  // false when the camera sees the blank back of the sheet
    int width_, height_;
    double radius2_;
    double left_, top_, right_, bottom_;
};

// The paper's height over its plane at a paper point (x, y) in units of hdist, and its slopes:
// the bows are parabolas over the printed circles' extent.
class SheetSurface {
public:
    explicit SheetSurface(SheetLayout const& layout) {
        cv::Size const& p = layout.patternSize;
        double const right = (2 * (p.width - 1) + (p.height > 1 ? 1 : 0)) * layout.printScaleX;
        double const bottom = (p.height - 1) * layout.printScaleY;
        middleX_ = right / 2;
        middleY_ = bottom / 2;
        halfX_ = right > 0 ? right / 2 : 1;
        halfY_ = bottom > 0 ? bottom / 2 : 1;
        bowX_ = layout.bowX / layout.hdist;
        bowY_ = layout.bowY / layout.hdist;
    }
    bool flat() const { return bowX_ == 0 && bowY_ == 0; }
    double height(double x, double y) const {
        double const a = (x - middleX_) / halfX_, b = (y - middleY_) / halfY_;
        return bowX_ * (1 - a * a) + bowY_ * (1 - b * b);
    }
    double slopeX(double x) const { return -2 * bowX_ * (x - middleX_) / (halfX_ * halfX_); }
    double slopeY(double y) const { return -2 * bowY_ * (y - middleY_) / (halfY_ * halfY_); }

private:
    double middleX_, middleY_, halfX_, halfY_, bowX_, bowY_;
};

// The point of the held sheet where the printed nominal point (x, y) (metres) lies, metres.
cv::Vec3d heldPoint(SheetLayout const& layout, SheetSurface const& surface, double x, double y) {
    double const px = x * layout.printScaleX / layout.hdist, py = y * layout.printScaleY / layout.hdist;
    return cv::Vec3d(px, py, surface.height(px, py)) * layout.hdist;
}

}  // namespace

Camera wideFisheye() {
    Camera camera;
    camera.K = cv::Matx33d(300, 0, 401.5, 0, 300, 298.25, 0, 0, 1);
    camera.distCoeffs = (cv::Mat_<double>(1, 4) << 0.06, -0.02, 0.004, -0.0005);
    camera.imageSize = {800, 600};
    camera.equidistant = true;
    return camera;
}

namespace {

// theta_d of the equidistant model for the angle theta off the axis.
double distortedAngle(cv::Mat const& k, double theta) {
    double const t2 = theta * theta;
    double coefficients[4] = {0, 0, 0, 0};
    for (int i = 0; i < 4 && i < static_cast<int>(k.total()); ++i) coefficients[i] = k.at<double>(i);
    return theta *
           (1 + t2 * (coefficients[0] + t2 * (coefficients[1] + t2 * (coefficients[2] + t2 * coefficients[3]))));
}

cv::Mat asDoubles(cv::Mat const& m) {
    cv::Mat values;
    m.reshape(1, 1).convertTo(values, CV_64F);
    return values;
}

}  // namespace

cv::Point2d projectThrough(Camera const& camera, cv::Vec3d const& point) {
    if (!camera.equidistant) {
        std::vector<cv::Point2d> image;
        cv::projectPoints(std::vector<cv::Point3d>{cv::Point3d(point[0], point[1], point[2])}, cv::Vec3d(), cv::Vec3d(),
                          camera.K, camera.distCoeffs, image);
        return image[0];
    }
    double const a = point[0] / point[2], b = point[1] / point[2];
    double const r = std::hypot(a, b);
    double const theta = std::atan(r);
    double const scale = r > 1e-12 ? distortedAngle(asDoubles(camera.distCoeffs), theta) / r : 1.0;
    return {camera.K(0, 0) * a * scale + camera.K(0, 2), camera.K(1, 1) * b * scale + camera.K(1, 2)};
}

cv::Point2d rayThrough(Camera const& camera, cv::Point2d const& pixel) {
    if (!camera.equidistant) {
        std::vector<cv::Point2d> ray;
        cv::undistortPoints(std::vector<cv::Point2d>{pixel}, ray, camera.K, camera.distCoeffs, cv::noArray(),
                            cv::noArray(), undistortCriteria());
        return ray[0];
    }
    double const x = (pixel.x - camera.K(0, 2)) / camera.K(0, 0), y = (pixel.y - camera.K(1, 2)) / camera.K(1, 1);
    double const thetaD = std::hypot(x, y);
    if (thetaD < 1e-12) return {x, y};
    const cv::Mat k = asDoubles(camera.distCoeffs);
    // Newton's method on theta_d(theta) = thetaD, from theta = thetaD.
    double theta = thetaD;
    for (int i = 0; i < 30; ++i) {
        double const h = 1e-7;
        double const f = distortedAngle(k, theta) - thetaD;
        double const slope = (distortedAngle(k, theta + h) - distortedAngle(k, theta - h)) / (2 * h);
        double const step = f / slope;
        theta = std::min(std::max(theta - step, 0.0), 0.5 * CV_PI - 1e-6);
        if (std::abs(step) < 1e-14) break;
    }
    double const scale = std::tan(theta) / thetaD;
    return {x * scale, y * scale};
}

Camera typicalWebcam() { return makeCamera({640, 480}, 600); }
Camera typicalHdCamera() { return makeCamera({1280, 720}, 1000); }

TargetRenderer::TargetRenderer(Camera camera, SheetLayout layout) : camera_(std::move(camera)), layout_(layout) {}

std::vector<cv::Point3d> TargetRenderer::objectPoints() const {
    std::vector<cv::Point3d> points;
    for (int r = 0; r < layout_.patternSize.height; ++r) {
        for (int c = 0; c < layout_.patternSize.width; ++c) {
            points.emplace_back((2 * c + r % 2) * layout_.hdist, r * layout_.hdist, 0.0);
        }
    }
    return points;
}

std::vector<cv::Point3d> TargetRenderer::sheetPoints() const {
    const SheetSurface surface(layout_);
    std::vector<cv::Point3d> points;
    for (cv::Point3d const& p : objectPoints()) {
        const cv::Vec3d held = heldPoint(layout_, surface, p.x, p.y);
        points.emplace_back(held[0], held[1], held[2]);
    }
    return points;
}

double TargetRenderer::largestBow() const {
    // The plane through the outermost centres: the parabolas vanish at both ends of each axis, so
    // the plane z = 0 passes through the corners of the circles' extent.
    double largest = 0;
    for (cv::Point3d const& p : sheetPoints()) largest = std::max(largest, std::abs(p.z));
    return largest;
}

std::vector<cv::Point2d> TargetRenderer::projectedCentres(Pose const& pose) const {
    std::vector<cv::Point2d> centres;
    const cv::Matx33d R = rotationOf(pose);
    for (cv::Point3d const& p : sheetPoints()) {
        centres.push_back(projectThrough(camera_, R * cv::Vec3d(p.x, p.y, p.z) + pose.tvec));
    }
    return centres;
}

bool TargetRenderer::gridInside(Pose const& pose) const {
    if (!facesCamera(pose)) return false;
    // Each circle's outline, sampled finely enough that distortion cannot bulge it out unseen.
    constexpr int kOutlinePoints = 32;
    double const radius = layout_.circleRadius * layout_.hdist;
    std::vector<cv::Point3d> outline;
    const SheetSurface surface(layout_);
    for (cv::Point3d const& centre : objectPoints()) {
        for (int k = 0; k < kOutlinePoints; ++k) {
            double const a = 2 * CV_PI * k / kOutlinePoints;
            const cv::Vec3d held =
                heldPoint(layout_, surface, centre.x + radius * std::cos(a), centre.y + radius * std::sin(a));
            outline.emplace_back(held[0], held[1], held[2]);
        }
    }
    const cv::Matx33d R = rotationOf(pose);
    for (cv::Point3d const& p : outline) {
        if ((R * cv::Vec3d(p.x, p.y, p.z) + pose.tvec)[2] <= 0) return false;
    }
    std::vector<cv::Point2d> image;
    for (cv::Point3d const& p : outline)
        image.push_back(projectThrough(camera_, R * cv::Vec3d(p.x, p.y, p.z) + pose.tvec));
    const cv::Rect2d frame(-0.5, -0.5, camera_.imageSize.width, camera_.imageSize.height);
    return std::all_of(image.begin(), image.end(), [&](cv::Point2d const& q) {
        return q.x >= frame.x && q.y >= frame.y && q.x <= frame.br().x && q.y <= frame.br().y;
    });
}

namespace {

// Normalised ray (x/z, y/z) of every sample position: an undistortion of each sample.
cv::Mat computeRayMap(Camera const& camera, int s) {
    cv::Mat map(camera.imageSize.height * s, camera.imageSize.width * s, CV_32FC2);
    // Sample k of a pixel sits at offset (k + 0.5) / s - 0.5 from the pixel centre.
    if (camera.equidistant) {
        cv::parallel_for_(cv::Range(0, map.rows), [&](cv::Range const& rows) {
            for (int row = rows.start; row < rows.end; ++row) {
                for (int col = 0; col < map.cols; ++col) {
                    const cv::Point2d ray = rayThrough(camera, {(col + 0.5) / s - 0.5, (row + 0.5) / s - 0.5});
                    map.at<cv::Vec2f>(row, col) = cv::Vec2f(static_cast<float>(ray.x), static_cast<float>(ray.y));
                }
            }
        });
        return map;
    }
    cv::parallel_for_(cv::Range(0, map.rows), [&](cv::Range const& rows) {
        cv::Mat pixels(1, map.cols, CV_64FC2), rays;
        for (int row = rows.start; row < rows.end; ++row) {
            const double y = (row + 0.5) / s - 0.5;
            for (int col = 0; col < map.cols; ++col) {
                pixels.at<cv::Vec2d>(0, col) = cv::Vec2d((col + 0.5) / s - 0.5, y);
            }
            cv::undistortPoints(pixels, rays, camera.K, camera.distCoeffs, cv::noArray(), cv::noArray(),
                                undistortCriteria());
            rays.reshape(2, 1).convertTo(map.row(row), CV_32FC2);
        }
    });
    return map;
}

bool sameCamera(Camera const& a, Camera const& b) {
    if (a.K != b.K || a.imageSize != b.imageSize || a.distCoeffs.total() != b.distCoeffs.total() ||
        a.equidistant != b.equidistant) {
        return false;
    }
    if (a.distCoeffs.empty()) return true;
    cv::Mat da, db;
    a.distCoeffs.reshape(1, 1).convertTo(da, CV_64F);
    b.distCoeffs.reshape(1, 1).convertTo(db, CV_64F);
    return cv::countNonZero(da != db) == 0;
}

// The ray maps of the last few cameras, shared by all renderers: the undistortion is the costliest
// part of a first render, and tests make many renderers of the same few cameras.
cv::Mat sharedRayMap(Camera const& camera, int s) {
    struct Entry {
        Camera camera;
        int supersampling;
        cv::Mat map;
    };
    constexpr size_t kKept = 4;  // an 8-times supersampled 640 x 480 map takes 157 MB
    static std::mutex mutex;
    static std::list<Entry> entries;  // most recently used first
    std::lock_guard<std::mutex> lock(mutex);
    for (auto entry = entries.begin(); entry != entries.end(); ++entry) {
        if (entry->supersampling == s && sameCamera(entry->camera, camera)) {
            entries.splice(entries.begin(), entries, entry);
            return entries.front().map;
        }
    }
    Camera key = camera;
    key.distCoeffs = camera.distCoeffs.clone();  // the caller's may be changed in place later
    entries.push_front({key, s, computeRayMap(camera, s)});
    if (entries.size() > kKept) entries.pop_back();
    return entries.front().map;
}

}  // namespace

cv::Mat const& TargetRenderer::rayMap(int supersampling) const {
    std::lock_guard<std::mutex> lock(rayMapMutex_);
    cv::Mat& map = rayMaps_[supersampling];
    if (map.empty()) map = sharedRayMap(camera_, supersampling);
    return map;
}

RenderedView TargetRenderer::render(Pose const& pose, RenderOptions const& options) const {
    return finish(sampled(pose, options.supersampling), pose, options);
}

cv::Mat TargetRenderer::sampled(Pose const& pose, int supersampling) const {
    int const s = std::max(1, supersampling);
    cv::Mat const& rays = rayMap(s);
    const cv::Matx33d H = normalisedToSheet(pose, layout_.hdist);
    const SheetShader shader(layout_, facesCamera(pose));
    const SheetSurface surface(layout_);
    bool const printScaled = layout_.printScaleX != 1 || layout_.printScaleY != 1;
    // Sheet coordinates (units of hdist) of a ray: R^T (t ray - T) / hdist = t a - b.
    const cv::Matx33d Rt = rotationOf(pose).t();
    const cv::Vec3d b = Rt * pose.tvec * (1 / layout_.hdist);

    // Box-average the samples of each pixel.
    cv::Mat grey(camera_.imageSize, CV_32F, cv::Scalar(0));
    cv::parallel_for_(cv::Range(0, grey.rows), [&](cv::Range const& pixelRows) {
        for (int row = pixelRows.start * s; row < pixelRows.end * s; ++row) {
            const cv::Vec2f* ray = rays.ptr<cv::Vec2f>(row);
            float* out = grey.ptr<float>(row / s);
            for (int col = 0; col < rays.cols; ++col) {
                const double u = ray[col][0], v = ray[col][1];
                const double w = H(2, 0) * u + H(2, 1) * v + H(2, 2);
                float value = kBackground;
                if (w > 0) {
                    double x = (H(0, 0) * u + H(0, 1) * v + H(0, 2)) / w;
                    double y = (H(1, 0) * u + H(1, 1) * v + H(1, 2)) / w;
                    if (!surface.flat()) {
                        // Newton's steps along the ray from where it meets the plane to where it
                        // meets the bowed paper.
                        const cv::Vec3d a = Rt * cv::Vec3d(u, v, 1) * (1 / layout_.hdist);
                        double t = 1 / w;
                        for (int step = 0; step < 6; ++step) {
                            x = t * a[0] - b[0];
                            y = t * a[1] - b[1];
                            double const g = t * a[2] - b[2] - surface.height(x, y);
                            double const slope = a[2] - surface.slopeX(x) * a[0] - surface.slopeY(y) * a[1];
                            t -= g / slope;
                        }
                        x = t * a[0] - b[0];
                        y = t * a[1] - b[1];
                    }
                    if (printScaled) {
                        x /= layout_.printScaleX;
                        y /= layout_.printScaleY;
                    }
                    value = shader.shade(x, y);
                }
                out[col / s] += value;
            }
        }
    });
    grey /= s * s;
    return grey;
}

RenderedView TargetRenderer::finish(cv::Mat const& sampled, Pose const& pose, RenderOptions const& options) const {
    cv::Mat grey = sampled.clone();
    if (options.blurSigma > 0) cv::GaussianBlur(grey, grey, cv::Size(), options.blurSigma);
    if (options.noiseSigma > 0) {
        cv::Mat noise(grey.size(), CV_32F);
        cv::RNG rng(options.seed);
        rng.fill(noise, cv::RNG::NORMAL, 0, options.noiseSigma);
        grey += noise;
    }

    RenderedView view;
    cv::Mat grey8;
    grey.convertTo(grey8, CV_8U);
    cv::cvtColor(grey8, view.image, cv::COLOR_GRAY2BGR);
    view.centres = projectedCentres(pose);
    view.gridInside = gridInside(pose);
    return view;
}

Pose poseAt(Camera const& camera, SheetLayout const& layout, cv::Point2d imagePoint, double distance, double yawDeg,
            double pitchDeg, double rollDeg) {
    const cv::Point2d ray = rayThrough(camera, imagePoint);
    const cv::Vec3d centreInCamera(ray.x * distance, ray.y * distance, distance);

    double const yaw = yawDeg * CV_PI / 180, pitch = pitchDeg * CV_PI / 180, roll = rollDeg * CV_PI / 180;
    const cv::Matx33d Ry(std::cos(yaw), 0, std::sin(yaw), 0, 1, 0, -std::sin(yaw), 0, std::cos(yaw));
    const cv::Matx33d Rx(1, 0, 0, 0, std::cos(pitch), -std::sin(pitch), 0, std::sin(pitch), std::cos(pitch));
    const cv::Matx33d Rz(std::cos(roll), -std::sin(roll), 0, std::sin(roll), std::cos(roll), 0, 0, 0, 1);
    const cv::Matx33d R = Rz * Rx * Ry;

    const cv::Point2d centre = gridCentre(layout);
    Pose pose;
    cv::Rodrigues(R, pose.rvec);
    pose.tvec = centreInCamera - R * cv::Vec3d(centre.x, centre.y, 0);
    return pose;
}

std::vector<Pose> variedPoses(Camera const& camera, SheetLayout const& layout) {
    // Where the grid centre goes (fractions of the image), how much of the image height the grid
    // spans when square to the camera, and the turns. Away from the centre the sheet turns towards the
    // camera: the detector loses the grid once the line of sight meets the sheet much beyond 40 degrees.
    struct Placement {
        double x, y, heightShare, yaw, pitch, roll;
    };
    static const Placement placements[] = {
        {0.50, 0.50, 0.60, 0, 0, 0},      {0.50, 0.50, 0.45, 40, 0, 0},     {0.50, 0.50, 0.45, -40, 0, 0},
        {0.50, 0.50, 0.45, 0, 40, 0},     {0.50, 0.50, 0.45, 0, -40, 0},    {0.50, 0.50, 0.45, 28, 28, 15},
        {0.50, 0.50, 0.45, -28, 28, -15}, {0.50, 0.50, 0.40, 20, -20, 90},  {0.50, 0.50, 0.55, -15, -25, -90},
        {0.32, 0.33, 0.35, -25, 20, 10},  {0.68, 0.33, 0.35, 25, 20, -10},  {0.32, 0.67, 0.35, -20, -25, 20},
        {0.68, 0.67, 0.35, 20, -25, -20}, {0.24, 0.27, 0.36, -35, -10, 30}, {0.76, 0.27, 0.36, 35, -10, -30},
        {0.24, 0.73, 0.36, 10, 35, -25},  {0.76, 0.73, 0.36, -10, 35, 25},  {0.25, 0.50, 0.40, -40, 10, 0},
        {0.75, 0.50, 0.40, 40, -10, 0},   {0.50, 0.30, 0.30, 0, 35, 180},
    };
    cv::Size const& size = camera.imageSize;
    double const gridHeight = (layout.patternSize.height - 1) * layout.hdist;
    std::vector<Pose> poses;
    for (Placement const& p : placements) {
        double const distance = camera.K(1, 1) * gridHeight / (p.heightShare * size.height);
        poses.push_back(poseAt(camera, layout, {p.x * (size.width - 1), p.y * (size.height - 1)}, distance, p.yaw,
                               p.pitch, p.roll));
    }
    return poses;
}

std::vector<Pose> randomPoses(Camera const& camera, SheetLayout const& layout, size_t count, unsigned seed) {
    const TargetRenderer geometry(camera, layout);
    cv::Size const& size = camera.imageSize;
    double const gridHeight = (layout.patternSize.height - 1) * layout.hdist;
    cv::RNG random(seed);
    std::vector<Pose> poses;
    while (poses.size() < count) {
        const cv::Point2d centre(random.uniform(0.1, 0.9) * (size.width - 1),
                                 random.uniform(0.1, 0.9) * (size.height - 1));
        double const distance = camera.K(1, 1) * gridHeight / (random.uniform(0.25, 0.5) * size.height);
        const Pose pose = poseAt(camera, layout, centre, distance, random.uniform(-35.0, 35.0),
                                 random.uniform(-35.0, 35.0), random.uniform(-180.0, 180.0));
        if (geometry.gridInside(pose)) poses.push_back(pose);
    }
    return poses;
}

}  // namespace testsupport
