// The assessment of a solved camera on views whose camera is known: the projection uncertainty
// against the real error, the cross-validation, the coverage, where the lens model holds, the
// verdict, and the figures.
#include "Calibrator.h"
#include "StereoRig.h"
#include "TargetRenderer.h"
#include "assessment/AssessmentFigures.h"
#include "assessment/AssessmentReport.h"
#include "assessment/CalibrationAssessment.h"
#include "assessment/CalibratorSolver.h"
#include "assessment/LensModel.h"

#include <gtest/gtest.h>

#include <opencv2/calib3d.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <cmath>
#include <iterator>
#include <sstream>
#include <stdexcept>

namespace {

using namespace batch::assessment;
using batch::CameraModel;

// The centres a camera sees of the sheet at each pose, with Gaussian noise of `sigma` pixels on
// each coordinate (none when 0): a detector without bias.
std::vector<std::vector<cv::Point2d>> observed(testsupport::TargetRenderer const& renderer,
                                               std::vector<testsupport::Pose> const& poses, double sigma,
                                               unsigned seed) {
    // The seed fixes the whole noise sequence. Two calls with the same seed, sigma and leading
    // poses give identical leading views, even when one call goes on to more poses.
    cv::RNG random(seed);
    std::vector<std::vector<cv::Point2d>> views;
    for (testsupport::Pose const& pose : poses) {
        std::vector<cv::Point2d> centres = renderer.projectedCentres(pose);
        // Each coordinate gets its own draw, so a sigma of 0.3 displaces a centre by about 0.42 px
        // root mean square (0.3 times the square root of 2).
        for (cv::Point2d& c : centres) c += cv::Point2d(random.gaussian(sigma), random.gaussian(sigma));
        views.push_back(std::move(centres));
    }
    return views;
}

// A camera solved from the views with OpenCV's solver and the model's flags, and the views with
// the poses of that solve.
struct Solved {
    CameraModel camera;
    std::vector<AssessedView> views;
};

// The solve starts from the true camera, which only shortens it.
Solved solve(testsupport::TargetRenderer const& renderer, std::vector<std::vector<cv::Point2d>> const& image,
             int model) {
    const std::vector<cv::Point3d> grid = renderer.objectPoints();
    // Every view shows the same sheet, so the grid is repeated once per view. The solver takes
    // single precision here, while the assessed views below keep the double values.
    std::vector<std::vector<cv::Point3f>> object(image.size(), std::vector<cv::Point3f>(grid.begin(), grid.end()));
    std::vector<std::vector<cv::Point2f>> points;
    for (auto const& view : image) points.emplace_back(view.begin(), view.end());
    Solved solved;
    solved.camera.size = renderer.camera().imageSize;
    // The solver overwrites K and the distortion in place, so it must work on a copy and not on
    // the renderer's own camera.
    solved.camera.K = cv::Mat(renderer.camera().K).clone();
    // The width of the row has to suit the model's flags: 5 coefficients for the classic model, 8
    // for the rational one and 14 for the remaining one.
    int const terms = model == Calibrator::MODEL_CLASSIC ? 5 : model == Calibrator::MODEL_RATIONAL ? 8 : 14;
    solved.camera.dist = cv::Mat::zeros(1, terms, CV_64F);
    // Writes the true coefficients into the leading columns and leaves zeros behind them: a 5-term
    // lens solved with 8 terms starts as its five values and three zeros. The renderer's row must
    // not be longer than the model's, or colRange fails.
    renderer.camera().distCoeffs.copyTo(solved.camera.dist.colRange(0, renderer.camera().distCoeffs.cols));
    std::vector<cv::Mat> rvecs, tvecs;
    // Without the intrinsic guess flag the values prepared in K and dist would not be used as the
    // start. The search ends after 100 iterations or when a step changes the parameters by less
    // than 1e-7.
    cv::calibrateCamera(object, points, solved.camera.size, solved.camera.K, solved.camera.dist, rvecs, tvecs,
                        solverFlags(model) | cv::CALIB_USE_INTRINSIC_GUESS,
                        cv::TermCriteria(cv::TermCriteria::COUNT + cv::TermCriteria::EPS, 100, 1e-7));
    // The solver returns one rotation and one translation per view in input order, so index v ties
    // a pose to its points. Labels count from 0, which matters where a message also gives a
    // position counted from 1.
    for (size_t v = 0; v < image.size(); ++v) {
        AssessedView view;
        view.object = grid;
        view.image = image[v];
        view.rvec = cv::Vec3d(rvecs[v]);
        view.tvec = cv::Vec3d(tvecs[v]);
        view.label = "frame " + std::to_string(v);
        solved.views.push_back(std::move(view));
    }
    return solved;
}

// Both matrices are cloned because copies of a cv::Mat share their data. A test can therefore
// change an element of the result, such as a focal length, without changing the renderer's camera.
CameraModel truthOf(testsupport::Camera const& camera) {
    return {cv::Mat(camera.K).clone(), camera.distCoeffs.clone(), camera.imageSize};
}

// For tests that read just the uncertainty, the validity and the grid: it spares them the extra
// solves on halves of the views.
AssessmentOptions withoutSplits() {
    AssessmentOptions options;
    options.crossValidate = false;
    return options;
}

// A plain, case-sensitive substring search, so a test can check for a phrase without fixing the
// numbers around it. An empty list of reasons gives false.
bool mentions(std::vector<std::string> const& reasons, std::string const& part) {
    for (std::string const& r : reasons) {
        if (r.find(part) != std::string::npos) return true;
    }
    return false;
}

// Each reason starts on its own indented line, so the text can be streamed straight after a failed
// expectation.
std::string joined(std::vector<std::string> const& reasons) {
    std::string text;
    for (std::string const& r : reasons) text += "\n  " + r;
    return text;
}

// For each corner of the frame, the pose nearest that corner (grid a third of the image high,
// turned a little towards the camera) with the whole grid inside.
std::vector<testsupport::Pose> cornerPoses(testsupport::TargetRenderer const& renderer) {
    testsupport::Camera const& camera = renderer.camera();
    cv::Size const size = camera.imageSize;
    double const gridHeight = (renderer.layout().patternSize.height - 1) * renderer.layout().hdist;
    // Pinhole scaling: size in pixels = focal length x size / distance, solved for the distance.
    // With a focal length of 600 px, a grid 0.2 high and 480 rows, the grid should span 163.2 px,
    // which gives 600 x 0.2 / 163.2 = 0.735.
    double const distance = camera.K(1, 1) * gridHeight / (0.34 * size.height);
    std::vector<testsupport::Pose> poses;
    for (int corner = 0; corner < 4; ++corner) {
        // Corners 0 to 3 are top-left, top-right, bottom-left and bottom-right: the lowest bit
        // picks the side and the next one the top or bottom. Corner 2, for example, gives sx = -1
        // and sy = 1.
        double const sx = corner % 2 ? 1 : -1, sy = corner / 2 ? 1 : -1;
        // Starts 2 % of the frame from the border (x = 627.2 of 640 on the right) and moves
        // inwards in steps of 1 %. The first pose that fits is therefore the nearest to the
        // corner, and the search must stop there.
        for (double share = 0.48; share > 0; share -= 0.01) {
            const cv::Point2d at(size.width * (0.5 + sx * share), size.height * (0.5 + sy * share));
            const testsupport::Pose pose =
                testsupport::poseAt(camera, renderer.layout(), at, distance, -20 * sx, 20 * sy, 90);
            // A corner where no step fits adds nothing, so the result can hold fewer than four
            // poses; callers must not count on four.
            if (renderer.gridInside(pose)) {
                poses.push_back(pose);
                break;
            }
        }
    }
    return poses;
}

// The same camera's 40 poses rendered and found by OpenCV's detector: views as
// a user brings them, with the detector's own small error. Rendered once for the tests that need
// pictures.
struct RenderedSet {
    std::vector<std::vector<cv::Point2d>> centres;
    std::vector<cv::Mat> frames;
};

RenderedSet const& renderedWebcamSet(testsupport::TargetRenderer const& renderer,
                                     std::vector<testsupport::Pose> const& poses) {
    // Built by the first call from that call's arguments. Later calls get the same set whatever
    // they pass, so the tests must all use the same renderer and poses.
    static const RenderedSet set = [&] {
        RenderedSet s;
        for (testsupport::Pose const& pose : poses) {
            const testsupport::RenderedView view = renderer.render(pose);
            std::vector<cv::Point2f> found;
            if (!cv::findCirclesGrid(view.image, renderer.layout().patternSize, found, cv::CALIB_CB_ASYMMETRIC_GRID))
                continue;
            s.centres.emplace_back(found.begin(), found.end());
            s.frames.push_back(view.image);
        }
        return s;
    }();
    return set;
}

// The share of a figure's pixels in the hatching's ground colour.
double hatchShare(cv::Mat const& figure) {
    cv::Mat ground;
    // Both bounds are inclusive and equal, so just pixels of exactly this grey count. Blended edge
    // pixels are left out.
    cv::inRange(figure, cv::Scalar(70, 70, 70), cv::Scalar(70, 70, 70), ground);
    return static_cast<double>(cv::countNonZero(ground)) / figure.total();
}

// 40 poses of the sheet before the usual webcam, shared by the tests.
class WebcamViews : public ::testing::Test {
protected:
    // Runs once before the first test of the suite, which is why the shared objects are static
    // pointers. The renderer comes first because the poses are chosen for its camera and layout.
    static void SetUpTestSuite() {
        renderer = new testsupport::TargetRenderer(testsupport::typicalWebcam());
        // Fixed poses over the frame, one at each corner, and random ones: 40 in all.
        poses = new std::vector<testsupport::Pose>(testsupport::variedPoses(renderer->camera(), renderer->layout()));
        for (testsupport::Pose const& pose : cornerPoses(*renderer)) poses->push_back(pose);
        // The number still needed is worked out once, before the loop adds anything. The
        // subtraction is unsigned, so the fixed and corner poses together must not exceed 40.
        for (testsupport::Pose const& pose :
             testsupport::randomPoses(renderer->camera(), renderer->layout(), 40 - poses->size(), 7))
            poses->push_back(pose);
    }
    static void TearDownTestSuite() {
        delete renderer;
        delete poses;
    }
    // Requires n to be at most the number of poses. The fixed varied poses come first, so small
    // values of n take those before any corner or random pose.
    static std::vector<testsupport::Pose> first(size_t n) { return {poses->begin(), poses->begin() + n}; }
    // The rendered views solved and assessed, once.
    static CalibrationAssessment const& renderedAssessment() {
        // Built on the first call, which also renders the pictures if no test has done so yet. It
        // needs the suite's renderer and poses, so it may be called only from within the suite's
        // tests.
        static const CalibrationAssessment assessment = [] {
            const Solved solved =
                solve(*renderer, renderedWebcamSet(*renderer, *poses).centres, Calibrator::MODEL_CLASSIC);
            return CalibrationAssessment(solved.camera, Calibrator::MODEL_CLASSIC, solved.views);
        }();
        return assessment;
    }

    static testsupport::TargetRenderer* renderer;
    static std::vector<testsupport::Pose>* poses;
};
testsupport::TargetRenderer* WebcamViews::renderer = nullptr;
std::vector<testsupport::Pose>* WebcamViews::poses = nullptr;

// ---------------------------------------------------------------------------------------------
// Projection uncertainty

TEST_F(WebcamViews, UncertaintyFallsAsViewsAreAdded) {
    // The noise is drawn once for all 40 views and each round takes a longer prefix. The smaller
    // sets are thus contained in the larger ones, and medians differ through the added views, not
    // through a new draw.
    auto const image = observed(*renderer, *poses, 0.3, 11);
    std::vector<double> medians;
    for (size_t n : {5, 10, 20, 40}) {
        const Solved solved = solve(*renderer, {image.begin(), image.begin() + n}, Calibrator::MODEL_CLASSIC);
        const CalibrationAssessment assessment(solved.camera, Calibrator::MODEL_CLASSIC, solved.views, withoutSplits());
        ASSERT_TRUE(assessment.uncertainty().reliable()) << assessment.uncertainty().problem();
        medians.push_back(assessment.uncertainty().central().medianPx);
    }
    for (size_t i = 1; i < medians.size(); ++i) EXPECT_LT(medians[i], medians[i - 1]) << "step " << i;
    // Eight times the views: roughly a third of the uncertainty (1 / sqrt(8)).
    EXPECT_LT(medians.back(), 0.6 * medians.front());
}

TEST_F(WebcamViews, UncertaintyIsOfTheOrderOfTheNoiseDrivenError) {
    // One draw of the noise gives one error field, whose size over the image varies from draw to
    // draw as much as the uncertainty predicts; so the error is compared over several draws: the
    // root mean square over the central pixels and the draws against that of the reported values.
    const ModelValidity truth(truthOf(renderer->camera()));
    double errorSquares = 0, reportedSquares = 0;
    int samples = 0;
    // The poses stay the same 20 for every seed, so just the noise changes between the draws.
    for (unsigned seed : {21u, 22u, 23u, 24u, 25u, 26u}) {
        const Solved solved = solve(*renderer, observed(*renderer, first(20), 0.3, seed), Calibrator::MODEL_CLASSIC);
        const CalibrationAssessment assessment(solved.camera, Calibrator::MODEL_CLASSIC, solved.views, withoutSplits());
        ASSERT_TRUE(assessment.uncertainty().reliable()) << assessment.uncertainty().problem();
        // Compared on the assessment's own grid, so that index i means the same pixel in the
        // error, in the reported uncertainty and in the grid's central test.
        const CameraDifference error = compareCameras(truth, assessment.validity(), assessment.grid());
        for (size_t i = 0; i < error.perPixel.size(); ++i) {
            double const reported = assessment.uncertainty().perPixel()[i];
            // A single value that is not finite would spoil the whole sum. Both sums skip the same
            // pixels, so one sample count serves for both means.
            if (!assessment.grid().central(i) || !std::isfinite(error.perPixel[i]) || !std::isfinite(reported))
                continue;
            errorSquares += error.perPixel[i] * error.perPixel[i];
            reportedSquares += reported * reported;
            ++samples;
        }
        // The standard deviations of the parameters are those of the same covariance.
        ASSERT_EQ(assessment.uncertainty().deviations().size(), 9u);
        EXPECT_EQ(assessment.uncertainty().deviations()[0].first, "fx");
        // The focal length must lie within four of its own reported deviations. A normally
        // distributed error goes beyond that about once in 16,000 draws, so a failure points to
        // deviations that are too small or to a biased solve.
        EXPECT_NEAR(solved.camera.K.at<double>(0, 0), renderer->camera().K(0, 0),
                    4 * assessment.uncertainty().deviations()[0].second);
    }
    // Guards the divisions below, which would give NaN if every pixel had been skipped.
    ASSERT_GT(samples, 0);
    double const error = std::sqrt(errorSquares / samples), reported = std::sqrt(reportedSquares / samples);
    // Agreement within a factor of three either way: for a reported 0.1 px, an error between 0.033
    // and 0.3 px passes. The lower bound catches an uncertainty that is reported much too large.
    EXPECT_GT(error, reported / 3);
    EXPECT_LT(error, reported * 3);
}

// ---------------------------------------------------------------------------------------------
// Cross-validation and the verdict

TEST_F(WebcamViews, CleanRenderedViewsCrossValidateWithinATenthOfAPixelAndAreGood) {
    // At most two of the 40 pictures may go undetected; the bounds below are meant for a nearly
    // full set.
    ASSERT_GE(renderedWebcamSet(*renderer, *poses).centres.size(), 38u);
    CalibrationAssessment const& assessment = renderedAssessment();
    ASSERT_TRUE(assessment.crossValidation().done()) << assessment.crossValidation().skipReason();
    EXPECT_EQ(assessment.crossValidation().splits(), 6);
    EXPECT_LT(assessment.crossValidation().central().medianPx, 0.1);
    EXPECT_EQ(assessment.coverage().coveredShare(), 1.0) << assessment.coverage().counts();
    EXPECT_TRUE(assessment.validity().validOverFrame());
    EXPECT_EQ(assessment.verdict().level(), Verdict::Level::Good) << joined(assessment.verdict().reasons());
    EXPECT_NE(assessment.verdict().headline().find("Calibration verdict: good"), std::string::npos);
    // The report must repeat what the accessors gave above, with the level as a lower-case word.
    const nlohmann::ordered_json report = assessment.toJson();
    EXPECT_EQ(report["verdict"]["level"], "good");
    EXPECT_EQ(report["crossValidation"]["splits"], 6);
    EXPECT_LT(report["uncertainty"]["medianPx"].get<double>(), 0.3);
    EXPECT_EQ(report["coverage"]["coveredShare"], 1.0);
    EXPECT_TRUE(report["deviations"].contains("k3"));
}

TEST_F(WebcamViews, HalvesWithDifferentFocalLengthsShowInCrossValidation) {
    // The second half of the views taken with the focal length 4 % longer (focus changed midway).
    testsupport::Camera refocused = renderer->camera();
    // Both focal lengths grow by the same factor, so the pixel shape stays the same. Leaving
    // distortion aside, a point 200 px from the principal point moves to 208 px, far more than the
    // 0.1 px noise.
    refocused.K(0, 0) *= 1.04, refocused.K(1, 1) *= 1.04;
    const testsupport::TargetRenderer other(refocused);
    auto image = observed(*renderer, first(10), 0.1, 31);
    // Continues with the next ten poses, not the same ones again, so the mixed set covers the same
    // 20 poses as the steady set below.
    for (auto& view : observed(other, {poses->begin() + 10, poses->begin() + 20}, 0.1, 32)) image.push_back(view);
    const Solved mixed = solve(*renderer, image, Calibrator::MODEL_CLASSIC);
    const CalibrationAssessment assessment(mixed.camera, Calibrator::MODEL_CLASSIC, mixed.views);
    // The same poses all through one camera, for comparison.
    const Solved steady = solve(*renderer, observed(*renderer, first(20), 0.1, 31), Calibrator::MODEL_CLASSIC);
    const CalibrationAssessment reference(steady.camera, Calibrator::MODEL_CLASSIC, steady.views);

    ASSERT_TRUE(assessment.crossValidation().done());
    double const disagreement = assessment.crossValidation().central().medianPx;
    double const usual = reference.crossValidation().central().medianPx;
    // Two bounds, one absolute and one against the steady camera. The 0.5 px decides while the
    // usual value is below 0.125 px; above that the factor of four is the stricter one.
    EXPECT_GT(disagreement, 0.5);
    EXPECT_GT(disagreement, 4 * usual);
    EXPECT_NE(assessment.verdict().level(), Verdict::Level::Good);
    EXPECT_TRUE(mentions(assessment.verdict().reasons(), "halves of the views disagree by"))
        << joined(assessment.verdict().reasons());
    // The library's own solver on the halves tells the same.
    AssessmentOptions own;
    own.crossValidation.solver = calibratorHalfSolver(renderer->layout().patternSize, renderer->layout().hdist);
    const CalibrationAssessment ownSolver(mixed.camera, Calibrator::MODEL_CLASSIC, mixed.views, own);
    ASSERT_TRUE(ownSolver.crossValidation().done()) << ownSolver.crossValidation().skipReason();
    // The two solvers may differ by 5 %: if the first finds 2.0 px, the second must give between
    // 1.9 and 2.1.
    EXPECT_NEAR(ownSolver.crossValidation().central().medianPx, disagreement, 0.05 * disagreement);
}

TEST_F(WebcamViews, SixViewsInTheCentreAreNotGoodAndSayWhereToAddViews) {
    testsupport::Camera const& camera = renderer->camera();
    std::vector<testsupport::Pose> central;
    // The three angles passed to poseAt for each view. The tilts are needed for the solve: views
    // of a flat target that all share one orientation do not fix the focal length.
    double const turns[6][3] = {{0, 0, 0}, {25, 0, 30}, {-25, 0, -30}, {0, 25, 90}, {0, -25, 180}, {15, 15, 45}};
    for (auto const& t : turns) {
        // The middle of a 640 x 480 image whose pixel centres count from 0 is (639 / 2, 479 / 2).
        // Position and distance stay fixed, so the six views leave the outer parts of the frame
        // without points.
        central.push_back(testsupport::poseAt(camera, renderer->layout(), {319.5, 239.5}, 0.9, t[0], t[1], t[2]));
    }
    const Solved solved = solve(*renderer, observed(*renderer, central, 0.1, 41), Calibrator::MODEL_CLASSIC);
    // Uses the default options, so cross-validation is asked for and has to decline by itself.
    const CalibrationAssessment assessment(solved.camera, Calibrator::MODEL_CLASSIC, solved.views);
    EXPECT_NE(assessment.verdict().level(), Verdict::Level::Good);
    EXPECT_LT(assessment.coverage().coveredShare(), 0.5);
    EXPECT_TRUE(mentions(assessment.verdict().reasons(), "no points in the top-left corner"))
        << joined(assessment.verdict().reasons());
    EXPECT_TRUE(mentions(assessment.verdict().reasons(), "add views with the target"));
    // Too few to split: said, not hidden.
    EXPECT_FALSE(assessment.crossValidation().done());
    EXPECT_NE(assessment.crossValidation().skipReason().find("6 kept, 10 needed"), std::string::npos);
    EXPECT_TRUE(assessment.toJson()["crossValidation"].contains("skipped"));
}

TEST_F(WebcamViews, ReportPartsPutTheVerdictFirstAndDeviationsBesideValues) {
    // Twelve views are above the ten that cross-validation needs, so the summary has a line on the
    // halves to check.
    const Solved solved = solve(*renderer, observed(*renderer, first(12), 0.2, 61), Calibrator::MODEL_CLASSIC);
    CalibrationAssessment const assessment(solved.camera, Calibrator::MODEL_CLASSIC, solved.views);
    std::ostringstream summary;
    writeAssessmentSummary(summary, assessment);
    // rfind with a start position of 0 can match nowhere but at the beginning, so this tests that
    // the text starts with the phrase. The same idiom is used for the HTML below.
    EXPECT_EQ(summary.str().rfind("Calibration verdict: ", 0), 0u) << summary.str();
    EXPECT_NE(summary.str().find("Cross-validation: halves differ by"), std::string::npos) << summary.str();

    const nlohmann::ordered_json parameters =
        parametersJson(assessment.camera(), assessment.uncertainty().deviations());
    // Stops here on a wrong count, since the entries are read by position: 0 is fx and 8 is k3,
    // the last of the five coefficients.
    ASSERT_EQ(parameters.size(), 9u);  // fx fy cx cy and the five coefficients
    EXPECT_EQ(parameters[0]["name"], "fx");
    EXPECT_DOUBLE_EQ(parameters[0]["value"].get<double>(), solved.camera.K.at<double>(0, 0));
    EXPECT_GT(parameters[0]["deviation"].get<double>(), 0);
    EXPECT_EQ(parameters[8]["name"], "k3");

    const std::string verdict = verdictHtml(assessment.verdict());
    EXPECT_EQ(verdict.rfind("<section class=\"verdict ", 0), 0u);
    EXPECT_NE(verdict.find(std::string("Verdict: ") + levelName(assessment.verdict().level())), std::string::npos);
    const std::string table = parameterTableHtml(assessment.camera(), assessment.uncertainty().deviations());
    for (char const* name : {"fx", "cy", "k1", "p2", "k3"})
        EXPECT_NE(table.find(std::string("<td>") + name + "</td>"), std::string::npos) << name;
    EXPECT_NE(assessmentTableHtml(assessment).find("cross-validation"), std::string::npos);
    // The expected text also fixes the order of the replacements. Replacing the ampersand after
    // the other characters would escape the ampersands of their entities a second time.
    EXPECT_EQ(htmlEscaped("a<b & \"c\">"), "a&lt;b &amp; &quot;c&quot;&gt;");
}

// ---------------------------------------------------------------------------------------------
// Where the lens model holds

// A wide-angle lens (f = 300 px on 640 x 480, strong barrel distortion) seen only in the middle of
// the frame, solved with the rational model: outside the views the fit folds back.
class WideAngleCentralViews : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        testsupport::Camera camera;
        camera.imageSize = {640, 480};
        camera.K = cv::Matx33d(300, 0, 319.5, 0, 300, 239.5, 0, 0, 1);
        // With k1 = -0.3 and k2 = 0.08 the distorted radius has the slope 1 - 0.9 r^2 + 0.4 r^4.
        // Its discriminant in r^2 is 0.81 - 1.6, below zero, so the slope has no root and the true
        // lens folds nowhere. A fold found later comes from the fit.
        camera.distCoeffs = (cv::Mat_<double>(1, 5) << -0.3, 0.08, 0, 0, 0);
        renderer = new testsupport::TargetRenderer(camera);
        cv::RNG random(5);
        std::vector<testsupport::Pose> poses;
        // Draws poses until 15 have the whole grid inside the frame; rejected ones are simply
        // drawn again. The fixed seed makes the accepted set the same on every run.
        while (poses.size() < 15) {
            // The target point stays within a tenth of the width and height from the middle, which
            // keeps the outer frame unseen.
            const cv::Point2d at(319.5 + random.uniform(-64.0, 64.0), 239.5 + random.uniform(-48.0, 48.0));
            // A length of 0.2 then spans 30 to 45 % of the rows: at 0.3 it fills 144 px from a
            // distance of 60 / 144 = 0.417, and at 0.45 it fills 216 px from 0.278.
            double const distance = 300 * 0.2 / (random.uniform(0.3, 0.45) * 480);
            const testsupport::Pose pose =
                testsupport::poseAt(camera, renderer->layout(), at, distance, random.uniform(-35.0, 35.0),
                                    random.uniform(-35.0, 35.0), random.uniform(-180.0, 180.0));
            if (renderer->gridInside(pose)) poses.push_back(pose);
        }
        solved = new Solved(solve(*renderer, observed(*renderer, poses, 0.1, 5), Calibrator::MODEL_RATIONAL));
        assessment = new CalibrationAssessment(solved->camera, Calibrator::MODEL_RATIONAL, solved->views);
    }
    static void TearDownTestSuite() {
        delete assessment;
        delete solved;
        delete renderer;
    }
    static testsupport::TargetRenderer* renderer;
    static Solved* solved;
    static CalibrationAssessment* assessment;
};
testsupport::TargetRenderer* WideAngleCentralViews::renderer = nullptr;
Solved* WideAngleCentralViews::solved = nullptr;
CalibrationAssessment* WideAngleCentralViews::assessment = nullptr;

TEST_F(WideAngleCentralViews, TheBreakdownIsNamedWithItsRadius) {
    ModelValidity const& validity = assessment->validity();
    // Stops the test when no breakdown was found, because the kind and radius checked next
    // describe one.
    ASSERT_FALSE(validity.validOverFrame());
    EXPECT_EQ(validity.breakdown(), ModelValidity::Breakdown::Fold);
    // Beyond the views (their centres reach about 200 px from the middle) and inside the frame.
    EXPECT_GT(validity.breakdownRadiusPx(), 200);
    EXPECT_GT(validity.invalidShare(), 0.0);
    EXPECT_EQ(assessment->verdict().level(), Verdict::Level::Poor);
    // The reasons have to name the problem, the remedy and the cause, each looked up by its own
    // phrase.
    EXPECT_TRUE(mentions(assessment->verdict().reasons(), "the distortion model breaks down"))
        << joined(assessment->verdict().reasons());
    EXPECT_TRUE(mentions(assessment->verdict().reasons(), "use the classic model"));
    EXPECT_TRUE(mentions(assessment->verdict().reasons(), "it folds back"));
    EXPECT_EQ(assessment->toJson()["modelValidity"]["validOverFrame"], false);
    // The true lens holds over the frame.
    EXPECT_TRUE(ModelValidity(truthOf(renderer->camera())).validOverFrame());
}

TEST_F(WideAngleCentralViews, TheBrokenPartIsMaskedAndHasNoRays) {
    ModelValidity const& validity = assessment->validity();
    cv::Mat const& mask = validity.imageMask();
    // The corners are beyond, the middle holds.
    EXPECT_EQ(mask.at<uchar>(2, 2), 0);
    EXPECT_EQ(mask.at<uchar>(477, 637), 0);
    EXPECT_EQ(mask.at<uchar>(240, 320), 255);
    // The missing ray and the zero in the mask must agree, so that a caller may test either one.
    EXPECT_FALSE(validity.rayOf({2, 2}));
    EXPECT_TRUE(validity.rayOf({320, 240}));
    // The uncertainty has no value there either.
    PixelGrid const& grid = assessment->grid();
    EXPECT_TRUE(std::isnan(assessment->uncertainty().perPixel().front()));
    // With an even number of rows, half the sample count is the start of the middle row and half
    // the width leads to its middle. For 16 rows of 20 samples that is 160 + 10, which is row 8,
    // column 10.
    EXPECT_TRUE(
        std::isfinite(assessment->uncertainty().perPixel()[grid.pixels().size() / 2 + grid.samples().width / 2]));
}

TEST_F(WideAngleCentralViews, TheDistortionFigureHatchesTheBrokenPart) {
    const cv::Mat broken = distortionMapFigure(assessment->camera(), assessment->validity());
    // The same figure for the true lens is the control: it shows that the grey counted comes from
    // the hatching and not from axes, text or curves.
    const cv::Mat sound = distortionMapFigure(truthOf(renderer->camera()), ModelValidity(truthOf(renderer->camera())));
    EXPECT_GT(hatchShare(broken), 0.01);
    EXPECT_LT(hatchShare(sound), 0.001);
    EXPECT_GE(broken.cols, MIN_FIGURE_WIDTH);
}

// ---------------------------------------------------------------------------------------------
// Figures

// A figure that encodes as PNG and decodes to the same picture, and is not blank.
void expectFigure(cv::Mat const& figure, std::string const& what) {
    // An ASSERT ends just this helper, not the test that called it, so the caller carries on with
    // its other figures.
    ASSERT_FALSE(figure.empty()) << what;
    EXPECT_EQ(figure.type(), CV_8UC3) << what;
    std::vector<uchar> png;
    ASSERT_TRUE(cv::imencode(".png", figure, png)) << what;
    const cv::Mat back = cv::imdecode(png, cv::IMREAD_COLOR);
    ASSERT_EQ(back.size(), figure.size()) << what;
    // PNG is lossless, so the largest difference over all pixels and channels must be exactly
    // zero.
    EXPECT_EQ(cv::norm(back, figure, cv::NORM_INF), 0) << what;
    cv::Scalar mean, deviation;
    // A figure of one single colour has a deviation of 0 in each channel. The sum over the
    // channels must exceed 5 grey levels for the figure to count as drawn.
    cv::meanStdDev(figure, mean, deviation);
    EXPECT_GT(deviation[0] + deviation[1] + deviation[2], 5) << what << " looks blank";
}

TEST_F(WebcamViews, FiguresAreReadableSizesAndShowTheirParts) {
    CalibrationAssessment const& assessment = renderedAssessment();
    // The frames and centres used below come from the same set that the assessment was solved
    // from, so frame 0 matches its grid.
    RenderedSet const& set = renderedWebcamSet(*renderer, *poses);
    const cv::Mat maps[] = {
        uncertaintyFigure(assessment), crossValidationFigure(assessment), coverageHeatFigure(assessment, set.frames[0]),
        distortionMapFigure(assessment.camera(), assessment.validity()), residualArrowFigure(assessment)};
    for (size_t i = 0; i < std::size(maps); ++i) {
        expectFigure(maps[i], "map " + std::to_string(i));
        EXPECT_GE(maps[i].cols, MIN_FIGURE_WIDTH) << "map " << i;
    }
    // Text grows with the figure.
    EXPECT_GT(FigureText::forWidth(2 * MIN_FIGURE_WIDTH).scale, FigureText::forWidth(MIN_FIGURE_WIDTH).scale);
    EXPECT_GT(FigureText::forWidth(2 * MIN_FIGURE_WIDTH).lineHeight, FigureText::forWidth(MIN_FIGURE_WIDTH).lineHeight);

    // The bars carry their labels under them.
    std::vector<double> rms;
    std::vector<std::string> labels, none;
    for (std::size_t i = 0; i < assessment.views().size(); ++i) {
        // The size is read before the value is added, giving 0.030, 0.031 and so on, while the
        // label below reads it afterwards and starts at 1001. All three lists must end with one
        // entry per view.
        rms.push_back(0.03 + 0.001 * rms.size());
        labels.push_back("IMG_20261219_" + std::to_string(1000 + rms.size()) + ".jpg");
        none.emplace_back();
    }
    const cv::Mat labelled = viewBarsFigure(rms, labels, 0.04), bare = viewBarsFigure(rms, none, 0.04);
    expectFigure(labelled, "bars");
    // The two figures differ in nothing but their labels, so the extra rows are the space the
    // labels take.
    EXPECT_GT(labelled.rows, bare.rows);

    // A thumbnail shows the frame with its grid drawn in colour, and its name.
    const cv::Mat thumbnail = viewThumbnail(set.frames[0], set.centres[0], renderer->layout().patternSize, "frame 0");
    expectFigure(thumbnail, "thumbnail");
    EXPECT_EQ(thumbnail.cols, 240);
    cv::Mat hsv;
    cv::cvtColor(thumbnail, hsv, cv::COLOR_BGR2HSV);
    std::vector<cv::Mat> channels;
    cv::split(hsv, channels);
    // Saturation is 0 for any grey pixel, so counting values above 100 finds coloured drawing and
    // ignores the black, white and grey of a picture.
    EXPECT_GT(cv::countNonZero(channels[1] > 100), 100) << "no grid drawn";
    // Five thumbnails in four columns need a second row. Each takes its own size plus a gap of 6
    // px, with one more gap at the end: for a width of 240 that makes 4 x 246 + 6 = 990.
    const cv::Mat sheet = thumbnailSheet(std::vector<cv::Mat>(5, thumbnail), 4);
    EXPECT_EQ(sheet.cols, 4 * (thumbnail.cols + 6) + 6);
    EXPECT_EQ(sheet.rows, 2 * (thumbnail.rows + 6) + 6);
}

TEST_F(WebcamViews, FiguresSayWhyWhenAPartIsMissing) {
    // Six views are too few to split, which brings about the missing part this test needs.
    const Solved solved = solve(*renderer, observed(*renderer, first(6), 0.1, 51), Calibrator::MODEL_CLASSIC);
    const CalibrationAssessment assessment(solved.camera, Calibrator::MODEL_CLASSIC, solved.views);
    ASSERT_FALSE(assessment.crossValidation().done());
    // The panel must still be a proper picture when there are no values to map.
    expectFigure(crossValidationFigure(assessment), "cross-validation panel");
}

// ---------------------------------------------------------------------------------------------
// The lens models and the comparison of cameras

TEST(LensModel, DistortionIsOpenCVsForEveryModel) {
    const cv::Mat classic = (cv::Mat_<double>(1, 5) << -0.2, 0.05, 0.001, -0.002, 0.01);
    const cv::Mat rational = (cv::Mat_<double>(1, 8) << 0.3, -0.1, 0.001, -0.002, 0.01, 0.5, -0.05, 0.02);
    const cv::Mat full = (cv::Mat_<double>(1, 14) << 0.3, -0.1, 0.001, -0.002, 0.01, 0.5, -0.05, 0.02, 0.001, -0.001,
                          0.002, 0.0005, 0.02, -0.03);
    const cv::Matx33d K(500, 0, 320, 0, 510, 240, 0, 0, 1);
    // The three rows have 5, 8 and 14 terms, so one Distortion type has to read the model from the
    // number of columns.
    for (cv::Mat const& dist : {classic, rational, full}) {
        const Distortion distortion(dist);
        const CameraModel camera{cv::Mat(K), dist, {640, 480}};
        std::vector<cv::Point3d> rays;
        for (double x = -0.6; x <= 0.6; x += 0.2) {
            for (double y = -0.5; y <= 0.5; y += 0.25) rays.emplace_back(x, y, 1);
        }
        std::vector<cv::Point2d> expected;
        // With no rotation and no translation, the point (x, y, 1) is already in normalised
        // coordinates. What projectPoints adds is the distortion and K alone, the same two steps
        // taken by apply and toPixel below.
        cv::projectPoints(rays, cv::Vec3d(0, 0, 0), cv::Vec3d(0, 0, 0), K, dist, expected);
        for (size_t i = 0; i < rays.size(); ++i) {
            const cv::Point2d got = toPixel(camera, distortion.apply({rays[i].x, rays[i].y}));
            // A billionth of a pixel leaves room for rounding but for no difference in the
            // formula.
            EXPECT_NEAR(got.x, expected[i].x, 1e-9) << dist.cols << " terms";
            EXPECT_NEAR(got.y, expected[i].y, 1e-9) << dist.cols << " terms";
        }
    }
}

TEST(LensModel, RaysOfPixelsRoundTripAndATurnIsNoDifference) {
    const testsupport::Camera webcam = testsupport::typicalWebcam();
    const ModelValidity validity(truthOf(webcam));
    // Two opposite corners are included because the distortion is strongest there and the inverse
    // is hardest to find.
    for (cv::Point2d pixel : {cv::Point2d(0, 0), cv::Point2d(639, 479), cv::Point2d(320, 10), cv::Point2d(100, 400)}) {
        const std::optional<cv::Point2d> ray = validity.rayOf(pixel);
        ASSERT_TRUE(ray) << pixel;
        std::vector<cv::Point2d> back;
        // The ray is placed at depth 1 and projected forwards again, which checks the inverse
        // without needing a known answer for the ray.
        cv::projectPoints(std::vector<cv::Point3d>{{ray->x, ray->y, 1}}, cv::Vec3d(0, 0, 0), cv::Vec3d(0, 0, 0),
                          webcam.K, webcam.distCoeffs, back);
        EXPECT_NEAR(cv::norm(back[0] - pixel), 0, 1e-6) << pixel;
    }
    // The same camera with its principal point moved 3 px is the same camera turned a little.
    CameraModel shifted = truthOf(webcam);
    shifted.K.at<double>(0, 2) += 3;
    const PixelGrid grid(webcam.imageSize, 20);
    const CameraDifference difference = compareCameras(validity, ModelValidity(shifted), grid);
    // compareCameras takes out the turn that fits best before it measures. For a focal length of
    // 600 px, 3 px amount to about 3 / 600 = 0.005 rad about the y axis, which is why rotation[1]
    // is checked.
    EXPECT_LT(difference.central.medianPx, 0.2);
    EXPECT_GT(std::abs(difference.rotation[1]), 0.003);
    // A focal length 1 % longer is not.
    CameraModel longer = truthOf(webcam);
    longer.K.at<double>(0, 0) *= 1.01, longer.K.at<double>(1, 1) *= 1.01;
    // A longer focal length moves points outwards in proportion to their distance from the middle:
    // 2 px at 200 px for 1 %. No rotation can make up for such a growth on all sides.
    EXPECT_GT(compareCameras(validity, ModelValidity(longer), grid).central.medianPx, 0.5);
}

TEST(StereoAssessment, VerticalDisparityIsNoneForTheTruePairAndShowsATurnedOne) {
    const testsupport::StereoRig rig;
    std::vector<std::vector<cv::Point2d>> left, right;
    for (testsupport::Pose const& pose : rig.sharedPoses(6, 3)) {
        left.push_back(rig.left().projectedCentres(pose));
        // The pose is given for the left camera, so it is converted before the right one projects
        // it. Both lists then hold the same physical centre at the same view and point index,
        // which the disparity relies on.
        right.push_back(rig.right().projectedCentres(rig.rightPose(pose)));
    }
    const CameraModel leftCamera = truthOf(rig.left().camera()), rightCamera = truthOf(rig.right().camera());
    const cv::Mat R(rig.rotation()), T(rig.translation());
    const RectifiedDisparity exact = rectifiedDisparity(leftCamera, rightCamera, R, T, left, right);
    // Six views of 44 centres give 264 points, so no pair may be dropped.
    ASSERT_EQ(exact.at.size(), 6u * 44u);
    EXPECT_LT(exact.worstPx, 0.01);
    // The right camera taken as turned 0.2 degrees further about the x axis: rows no longer meet.
    cv::Matx33d turn;
    cv::Rodrigues(cv::Vec3d(0.2 * CV_PI / 180, 0, 0), turn);
    const RectifiedDisparity turned =
        rectifiedDisparity(leftCamera, rightCamera, cv::Mat(turn * rig.rotation()), T, left, right);
    EXPECT_GT(turned.medianPx, 0.5);
    expectFigure(verticalDisparityFigure(turned, leftCamera.size, 0.05, rig.baseline()), "disparity");
}

TEST(CalibrationAssessment, RefusesViewsThatDoNotMatch) {
    const testsupport::Camera webcam = testsupport::typicalWebcam();
    const testsupport::TargetRenderer renderer(webcam);
    auto const poses = testsupport::variedPoses(webcam, renderer.layout());
    // A valid solve is the starting point. Each case below breaks one thing, so the refusal can be
    // put down to that.
    Solved solved =
        solve(renderer, observed(renderer, {poses.begin(), poses.begin() + 6}, 0.1, 3), Calibrator::MODEL_CLASSIC);
    solved.views[3].image.pop_back();
    // Caught by hand instead of with EXPECT_THROW, because the message is checked too. It counts
    // views from 1 and quotes the label that counts from 0, so index 3 appears as view 4 and as
    // 'frame 3'.
    try {
        const CalibrationAssessment assessment(solved.camera, Calibrator::MODEL_CLASSIC, solved.views);
        FAIL() << "accepted a view with 43 image points";
    } catch (std::invalid_argument const& e) {
        EXPECT_NE(std::string(e.what()).find("view 4 ('frame 3') has 44 object points and 43 image points"),
                  std::string::npos)
            << e.what();
    }
    // Brings the count back to 44, so the count check passes and the NaN coordinate is what has to
    // be refused.
    solved.views[3].image.push_back({std::nan(""), 1});
    EXPECT_THROW(CalibrationAssessment(solved.camera, Calibrator::MODEL_CLASSIC, solved.views), std::invalid_argument);
    solved.views[3].image.pop_back();

    // The two broken cameras come without views. An empty list is accepted for a sound camera, as
    // the last case shows, so the exception must come from the camera itself.
    CameraModel empty = solved.camera;
    empty.size = {0, 0};
    EXPECT_THROW(CalibrationAssessment(empty, Calibrator::MODEL_CLASSIC, {}), std::invalid_argument);
    CameraModel sixTerms = solved.camera;
    sixTerms.dist = cv::Mat::zeros(1, 6, CV_64F);
    EXPECT_THROW(CalibrationAssessment(sixTerms, Calibrator::MODEL_CLASSIC, {}), std::invalid_argument);

    // No views: an answer, not a failure, and its figures still draw.
    const CalibrationAssessment nothing(solved.camera, Calibrator::MODEL_CLASSIC, {});
    EXPECT_EQ(nothing.verdict().level(), Verdict::Level::Poor);
    EXPECT_FALSE(nothing.uncertainty().reliable());
    EXPECT_FALSE(nothing.crossValidation().done());
    expectFigure(uncertaintyFigure(nothing), "uncertainty without views");
    // Called without a background picture here, so the figure has to draw from the assessment
    // alone.
    EXPECT_FALSE(coverageHeatFigure(nothing).empty());
    EXPECT_FALSE(residualArrowFigure(nothing).empty());
}

}  // namespace
