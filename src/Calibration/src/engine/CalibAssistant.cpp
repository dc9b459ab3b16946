// Guided capture: pose-model loading, the pose sequence, the validity score and the pose overlay.
#include "CalibAssistant.h"

#include "JSON.h"
#include "Log.h"

#include <opencv2/calib3d.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>

namespace {

// The reference layout: the target sheet as designed, in a frame of 1753 x 1239 units. Its 44
// circles come in 11 groups of 4 (the detector's rows); odd groups sit half a step lower.
constexpr float SHEET_WIDTH = 1753.0f;
constexpr float SHEET_HEIGHT = 1239.0f;
constexpr float GROUP_X[] = {1467, 1349, 1231, 1113, 994, 876, 758, 640, 522, 404, 286};
constexpr float EVEN_GROUP_Y[] = {206, 443, 679, 915};
constexpr float ODD_GROUP_Y[] = {324, 560, 797, 1033};

constexpr float NO_MATCH_SCORE = 10000.0f;
constexpr float RING_RADIUS = 9.0f;        // at scale 1
constexpr float FULL_BAR_SCORE = 3000.0f;  // the score at which the bar spans the whole width

// The colours OpenCV gives successive rows of a drawn detection, so goal and detection match.
const cv::Scalar LINE_COLORS[] = {{0, 0, 255},   {0, 128, 255}, {0, 200, 200}, {0, 255, 0},
                                  {200, 200, 0}, {255, 0, 0},   {255, 0, 255}};

// Far outside any frame, yet safe to convert to int: a degenerate homography can map points anywhere.
constexpr float COORDINATE_LIMIT = 1.0e6f;

float clampCoordinate(float value) {
    if (std::isnan(value)) return COORDINATE_LIMIT;
    return std::clamp(value, -COORDINATE_LIMIT, COORDINATE_LIMIT);
}

cv::Point rounded(cv::Point2f const& p) {
    return cv::Point(cvRound(clampCoordinate(p.x)), cvRound(clampCoordinate(p.y)));
}

cv::Point truncated(cv::Point2f const& p) {
    return cv::Point(static_cast<int>(clampCoordinate(p.x)), static_cast<int>(clampCoordinate(p.y)));
}

bool isPointColumn(cv::Mat const& pose) { return pose.type() == CV_32FC2 && pose.cols == 1; }

// Moves the pose's centroid by the frame's stretch along each axis while scaling its shape
// uniformly, so it keeps its proportions on a frame of another aspect ratio. Float arithmetic.
void rescalePose(cv::Mat& pose, float sx, float sy, float scale) {
    if (pose.rows == 0) return;
    cv::Point2f sum(0.0f, 0.0f);
    for (int row = 0; row < pose.rows; ++row) sum += pose.at<cv::Point2f>(row);
    float const mx = sum.x / static_cast<float>(pose.rows);
    float const my = sum.y / static_cast<float>(pose.rows);
    for (int row = 0; row < pose.rows; ++row) {
        cv::Point2f& p = pose.at<cv::Point2f>(row);
        p = cv::Point2f((p.x - mx) * scale + sx * mx, (p.y - my) * scale + sy * my);
    }
}

}  // namespace

CalibAssistant::CalibAssistant(int const& width, int const& height, int const& patternWidth, int const& patternHeight)
    : imgWidth(width), imgHeight(height), patternWidth(patternWidth), patternHeight(patternHeight) {
    InitDefaultPattern();
    startTime = std::chrono::steady_clock::now();
}

// Lets a drawing or an advance that is in progress end before the members go.
CalibAssistant::~CalibAssistant() { std::lock_guard<std::mutex> lock(mutex); }

void CalibAssistant::InitDefaultPattern() {
    patternPoints.resize(44);
    for (size_t k = 0; k < patternPoints.size(); ++k) {
        const size_t group = k / 4;
        float const* ys = group % 2 == 0 ? EVEN_GROUP_Y : ODD_GROUP_Y;
        patternPoints[k] = cv::Point2f(GROUP_X[group], ys[k % 4]);
    }
    patternOutline = {{0, 0},   {SHEET_WIDTH, 0}, {SHEET_WIDTH, SHEET_HEIGHT}, {0, SHEET_HEIGHT}, {169, SHEET_HEIGHT},
                      {0, 1043}};
}

void CalibAssistant::Start(std::string const& path) {
    std::lock_guard<std::mutex> lock(mutex);
    startLocked(path);
}

// Checks every pose before the first is shown, so a bad pose cannot surface later in Next.
void CalibAssistant::startLocked(std::string const& path) {
    try {
        if (!loadModelLocked(path) || poses.empty()) {
            deactivateLocked();
            return;
        }
        // A pose of another size is bad input, raised as OpenCV's error for unmatched sizes.
        for (cv::Mat const& pose : poses) {
            if (pose.rows != static_cast<int>(patternPoints.size())) {
                CV_Error(cv::Error::StsUnmatchedSizes,
                         cv::format("every pose of the model needs one centre per circle of the target: a pose has "
                                    "%d, the target %d",
                                    pose.rows, static_cast<int>(patternPoints.size())));
            }
        }
        poseIndex = 0;
        showPoseLocked(0);
    } catch (...) {
        deactivateLocked();
        throw;
    }
}

bool CalibAssistant::LoadModel(std::string const& path) {
    std::lock_guard<std::mutex> lock(mutex);
    return loadModelLocked(path);
}

// Reads the whole model before it replaces anything, so a file that fails part way changes nothing.
bool CalibAssistant::loadModelLocked(std::string const& path) {
    JSON model;
    if (!model.load(path)) return false;

    int const count = model.readInt("count");
    int const modelWidth = model.readInt("imgWidth");
    int const modelHeight = model.readInt("imgHeight");
    if (count < 0) {
        Log::error("Pose model '%s' has the negative pose count %d.", path.c_str(), count);
        return false;
    }
    if (count == 0) {
        poses.clear();
        poseIndex = 0;
        poseCount = 0;
        return true;
    }
    if (modelWidth <= 0 || modelHeight <= 0) {
        Log::error("Pose model '%s' was recorded at %d x %d pixels; both must be positive.", path.c_str(), modelWidth,
                   modelHeight);
        return false;
    }

    float const sx = static_cast<float>(imgWidth) / static_cast<float>(modelWidth);
    float const sy = static_cast<float>(imgHeight) / static_cast<float>(modelHeight);
    float const newScale = std::min(sx, sy);
    std::vector<cv::Mat> loaded;
    for (int k = 0; k < count; ++k) {
        cv::Mat pose = model.readMat("points" + std::to_string(k));
        if (!isPointColumn(pose)) {
            Log::error("Pose model '%s': 'points%d' is not a column of two-channel float points.", path.c_str(), k);
            return false;
        }
        rescalePose(pose, sx, sy, newScale);
        loaded.push_back(pose);
    }

    poses = std::move(loaded);
    scale = newScale;
    poseIndex = 0;
    poseCount = static_cast<int>(poses.size());
    return true;
}

// The least-squares fit of the reference layout onto the goal, over all point pairs.
void CalibAssistant::showPoseLocked(int index) {
    goal = poses[static_cast<size_t>(index)];
    homography = cv::findHomography(cv::Mat(patternPoints), goal, 0, 3.0, cv::noArray(), 2000, 0.995);
}

void CalibAssistant::deactivateLocked() {
    poseIndex = -1;
    goal.release();
    homography.release();
    poses.clear();
}

// An inactive or stopped assistant has no sequence to advance.
bool CalibAssistant::Next() {
    std::lock_guard<std::mutex> lock(mutex);
    if (poseIndex < 0) return false;
    if (poseIndex < poseCount) ++poseIndex;
    if (poseIndex >= poseCount) return true;  // finished: goal and homography keep the last pose
    showPoseLocked(poseIndex);
    return false;
}

// Back to the first pose; an assistant without poses stays as it is.
void CalibAssistant::Reset() {
    std::lock_guard<std::mutex> lock(mutex);
    if (poses.empty()) return;
    poseIndex = 0;
    showPoseLocked(0);
}

// Keeps poseCount, so GetGoal still tells the length of the sequence that was stopped.
void CalibAssistant::Stop() {
    std::lock_guard<std::mutex> lock(mutex);
    deactivateLocked();
}

int CalibAssistant::GetRemainingPoseCount() {
    std::lock_guard<std::mutex> lock(mutex);
    return poseCount - poseIndex;
}

int CalibAssistant::GetGoal() {
    std::lock_guard<std::mutex> lock(mutex);
    return poseCount;
}

// The distance to the goal, weighted up for a goal that covers little of the frame and divided
// by the scale so that it does not depend on the frame size relative to the recording.
bool CalibAssistant::CheckValidity(std::vector<cv::Point2d> const& points) {
    std::lock_guard<std::mutex> lock(mutex);
    score = NO_MATCH_SCORE;
    if (points.empty() || poseIndex < 0) return false;

    cv::Mat detected;
    cv::Mat(points).convertTo(detected, CV_32F);  // N x 1, two channels
    if (detected.rows != goal.rows) return false;

    const cv::RotatedRect box = cv::minAreaRect(goal);
    float const fx = static_cast<float>(imgWidth) / box.size.width;
    float const fy = static_cast<float>(imgHeight) / box.size.height;
    double const error = cv::norm(detected, goal, cv::NORM_L2);
    score = static_cast<float>(error * std::sqrt((fx + fy) * 0.5f) / scale);
    return score < static_cast<float>(SCORE_TH);
}

void CalibAssistant::DrawPose(cv::Mat& frame) {
    std::lock_guard<std::mutex> lock(mutex);
    DrawPattern(frame);
}

// Rings at the reference layout mapped onto the goal, the sheet's outline and orientation
// marker, and a white tint of the sheet; both blends pulse with the time since construction.
void CalibAssistant::DrawPattern(cv::Mat& frame) {
    if (poseIndex < 0 || homography.empty() || frame.empty()) return;

    cv::Mat targetLayer = frame.clone();
    cv::Mat sheetLayer = frame.clone();
    double const t = std::chrono::duration<double>(std::chrono::steady_clock::now() - startTime).count();
    double const c = std::cos(5.0 * t);

    std::vector<cv::Point2f> centres;
    cv::perspectiveTransform(patternPoints, centres, homography);
    int const radius = std::max(0, static_cast<int>(scale * RING_RADIUS));
    int const colourGroup = std::max(patternWidth, 1);
    for (size_t i = 0; i < centres.size(); ++i) {
        cv::Scalar const& colour = LINE_COLORS[(static_cast<int>(i) / colourGroup) % 7];
        cv::circle(targetLayer, rounded(centres[i]), radius, colour, 1, cv::LINE_AA);
    }

    std::vector<cv::Point2f> outline;
    cv::perspectiveTransform(patternOutline, outline, homography);
    const cv::Scalar black(0, 0, 0);
    for (auto const& [from, to] : {std::pair{0, 1}, {1, 2}, {2, 3}, {3, 0}, {4, 5}}) {
        cv::line(targetLayer, rounded(outline[from]), rounded(outline[to]), black, 2, cv::LINE_AA);
    }
    const std::vector<std::vector<cv::Point>> marker = {
        {truncated(outline[3]), truncated(outline[4]), truncated(outline[5])}};
    cv::fillPoly(targetLayer, marker, black, cv::LINE_8);
    const std::vector<std::vector<cv::Point>> sheet = {
        {truncated(outline[0]), truncated(outline[1]), truncated(outline[2]), truncated(outline[3])}};
    cv::fillPoly(sheetLayer, sheet, cv::Scalar(255, 255, 255), cv::LINE_8);

    cv::addWeighted(sheetLayer, 0.3, frame, 0.7, 0.0, frame);
    double const w = 1.0 - 0.5 * c;  // between 0.5 and 1.5: the frame's weight goes negative half the time
    cv::addWeighted(targetLayer, w, frame, 1.0 - w, 0.0, frame);

    drawScoreBar(frame);
}

// A green bar centred on the bottom edge: a dot at or below SCORE_TH, the whole width at 3000.
void CalibAssistant::drawScoreBar(cv::Mat& frame) const {
    int const half = imgWidth / 2;
    float const length = static_cast<float>(half) *
                         ((score - static_cast<float>(SCORE_TH)) / (FULL_BAR_SCORE - static_cast<float>(SCORE_TH)));
    int const len = std::isnan(length) ? 0 : static_cast<int>(std::clamp(length, 0.0f, COORDINATE_LIMIT));
    int const y = imgHeight - 2;
    cv::line(frame, cv::Point(half + len, y), cv::Point(half - len, y), cv::Scalar(0, 255, 0), 2, cv::LINE_AA);
}
