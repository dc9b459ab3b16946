#pragma once

#include "BatchOptions.h"
#include "SheetShape.h"
#include "ViewGeometry.h"
#include "ViewSelection.h"
#include "assessment/CalibrationAssessment.h"
#include "assessment/StereoAssessment.h"

#include <opencv2/core.hpp>

#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

// One run of lensquire-batch: read every frame, choose the views, solve, write the files.
namespace batch {

// A frame (or stereo pair) whose grid was found.
struct View {
    long index = 0;                      // frame number, or position in the image list
    std::string label;                   // "frame 12" or the image file name
    std::vector<cv::Point2d> points[2];  // detected centres, left (or only) and right camera
    double sharpness = 0;
    bool secondSearch = false;  // found by the clustering search after the plain one missed it
    PoseSignature signature;
    Verdict verdict = Verdict::Kept;
    cv::Mat frame[2];  // working-size frames; fetched for the kept views
};

struct NotKept {
    long index = 0;
    std::string label;
    Verdict reason = Verdict::NoTarget;
    std::string detail;  // the figures behind the reason, when it has any
};

struct Counts {
    long read = 0, detected = 0, secondSearch = 0, blurred = 0, repeats = 0, beyondLimit = 0, kept = 0;
};

// A solved camera, with what the report shows of it.
struct CameraResult {
    CameraModel camera;
    std::vector<std::vector<cv::Point2d>> points;  // the centres of the final solve, one list a kept view
    std::vector<ViewFit> fits;
    double rms = 0;           // of the final solve
    double plainRms = 0;      // of the first solve, from the detected centres
    cv::Mat plainK;           // intrinsic matrix of the first solve
    int refineRounds = 0;     // refinement rounds of the solve kept
    double circleRadius = 0;  // with --refine: the circles' radius measured on the sheet, metres
    std::vector<std::pair<std::string, double>> deviations;
    SheetShape shape;       // the target as the solve took it (shape.solved: its circle centres)
    bool fromFile = false;  // given with --left_calibration / --right_calibration
    // Whether the solve can be trusted; none for a camera given by its file.
    std::shared_ptr<assessment::CalibrationAssessment const> assessment;
    std::string assessmentProblem;  // why a camera solved here has no assessment
};

// Why a camera has no assessment, in words.
inline std::string notAssessedReason(CameraResult const& camera) {
    return camera.fromFile ? "the camera comes from its calibration file" : camera.assessmentProblem;
}

struct StereoResult {
    cv::Mat R, T;
    double rms = 0;
    double baseline = 0;
    double meanVerticalDisparity = 0;          // of matched centres after rectification, pixels
    assessment::RectifiedDisparity disparity;  // the same, centre by centre
};

struct RunResult {
    Counts counts;
    std::vector<View> kept;
    std::vector<NotKept> notKept;
    CameraResult cameras[2];
    std::optional<StereoResult> stereo;
    SheetShape sheet;                // a stereo pair's one target, for both its cameras
    std::vector<std::string> files;  // written, final names
};

// Runs the whole calibration; the summary goes to `out`, errors to `errors`, the progress bar to
// `errors` when `progress`. Returns EXIT_OK, or EXIT_FAILED after one error line.
int runBatch(BatchOptions const& options, std::ostream& out, std::ostream& errors, bool progress);

}  // namespace batch
