/*
 * Carries one calibration from its options to finished files. runBatch checks the output names,
 * scans the input, chooses views, fetches their frames, solves the camera or pair, assesses it,
 * then draws, exports and reports. The stages share one RunResult, in which the kept views and
 * each camera's points and fits match by index, so a view that is dropped must leave all of them.
 * Files are staged through OutputFiles and get their final names at the commit near the end. A
 * stage that cannot go on throws RunError, which runBatch turns into one line and a failed exit
 * status.
 */
#include "BatchRun.h"

#include "CentreRefinement.h"
#include "Exports.h"
#include "Figures.h"
#include "FisheyeModel.h"
#include "FisheyeSolve.h"
#include "FrameInput.h"
#include "FrameScan.h"
#include "OutputFiles.h"
#include "ProgressBar.h"
#include "Report.h"
#include "assessment/AssessmentFigures.h"
#include "assessment/CalibratorSolver.h"

#include "AsymmetricGrid.h"
#include "Calibrator.h"
#include "JSON.h"

#include <opencv2/calib3d.hpp>
#include <opencv2/features2d.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <deque>
#include <limits>
#include <map>
#include <sstream>

#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>

namespace batch {
namespace fs = std::filesystem;

namespace {

// Tested once after the views are chosen, and handed to the fisheye solve as its minimum, because
// that solve can leave views out later.
constexpr int MIN_VIEWS = 5;
// assessCamera compares the number of views with twice this value, so 24 views are the first for
// which the library's solver is used.
constexpr size_t LIBRARY_HALF_VIEWS = 12;  // halves of at least this many views: the library's solver
// Limits the two loops of solveCamera separately: up to 6 rounds with corrected detections, then
// up to 6 with measured centres, so at most 12 solves beyond the plain one.
constexpr int MAX_REFINE_ROUNDS = 6;
// Refinement rounds end when no intrinsic moves by more than this share of its deviation; the
// refined solve is kept unless its RMS exceeds the plain solve's by more than this factor.
constexpr double SETTLED_CHANGE = 0.1;
// With a plain RMS of 0.20 px, a refined solve of up to 0.22 px is still kept. A small rise is
// tolerated because the corrected centres are other data than the plain solve saw.
constexpr double MAX_REFINED_RMS_SHARE = 1.1;
// Centres measured on the sheet replace the corrected detections only when their solve's RMS is at
// most this share of the corrected one's.
constexpr double MEASURED_RMS_SHARE = 0.45;
// From an RMS of 0.2000 px the next round has to come below 0.1998 px, or the measuring ends.
constexpr double MEANINGFUL_FALL = 1e-3;  // a round of measurement must lower the RMS by this share
// Detected centres are off by a few tenths of a pixel at worst (blur, noise, a sheet not quite
// flat); a solve whose RMS is above this explains them wrongly.
constexpr double MAX_RMS = 3.0;

// One line a stage on standard error, unless --quiet.
void stageLine(BatchOptions const& options, std::ostream& errors, std::string const& text) {
    // Progress text only. Warnings and errors are written to the stream directly, so --quiet does
    // not hide them.
    if (!options.quiet) errors << text << std::endl;
}

std::string sizeText(cv::Size size) { return std::to_string(size.width) + " x " + std::to_string(size.height); }

// Gives each solve a calibrator of its own, so centres added for one solve do not mix with those
// of another. The working size is passed in, so chooseWorkingSize must have filled in width and
// height before this is called.
std::unique_ptr<Calibrator> newCalibrator(BatchOptions const& options, int mode) {
    return std::make_unique<Calibrator>(AsymmetricGrid::PATTERN_SIZE, options.hdist, mode, options.width,
                                        options.height);
}

// ---------------------------------------------------------------------------------------------
// Reading and choosing

// Refuses a folder whose pictures are not all of one size when the working size is theirs.
void checkOneSize(Scan const& scan, BatchOptions const& options) {
    // Rests on the tally in scan.sizes alone: one entry for a frame size, with its count and the
    // first file that had it. runBatch tells scanFrames whether a working size was given.
    if (scan.sizes.size() < 2) return;
    std::string found;
    for (auto const& [size, seen] : scan.sizes) {
        // Lists each size with its count and an example, as in "640 x 480 (12 files, the first
        // 'a.png'), 800 x 600 (1 file, 'b.png')", so the odd pictures can be found.
        found += (found.empty() ? "" : ", ") + sizeText({size.first, size.second}) + " (" + std::to_string(seen.first) +
                 (seen.first == 1 ? " file, '" : " files, the first '") + seen.second + "')";
    }
    throw RunError("the pictures in '" + options.left.location + "' are not all of one size: " + found +
                   "; give --width and --height for the working size to bring them to");
}

// Why no frame showed the grid, from the dark round blobs of a few of them.
std::string whatWasSeen(std::vector<cv::Mat> const& frames, cv::Size working) {
    // 44 circles for the 4 x 11 grid named in the message below.
    int const needed = AsymmetricGrid::PATTERN_SIZE.area();
    // Two blob detectors look at the same frames. One has OpenCV's default limits; the other takes
    // nearly any size, from 3 square pixels to a quarter of the working picture. Comparing their
    // counts tells a size problem from a missing sheet.
    const cv::SimpleBlobDetector::Params usual;
    cv::SimpleBlobDetector::Params wide = usual;
    wide.minArea = 3;
    wide.maxArea = 0.25f * working.area();
    wide.minDistBetweenBlobs = 2;
    auto const plain = cv::SimpleBlobDetector::create(usual);
    auto const any = cv::SimpleBlobDetector::create(wide);
    size_t mostUsual = 0, mostAny = 0;
    std::vector<float> diameters;
    for (cv::Mat const& frame : frames) {
        std::vector<cv::KeyPoint> found;
        plain->detect(frame, found);
        mostUsual = std::max(mostUsual, found.size());
        any->detect(frame, found);
        // Diameters are taken from the frame with the most blobs and replaced when a better one
        // appears, so the median below describes one frame and not a mixture of distances.
        if (found.size() > mostAny) {
            mostAny = found.size();
            diameters.clear();
            for (cv::KeyPoint const& k : found) diameters.push_back(k.size);
        }
    }
    if (mostAny == 0) return "no dark round blobs were seen in the frames looked at";
    // The order of the tests is from near success to failure. Enough circles at the usual size
    // means that the grid arrangement was the obstacle; enough only with the wide limits means
    // that the size was; otherwise there were too few circles.
    if (mostUsual >= static_cast<size_t>(needed)) {
        return "up to " + std::to_string(mostUsual) + " circles were seen in a frame, but not in the 4 x 11 grid " +
               "(is the whole sheet in view, and is it the asymmetric grid?)";
    }
    if (mostAny >= static_cast<size_t>(needed)) {
        // Finds the median without a full sort; for an even count it is the upper of the two
        // middle values. The list cannot be empty here, as at least 44 blobs were found.
        std::nth_element(diameters.begin(), diameters.begin() + diameters.size() / 2, diameters.end());
        float const diameter = diameters[diameters.size() / 2];
        // The detector's limits are areas, while the message speaks of widths, so they are
        // converted with d = 2 * sqrt(A / pi). OpenCV's default limits of 25 and 5000 square
        // pixels give about 5.6 and 79.8 px, shown as 6 and 79 after rounding inward.
        double const smallest = 2 * std::sqrt(usual.minArea / CV_PI), largest = 2 * std::sqrt(usual.maxArea / CV_PI);
        std::ostringstream text;
        text.precision(3);
        text << "circles about " << diameter << " px across were seen at the working size " << sizeText(working)
             << ", ";
        if (diameter < smallest)
            text << "too small (at least " << std::ceil(smallest) << " px are needed): bring the sheet closer or give "
                 << "a larger working size";
        else
            text << "too large (at most " << std::floor(largest) << " px are taken): move the sheet away or give "
                 << "a smaller working size";
        return text.str();
    }
    return "too few circles: at most " + std::to_string(mostAny) + " dark round blobs in a frame, " +
           std::to_string(needed) + " make the grid";
}

// Reads the inputs again from the start and keeps the working-size frames of the kept views.
void fetchFrames(Inputs& inputs, std::vector<View>& kept, BatchOptions const& options, Calibrator& calibrator) {
    // An input that cannot be read twice had its frames stored during the scan, so there is
    // nothing to fetch.
    if (!inputs.rereadable()) return;  // kept while scanning
    if (!inputs.rewind()) throw RunError("cannot read the input a second time to fetch the kept frames");
    size_t next = 0;
    long index = 0;
    std::string label;
    cv::Mat left, right;
    // Walks the input and the kept views side by side in one forward pass, which works because
    // `kept` is in the order of the scan. Reading stops as soon as the last kept view has its
    // frame, so the rest of a long video is not decoded again.
    while (next < kept.size() && inputs.next(index, label, left, right)) {
        if (index != kept[next].index) continue;
        // Brings the frame to the working size, in which the centres, the camera matrix and the
        // figures are expressed. Left and right are resized with the same settings.
        calibrator.Resize(left, kept[next].frame[0], true, 0);
        if (options.stereo()) calibrator.Resize(right, kept[next].frame[1], true, 0);
        ++next;
    }
    // A kept index that does not turn up in the second pass holds `next` back until the input
    // ends, and it is reported here instead of leaving views without a frame.
    if (next < kept.size()) throw RunError("the input gave fewer frames the second time it was read");
}

// ---------------------------------------------------------------------------------------------
// Solving

CameraModel modelOf(Calibrator& calibrator, BatchOptions const& options) {
    // The matrices are cloned because cv::Mat copies share their data; the model must stay valid
    // when the calibrator is replaced or destroyed.
    return {calibrator.GetK().clone(), calibrator.GetDistCoefs().clone(), {options.width, options.height}};
}

// Fits a pose to each view with the camera held fixed. The result has one entry for each view in
// the same order, which the callers rely on when they index fits and points together. `object`
// must list the circles in the order of the detected centres.
std::vector<ViewFit> fitViews(std::vector<std::vector<cv::Point2d>> const& points, CameraModel const& camera,
                              std::vector<cv::Point3d> const& object) {
    std::vector<ViewFit> fits;
    for (auto const& view : points) fits.push_back(fitView(object, view, camera));
    return fits;
}

// The same on the flat nominal sheet. After a solve with the sheet's shape, the other form must be
// used with the solved points, or the fits would refer to the wrong target.
std::vector<ViewFit> fitViews(std::vector<std::vector<cv::Point2d>> const& points, CameraModel const& camera,
                              double hdist) {
    return fitViews(points, camera, gridPoints(AsymmetricGrid::PATTERN_SIZE, hdist));
}

// An empty matrix counts as a failure, so a solve that left no result is caught along with NaN and
// infinite entries.
bool allFinite(cv::Mat const& m) {
    if (m.empty()) return false;
    cv::Mat values;
    m.convertTo(values, CV_64F);
    return cv::checkRange(values);
}

// Fixed notation with a set number of digits, for messages: 0.25678 with 4 digits gives "0.2568".
std::string fixedText(double value, int digits) {
    std::ostringstream text;
    text.setf(std::ios::fixed);
    text.precision(digits);
    text << value;
    return text.str();
}

// A solve that explains the centres far worse than detection errors can, or gives parameters that
// are not finite, is no calibration: the run fails with the figures.
void checkSolve(double rms, cv::Mat const& K, cv::Mat const& dist, std::string const& what) {
    // Must come before the comparison with MAX_RMS: a NaN is not greater than anything, so it
    // would pass that test as a good solve.
    if (!std::isfinite(rms) || !allFinite(K) || !allFinite(dist)) {
        std::ostringstream text;
        text << what << " gave parameters that are not finite (RMS " << rms << " px";
        if (K.size() == cv::Size(3, 3) && K.type() == CV_64F) {
            text << ", fx " << K.at<double>(0, 0) << ", fy " << K.at<double>(1, 1) << ", cx " << K.at<double>(0, 2)
                 << ", cy " << K.at<double>(1, 2);
        }
        text << "); check --hdist and the input";
        throw RunError(text.str());
    }
    if (rms > MAX_RMS) {
        throw RunError(what + " failed: its RMS of " + fixedText(rms, 4) + " px is far above what the detected " +
                       "centres allow (at most " + fixedText(MAX_RMS, 1) + " px); check --hdist, that the sheet is " +
                       "flat and that every view is of the same camera");
    }
}

// A single-camera solve of the centres; the calibrator that holds the result.
std::unique_ptr<Calibrator> solveOnce(std::vector<std::vector<cv::Point2d>> const& points, BatchOptions const& options,
                                      float& rms) {
    // Each failure ends as a RunError: an exception from OpenCV, a negative RMS, an unfinished
    // status, or a result that checkSolve refuses. The run then stops, also when the call came
    // from a refinement round. The RMS is handed back through `rms`.
    auto calibrator = newCalibrator(options, Calibrator::MONOCULAR);
    for (auto const& view : points) calibrator->AddPoints(view);
    try {
        rms = calibrator->ComputeCalibration(options.model);
    } catch (cv::Exception const& e) {
        throw RunError(std::string("the solve failed: ") + e.what());
    }
    // A negative RMS is treated as a sign of failure, and the status is checked as well, so
    // neither has to be relied on alone.
    if (rms < 0 || calibrator->GetStatus() != Calibrator::STATUS_COMPLETED) throw RunError("the solve failed");
    checkSolve(rms, calibrator->GetK(), calibrator->GetDistCoefs(), "the solve");
    return calibrator;
}

// The radius of the sheet's circles: the median of those measured in every kept view through
// `camera`; 0 when none could be measured.
double circleRadius(std::vector<View> const& kept, int side, CameraModel const& camera,
                    std::vector<ViewFit> const& fits, double hdist) {
    // Looks at the frames themselves, so fetchFrames must have run. Views, fits and frames are
    // matched by index.
    const std::vector<cv::Point3d> object = gridPoints(AsymmetricGrid::PATTERN_SIZE, hdist);
    std::vector<double> radii;
    for (size_t v = 0; v < kept.size(); ++v) {
        const std::vector<double> view = inkRadii(kept[v].frame[side], object, fits[v], camera, hdist);
        radii.insert(radii.end(), view.begin(), view.end());
    }
    // The caller takes 0 to mean that the offset cannot be computed, and skips the refinement.
    if (radii.empty()) return 0;
    // The median keeps a few badly measured circles, such as blurred or shaded ones, from shifting
    // the radius that all corrections depend on.
    std::nth_element(radii.begin(), radii.begin() + radii.size() / 2, radii.end());
    return radii[radii.size() / 2];
}

// The centres of every kept view measured again on the fronto-parallel sheet through `camera`.
std::vector<std::vector<cv::Point2d>> measuredCentres(std::vector<View> const& kept, int side,
                                                      CameraModel const& camera, std::vector<ViewFit> const& fits,
                                                      double hdist) {
    // Each call starts from the detected centres in `kept`, not from the centres of the previous
    // round. What carries over between rounds is the camera and the poses, which decide how the
    // sheet is straightened.
    const std::vector<cv::Point3d> object = gridPoints(AsymmetricGrid::PATTERN_SIZE, hdist);
    std::vector<std::vector<cv::Point2d>> points;
    for (size_t v = 0; v < kept.size(); ++v) {
        points.push_back(refineCentres(kept[v].frame[side], kept[v].points[side], object, fits[v], camera, hdist));
    }
    return points;
}

// The detected centres of every kept view, corrected for the offset of an imaged disc's centroid
// through `camera` and the views' poses.
std::vector<std::vector<cv::Point2d>> refinedCentres(std::vector<View> const& kept, int side, CameraModel const& camera,
                                                     std::vector<ViewFit> const& fits, double hdist, double radius) {
    // Applies the correction to the detected centres each time, not to centres corrected before,
    // so offsets do not add up over the rounds; a better camera gives a better correction of the
    // same detections.
    const std::vector<cv::Point3d> object = gridPoints(AsymmetricGrid::PATTERN_SIZE, hdist);
    std::vector<std::vector<cv::Point2d>> points;
    for (size_t v = 0; v < kept.size(); ++v) {
        points.push_back(correctedCentres(kept[v].points[side], object, fits[v], camera, radius));
    }
    return points;
}

// The largest change of fx, fy, cx and cy between two solves, in their standard deviations;
// infinite when the deviations are not sound (a degenerate solve).
double changeInDeviations(cv::Mat const& before, cv::Mat const& after,
                          std::vector<std::pair<std::string, double>> const& deviations) {
    // Positions of fx, fy, cx and cy in the camera matrix. The list of deviations has to begin
    // with the same four in this order, as they are matched by index and not by name.
    const std::pair<int, int> at[] = {{0, 0}, {1, 1}, {0, 2}, {1, 2}};
    double largest = 0;
    for (size_t i = 0; i < 4 && i < deviations.size(); ++i) {
        double const change =
            std::abs(after.at<double>(at[i].first, at[i].second) - before.at<double>(at[i].first, at[i].second));
        double const deviation = deviations[i].second;
        // The negated test also catches NaN. Infinity makes the caller's test `moved < lastMove`
        // false, so a degenerate solve ends the refinement instead of looking settled.
        if (!(deviation > 1e-9) || !std::isfinite(deviation)) return std::numeric_limits<double>::infinity();
        // If fx moves by 0.3 px and its deviation is 1.5 px, its share is 0.2. The largest of the
        // four decides, so the camera counts as settled only when all four are.
        largest = std::max(largest, change / deviation);
    }
    return largest;
}

// Solves the camera again with the sheet's shape (a bow along each axis, the print's y scale),
// from the same centres as its flat solve in `result`; where that solve explains them clearly
// better than noise could (SHAPE_TEST_LIMIT), it replaces the flat one in `result` and its
// calibrator is returned. `result.shape` says which was kept and why. A single camera of the
// classic or rational model only: a stereo pair's one sheet is solvePairShape's.
std::unique_ptr<Calibrator> solveShape(std::vector<std::vector<cv::Point2d>> const& points, BatchOptions const& options,
                                       CameraResult& result, std::ostream& errors) {
    // The flat sheet is filled in first, so that each early return below leaves a usable target in
    // `result.shape`.
    SheetShape& shape = result.shape;
    shape.nominal = gridPoints(AsymmetricGrid::PATTERN_SIZE, options.hdist);
    shape.solved = shape.nominal;
    // No reason is recorded here, because solvePairShape writes the shape of both cameras of a
    // pair afterwards.
    if (options.stereo()) return nullptr;
    if (options.flatTarget) {
        shape.reason = "the flat target was kept: --flat_target";
        return nullptr;
    }
    if (options.model != Calibrator::MODEL_CLASSIC && options.model != Calibrator::MODEL_RATIONAL) {
        shape.reason =
            "the flat target was kept: the sheet's shape is estimated with the classic and rational "
            "models only";
        return nullptr;
    }
    stageLine(options, errors, "Solving the camera with the sheet's shape");
    auto calibrator = newCalibrator(options, Calibrator::MONOCULAR);
    for (auto const& view : points) calibrator->AddPoints(view);
    // In contrast to solveOnce, a failure here does not end the run: the flat solve in `result` is
    // still good. The exception's text is kept so that the report can say why the flat sheet was
    // used.
    float rms = -1;
    std::string failure;
    try {
        rms = calibrator->ComputeCalibrationWithTargetShape(options.model);
    } catch (cv::Exception const& e) {
        failure = e.what();
    }
    // The list holds the two bows and the y scale at 0 to 2, their deviations at 3 to 5, and the
    // residual sums of the flat and the shaped solve at 6 and 7. The covariance from 8 onward is
    // read only for a pair, so 8 entries are enough here.
    const std::vector<double> terms = calibrator->GetTargetShape();
    if (failure.empty() &&
        (rms < 0 || calibrator->GetStatus() != Calibrator::STATUS_COMPLETED || terms.size() < 8 ||
         !std::isfinite(rms) || !allFinite(calibrator->GetK()) || !allFinite(calibrator->GetDistCoefs()))) {
        failure = "it gave no finite solution";
    }
    if (!failure.empty()) {
        shape.reason = "the flat target was kept: the solve with the sheet's shape failed (" + failure + ")";
        stageLine(options, errors, "Target: " + shape.reason);
        return nullptr;
    }
    shape.estimated = true;
    shape.bowX = terms[0];
    shape.bowY = terms[1];
    shape.scaleY = terms[2];
    for (int k = 0; k < 3; ++k) shape.deviations[k] = terms[3 + k];
    const std::vector<cv::Point3d> solved = calibrator->GetTargetPoints();
    shape.largestFromPlane = largestFromPlane(solved);
    // Each centre gives two residuals, x and y. The parameters are the intrinsics, the 3 shape
    // terms and 6 for the pose of each view. Ten full views with the rational model give 880
    // residuals against 12 + 3 + 60 = 75 parameters.
    int total = 0;
    for (auto const& view : points) total += static_cast<int>(view.size());
    int const freeIntrinsics = options.model == Calibrator::MODEL_CLASSIC ? 9 : 12;
    decideShape(shape, terms[6], terms[7], 2 * total, freeIntrinsics + 3 + 6 * static_cast<int>(points.size()));
    stageLine(options, errors, shapeSummaryLine(shape));
    // The estimate stays in `shape` for the report and the figure, while the camera, the fits and
    // the RMS in `result` remain those of the flat solve.
    if (!shape.used) return nullptr;
    shape.solved = solved;
    // These fields are replaced together. The fits and the deviations must be computed on the
    // solved points, since the new camera is consistent with that sheet and not with the flat one.
    result.rms = rms;
    result.camera = modelOf(*calibrator, options);
    result.fits = fitViews(points, result.camera, solved);
    result.deviations = intrinsicDeviations(solved, result.fits, result.camera, options.model);
    return calibrator;
}

// Solves one camera from its centres in the kept views. With --refine, the detected centres are
// corrected for the offset of each imaged circle's centroid from the image of its centre (through
// the solved model and poses, for the circle radius measured on the sheet) and solved again, until
// the intrinsics move by less than a tenth of their deviations; the corrected solve is kept unless
// it explains the centres clearly worse than the plain one. The calibrator of the solve kept is
// returned.
std::unique_ptr<Calibrator> solveCamera(std::vector<View> const& kept, int side, BatchOptions const& options,
                                        CameraResult& result, std::ostream& errors, std::string const& name) {
    // Takes the detected centres of one side in the order of the kept views; all later lists keep
    // this order.
    std::vector<std::vector<cv::Point2d>> points;
    for (View const& view : kept) points.push_back(view.points[side]);
    stageLine(
        options, errors,
        "Solving " + name + " from " + std::to_string(kept.size()) + " views (" + modelName(options.model) + " model)");
    float rms = 0;
    auto best = solveOnce(points, options, rms);
    // The plain figures are stored before any refinement, since the report and the limit on the
    // refined RMS compare against them. K is cloned because `result.camera` may be replaced below.
    result.plainRms = rms;
    result.camera = modelOf(*best, options);
    result.plainK = result.camera.K.clone();
    result.fits = fitViews(points, result.camera, options.hdist);
    const std::vector<cv::Point3d> object = gridPoints(AsymmetricGrid::PATTERN_SIZE, options.hdist);
    // Measured once through the plain camera and then held for all rounds. Without --refine it is
    // 0, which also switches the block below off.
    double const radius = options.refine ? circleRadius(kept, side, result.camera, result.fits, options.hdist) : 0;
    if (options.refine && radius > 0) {
        // The rounds work on copies, so `result` still describes the plain solve if the refinement
        // is given up.
        CameraModel camera = result.camera;
        std::vector<ViewFit> fits = result.fits;
        std::vector<std::vector<cv::Point2d>> refined;
        std::unique_ptr<Calibrator> candidate;
        float refinedRms = 0;
        int rounds = 0;
        // A round is kept while the rounds settle: each moves the intrinsics less than the one
        // before, and the deviations are sound; one that moves them more ends the rounds unkept.
        double lastMove = std::numeric_limits<double>::infinity();
        for (int round = 0; round < MAX_REFINE_ROUNDS; ++round) {
            // A round has three steps: correct the centres through the current camera and poses,
            // solve from them, and fit the poses to the new camera. The new camera and poses then
            // feed the next round.
            std::vector<std::vector<cv::Point2d>> next =
                refinedCentres(kept, side, camera, fits, options.hdist, radius);
            float nextRms = 0;
            auto solve = solveOnce(next, options, nextRms);
            const CameraModel nextCamera = modelOf(*solve, options);
            std::vector<ViewFit> nextFits = fitViews(next, nextCamera, options.hdist);
            double const moved = changeInDeviations(camera.K, nextCamera.K,
                                                    intrinsicDeviations(object, nextFits, nextCamera, options.model));
            stageLine(options, errors,
                      "Refinement round " + std::to_string(round + 1) + ": RMS " + fixedText(nextRms, 4) +
                          " px (plain solve " + fixedText(result.plainRms, 4) + " px), intrinsics moved by " +
                          fixedText(moved, 2) + " of their deviations" + (moved < lastMove ? "" : "; not kept"));
            // Moves of 2.0, 0.4 and 0.05 deviations keep all three rounds and stop at the third,
            // which is below 0.1. Moves of 2.0, 0.4 and 0.6 drop the third round and keep the
            // second. The negated form also stops on an infinite move in the first round.
            if (!(moved < lastMove)) break;
            refined = std::move(next);
            candidate = std::move(solve);
            refinedRms = nextRms;
            camera = nextCamera;
            fits = std::move(nextFits);
            lastMove = moved;
            ++rounds;
            // Tested after the round has been stored, so the round that reaches the limit is part
            // of the result.
            if (moved < SETTLED_CHANGE) break;
        }
        // Happens when the first round already failed the test, which means that its move was not
        // finite, as any finite one is below the starting value of infinity. The plain solve is
        // then returned with its own points, RMS and deviations.
        if (!candidate) {
            stageLine(options, errors, "Refinement not kept: its rounds did not settle");
            result.circleRadius = radius;
            result.rms = rms;
            result.points = points;
            result.deviations = intrinsicDeviations(object, result.fits, result.camera, options.model);
            return best;
        }
        // Then the centres measured on the sheet itself, which also remove the detector's own
        // errors: kept only where they are clearly more precise than the corrected detections
        // (a far lower RMS), as on sharp, clean frames; on noisy ones they would add noise.
        std::vector<std::vector<cv::Point2d>> measured;
        // The measuring starts from the best corrected camera, and its RMS is the first one to
        // beat. The corrected solve is left untouched, because the measured one may still be
        // refused below.
        CameraModel measuredCamera = camera;
        std::vector<ViewFit> measuredFits = fits;
        std::unique_ptr<Calibrator> measuredSolve;
        float measuredRms = refinedRms;
        int measuredRounds = 0;
        for (int round = 0; round < MAX_REFINE_ROUNDS; ++round) {
            std::vector<std::vector<cv::Point2d>> next =
                measuredCentres(kept, side, measuredCamera, measuredFits, options.hdist);
            float nextRms = 0;
            auto solve = solveOnce(next, options, nextRms);
            stageLine(options, errors,
                      "Refinement round " + std::to_string(rounds + measuredRounds + 1) +
                          ", centres measured on the sheet: RMS " + fixedText(nextRms, 4) + " px");
            // Stops at the first round that brings no real gain and drops that round; the one
            // before it stays in `measured`. If the very first round fails, `measuredSolve` stays
            // null and the corrected detections are used.
            if (!(nextRms < measuredRms * (1 - MEANINGFUL_FALL))) break;
            measuredRms = nextRms;
            measured = std::move(next);
            measuredSolve = std::move(solve);
            // The next round straightens the sheet through this camera, so the camera and the fits
            // must both come from the round just accepted.
            measuredCamera = modelOf(*measuredSolve, options);
            measuredFits = fitViews(measured, measuredCamera, options.hdist);
            ++measuredRounds;
        }
        // A corrected RMS of 0.20 px asks for 0.09 px or less from the measured centres. A merely
        // similar RMS is not enough to prefer them.
        if (measuredSolve && measuredRms <= MEASURED_RMS_SHARE * refinedRms) {
            refined = std::move(measured);
            candidate = std::move(measuredSolve);
            refinedRms = measuredRms;
            camera = measuredCamera;
            fits = measuredFits;
            rounds += measuredRounds;
        }
        // The camera, the fits, the points and the calibrator change together or not at all: the
        // calibrator writes the result file, while the other three feed the report and the
        // figures.
        if (refinedRms <= result.plainRms * MAX_REFINED_RMS_SHARE) {
            rms = refinedRms;
            best = std::move(candidate);
            points = std::move(refined);
            result.camera = camera;
            result.fits = fits;
            result.refineRounds = rounds;
        } else {
            stageLine(options, errors, "Refinement not kept: it explains the centres worse than the plain solve");
        }
    }
    // The radius is recorded even when the refinement was not kept.
    result.circleRadius = radius;
    result.rms = rms;
    result.points = points;
    // Computed again from the points and the camera finally kept, on the flat sheet; solveShape
    // replaces it if the shaped sheet wins.
    result.deviations = intrinsicDeviations(object, result.fits, result.camera, options.model);
    // Comes last so that the shape is estimated from the refined centres where there are any. A
    // null result leaves the flat solve in force.
    if (auto shaped = solveShape(points, options, result, errors)) best = std::move(shaped);
    return best;
}

// The one sheet of a stereo pair, from both cameras' views. Each camera is solved with the sheet's
// shape on its own; the two estimates are joined by their information (the inverses of their
// covariances), which is to first order the estimate of one solve in which both cameras share the
// three terms; then each camera is solved again on that sheet, held. The residual test of a single
// camera decides, on the sums of both cameras. When the sheet is kept, both cameras' results are
// those on it and their calibrators (whose result files carry the sheet) are returned; `run.sheet`
// and each camera's `shape` say which sheet was used and why.
std::array<std::unique_ptr<Calibrator>, 2> solvePairShape(RunResult& run, BatchOptions const& options,
                                                          std::ostream& errors) {
    std::array<std::unique_ptr<Calibrator>, 2> onSheet;
    SheetShape& shape = run.sheet;
    // Clears what an earlier use may have left and sets the flat sheet as the default for each way
    // out below.
    shape = SheetShape();
    shape.nominal = gridPoints(AsymmetricGrid::PATTERN_SIZE, options.hdist);
    shape.solved = shape.nominal;
    // The common exit without a shape: it copies the reason to both cameras and returns two null
    // pointers, so the caller keeps the solves it has. This works because the cameras' results are
    // not changed before the sheet has been accepted.
    auto const keptFlat = [&](std::string const& reason) {
        shape.reason = "the flat target was kept: " + reason;
        for (CameraResult& camera : run.cameras) camera.shape = shape;
        return std::array<std::unique_ptr<Calibrator>, 2>();
    };
    if (options.flatTarget) return keptFlat("--flat_target");
    if (options.model != Calibrator::MODEL_CLASSIC && options.model != Calibrator::MODEL_RATIONAL)
        return keptFlat("the sheet's shape is estimated with the classic and rational models only");
    stageLine(options, errors, "Solving both cameras with one sheet's shape");
    // The sums of the join: `information` adds the inverse covariances, and `weighted` adds each
    // inverse times its estimate. For a single term, estimates of 1 with variance 1 and 2 with
    // variance 3 give sums of 4/3 and 5/3, hence 1.25, nearer to the more certain camera.
    cv::Matx33d information = cv::Matx33d::zeros();
    cv::Vec3d weighted(0, 0, 0);
    double flatSum = 0;
    int total = 0;
    for (int side = 0; side < 2; ++side) {
        auto calibrator = newCalibrator(options, Calibrator::MONOCULAR);
        for (auto const& view : run.cameras[side].points) {
            calibrator->AddPoints(view);
            total += static_cast<int>(view.size());
        }
        float rms = -1;
        std::string failure;
        try {
            rms = calibrator->ComputeCalibrationWithTargetShape(options.model);
        } catch (cv::Exception const& e) {
            failure = e.what();
        }
        const std::vector<double> terms = calibrator->GetTargetShape();
        // A pair needs all 17 entries, since the nine values of the covariance start at index 8
        // and are read straight from memory below.
        if (failure.empty() && (rms < 0 || !std::isfinite(rms) || terms.size() != 17 ||
                                calibrator->GetStatus() != Calibrator::STATUS_COMPLETED)) {
            failure = "it gave no finite solution";
        }
        if (!failure.empty()) return keptFlat("the solve with the sheet's shape failed (" + failure + ")");
        const cv::Matx33d covariance(&terms[8]);
        // Entries that are not finite are sorted out before the inversion. The Cholesky method
        // reports through the flag when the matrix is not positive definite, which is what views
        // that do not show the sheet's shape lead to.
        bool invertible = cv::checkRange(cv::Mat(covariance));
        const cv::Matx33d inverse = invertible ? covariance.inv(cv::DECOMP_CHOLESKY, &invertible) : cv::Matx33d();
        if (!invertible || !cv::checkRange(cv::Mat(inverse)))
            return keptFlat("the views do not determine the sheet's shape");
        information += inverse;
        weighted += inverse * cv::Vec3d(terms[0], terms[1], terms[2]);
        // The residual sum of this camera's flat solve. Both cameras' sums are compared later with
        // the sum on the joined sheet.
        flatSum += terms[6];
    }
    bool invertible = false;
    const cv::Matx33d joined = information.inv(cv::DECOMP_CHOLESKY, &invertible);
    if (!invertible) return keptFlat("the views do not determine the sheet's shape");
    // The weighted mean of the two estimates; `joined` is at the same time its covariance and
    // gives the deviations below.
    const cv::Vec3d terms = joined * weighted;
    double sum = 0;
    float rms[2] = {-1, -1};
    for (int side = 0; side < 2; ++side) {
        auto calibrator = newCalibrator(options, Calibrator::MONOCULAR);
        for (auto const& view : run.cameras[side].points) calibrator->AddPoints(view);
        std::string failure;
        try {
            // The sheet has to be set before the solve, which then holds it fixed and estimates
            // the camera and the poses on it.
            if (!calibrator->SetTargetShape(terms[0], terms[1], terms[2])) failure = "the sheet was refused";
            if (failure.empty()) rms[side] = calibrator->ComputeCalibration(options.model);
        } catch (cv::Exception const& e) {
            failure = e.what();
        }
        if (failure.empty() &&
            (rms[side] < 0 || !std::isfinite(rms[side]) || calibrator->GetStatus() != Calibrator::STATUS_COMPLETED ||
             !allFinite(calibrator->GetK()) || !allFinite(calibrator->GetDistCoefs()))) {
            failure = "it gave no finite solution";
        }
        if (!failure.empty()) return keptFlat("the solve on the estimated sheet failed (" + failure + ")");
        int points = 0;
        for (auto const& view : run.cameras[side].points) points += static_cast<int>(view.size());
        // Turns the RMS back into a sum of squares so that it can be added to the other camera's:
        // 0.2 px over 440 centres gives 0.04 * 440 = 17.6.
        sum += static_cast<double>(rms[side]) * rms[side] * points;
        onSheet[side] = std::move(calibrator);
    }
    shape.estimated = true;
    shape.bowX = terms[0];
    shape.bowY = terms[1];
    shape.scaleY = terms[2];
    // Rounding can leave a tiny negative variance on the diagonal, and its square root would be
    // NaN.
    for (int k = 0; k < 3; ++k) shape.deviations[k] = std::sqrt(std::max(joined(k, k), 0.0));
    // Both calibrators were given the same three terms, so the points of the first serve for both.
    const std::vector<cv::Point3d> solved = onSheet[0]->GetTargetPoints();
    shape.largestFromPlane = largestFromPlane(solved);
    int const freeIntrinsics = options.model == Calibrator::MODEL_CLASSIC ? 9 : 12;
    int const views = static_cast<int>(run.kept.size());
    // The intrinsics and the poses are counted for each camera, the three shape terms once, as the
    // cameras share the sheet. Ten full views with the rational model give 1760 residuals and 2 *
    // (12 + 60) + 3 = 147 parameters.
    decideShape(shape, flatSum, sum, 2 * total, 2 * (freeIntrinsics + 6 * views) + 3, true);
    stageLine(options, errors, shapeSummaryLine(shape));
    // The estimate is still passed on to both cameras for the report, and the empty return tells
    // the caller to keep the flat solves.
    if (!shape.used) {
        for (CameraResult& camera : run.cameras) camera.shape = shape;
        return {};
    }
    shape.solved = solved;
    // From here on the pair is on the shaped sheet. Both cameras are replaced, since their common
    // pose can only be solved when they refer to the same target.
    for (int side = 0; side < 2; ++side) {
        CameraResult& result = run.cameras[side];
        result.rms = rms[side];
        result.camera = modelOf(*onSheet[side], options);
        result.fits = fitViews(result.points, result.camera, solved);
        result.deviations = intrinsicDeviations(solved, result.fits, result.camera, options.model);
        result.shape = shape;
    }
    return onSheet;
}

// A camera's result file; `sheet` gets the target it was solved on (bowX, bowY, scaleY), empty when
// the file names none (the flat sheet).
CameraModel loadCamera(std::string const& path, BatchOptions const& options, std::ostream& errors,
                       std::vector<double>& sheet) {
    JSON document;
    try {
        if (!document.load(path)) throw RunError("cannot open the calibration file '" + path + "'");
    } catch (RunError const&) {
        // Lets the "cannot open" message through as it is; the next handler is for errors raised
        // while the text is parsed.
        throw;
    } catch (std::exception const& e) {
        throw RunError("the calibration file '" + path + "' is not a result file: " + e.what());
    }
    CameraModel camera;
    try {
        // Files of the pinhole models name none; reading an absent member raises.
        camera.fisheye = document.readString("model") == FISHEYE_MODEL_NAME;
    } catch (std::exception const&) {
        camera.fisheye = false;
    }
    try {
        camera.K = document.readStoredMat("cameraMatrix");
        camera.dist = document.readStoredMat("distCoefs");
        sheet.clear();
        if (document.contains("targetShape")) {
            const cv::Mat stored = document.readStoredMat("targetShape");
            cv::Mat values;
            // `values` stays empty unless the file holds exactly three single numbers, so the one
            // test that follows covers a wrong shape as well as entries that are not finite.
            if (stored.total() == 3 && stored.channels() == 1) stored.convertTo(values, CV_64F);
            if (values.empty() || !cv::checkRange(values))
                throw RunError("the calibration file '" + path + "' holds a target shape that is not three numbers");
            sheet.assign(values.begin<double>(), values.end<double>());
            // Three zeros describe the flat sheet. They are turned into an empty list, so that
            // callers have one way of asking whether a file names a shaped sheet.
            if (sheet[0] == 0 && sheet[1] == 0 && sheet[2] == 0) sheet.clear();
        }
        const cv::Size size(document.readInt("imgWidth"), document.readInt("imgHeight"));
        // A different size is a warning and not an error. The camera matrix is not rescaled: it is
        // used as it stands, together with the working size set at the end.
        if (size != cv::Size(options.width, options.height)) {
            errors << "lensquire-batch: warning: '" << path << "' is for " << size.width << " x " << size.height
                   << " frames, the working size is " << options.width << " x " << options.height << std::endl;
        }
    } catch (std::exception const& e) {
        throw RunError("the calibration file '" + path + "' is not a result file: " + e.what());
    }
    // The fisheye model has exactly four coefficients. For the pinhole models the number may vary,
    // so an empty row is the one thing refused.
    if (camera.K.size() != cv::Size(3, 3) || camera.dist.empty() || (camera.fisheye && camera.dist.total() != 4)) {
        throw RunError("the calibration file '" + path + "' holds no camera matrix and distortion row");
    }
    // Other code here reads these matrices as doubles, so they are converted whatever type the
    // file held.
    camera.K.convertTo(camera.K, CV_64F);
    camera.dist.convertTo(camera.dist, CV_64F);
    camera.size = {options.width, options.height};
    return camera;
}

// A camera of a stereo pair given by its result file: its fits and, with --refine, one refinement
// of the centres through it.
void useCameraFile(std::vector<View> const& kept, int side, CameraModel const& camera, BatchOptions const& options,
                   CameraResult& result, std::vector<cv::Point3d> const& object) {
    // Nothing is solved for the camera itself: its matrix and coefficients stay as in the file,
    // and only the pose of each view is found. `result.points` must be empty on entry, because the
    // centres are appended.
    result.fromFile = true;
    result.camera = camera;
    for (View const& view : kept) result.points.push_back(view.points[side]);
    result.fits = fitViews(result.points, result.camera, object);
    // One correction is enough in this case. In solveCamera the rounds are repeated because the
    // camera moves with the centres; here it is held.
    if (options.refine) {
        result.circleRadius = circleRadius(kept, side, result.camera, result.fits, options.hdist);
        result.points = refinedCentres(kept, side, result.camera, result.fits, options.hdist, result.circleRadius);
        // The poses are fitted again because the centres have moved; the RMS below must describe
        // the same points that the stereo solve will use.
        result.fits = fitViews(result.points, result.camera, object);
    }
    // This is the RMS of the pose fits through the given camera on this run's views, not the
    // figure stored in the file.
    result.rms = overallRms(result.fits);
    result.plainK = result.camera.K;
}

// Solves one camera with the fisheye model from its centres in the kept views. A view that makes
// the solve ill-conditioned leaves the run with a line that names it (for a pair, both of its
// frames: the camera solved before keeps its solve, its fits lose the view).
void solveFisheyeCamera(RunResult& run, int side, BatchOptions const& options, CameraResult& result,
                        std::ostream& errors, std::string const& name) {
    stageLine(options, errors,
              "Solving " + name + " from " + std::to_string(run.kept.size()) + " views (" + modelName(options.model) +
                  " model)");
    std::vector<std::vector<cv::Point2d>> points;
    for (View const& view : run.kept) points.push_back(view.points[side]);
    const std::vector<cv::Point3d> object = gridPoints(AsymmetricGrid::PATTERN_SIZE, options.hdist);
    FisheyeSolution solution;
    try {
        // The callback gets the index of a view in the list passed in, which equals its place in
        // `run.kept`. That list must therefore not be changed during the solve; the dropped views
        // are removed afterwards.
        solution = solveFisheye(points, object, {options.width, options.height}, MIN_VIEWS, [&](size_t v) {
            errors << "lensquire-batch: warning: " << run.kept[v].label
                   << " is left out: it makes the fisheye solve of " << name << " ill-conditioned" << std::endl;
        });
    } catch (std::exception const& e) {
        throw RunError("the fisheye solve of " + name + " failed: " + e.what());
    }
    std::vector<bool> used(run.kept.size(), false);
    for (size_t v : solution.used) used[v] = true;
    // Goes from the last view to the first, so that an erased entry does not shift those still to
    // be visited. If views 2 and 5 leave, 5 goes first and 2 keeps its place. The condition tests
    // before it decrements, which lets the unsigned index reach 0 without wrapping.
    for (size_t v = run.kept.size(); v-- > 0;) {
        if (used[v]) continue;
        View const& view = run.kept[v];
        // The index and the label are copied before the view is erased, because `view` refers into
        // the list.
        run.notKept.push_back({view.index, view.label, Verdict::IllConditioned,
                               "it makes the fisheye solve of " + name + " ill-conditioned"});
        --run.counts.kept;
        for (CameraResult& other : run.cameras) {
            // Trims the other camera only if it already has one entry for each kept view. When the
            // left camera is being solved the right one is still empty and is passed over. The
            // comparison needs the old length, so `run.kept` has to be shortened after this loop
            // and not before it.
            if (&other == &result || other.points.size() != run.kept.size()) continue;
            other.points.erase(other.points.begin() + static_cast<long>(v));
            other.fits.erase(other.fits.begin() + static_cast<long>(v));
            // The other camera is not solved again; its RMS is merely recomputed from the fits
            // that remain.
            other.rms = overallRms(other.fits);
        }
        run.kept.erase(run.kept.begin() + static_cast<long>(v));
        points.erase(points.begin() + static_cast<long>(v));
    }
    // The views just added stand at the end of the list; sorting puts the report back in the order
    // of the input.
    std::sort(run.notKept.begin(), run.notKept.end(),
              [](NotKept const& a, NotKept const& b) { return a.index < b.index; });
    checkSolve(solution.rms, solution.camera.K, solution.camera.dist, "the fisheye solve of " + name);
    result.shape.nominal = object;
    result.shape.solved = object;
    result.shape.reason =
        "the flat target was kept: the sheet's shape is estimated with the classic and rational "
        "models only";
    result.camera = solution.camera;
    result.rms = solution.rms;
    result.plainRms = solution.rms;
    result.plainK = solution.camera.K.clone();
    result.points = points;
    result.fits = fitViews(points, result.camera, options.hdist);
    result.deviations.clear();  // the assessment gives them
}

// Refuses calibration files of a pair that mix the fisheye and pinhole models, or that are not of
// the model asked for.
void checkFileModels(CameraModel const (&cameras)[2], BatchOptions const& options) {
    // Distinguishes fisheye from pinhole files. The pair is compared first, so the loop below sees
    // two cameras of one kind, and its message is about the requested model alone.
    std::string const* paths[] = {&options.leftCalibration, &options.rightCalibration};
    auto const kind = [](CameraModel const& camera) {
        return camera.fisheye ? std::string("a fisheye camera")
                              : "a pinhole camera (" + std::to_string(camera.dist.total()) + " coefficients)";
    };
    if (cameras[0].fisheye != cameras[1].fisheye) {
        throw RunError("the calibration file '" + *paths[0] + "' holds " + kind(cameras[0]) + " and '" + *paths[1] +
                       "' " + kind(cameras[1]) + ": the two cameras of a pair must be of one model");
    }
    for (int side = 0; side < 2; ++side) {
        // The stored kind has to agree with --model in both directions, since later steps choose
        // between cv::fisheye and the pinhole functions by the option.
        if (cameras[side].fisheye == options.fisheye()) continue;
        if (options.fisheye()) {
            throw RunError("the calibration file '" + *paths[side] + "' holds " + kind(cameras[side]) +
                           ", not a fisheye one: leave out --model fisheye, or calibrate the camera again with it");
        }
        throw RunError("the calibration file '" + *paths[side] + "' holds " + kind(cameras[side]) +
                       ": give --model fisheye to use it");
    }
}

double meanVerticalDisparity(RunResult const& run, cv::Mat const& R1, cv::Mat const& R2, cv::Mat const& P1,
                             cv::Mat const& P2) {
    double sum = 0;
    size_t count = 0;
    for (size_t v = 0; v < run.kept.size(); ++v) {
        std::vector<cv::Point2d> left, right;
        undistortThrough(run.cameras[0].camera, run.cameras[0].points[v], left, R1, P1);
        undistortThrough(run.cameras[1].camera, run.cameras[1].points[v], right, R2, P2);
        for (size_t i = 0; i < left.size() && i < right.size(); ++i) {
            sum += std::abs(left[i].y - right[i].y);
            ++count;
        }
    }
    return count ? sum / count : 0;
}

// ---------------------------------------------------------------------------------------------
// Writing

void writeImage(OutputFiles& files, std::string const& path, cv::Mat const& image) {
    // OpenCV can report a failure by returning false or by throwing; both end in the same message.
    // The name shown is the final one, not the temporary one that is written to.
    bool written = false;
    try {
        written = cv::imwrite(files.stage(path), image);
    } catch (cv::Exception const&) {
    }
    if (!written) throw RunError("cannot write '" + path + "'");
}

void writeText(OutputFiles& files, std::string const& path, std::string const& text) {
    std::ofstream file(files.stage(path));
    file << text;
    // Without the flush, a full disk might show up only when the stream is closed, where the error
    // would go unnoticed. A file that could not be opened fails this test too.
    if (!file.flush()) throw RunError("cannot write '" + path + "'");
}

// Saves the calibrator's result as NAME.json exactly as SaveResult writes it.
void saveResult(OutputFiles& files, Calibrator& calibrator, std::string const& stem) {
    // SaveResult takes a name without an extension, hence the stem. Its return value and the
    // presence of the file are both checked before the result counts as written.
    const std::string staged = files.stageResult(stem);
    if (calibrator.SaveResult(true, staged).empty() || !fs::exists(staged + ".json")) {
        throw RunError("cannot write '" + stem + ".json'");
    }
}

// Saves a fisheye camera (or pair) as NAME.json, in the document of the library's result file.
void saveFisheye(OutputFiles& files, std::string const& stem, CameraModel const& left, double rms,
                 CameraModel const* right = nullptr, cv::Mat const& R = cv::Mat(), cv::Mat const& T = cv::Mat()) {
    // With `right` left null the document describes a single camera; for a pair the second camera
    // comes with R and T.
    const std::string staged = files.stageResult(stem);
    if (!saveFisheyeResult(staged + ".json", left, rms, right, R, T))
        throw RunError("cannot write '" + stem + ".json'");
}

std::string fileName(std::string const& path) { return fs::path(path).filename().string(); }

// The kept views to show undistorted: `count` of them spread over the sequence.
std::vector<size_t> spreadOver(size_t views, int count) {
    std::vector<size_t> chosen;
    const size_t n = std::min<size_t>(views, static_cast<size_t>(count));
    // Ten views and a count of 3 give the views 0, 3 and 6. When the count reaches the number of
    // views, all are taken in order. A count of 0 makes n 0, so the loop, and with it the
    // division, does not run.
    for (size_t i = 0; i < n; ++i) chosen.push_back(i * views / n);
    return chosen;
}

// The rotation of each camera into the common rectified orientation, and its projection matrix
// there. Computed once for a pair and shared by the disparity figure, the undistorted pictures and
// the exports.
struct Rectification {
    cv::Mat R1, R2, P1, P2;
};

// Needs both cameras and `run.stereo`, so it can be called only after the pair has been solved.
// The matrix Q is an output that the OpenCV functions demand and that is not used further.
Rectification rectify(RunResult const& run, BatchOptions const& options) {
    Rectification r;
    cv::Mat Q;
    if (options.fisheye()) {
        cv::fisheye::stereoRectify(run.cameras[0].camera.K, run.cameras[0].camera.dist, run.cameras[1].camera.K,
                                   run.cameras[1].camera.dist, cv::Size(options.width, options.height), run.stereo->R,
                                   run.stereo->T, r.R1, r.R2, r.P1, r.P2, Q, cv::fisheye::CALIB_ZERO_DISPARITY,
                                   cv::Size(options.width, options.height), options.balance, 1.0);
        return r;
    }
    // The last argument, 0, crops the pinhole pictures to valid pixels. --balance has no effect on
    // this path; it is passed to the fisheye function above.
    cv::stereoRectify(run.cameras[0].camera.K, run.cameras[0].camera.dist, run.cameras[1].camera.K,
                      run.cameras[1].camera.dist, cv::Size(options.width, options.height), run.stereo->R, run.stereo->T,
                      r.R1, r.R2, r.P1, r.P2, Q, cv::CALIB_ZERO_DISPARITY, 0);
    return r;
}

// A null `rectification` means a single camera. Returns the final paths in the order written, and
// an empty list when no pictures were asked for.
std::vector<std::string> writeUndistorted(OutputFiles& files, RunResult const& run, BatchOptions const& options,
                                          Rectification const* rectification) {
    std::vector<std::string> written;
    const cv::Size size(options.width, options.height);
    int number = 1;
    for (size_t v : spreadOver(run.kept.size(), options.undistort)) {
        cv::Mat picture;
        // cv::undistort knows the pinhole models only, so a fisheye camera goes through explicit
        // maps, and --balance decides its new camera matrix.
        if (!rectification && run.cameras[0].camera.fisheye) {
            cv::Mat mapX, mapY;
            undistortMaps(run.cameras[0].camera, cv::Mat(),
                          undistortedCameraMatrix(run.cameras[0].camera, options.balance), size, mapX, mapY);
            cv::remap(run.kept[v].frame[0], picture, mapX, mapY, cv::INTER_LINEAR);
        } else if (!rectification) {
            cv::undistort(run.kept[v].frame[0], picture, run.cameras[0].camera.K, run.cameras[0].camera.dist);
        } else {
            cv::Mat halves[2];
            // Each side is brought into the rectified orientation with its own matrices but to the
            // same size, as the halves are joined side by side.
            cv::Mat const* R[] = {&rectification->R1, &rectification->R2};
            cv::Mat const* P[] = {&rectification->P1, &rectification->P2};
            for (int side = 0; side < 2; ++side) {
                cv::Mat mapX, mapY;
                undistortMaps(run.cameras[side].camera, *R[side], *P[side], size, mapX, mapY);
                cv::remap(run.kept[v].frame[side], halves[side], mapX, mapY, cv::INTER_LINEAR);
            }
            cv::hconcat(halves[0], halves[1], picture);
            // Guide lines at rows 16, 48, 80 and so on. In a well rectified pair the same detail
            // touches the same line in both halves.
            for (int y = 16; y < picture.rows; y += 32) {
                cv::line(picture, {0, y}, {picture.cols - 1, y}, cv::Scalar(0, 255, 0), 1);
            }
        }
        // The number counts pictures from 1 and is not the index of the view. outputsApart refuses
        // exports that begin with this prefix, so the text must stay the same in both places.
        const std::string path = options.output + ".undistorted-" + std::to_string(number++) + ".png";
        writeImage(files, path, picture);
        written.push_back(path);
    }
    return written;
}

ExportedCamera exportedCamera(CameraResult const& camera, std::string const& name, double rms, cv::Mat const& R,
                              cv::Mat const& P) {
    ExportedCamera exported;
    exported.name = name;
    exported.K = camera.camera.K;
    exported.dist = camera.camera.dist;
    exported.size = camera.camera.size;
    exported.fisheye = camera.camera.fisheye;
    exported.rms = rms;
    // A single camera is not rotated, so it is exported with the identity.
    exported.rectification = R.empty() ? cv::Mat(cv::Mat::eye(3, 3, CV_64F)) : R;
    if (P.empty()) {
        // Without a rectified projection, the 3 x 4 matrix is the camera matrix with a fourth
        // column of zeros. The copy goes into a view of the first three columns, which works in
        // place because K is a 3 x 3 matrix of doubles.
        exported.projection = cv::Mat::zeros(3, 4, CV_64F);
        camera.camera.K.copyTo(exported.projection.colRange(0, 3));
    } else {
        exported.projection = P;
    }
    return exported;
}

// Letters, digits and underscores, as ROS camera names take them.
std::string cameraName(std::string const& output, std::string const& suffix) {
    // Uses the last part of the path alone: "out/rig-1" with "_left" becomes "rig_1_left".
    std::string name = fs::path(output).filename().string() + suffix;
    for (char& c : name) {
        // The cast is needed because std::isalnum is undefined for negative values, which a plain
        // char can hold for bytes beyond ASCII.
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
    }
    return name;
}

void writeExports(OutputFiles& files, RunResult& run, BatchOptions const& options, Rectification const* r) {
    // A pair is exported with the RMS of the stereo solve for both cameras, a single camera with
    // its own.
    double const rms = run.stereo ? run.stereo->rms : run.cameras[0].rms;
    const cv::Mat none;
    const ExportedCamera left = exportedCamera(run.cameras[0], cameraName(options.output, run.stereo ? "_left" : ""),
                                               rms, r ? r->R1 : none, r ? r->P1 : none);
    // For a single camera this is a copy of the left one that is not written. For a pair `r` must
    // not be null.
    const ExportedCamera right =
        run.stereo ? exportedCamera(run.cameras[1], cameraName(options.output, "_right"), rms, r->R2, r->P2) : left;
    if (!options.exportOpencv.empty()) {
        // The OpenCV export puts both cameras of a pair in one file, while the ROS export below
        // writes one file for each.
        if (!writeOpencvExport(files.stage(options.exportOpencv), left, run.stereo ? &right : nullptr,
                               run.stereo ? run.stereo->R : none, run.stereo ? run.stereo->T : none)) {
            throw RunError("cannot write '" + options.exportOpencv + "'");
        }
        run.files.push_back(options.exportOpencv);
    }
    if (!options.exportRos.empty()) {
        if (!writeRosExport(files.stage(options.exportRos), left, options.model)) {
            throw RunError("cannot write '" + options.exportRos + "'");
        }
        run.files.push_back(options.exportRos);
        if (run.stereo) {
            // Must give the same name that outputsApart checked for collisions.
            const std::string rightPath = withSuffix(options.exportRos, "_right");
            if (!writeRosExport(files.stage(rightPath), right, options.model)) {
                throw RunError("cannot write '" + rightPath + "'");
            }
            run.files.push_back(rightPath);
        }
    }
}

// Whether a camera solved here can be trusted, from its kept views and their poses. An assessment
// that fails loses nothing: the calibration is written, the report says why it is not assessed.
void assessCamera(RunResult& run, int side, BatchOptions const& options, std::ostream& errors) {
    // Uses the centres and fits kept by the solve, and the solved sheet when that one is in use,
    // so the assessment judges the same problem that gave the camera.
    CameraResult& result = run.cameras[side];
    const std::vector<cv::Point3d> object = gridPoints(AsymmetricGrid::PATTERN_SIZE, options.hdist);
    std::vector<std::string> labels;
    for (View const& view : run.kept) labels.push_back(view.label);
    std::vector<assessment::AssessedView> views = assessment::assessedViews(
        std::vector<std::vector<cv::Point3d>>(result.points.size(), result.shape.used ? result.shape.solved : object),
        result.points, result.camera, labels, &result.fits);
    // Halves of a few views converge in a few steps from the whole solve's camera (OpenCV's solver,
    // the default: 0.3 s for the six splits of 15 views, where the library's solver, starting afresh,
    // takes 0.8 s); larger ones go far faster through the library's solver (0.25 s against 2.4 s
    // for 40 views).
    assessment::AssessmentOptions how;
    // (The library's solver has no fisheye model: a fisheye camera's halves go through cv::fisheye.)
    if (views.size() >= 2 * LIBRARY_HALF_VIEWS && !result.camera.fisheye)
        how.crossValidation.solver =
            assessment::calibratorHalfSolver(AsymmetricGrid::PATTERN_SIZE, options.hdist, result.shape.used);
    try {
        result.assessment = std::make_shared<assessment::CalibrationAssessment const>(result.camera, options.model,
                                                                                      std::move(views), how);
    } catch (std::exception const& e) {
        // The reason is stored for the report and for the panels that stand in for the missing
        // figures. The deviations found by the solve stay in place.
        result.assessmentProblem = e.what();
        errors << "lensquire-batch: warning: the calibration could not be assessed: " << e.what() << std::endl;
        return;
    }
    // One covariance for the report: the deviations are those of the assessment.
    if (!result.assessment->uncertainty().deviations().empty())
        result.deviations = result.assessment->uncertainty().deviations();
}

FigureFiles writeFigures(OutputFiles& files, RunResult& run, BatchOptions const& options) {
    namespace as = assessment;
    bool const stereo = run.stereo.has_value();
    // Makes the figure for the left camera and, for a pair, joins the right camera's to it, so
    // each drawing below is written once for a given side.
    auto const both = [&](auto figureOf) {
        cv::Mat left = figureOf(0);
        return stereo ? as::pairFigure(left, figureOf(1)) : left;
    };
    // The detected centres, not the refined ones; used for the coverage picture of a camera
    // without an assessment.
    auto const pointsOf = [&](int side) {
        std::vector<std::vector<cv::Point2d>> points;
        for (const View& view : run.kept) points.push_back(view.points[side]);
        return points;
    };
    const cv::Size size(options.width, options.height);
    FigureFiles figures;
    // Stages the picture, records its final path for the list of files, and stores the bare name
    // for the report page, which lies in the same folder as the pictures.
    auto const write = [&](std::string const& suffix, cv::Mat const& image, std::string& name) {
        const std::string path = options.output + suffix;
        writeImage(files, path, image);
        run.files.push_back(path);
        name = fileName(path);
    };
    // A camera from its file has no assessment: its figures say so, or show what needs no solve.
    auto const notAssessed = [&](std::string const& title, int side) {
        return as::textPanel(size, title, "not assessed: " + notAssessedReason(run.cameras[side]));
    };
    write(".uncertainty.png", both([&](int side) {
              auto const& a = run.cameras[side].assessment;
              return a ? as::uncertaintyFigure(*a) : notAssessed("projection uncertainty", side);
          }),
          figures.uncertainty);
    write(".crossvalidation.png", both([&](int side) {
              auto const& a = run.cameras[side].assessment;
              return a ? as::crossValidationFigure(*a) : notAssessed("cross-validation", side);
          }),
          figures.crossValidation);
    write(".coverage.png", both([&](int side) {
              auto const& a = run.cameras[side].assessment;
              // front() needs at least one kept view, which the minimum number of views provides.
              // The first view's frame serves as the background.
              return a ? as::coverageHeatFigure(*a, run.kept.front().frame[side])
                       : coverageFigure(run.kept.front().frame[side], pointsOf(side), AsymmetricGrid::PATTERN_SIZE);
          }),
          figures.coverage);
    write(".residuals.png", both([&](int side) {
              auto const& a = run.cameras[side].assessment;
              return a ? as::residualArrowFigure(*a)
                       : residualFigure(size, run.cameras[side].points, run.cameras[side].fits);
          }),
          figures.residuals);
    // For a pair the two cameras' values are joined as a root mean square: 0.3 and 0.4 px give
    // 0.354 px. For a single camera r equals l and the formula returns l unchanged.
    std::vector<double> rms;
    std::vector<std::string> labels;
    for (size_t v = 0; v < run.kept.size(); ++v) {
        double const l = run.cameras[0].fits[v].rms;
        double const r = stereo ? run.cameras[1].fits[v].rms : l;
        rms.push_back(std::sqrt((l * l + r * r) / 2));
        labels.push_back(run.kept[v].label);
    }
    write(".views.png", as::viewBarsFigure(rms, labels, stereo ? run.stereo->rms : run.cameras[0].rms), figures.views);
    write(".distortion.png", both([&](int side) {
              CameraResult const& camera = run.cameras[side];
              // The map needs only the camera, so it is drawn without an assessment too; the
              // region where the model holds is then worked out here.
              return camera.assessment ? as::distortionMapFigure(camera.camera, camera.assessment->validity())
                                       : as::distortionMapFigure(camera.camera, as::ModelValidity(camera.camera));
          }),
          figures.distortion);
    // The sheet of a pair belongs to the run and that of a single camera to the camera. The figure
    // depends on `estimated` and not on `used`, so an estimate that was turned down is still
    // shown.
    SheetShape const& sheet = stereo ? run.sheet : run.cameras[0].shape;
    if (sheet.estimated) write(".sheet.png", sheetFigure(sheet), figures.sheet);
    if (stereo) {
        write(".stereo.png",
              as::verticalDisparityFigure(run.stereo->disparity, size, run.stereo->rms, run.stereo->baseline),
              figures.stereo);
    }
    // A small picture of every kept view with its grid (both cameras' side by side for a pair).
    std::vector<cv::Mat> thumbnails;
    // Drawn from the stored frames and the detected centres, in the order of the kept views.
    for (View const& view : run.kept) {
        cv::Mat thumbnail = as::viewThumbnail(view.frame[0], view.points[0], AsymmetricGrid::PATTERN_SIZE, view.label);
        if (stereo) {
            cv::hconcat(thumbnail,
                        as::viewThumbnail(view.frame[1], view.points[1], AsymmetricGrid::PATTERN_SIZE, "right camera"),
                        thumbnail);
        }
        thumbnails.push_back(thumbnail);
    }
    write(".thumbnails.png", as::thumbnailSheet(thumbnails, stereo ? 2 : 4), figures.thumbnails);
    return figures;
}

// ---------------------------------------------------------------------------------------------

std::string detailOf(VerdictDetail const& verdict, Candidate const& candidate, std::vector<View> const& detected) {
    // Gives the figures behind a refusal for sharpness or for repetition; the other verdicts get
    // an empty text. `repeats` is an index into the detected views, so the list must be complete
    // and its labels intact when this is called.
    std::ostringstream text;
    text.precision(3);
    if (verdict.verdict == Verdict::Blurred) {
        text << "sharpness " << candidate.sharpness << ", at least " << verdict.threshold << " needed";
    } else if (verdict.verdict == Verdict::Repeat) {
        text << "no circle lies more than " << verdict.distance << " px from its place in "
             << detected[static_cast<size_t>(verdict.repeats)].label;
    }
    return text.str();
}

void chooseAndCount(Scan& scan, RunResult& run, BatchOptions const& options) {
    std::vector<Candidate> candidates;
    // A view is judged by its sharpness, its signature and the left camera's centres; a pair is
    // thus chosen or dropped as a whole.
    for (View const& view : scan.detected) candidates.push_back({view.sharpness, view.signature, view.points[0]});
    Choosing how;
    // --keep_all overrides the kind of input. Otherwise a folder is treated as separate photos and
    // anything else as a video, for which sharpness is judged against the sequence.
    how.choice = options.keepAll                          ? Choice::All
                 : options.left.kind == InputKind::Images ? Choice::Photos
                                                          : Choice::Video;
    // With --keep_all the limit equals the number of candidates, so it cannot exclude any.
    how.maxViews = options.keepAll ? static_cast<int>(candidates.size()) : options.maxViews;
    how.frameSize = {options.width, options.height};
    const std::vector<VerdictDetail> verdicts = chooseViews(candidates, how);
    run.counts.read = scan.read;
    run.counts.detected = static_cast<long>(scan.detected.size());
    run.notKept = scan.notKept;
    // The verdicts have the order of the candidates, so index i means the same view in both lists.
    for (size_t i = 0; i < scan.detected.size(); ++i) {
        if (scan.detected[i].secondSearch) ++run.counts.secondSearch;
        scan.detected[i].verdict = verdicts[i].verdict;
        switch (verdicts[i].verdict) {
            case Verdict::Kept: ++run.counts.kept; break;
            case Verdict::Blurred: ++run.counts.blurred; break;
            case Verdict::Repeat: ++run.counts.repeats; break;
            case Verdict::BeyondLimit: ++run.counts.beyondLimit; break;
            default: break;
        }
    }
    // The refusals are described before any view is moved, because the text for a repeat quotes
    // the label of a kept view. If the next loop came first, that label would already be gone.
    for (size_t i = 0; i < scan.detected.size(); ++i) {
        View& view = scan.detected[i];
        if (view.verdict != Verdict::Kept) {
            run.notKept.push_back(
                {view.index, view.label, view.verdict, detailOf(verdicts[i], candidates[i], scan.detected)});
        }
    }
    // Moves the kept views in the order of the scan; fetchFrames relies on this when it walks the
    // input again.
    for (View& view : scan.detected) {
        if (view.verdict == Verdict::Kept) run.kept.push_back(std::move(view));
    }
    // The list began with the frames the scan refused; sorting merges them with the views refused
    // here into the order of the input.
    std::sort(run.notKept.begin(), run.notKept.end(),
              [](NotKept const& a, NotKept const& b) { return a.index < b.index; });
}

// The sheet of a pair whose cameras come from their calibration files: the one the files were
// solved on, as the library's stereo solve takes it (the mean of the two when they differ, a file
// without one counting as flat), unless --flat_target.
void useFilesSheet(RunResult& run, std::vector<double> const (&sheets)[2], BatchOptions const& options) {
    // Sets the target before the cameras are fitted, so that their poses refer to the sheet the
    // stereo solve will use.
    SheetShape& shape = run.sheet;
    shape = SheetShape();
    shape.nominal = gridPoints(AsymmetricGrid::PATTERN_SIZE, options.hdist);
    shape.solved = shape.nominal;
    // The cases are tried in order. With --flat_target the shaped sheet is mentioned only if a
    // file really holds one, because two files without a shape have been dealt with before.
    if (options.fisheye()) {
        shape.reason =
            "the flat target was kept: the sheet's shape is estimated with the classic and rational "
            "models only";
    } else if (sheets[0].empty() && sheets[1].empty()) {
        shape.reason = "the flat target was kept: the calibration files were solved on the nominal sheet";
    } else if (options.flatTarget) {
        shape.reason = "the flat target was kept: --flat_target (the calibration files were solved on a shaped sheet)";
    } else {
        // Each file adds half of its terms, and a flat one adds nothing. A bow of 0.4 in one file
        // and none in the other gives 0.2; two equal files give their common value.
        double terms[3] = {0, 0, 0};
        for (std::vector<double> const& sheet : sheets)
            for (size_t k = 0; k < sheet.size() && k < 3; ++k) terms[k] += sheet[k] / 2;
        shape.used = true;
        shape.bowX = terms[0];
        shape.bowY = terms[1];
        shape.scaleY = terms[2];
        // The points are derived from the three terms, so the terms must be set before this call.
        shape.solved = shapedPoints(shape);
        shape.largestFromPlane = largestFromPlane(shape.solved);
        shape.reason = sheets[0] == sheets[1] ? "the sheet the calibration files were solved on was used"
                                              : "the calibration files were solved on different sheets: their "
                                                "mean was used";
    }
    for (CameraResult& camera : run.cameras) camera.shape = shape;
}

// The stereo pose through the library's solve, from the two cameras' result files. The library
// takes the sheet the two files were solved on; with `flatSheet` their texts are given
// without it, so the pair is solved on the nominal sheet.
void solvePinholePair(OutputFiles& files, RunResult& run, BatchOptions const& options, Calibrator& calibrator,
                      std::string const (&paths)[2], bool flatSheet, std::ostream& errors) {
    // Pairs the centres of the two cameras view by view. Both lists must have the same views in
    // the same order, and they hold the refined centres where --refine was used.
    for (size_t v = 0; v < run.kept.size(); ++v) {
        calibrator.AddStereoPoints(run.cameras[0].points[v], run.cameras[1].points[v]);
    }
    float rms = -1;
    try {
        // For the flat sheet the two documents are read, stripped of their target shape and handed
        // over as text; the files themselves are not changed. The last argument differs between
        // the calls: true goes with file paths and false with texts.
        if (flatSheet) {
            std::string texts[2];
            for (int side = 0; side < 2; ++side) {
                std::ifstream file(paths[side]);
                nlohmann::json document = nlohmann::json::parse(file);
                document.erase("targetShape");
                texts[side] = document.dump();
            }
            rms = calibrator.ComputeCalibrationStereo(texts[0], texts[1], options.model, false);
        } else {
            rms = calibrator.ComputeCalibrationStereo(paths[0], paths[1], options.model, true);
        }
    } catch (std::exception const& e) {
        throw RunError(std::string("the stereo solve failed: ") + e.what());
    }
    // An RMS of exactly 0 counts as a failure here, whereas the solve of a single camera refuses
    // negative values only.
    if (rms <= 0 || calibrator.GetStatus() != Calibrator::STATUS_COMPLETED) {
        throw RunError("the stereo solve failed");
    }
    checkSolve(rms, calibrator.GetR(), calibrator.GetT(), "the stereo solve");
    StereoResult result;
    result.R = calibrator.GetR().clone();
    result.T = calibrator.GetT().clone();
    result.rms = rms;
    result.baseline = calibrator.GetBaseline();
    // From now on `run.stereo` is set, which the writing steps take as the sign of a pair.
    run.stereo = result;
    stageLine(options, errors, "Writing " + options.output + ".json");
    saveResult(files, calibrator, options.output);
}

// The working size: the input's own frame size unless --width and --height give one; a warning
// when that one cuts the frames or changes their aspect ratio.
void chooseWorkingSize(BatchOptions& options, cv::Size frame, std::ostream& errors) {
    if (frame.empty()) {
        if (!options.sizeGiven()) options.width = 640, options.height = 480;  // nothing decodes: refused later
        return;
    }
    // Without a given size the first frame decides. The other pictures of a folder are compared
    // with one another after the scan, in checkOneSize.
    if (!options.sizeGiven()) {
        options.width = frame.width;
        options.height = frame.height;
        return;
    }
    const cv::Size working(options.width, options.height);
    double const sx = static_cast<double>(working.width) / frame.width;
    double const sy = static_cast<double>(working.height) / frame.height;
    // Equal factors on both axes mean plain scaling with nothing cut off. The tolerance is
    // relative because the two quotients can differ in their last digits.
    if (std::abs(sx - sy) <= 1e-9 * std::max(sx, sy)) return;  // scaled only
    // The larger factor makes the frame cover the whole working size. A 1920 x 1080 frame with a
    // working size of 640 x 480 has factors 0.3333 and 0.4444; at 0.4444 it becomes 853 x 480, and
    // 213 columns, or 25.0 % of the width, are cut.
    double const scale = std::max(sx, sy);
    // The conversion to int rounds down and could end one pixel short of the working size; the
    // maximum prevents that.
    const cv::Size covering(std::max(working.width, static_cast<int>(scale * frame.width)),
                            std::max(working.height, static_cast<int>(scale * frame.height)));
    bool const sides = covering.width > working.width;
    int const cut = sides ? covering.width - working.width : covering.height - working.height;
    errors << "lensquire-batch: warning: frames of " << sizeText(frame) << " are scaled by " << fixedText(scale, 4)
           << " to " << sizeText(covering) << " and cut to the working size " << sizeText(working) << ": "
           << fixedText(100.0 * cut / (sides ? covering.width : covering.height), 1) << " % of the "
           << (sides ? "width" : "height") << " is cut off; the result describes the " << sizeText(working)
           << " picture, not the whole frame (leave out --width and --height for the frames' own size)" << std::endl;
}

}  // namespace

// Returns the exit status and lets no standard exception out. `out` gets the summary, or the
// counts when there are too few views; progress, warnings and errors go to `errors`.
int runBatch(BatchOptions const& given, std::ostream& out, std::ostream& errors, bool progress) {
    try {
        // A copy, since the working size is filled in below. `given` keeps what the user asked
        // for, and the scan needs to know whether a size was given.
        BatchOptions options = given;
        // The folders written to are checked, and --output locked, before any work.
        for (std::string const* path : {&options.exportOpencv, &options.exportRos}) {
            if (!path->empty()) {
                checkWritableFolder(*path, path == &options.exportOpencv ? "--export_opencv" : "--export_ros");
            }
        }
        std::vector<std::string> finals = runFileNames(options.output);
        // An export that was not asked for adds an empty string, which the loop below skips.
        finals.insert(finals.end(), {options.exportOpencv, options.exportRos});
        for (std::string const& path : finals) {
            std::error_code error;
            // A folder in the way would stop the final rename, after all the work had been done.
            // The form with an error code is used so that a path that does not exist is no
            // exception.
            if (!path.empty() && fs::is_directory(path, error)) {
                throw RunError("cannot write '" + path + "': a folder of that name is in the way");
            }
        }
        // Hands out the temporary names for all files of the run, and has to live until the commit
        // at the end.
        OutputFiles files(options.output);

        Inputs inputs(options, errors);
        // Trying to rewind before anything is read tells whether a second pass is possible. If it
        // is not, the scan has to hold on to the frames, and fetchFrames has nothing to do.
        inputs.setRereadable(inputs.rewind());
        chooseWorkingSize(options, inputs.firstFrameSize(), errors);
        // The cameras given by their files are read before the frames: a bad file fails at once.
        CameraModel fromFiles[2];
        std::vector<double> fileSheets[2];
        if (!options.leftCalibration.empty()) {
            fromFiles[0] = loadCamera(options.leftCalibration, options, errors, fileSheets[0]);
            fromFiles[1] = loadCamera(options.rightCalibration, options, errors, fileSheets[1]);
            checkFileModels(fromFiles, options);
        }
        int const mode = options.stereo() ? Calibrator::STEREO : Calibrator::MONOCULAR;
        // Needs the working size, so it comes after chooseWorkingSize. It resizes the fetched
        // frames and, for a pinhole pair, also does the stereo solve; single cameras are solved
        // with calibrators of their own.
        auto calibrator = newCalibrator(options, mode);

        Scan scan = scanFrames(inputs, options, !given.sizeGiven(),
                               options.threads > 0 ? options.threads : defaultScanThreads(), errors, progress);
        // The next checks go from the most basic cause to the most specific: nothing read, nothing
        // decoded, mixed sizes, no grid seen. The first that applies gives the message, so the
        // user is not told about the grid when no picture could be opened.
        if (scan.read == 0) throw RunError("no frame could be read from '" + options.left.location + "'");
        auto const unreadable = std::count_if(scan.notKept.begin(), scan.notKept.end(),
                                              [](NotKept const& frame) { return frame.reason == Verdict::Unreadable; });
        if (unreadable == scan.read) {
            throw RunError("none of the " + std::to_string(scan.read) + " frames could be decoded as a picture");
        }
        checkOneSize(scan, options);
        if (scan.detected.empty()) {
            throw RunError("the target was not found in any of the " + std::to_string(scan.read) +
                           " frames: " + whatWasSeen(scan.missed, {options.width, options.height}));
        }
        RunResult run;
        chooseAndCount(scan, run, options);
        // The counts are printed before the failure, so the user can see whether blur, repetition
        // or detection cost the views.
        if (run.counts.kept < MIN_VIEWS) {
            writeCounts(out, run.counts);
            throw RunError("too few usable views: " + std::to_string(run.counts.kept) + " kept, at least " +
                           std::to_string(MIN_VIEWS) + " needed");
        }
        stageLine(options, errors, "Fetching the " + std::to_string(run.kept.size()) + " kept frames");
        fetchFrames(inputs, run.kept, options, *calibrator);

        // Stays null for a single camera; the undistorted pictures and the exports read this as
        // "no rectification".
        Rectification const* rectification = nullptr;
        Rectification stereoRectification;
        // The fisheye model has its own solve and its own way of writing the file; the library's
        // calibrator takes no part in its result.
        if (!options.stereo() && options.fisheye()) {
            solveFisheyeCamera(run, 0, options, run.cameras[0], errors, "the camera");
            stageLine(options, errors, "Writing " + options.output + ".json");
            saveFisheye(files, options.output, run.cameras[0].camera, run.cameras[0].rms);
            stageLine(options, errors, "Assessing the calibration");
            assessCamera(run, 0, options, errors);
        } else if (!options.stereo()) {
            auto camera = solveCamera(run.kept, 0, options, run.cameras[0], errors, "the camera");
            stageLine(options, errors, "Writing " + options.output + ".json");
            saveResult(files, *camera, options.output);
            stageLine(options, errors, "Assessing the calibration");
            assessCamera(run, 0, options, errors);
        } else {
            // Each camera: its result file, or a solve of its own saved beside the stereo result.
            std::string paths[2] = {options.leftCalibration, options.rightCalibration};
            char const* stems[] = {".left", ".right"};
            char const* names[] = {"the left camera", "the right camera"};
            std::unique_ptr<Calibrator> solved[2];
            // The option parser accepts both files or neither, so the left path answers for the
            // pair.
            bool const givenFiles = !paths[0].empty();
            // Must run before the loop, because the poses of the given cameras are fitted on
            // `run.sheet.solved`.
            if (givenFiles) useFilesSheet(run, fileSheets, options);
            for (int side = 0; side < 2; ++side) {
                if (!paths[side].empty()) {
                    useCameraFile(run.kept, side, fromFiles[side], options, run.cameras[side], run.sheet.solved);
                    continue;
                }
                if (options.fisheye()) {
                    solveFisheyeCamera(run, side, options, run.cameras[side], errors, names[side]);
                    // A fisheye camera's file is written at once, as no later step solves it on
                    // another sheet. The pinhole cameras are saved further down.
                    const std::string stem = options.output + stems[side];
                    saveFisheye(files, stem, run.cameras[side].camera, run.cameras[side].rms);
                    run.files.push_back(stem + ".json");
                    continue;
                }
                solved[side] = solveCamera(run.kept, side, options, run.cameras[side], errors, names[side]);
            }
            if (options.fisheye() && !givenFiles) {
                run.sheet = run.cameras[0].shape;  // the nominal sheet, with the fisheye model's reason
            } else if (!givenFiles) {
                // Needs the finished solves of both cameras, as it works on their kept centres.
                // Null entries in the result leave the flat solves where they are.
                auto onSheet = solvePairShape(run, options, errors);
                for (int side = 0; side < 2; ++side) {
                    if (onSheet[side]) solved[side] = std::move(onSheet[side]);
                }
            }
            // The cameras' files are written only now, when the sheet is settled, so that they
            // carry the solve that is finally used.
            for (int side = 0; side < 2; ++side) {
                if (!solved[side]) continue;
                const std::string stem = options.output + stems[side];
                const std::string staged = files.stageResult(stem);
                if (solved[side]->SaveResult(true, staged).empty() || !fs::exists(staged + ".json")) {
                    throw RunError("cannot write '" + stem + ".json'");
                }
                // The stereo solve reads the cameras from their files. The final names do not
                // exist before the commit, so it is pointed to the staged ones, while the list of
                // files gets the final name.
                paths[side] = staged + ".json";
                run.files.push_back(stem + ".json");
            }
            stageLine(options, errors, "Solving the stereo pair from " + std::to_string(run.kept.size()) + " views");
            if (options.fisheye()) {
                StereoResult result;
                try {
                    result.rms = solveFisheyePair(run.cameras[0].points, run.cameras[1].points,
                                                  gridPoints(AsymmetricGrid::PATTERN_SIZE, options.hdist),
                                                  run.cameras[0].camera, run.cameras[1].camera, result.R, result.T);
                } catch (std::exception const& e) {
                    throw RunError(std::string("the stereo solve failed: ") + e.what());
                }
                checkSolve(result.rms, result.R, result.T, "the stereo solve");
                // The distance between the two cameras is the length of the translation.
                result.baseline = cv::norm(result.T);
                run.stereo = result;
                stageLine(options, errors, "Writing " + options.output + ".json");
                saveFisheye(files, options.output, run.cameras[0].camera, result.rms, &run.cameras[1].camera, result.R,
                            result.T);
            } else {
                solvePinholePair(files, run, options, *calibrator, paths, givenFiles && options.flatTarget, errors);
            }
            // Relies on `run.stereo`, which both branches above have set. The object is declared
            // outside this block because the pointer to it is used until the exports are written.
            stereoRectification = rectify(run, options);
            rectification = &stereoRectification;
            run.stereo->meanVerticalDisparity = meanVerticalDisparity(
                run, stereoRectification.R1, stereoRectification.R2, stereoRectification.P1, stereoRectification.P2);
            run.stereo->disparity =
                assessment::rectifiedDisparity(run.cameras[0].camera, run.cameras[1].camera, run.stereo->R,
                                               run.stereo->T, run.cameras[0].points, run.cameras[1].points);
            stageLine(options, errors, "Assessing the calibration");
            for (int side = 0; side < 2; ++side) {
                // A camera from a file was not solved in this run, so there is no solve of it to
                // judge; its figures say so.
                if (!run.cameras[side].fromFile) assessCamera(run, side, options, errors);
            }
        }
        // Puts the main result at the head of the list, before the files of the single cameras
        // that may already be in it. The names of the two reports are added before the reports are
        // made from `run`.
        run.files.insert(run.files.begin(), options.output + ".json");
        run.files.push_back(options.output + ".report.json");
        run.files.push_back(options.output + ".report.html");

        stageLine(options, errors, "Drawing the figures");
        FigureFiles figures = writeFigures(files, run, options);
        if (options.undistort > 0) {
            stageLine(options, errors,
                      "Writing " + std::to_string(std::min<size_t>(run.kept.size(), options.undistort)) +
                          (run.stereo ? " rectified pairs" : " undistorted frames") +
                          (options.fisheye() ? " (fisheye, balance " + fixedText(options.balance, 2) +
                                                   ": 0 keeps only pixels the lens saw, 1 the whole frame)"
                                             : ""));
        }
        // Does nothing when no pictures were asked for, as the list is then empty. The bare names
        // go to the report page, which is written after this.
        for (std::string const& path : writeUndistorted(files, run, options, rectification)) {
            run.files.push_back(path);
            figures.undistorted.push_back(fileName(path));
        }
        if (!options.exportOpencv.empty() || !options.exportRos.empty())
            stageLine(options, errors, "Writing the exports");
        writeExports(files, run, options, rectification);
        stageLine(options, errors, "Writing the report");
        // The reports come after the figures, the pictures and the exports, because each of these
        // adds to `run` or `figures`.
        writeText(files, options.output + ".report.json", reportDocument(options, run).dump(4) + "\n");
        writeText(files, options.output + ".report.html", reportPage(options, run, figures));

        stageLine(options, errors, "Putting the " + std::to_string(files.finalPaths().size()) + " files in place");
        std::string problem;
        // The step in which the files get their final names. Every earlier failure leaves by an
        // exception, before this point is reached.
        if (!files.commit(problem)) throw RunError(problem);
        // Printed only after the commit has succeeded, so the summary does not announce files that
        // are not there.
        writeSummary(out, options, run);
        return EXIT_OK;
    } catch (RunError const& e) {
        errors << "lensquire-batch: " << e.what() << std::endl;
        return EXIT_FAILED;
    } catch (std::exception const& e) {
        // Errors from the standard library, OpenCV or JSON that no stage has translated are
        // reported in the same form and give the same status.
        errors << "lensquire-batch: " << e.what() << std::endl;
        return EXIT_FAILED;
    }
}

}  // namespace batch
