// Calibrator reprojection review: each snapshot with the centres the solved camera predicts.
#include "Calibrator.h"

#include "Log.h"
#include "ReprojectionReview.h"

#include <opencv2/highgui.hpp>

#include <algorithm>

namespace {

const char* const REVIEW_WINDOW = "Reprojected frame";

}  // namespace

// The views are taken under detectionMutex, then shown without it: the window waits for keys
// without time limit and must not hold up detections meanwhile. Only snapshots the last solve
// has results for are shown (none before a solve; the older ones after adds that follow it).
void Calibrator::WatchReprojection() {
    std::vector<ReprojectionReview::View> views;
    cv::Mat camera, distortion;
    float totalError;
    {
        std::lock_guard<std::mutex> lock(detectionMutex);
        if (GetStatus() == STATUS_PROGRESS || mode != MONOCULAR) return;

        const bool solved = !cameraMatrix.empty() && !distCoefs.empty();
        const int withResults = solved ? std::min({rvecs.rows, tvecs.rows, perViewErrors.rows}) : 0;
        const int shown = std::min(withResults, static_cast<int>(snapshotFramesLeft.size()));
        if (shown < static_cast<int>(snapshotFramesLeft.size())) {
            Log::warn("Only %d of %d snapshots have calibration results; the review shows those.", shown,
                      static_cast<int>(snapshotFramesLeft.size()));
        }
        for (int i = 0; i < shown; ++i) {
            views.push_back({snapshotFramesLeft[i], objectPoints[i], rvecs.row(i).t(), tvecs.row(i).clone(),
                             perViewErrors.at<double>(i)});
        }
        camera = cameraMatrix;
        distortion = distCoefs;
        totalError = rms;
    }

    cv::namedWindow(REVIEW_WINDOW, cv::WINDOW_AUTOSIZE);
    for (size_t i = 0; i < views.size(); ++i) {
        const int count = static_cast<int>(views.size());
        cv::imshow(REVIEW_WINDOW, ReprojectionReview::render(views[i], static_cast<int>(i), count, totalError, camera,
                                                             distortion, patternSize));
        cv::waitKey(0);
    }
    cv::destroyWindow(REVIEW_WINDOW);
}
