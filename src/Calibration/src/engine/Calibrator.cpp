// Calibrator lifecycle: construction, status word, switches and reset.
#include "Calibrator.h"

#include "AsymmetricGrid.h"
#include "CalibAssistant.h"
#include "JSON.h"
#include "Log.h"

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio/registry.hpp>

#include <algorithm>

namespace {

// Pattern dimensions below zero are taken as zero: such a calibrator has an empty target and
// never finds one, instead of failing inside the grid search on every frame.
cv::Size usablePatternSize(cv::Size const& requested) {
    if (requested.width >= 0 && requested.height >= 0) return requested;
    Log::error("Pattern size %d x %d is negative; no target will be detected.", requested.width, requested.height);
    return cv::Size(std::max(requested.width, 0), std::max(requested.height, 0));
}

}  // namespace

Calibrator::Calibrator(cv::Size const& patternSize, float const& hdist, int const& mode, int const& width,
                       int const& height)
    : mode(mode),
      patternSize(usablePatternSize(patternSize)),
      imgWidth(width),
      imgHeight(height),
      hdist(hdist),
      objectTemplate(AsymmetricGrid::objectPoints(this->patternSize, hdist)) {
    writeStatus(STATUS_NOT_READY);
}

// The reader, the grabber threads and a detached solve use the calibrator until they end, so
// destruction waits for them first; the reader and the grabbers go first, since their detections
// can start a solve. All are asked to stop before the waits, the running solve included, and no
// solve starts any more. A recording in progress is written to its file.
Calibrator::~Calibrator() {
    EndSolves();
    jpegGrabber.close();
    rgbGrabber.close();
    closeSourceForDestruction();
    jpegGrabber.waitUntilEnded();
    rgbGrabber.waitUntilEnded();
    waitForDetachedSolves();
    DisableAssistant();
    StopModelRecording();
}

int Calibrator::GetStatus() {
    std::lock_guard<std::mutex> lock(statusMutex);
    return status;
}

int Calibrator::ReadStatus() { return GetStatus(); }

void Calibrator::SetStatus(int const& value) { writeStatus(value); }

bool Calibrator::isCalibrating() { return GetStatus() == STATUS_PROGRESS; }

void Calibrator::writeStatus(int value) {
    std::lock_guard<std::mutex> lock(statusMutex);
    status = value;
}

// Readiness rule of every successful add: five snapshots or more make the calibrator ready,
// also after a completed solve; below five the status stays as it was.
// The snapshot count of the status reply goes with it.
void Calibrator::applyReadinessRuleLocked() {
    std::lock_guard<std::mutex> lock(statusMutex);
    publishedCount = static_cast<int>(objectPoints.size());
    if (objectPoints.size() >= READY_SNAPSHOTS) status = STATUS_READY;
}

void Calibrator::SetFlipImage(bool const& flip) { flipImage = flip; }

bool Calibrator::GetFlipImage() { return flipImage; }

int Calibrator::GetNumberOfRecords() {
    std::lock_guard<std::mutex> lock(detectionMutex);
    return static_cast<int>(objectPoints.size());
}

std::string Calibrator::GetVersion() { return VERSION; }

// Empties the store and the results. The status test and the clearing happen under
// detectionMutex, so a solve cannot start between them.
void Calibrator::Reset() {
    std::lock_guard<std::mutex> lock(detectionMutex);
    if (GetStatus() == STATUS_PROGRESS) return;

    for (cv::Mat* result : {&cameraMatrix, &distCoefs, &cameraMatrix2, &distCoefs2, &rvecs, &tvecs,
                            &stdDeviationsIntrinsics, &stdDeviationsExtrinsics, &perViewErrors, &R, &T, &E, &F}) {
        result->release();
    }
    targetShape.clear();
    solvedSheet.clear();
    objectPoints.clear();
    imagePointsLeft.clear();
    imagePointsRight.clear();
    snapshotFramesLeft.clear();
    snapshotFramesRight.clear();
    rms = -1.0f;
    std::lock_guard<std::mutex> statusLock(statusMutex);
    publishedCount = 0;
    publishedResult.clear();
    status = STATUS_NOT_READY;
}

// One detection with the overlay on a drawn grid, one parallel loop, one JPEG round trip and one
// look at the capture back ends: what the frame threads use of OpenCV exists from here on.
void Calibrator::prepareLibraryStatics() {
    {
        Calibrator probe(AsymmetricGrid::PATTERN_SIZE, 0.02f, MONOCULAR, 160, 120);
        cv::Mat frame(120, 160, CV_8UC3, cv::Scalar::all(255));
        for (int row = 0; row < 11; ++row) {
            for (int column = 0; column < 4; ++column) {
                cv::circle(frame, cv::Point(20 + 30 * column + 15 * (row % 2), 8 + 10 * row), 3, cv::Scalar::all(0),
                           cv::FILLED);
            }
        }
        std::vector<cv::Point2d> points;
        probe.DetectPoints(frame, points, true);
        cv::parallel_for_(cv::Range(0, 8), [](cv::Range const&) {});
        std::vector<unsigned char> jpeg;
        cv::imencode(".jpg", frame, jpeg, std::vector<int>{cv::IMWRITE_JPEG_QUALITY, 70});
        cv::Mat decoded = cv::imdecode(jpeg, cv::IMREAD_COLOR);
        cv::cvtColor(decoded, decoded, cv::COLOR_BGR2RGB);
        (void)cv::videoio_registry::getBackends();
    }
}
