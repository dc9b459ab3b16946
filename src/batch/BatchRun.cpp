#include "BatchRun.h"

#include "CentreRefinement.h"
#include "Exports.h"
#include "Figures.h"
#include "FrameInput.h"
#include "OutputFiles.h"
#include "ProgressBar.h"
#include "Report.h"

#include "AsymmetricGrid.h"
#include "Calibrator.h"
#include "JSON.h"

#include <opencv2/calib3d.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cctype>
#include <cmath>

#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>

namespace batch {
namespace fs = std::filesystem;

namespace {

constexpr int MIN_VIEWS = 5;
constexpr int MAX_REFINE_ROUNDS = 6;
constexpr double MEANINGFUL_FALL = 1e-3;  // a refinement round must lower the RMS by this share

// A failure that ends the run with its message.
struct RunError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The inputs of a run: one or two frame sequences, read in step.
class Inputs {
public:
    explicit Inputs(BatchOptions const& options) : split_(options.split) {
        std::string problem;
        left_ = std::make_unique<FrameInput>(options.left, problem);
        if (!problem.empty()) throw RunError(problem);
        if (options.right.kind != InputKind::None) {
            right_ = std::make_unique<FrameInput>(options.right, problem);
            if (!problem.empty()) throw RunError(problem);
        }
    }

    // The next frame of each camera (regions of one frame when split); false at the end.
    bool next(long& index, std::string& label, cv::Mat& left, cv::Mat& right) {
        InputFrame a, b;
        if (!left_->next(a)) return false;
        if (right_ && !right_->next(b)) return false;
        index = position_++;
        label = right_ ? a.label + " / " + b.label : a.label;
        if (split_ != Split::None) {
            left = halfOf(a.image, split_, false);
            right = halfOf(a.image, split_, true);
        } else {
            left = a.image;
            right = b.image;
        }
        return true;
    }

    std::optional<long> total() const { return left_->total(); }
    bool rewind() {
        position_ = 0;
        return left_->rewind() && (!right_ || right_->rewind());
    }
    bool rereadable() const { return rereadable_; }
    void setRereadable(bool value) { rereadable_ = value; }

private:
    Split split_;
    std::unique_ptr<FrameInput> left_, right_;
    long position_ = 0;
    bool rereadable_ = true;
};

std::unique_ptr<Calibrator> newCalibrator(BatchOptions const& options, int mode) {
    return std::make_unique<Calibrator>(AsymmetricGrid::PATTERN_SIZE, options.hdist, mode, options.width,
                                        options.height);
}

// ---------------------------------------------------------------------------------------------
// Reading and choosing

struct Scan {
    std::vector<View> detected;
    std::vector<NotKept> notKept;
    long read = 0;
};

Scan scanFrames(Inputs& inputs, BatchOptions const& options, Calibrator& calibrator, std::ostream& errors,
                bool progress) {
    Scan scan;
    bool const stereo = options.stereo();
    const cv::Size working(options.width, options.height);
    ProgressBar bar(errors, progress, inputs.total());
    long index = 0;
    std::string label;
    cv::Mat left, right;
    while (inputs.next(index, label, left, right)) {
        ++scan.read;
        bar.update(scan.read);
        if (left.empty() || (stereo && right.empty())) {
            scan.notKept.push_back({index, label, Verdict::Unreadable});
            continue;
        }
        View view;
        view.index = index;
        view.label = label;
        cv::Mat l = left.clone(), r = stereo ? right.clone() : cv::Mat();
        bool found = false;
        try {
            found = stereo ? calibrator.DetectStereoPoints(l, r, view.points[0], view.points[1], false)
                           : calibrator.DetectPoints(l, view.points[0], false);
        } catch (cv::Exception const&) {
            throw RunError("the left and right frames of " + label + " differ in size");
        }
        if (!found) {
            scan.notKept.push_back({index, label, Verdict::NoTarget});
            continue;
        }
        view.sharpness = gridSharpness(l, view.points[0]);
        if (stereo) view.sharpness = std::min(view.sharpness, gridSharpness(r, view.points[1]));
        view.signature = signatureOf(view.points[0], AsymmetricGrid::PATTERN_SIZE, working);
        if (!inputs.rereadable()) {
            view.frame[0] = l;
            view.frame[1] = r;
        }
        scan.detected.push_back(std::move(view));
    }
    return scan;
}

// Reads the inputs again from the start and keeps the working-size frames of the kept views.
void fetchFrames(Inputs& inputs, std::vector<View>& kept, BatchOptions const& options, Calibrator& calibrator) {
    if (!inputs.rereadable()) return;  // kept while scanning
    if (!inputs.rewind()) throw RunError("cannot read the input a second time to fetch the kept frames");
    size_t next = 0;
    long index = 0;
    std::string label;
    cv::Mat left, right;
    while (next < kept.size() && inputs.next(index, label, left, right)) {
        if (index != kept[next].index) continue;
        calibrator.Resize(left, kept[next].frame[0], true, 0);
        if (options.stereo()) calibrator.Resize(right, kept[next].frame[1], true, 0);
        ++next;
    }
    if (next < kept.size()) throw RunError("the input gave fewer frames the second time it was read");
}

// ---------------------------------------------------------------------------------------------
// Solving

CameraModel modelOf(Calibrator& calibrator, BatchOptions const& options) {
    return {calibrator.GetK().clone(), calibrator.GetDistCoefs().clone(), {options.width, options.height}};
}

std::vector<ViewFit> fitViews(std::vector<std::vector<cv::Point2d>> const& points, CameraModel const& camera,
                              double hdist) {
    const std::vector<cv::Point3d> object = gridPoints(AsymmetricGrid::PATTERN_SIZE, hdist);
    std::vector<ViewFit> fits;
    for (auto const& view : points) fits.push_back(fitView(object, view, camera));
    return fits;
}

// A single-camera solve of the centres; the calibrator that holds the result.
std::unique_ptr<Calibrator> solveOnce(std::vector<std::vector<cv::Point2d>> const& points, BatchOptions const& options,
                                      float& rms) {
    auto calibrator = newCalibrator(options, Calibrator::MONOCULAR);
    for (auto const& view : points) calibrator->AddPoints(view);
    try {
        rms = calibrator->ComputeCalibration(options.model);
    } catch (cv::Exception const& e) {
        throw RunError(std::string("the solve failed: ") + e.what());
    }
    if (rms < 0 || calibrator->GetStatus() != Calibrator::STATUS_COMPLETED) throw RunError("the solve failed");
    return calibrator;
}

// The centres of every kept view found again on the fronto-parallel sheet through `camera`.
std::vector<std::vector<cv::Point2d>> refinedCentres(std::vector<View> const& kept, int side, CameraModel const& camera,
                                                     std::vector<ViewFit> const& fits, double hdist) {
    const std::vector<cv::Point3d> object = gridPoints(AsymmetricGrid::PATTERN_SIZE, hdist);
    std::vector<std::vector<cv::Point2d>> points;
    for (size_t v = 0; v < kept.size(); ++v) {
        points.push_back(refineCentres(kept[v].frame[side], kept[v].points[side], object, fits[v], camera, hdist));
    }
    return points;
}

// Solves one camera from its centres in the kept views; with --refine, refines the centres through
// each result and solves again while the error falls. The calibrator of the best solve is returned.
std::unique_ptr<Calibrator> solveCamera(std::vector<View> const& kept, int side, BatchOptions const& options,
                                        CameraResult& result) {
    std::vector<std::vector<cv::Point2d>> points;
    for (View const& view : kept) points.push_back(view.points[side]);
    float rms = 0;
    auto best = solveOnce(points, options, rms);
    result.plainRms = rms;
    result.camera = modelOf(*best, options);
    result.plainK = result.camera.K.clone();
    result.fits = fitViews(points, result.camera, options.hdist);
    for (int round = 0; options.refine && round < MAX_REFINE_ROUNDS; ++round) {
        std::vector<std::vector<cv::Point2d>> refined =
            refinedCentres(kept, side, result.camera, result.fits, options.hdist);
        float refinedRms = 0;
        auto candidate = solveOnce(refined, options, refinedRms);
        if (!(refinedRms < rms * (1 - MEANINGFUL_FALL))) break;
        rms = refinedRms;
        best = std::move(candidate);
        points = std::move(refined);
        result.camera = modelOf(*best, options);
        result.fits = fitViews(points, result.camera, options.hdist);
        ++result.refineRounds;
    }
    result.rms = rms;
    result.points = points;
    result.deviations = intrinsicDeviations(gridPoints(AsymmetricGrid::PATTERN_SIZE, options.hdist), result.fits,
                                            result.camera, options.model);
    return best;
}

CameraModel loadCamera(std::string const& path, BatchOptions const& options, std::ostream& errors) {
    JSON document;
    if (!document.load(path)) throw RunError("cannot open the calibration file '" + path + "'");
    CameraModel camera;
    try {
        camera.K = document.readStoredMat("cameraMatrix");
        camera.dist = document.readStoredMat("distCoefs");
        const cv::Size size(document.readInt("imgWidth"), document.readInt("imgHeight"));
        if (size != cv::Size(options.width, options.height)) {
            errors << "lensquire-batch: warning: '" << path << "' is for " << size.width << " x " << size.height
                   << " frames, the working size is " << options.width << " x " << options.height << std::endl;
        }
    } catch (std::exception const& e) {
        throw RunError("the calibration file '" + path + "' is not a result file: " + e.what());
    }
    if (camera.K.size() != cv::Size(3, 3) || camera.dist.empty()) {
        throw RunError("the calibration file '" + path + "' holds no camera matrix and distortion row");
    }
    camera.K.convertTo(camera.K, CV_64F);
    camera.dist.convertTo(camera.dist, CV_64F);
    camera.size = {options.width, options.height};
    return camera;
}

// A camera of a stereo pair given by its result file: its fits and, with --refine, one refinement
// of the centres through it.
void useCameraFile(std::vector<View> const& kept, int side, std::string const& path, BatchOptions const& options,
                   CameraResult& result, std::ostream& errors) {
    result.fromFile = true;
    result.camera = loadCamera(path, options, errors);
    for (View const& view : kept) result.points.push_back(view.points[side]);
    result.fits = fitViews(result.points, result.camera, options.hdist);
    if (options.refine) {
        result.points = refinedCentres(kept, side, result.camera, result.fits, options.hdist);
        result.fits = fitViews(result.points, result.camera, options.hdist);
    }
    result.rms = overallRms(result.fits);
    result.plainK = result.camera.K;
}

double meanVerticalDisparity(RunResult const& run, cv::Mat const& R1, cv::Mat const& R2, cv::Mat const& P1,
                             cv::Mat const& P2) {
    double sum = 0;
    size_t count = 0;
    for (size_t v = 0; v < run.kept.size(); ++v) {
        std::vector<cv::Point2d> left, right;
        cv::undistortPoints(run.cameras[0].points[v], left, run.cameras[0].camera.K, run.cameras[0].camera.dist, R1,
                            P1);
        cv::undistortPoints(run.cameras[1].points[v], right, run.cameras[1].camera.K, run.cameras[1].camera.dist, R2,
                            P2);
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
    if (!file.flush()) throw RunError("cannot write '" + path + "'");
}

// Saves the calibrator's result as NAME.json exactly as SaveResult writes it.
void saveResult(OutputFiles& files, Calibrator& calibrator, std::string const& stem) {
    const std::string staged = files.stageResult(stem);
    if (calibrator.SaveResult(true, staged).empty() || !fs::exists(staged + ".json")) {
        throw RunError("cannot write '" + stem + ".json'");
    }
}

std::string fileName(std::string const& path) { return fs::path(path).filename().string(); }

// The kept views to show undistorted: `count` of them spread over the sequence.
std::vector<size_t> spreadOver(size_t views, int count) {
    std::vector<size_t> chosen;
    const size_t n = std::min<size_t>(views, static_cast<size_t>(count));
    for (size_t i = 0; i < n; ++i) chosen.push_back(i * views / n);
    return chosen;
}

struct Rectification {
    cv::Mat R1, R2, P1, P2;
};

Rectification rectify(RunResult const& run, BatchOptions const& options) {
    Rectification r;
    cv::Mat Q;
    cv::stereoRectify(run.cameras[0].camera.K, run.cameras[0].camera.dist, run.cameras[1].camera.K,
                      run.cameras[1].camera.dist, cv::Size(options.width, options.height), run.stereo->R, run.stereo->T,
                      r.R1, r.R2, r.P1, r.P2, Q, cv::CALIB_ZERO_DISPARITY, 0);
    return r;
}

std::vector<std::string> writeUndistorted(OutputFiles& files, RunResult const& run, BatchOptions const& options,
                                          Rectification const* rectification) {
    std::vector<std::string> written;
    const cv::Size size(options.width, options.height);
    int number = 1;
    for (size_t v : spreadOver(run.kept.size(), options.undistort)) {
        cv::Mat picture;
        if (!rectification) {
            cv::undistort(run.kept[v].frame[0], picture, run.cameras[0].camera.K, run.cameras[0].camera.dist);
        } else {
            cv::Mat halves[2];
            cv::Mat const* R[] = {&rectification->R1, &rectification->R2};
            cv::Mat const* P[] = {&rectification->P1, &rectification->P2};
            for (int side = 0; side < 2; ++side) {
                cv::Mat mapX, mapY;
                cv::initUndistortRectifyMap(run.cameras[side].camera.K, run.cameras[side].camera.dist, *R[side],
                                            *P[side], size, CV_32FC1, mapX, mapY);
                cv::remap(run.kept[v].frame[side], halves[side], mapX, mapY, cv::INTER_LINEAR);
            }
            cv::hconcat(halves[0], halves[1], picture);
            for (int y = 16; y < picture.rows; y += 32) {
                cv::line(picture, {0, y}, {picture.cols - 1, y}, cv::Scalar(0, 255, 0), 1);
            }
        }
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
    exported.rms = rms;
    exported.rectification = R.empty() ? cv::Mat(cv::Mat::eye(3, 3, CV_64F)) : R;
    if (P.empty()) {
        exported.projection = cv::Mat::zeros(3, 4, CV_64F);
        camera.camera.K.copyTo(exported.projection.colRange(0, 3));
    } else {
        exported.projection = P;
    }
    return exported;
}

// Letters, digits and underscores, as ROS camera names take them.
std::string cameraName(std::string const& output, std::string const& suffix) {
    std::string name = fs::path(output).filename().string() + suffix;
    for (char& c : name) {
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
    }
    return name;
}

void writeExports(OutputFiles& files, RunResult& run, BatchOptions const& options, Rectification const* r) {
    double const rms = run.stereo ? run.stereo->rms : run.cameras[0].rms;
    const cv::Mat none;
    const ExportedCamera left = exportedCamera(run.cameras[0], cameraName(options.output, run.stereo ? "_left" : ""),
                                               rms, r ? r->R1 : none, r ? r->P1 : none);
    const ExportedCamera right =
        run.stereo ? exportedCamera(run.cameras[1], cameraName(options.output, "_right"), rms, r->R2, r->P2) : left;
    if (!options.exportOpencv.empty()) {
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
            const std::string rightPath = withSuffix(options.exportRos, "_right");
            if (!writeRosExport(files.stage(rightPath), right, options.model)) {
                throw RunError("cannot write '" + rightPath + "'");
            }
            run.files.push_back(rightPath);
        }
    }
}

FigureFiles writeFigures(OutputFiles& files, RunResult& run, BatchOptions const& options) {
    bool const stereo = run.stereo.has_value();
    auto const both = [&](auto figureOf) {
        cv::Mat left = figureOf(0);
        return stereo ? sideBySideFigure(left, figureOf(1)) : left;
    };
    auto const pointsOf = [&](int side) {
        std::vector<std::vector<cv::Point2d>> points;
        for (const View& view : run.kept) points.push_back(view.points[side]);
        return points;
    };
    const cv::Size size(options.width, options.height);
    FigureFiles figures;
    auto const write = [&](std::string const& suffix, cv::Mat const& image, std::string& name) {
        const std::string path = options.output + suffix;
        writeImage(files, path, image);
        run.files.push_back(path);
        name = fileName(path);
    };
    write(".coverage.png", both([&](int side) {
              return coverageFigure(run.kept.front().frame[side], pointsOf(side), AsymmetricGrid::PATTERN_SIZE);
          }),
          figures.coverage);
    write(".residuals.png",
          both([&](int side) { return residualFigure(size, run.cameras[side].points, run.cameras[side].fits); }),
          figures.residuals);
    std::vector<double> rms;
    for (size_t v = 0; v < run.kept.size(); ++v) {
        double const l = run.cameras[0].fits[v].rms;
        double const r = stereo ? run.cameras[1].fits[v].rms : l;
        rms.push_back(std::sqrt((l * l + r * r) / 2));
    }
    write(".views.png", viewRmsFigure(rms, stereo ? run.stereo->rms : run.cameras[0].rms), figures.views);
    write(".distortion.png", both([&](int side) { return distortionFigure(run.cameras[side].camera); }),
          figures.distortion);
    return figures;
}

// ---------------------------------------------------------------------------------------------

void checkOutputFolder(std::string const& output) {
    const fs::path folder = fs::path(output).parent_path();
    std::error_code error;
    if (!folder.empty() && !fs::is_directory(folder, error)) {
        throw RunError("the folder of --output, '" + folder.string() + "', does not exist");
    }
}

void chooseAndCount(Scan& scan, RunResult& run, BatchOptions const& options) {
    std::vector<Candidate> candidates;
    for (View const& view : scan.detected) candidates.push_back({view.sharpness, view.signature});
    const std::vector<Verdict> verdicts = chooseViews(candidates, options.maxViews);
    run.counts.read = scan.read;
    run.counts.detected = static_cast<long>(scan.detected.size());
    run.notKept = scan.notKept;
    for (size_t i = 0; i < scan.detected.size(); ++i) {
        View& view = scan.detected[i];
        view.verdict = verdicts[i];
        switch (view.verdict) {
            case Verdict::Kept: ++run.counts.kept; break;
            case Verdict::Blurred: ++run.counts.blurred; break;
            case Verdict::Repeat: ++run.counts.repeats; break;
            case Verdict::BeyondLimit: ++run.counts.beyondLimit; break;
            default: break;
        }
        if (view.verdict == Verdict::Kept)
            run.kept.push_back(std::move(view));
        else
            run.notKept.push_back({view.index, view.label, view.verdict});
    }
    std::sort(run.notKept.begin(), run.notKept.end(),
              [](NotKept const& a, NotKept const& b) { return a.index < b.index; });
}

}  // namespace

int runBatch(BatchOptions const& options, std::ostream& out, std::ostream& errors, bool progress) {
    try {
        checkOutputFolder(options.output);
        int const mode = options.stereo() ? Calibrator::STEREO : Calibrator::MONOCULAR;
        auto calibrator = newCalibrator(options, mode);
        Inputs inputs(options);
        inputs.setRereadable(inputs.rewind());

        Scan scan = scanFrames(inputs, options, *calibrator, errors, progress);
        if (scan.read == 0) throw RunError("no frame could be read from '" + options.left.location + "'");
        auto const unreadable = std::count_if(scan.notKept.begin(), scan.notKept.end(),
                                              [](NotKept const& frame) { return frame.reason == Verdict::Unreadable; });
        if (unreadable == scan.read) {
            throw RunError("none of the " + std::to_string(scan.read) + " frames could be decoded as a picture");
        }
        if (scan.detected.empty()) {
            throw RunError("the target was not found in any of the " + std::to_string(scan.read) + " frames");
        }
        RunResult run;
        chooseAndCount(scan, run, options);
        if (run.counts.kept < MIN_VIEWS) {
            writeCounts(out, run.counts);
            throw RunError("too few usable views: " + std::to_string(run.counts.kept) + " kept, at least " +
                           std::to_string(MIN_VIEWS) + " needed");
        }
        fetchFrames(inputs, run.kept, options, *calibrator);

        OutputFiles files;
        Rectification const* rectification = nullptr;
        Rectification stereoRectification;
        if (!options.stereo()) {
            auto camera = solveCamera(run.kept, 0, options, run.cameras[0]);
            saveResult(files, *camera, options.output);
        } else {
            // Each camera: its result file, or a solve of its own saved beside the stereo result.
            std::string paths[2] = {options.leftCalibration, options.rightCalibration};
            char const* stems[] = {".left", ".right"};
            for (int side = 0; side < 2; ++side) {
                if (!paths[side].empty()) {
                    useCameraFile(run.kept, side, paths[side], options, run.cameras[side], errors);
                    continue;
                }
                auto camera = solveCamera(run.kept, side, options, run.cameras[side]);
                const std::string stem = options.output + stems[side];
                const std::string staged = files.stageResult(stem);
                if (camera->SaveResult(true, staged).empty() || !fs::exists(staged + ".json")) {
                    throw RunError("cannot write '" + stem + ".json'");
                }
                paths[side] = staged + ".json";
                run.files.push_back(stem + ".json");
            }
            for (size_t v = 0; v < run.kept.size(); ++v) {
                calibrator->AddStereoPoints(run.cameras[0].points[v], run.cameras[1].points[v]);
            }
            float rms = -1;
            try {
                rms = calibrator->ComputeCalibrationStereo(paths[0], paths[1], options.model, true);
            } catch (std::exception const& e) {
                throw RunError(std::string("the stereo solve failed: ") + e.what());
            }
            if (rms <= 0 || calibrator->GetStatus() != Calibrator::STATUS_COMPLETED) {
                throw RunError("the stereo solve failed");
            }
            StereoResult result;
            result.R = calibrator->GetR().clone();
            result.T = calibrator->GetT().clone();
            result.rms = rms;
            result.baseline = calibrator->GetBaseline();
            run.stereo = result;
            saveResult(files, *calibrator, options.output);
            stereoRectification = rectify(run, options);
            rectification = &stereoRectification;
            run.stereo->meanVerticalDisparity = meanVerticalDisparity(
                run, stereoRectification.R1, stereoRectification.R2, stereoRectification.P1, stereoRectification.P2);
        }
        run.files.insert(run.files.begin(), options.output + ".json");
        run.files.push_back(options.output + ".report.json");
        run.files.push_back(options.output + ".report.html");

        FigureFiles figures = writeFigures(files, run, options);
        for (std::string const& path : writeUndistorted(files, run, options, rectification)) {
            run.files.push_back(path);
            figures.undistorted.push_back(fileName(path));
        }
        writeExports(files, run, options, rectification);
        writeText(files, options.output + ".report.json", reportDocument(options, run).dump(4) + "\n");
        writeText(files, options.output + ".report.html", reportPage(options, run, figures));

        std::string problem;
        if (!files.commit(problem)) throw RunError(problem);
        writeSummary(out, options, run);
        return EXIT_OK;
    } catch (RunError const& e) {
        errors << "lensquire-batch: " << e.what() << std::endl;
        return EXIT_FAILED;
    } catch (std::exception const& e) {
        errors << "lensquire-batch: failed: " << e.what() << std::endl;
        return EXIT_FAILED;
    }
}

}  // namespace batch
