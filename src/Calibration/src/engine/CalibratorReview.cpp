// Calibrator reprojection review: each snapshot with the centres the solved camera predicts.
#include "Calibrator.h"

#include "Log.h"
#include "engine/ReprojectionReview.h"

#include <opencv2/highgui.hpp>

#include <algorithm>

namespace {

char const* const REVIEW_WINDOW = "Reprojected frame";
constexpr int KEY_WAIT_STEP = 50;  // milliseconds between looks at the window

// The review window from its creation to its end, whichever way the review ends.
class ReviewWindow {
public:
    ReviewWindow() { cv::namedWindow(REVIEW_WINDOW, cv::WINDOW_AUTOSIZE); }
    ~ReviewWindow() {
        try {
            cv::destroyWindow(REVIEW_WINDOW);
        } catch (cv::Exception const&) {  // already gone
        }
    }
    ReviewWindow(ReviewWindow const&) = delete;
    ReviewWindow& operator=(ReviewWindow const&) = delete;

    // Waits for a key; false when the window was closed instead, by the window manager.
    bool waitForKey() {
        for (;;) {
            if (cv::waitKey(KEY_WAIT_STEP) != -1) return true;
            if (!visible()) return false;
        }
    }

private:
    static bool visible() {
        try {
            return cv::getWindowProperty(REVIEW_WINDOW, cv::WND_PROP_VISIBLE) >= 1.0;
        } catch (cv::Exception const&) {  // no such window any more
            return false;
        }
    }
};

}  // namespace

// The views are taken under detectionMutex, then shown without it: the window waits for keys
// without time limit and must not hold up detections meanwhile. Only snapshots the last solve
// has results for are shown (none before a solve; the older ones after adds that follow it), and
// of those only the ones with a picture: snapshots added from point lists before any detection
// have none.
void Calibrator::WatchReprojection() {
    std::vector<ReprojectionReview::View> views;
    cv::Mat camera, distortion;
    float totalError;
    {
        std::lock_guard<std::mutex> lock(detectionMutex);
        if (GetStatus() == STATUS_PROGRESS || mode != MONOCULAR) return;

        bool const solved = !cameraMatrix.empty() && !distCoefs.empty();
        int const withResults = solved ? std::min({rvecs.rows, tvecs.rows, perViewErrors.rows}) : 0;
        int const total = static_cast<int>(snapshotFramesLeft.size());
        int const solvedCount = std::min(withResults, total);
        for (int i = 0; i < solvedCount; ++i) {
            if (snapshotFramesLeft[i].empty()) continue;
            views.push_back({snapshotFramesLeft[i], objectPoints[i], rvecs.row(i).t(), tvecs.row(i).clone(),
                             perViewErrors.at<double>(i)});
        }
        int const shown = static_cast<int>(views.size());
        if (solvedCount < total) {
            Log::warn("Only %d of %d snapshots have calibration results; the review shows those.", solvedCount, total);
        }
        if (shown < solvedCount) {
            Log::warn("%d of %d solved snapshots have no picture; the review skips them.", solvedCount - shown,
                      solvedCount);
        }
        camera = cameraMatrix;
        distortion = distCoefs;
        totalError = rms;
    }

    ReviewWindow window;
    int const count = static_cast<int>(views.size());
    for (int i = 0; i < count; ++i) {
        cv::imshow(REVIEW_WINDOW, ReprojectionReview::render(views[static_cast<size_t>(i)], i, count, totalError,
                                                             camera, distortion, patternSize));
        if (!window.waitForKey()) return;
    }
}
