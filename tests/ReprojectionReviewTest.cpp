#include "Calibrator.h"
#include "CalibratorTestPeer.h"
#include "SampleFrames.h"
#include "SampleSnapshots.h"
#include "XvfbDisplay.h"
#include "engine/ReprojectionReview.h"

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using testsupport::Pose;
using testsupport::WindowId;

char const* const REVIEW_WINDOW = "Reprojected frame";

// ---------------------------------------------------------------------------------------------
// The three lines

struct LinesCase {
    int index;
    int count;
    double error;
    float rms;
    std::vector<std::string> expected;
};

class ReviewLines : public ::testing::TestWithParam<LinesCase> {};

TEST_P(ReviewLines, FrameNumberFromOneErrorAndTotalRmsInDefaultFormat) {
    LinesCase const& c = GetParam();
    EXPECT_EQ(ReprojectionReview::lines(c.index, c.count, c.error, c.rms), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    ReprojectionReview, ReviewLines,
    ::testing::Values(
        LinesCase{3, 6, 0.0158923, 0.0168966f, {"Frame: 4 / 6", "Error: 0.0158923", "Total RMS: 0.0168966"}},
        LinesCase{0, 1, 0.25, 2.0f, {"Frame: 1 / 1", "Error: 0.25", "Total RMS: 2"}},
        LinesCase{19, 20, 1.0 / 3.0, 1.0f / 3.0f, {"Frame: 20 / 20", "Error: 0.333333", "Total RMS: 0.333333"}},
        LinesCase{5, 8, 1234567.0, -1.0f, {"Frame: 6 / 8", "Error: 1.23457e+06", "Total RMS: -1"}},
        LinesCase{0, 6, 2.5e-05, 0.1f, {"Frame: 1 / 6", "Error: 2.5e-05", "Total RMS: 0.1"}}));

// ---------------------------------------------------------------------------------------------
// Calibrators solved on rendered snapshots; snapshot i shows varied pose i of the webcam.

std::vector<Pose> webcamPoses() {
    testsupport::TargetRenderer const& renderer = testsupport::webcamRenderer();
    return testsupport::variedPoses(renderer.camera(), renderer.layout());
}

std::unique_ptr<Calibrator> solvedWebcamCalibrator(int snapshots) {
    auto calibrator = testsupport::webcamCalibrator(static_cast<size_t>(snapshots));
    EXPECT_EQ(calibrator->GetNumberOfRecords(), snapshots) << "a rendered pose was not detected";
    EXPECT_GT(calibrator->ComputeCalibration(Calibrator::MODEL_CLASSIC), 0.0f);
    EXPECT_EQ(calibrator->GetStatus(), Calibrator::STATUS_COMPLETED);
    return calibrator;
}

// Snapshot i as the review takes it: the stored frame, the target, and the last solve's results.
ReprojectionReview::View viewOf(Calibrator const& calibrator, int i) {
    cv::Mat const& rvecs = CalibratorTestPeer::rvecs(calibrator);
    cv::Mat const& tvecs = CalibratorTestPeer::tvecs(calibrator);
    return {CalibratorTestPeer::snapshotFramesLeft(calibrator).at(static_cast<size_t>(i)),
            CalibratorTestPeer::objectTemplate(calibrator), cv::Mat(rvecs.at<cv::Vec3d>(i)),
            cv::Mat(tvecs.at<cv::Vec3d>(i)), CalibratorTestPeer::perViewErrors(calibrator).at<double>(i)};
}

// The pictures a review of the first `count` snapshots shows, in order.
std::vector<cv::Mat> reviewPictures(Calibrator& calibrator, int count) {
    std::vector<cv::Mat> pictures;
    for (int i = 0; i < count; ++i) {
        pictures.push_back(ReprojectionReview::render(
            viewOf(calibrator, i), i, count, CalibratorTestPeer::rms(calibrator), calibrator.GetK(),
            calibrator.GetDistCoefs(), CalibratorTestPeer::patternSize(calibrator)));
    }
    return pictures;
}

// ---------------------------------------------------------------------------------------------
// One picture

// drawChessboardCorners colours the rows of a found grid in turn with these (BGR).
const std::vector<cv::Vec3b> ROW_COLOURS = {{0, 0, 255},   {0, 128, 255}, {0, 200, 200}, {0, 255, 0},
                                            {200, 200, 0}, {255, 0, 0},   {255, 0, 255}};

// The marks the grid drawing leaves around a centre: a 5-pixel circle and an X, anti-aliased.
constexpr int MARK_REACH = 9;

// True when some pixel within one pixel of the point has nearly the colour.
bool colourNear(cv::Mat const& picture, cv::Point2d point, cv::Vec3b colour) {
    const cv::Point centre(cvRound(point.x), cvRound(point.y));
    for (int dy = -1; dy <= 1; ++dy) {
        for (int dx = -1; dx <= 1; ++dx) {
            const cv::Vec3b pixel = picture.at<cv::Vec3b>(centre + cv::Point(dx, dy));
            int largest = 0;
            for (int ch = 0; ch < 3; ++ch) largest = std::max(largest, std::abs(pixel[ch] - colour[ch]));
            if (largest <= 40) return true;
        }
    }
    return false;
}

// Everything farther than MARK_REACH from the grid of the centres.
cv::Mat outsideGrid(cv::Size size, std::vector<cv::Point2d> const& centres) {
    std::vector<cv::Point> corners;
    for (cv::Point2d const& c : centres) corners.emplace_back(cvRound(c.x), cvRound(c.y));
    std::vector<cv::Point> hull;
    cv::convexHull(corners, hull);
    cv::Mat grid = cv::Mat::zeros(size, CV_8U);
    cv::fillConvexPoly(grid, hull, cv::Scalar(255));
    cv::dilate(grid, grid,
               cv::getStructuringElement(cv::MORPH_ELLIPSE, cv::Size(2 * MARK_REACH + 1, 2 * MARK_REACH + 1)));
    return grid == 0;
}

// The frame with the three lines as the review writes them: white, simplex font at 0.5, thin.
cv::Mat withLines(cv::Mat const& frame, std::vector<std::string> const& lines) {
    cv::Mat picture = frame.clone();
    for (size_t i = 0; i < lines.size(); ++i) {
        cv::putText(picture, lines[i], cv::Point(10, 20 + 20 * static_cast<int>(i)), cv::FONT_HERSHEY_SIMPLEX, 0.5,
                    cv::Scalar(255, 255, 255), 1, cv::LINE_8);
    }
    return picture;
}

class ReviewRender : public ::testing::Test {
protected:
    static void SetUpTestSuite() { calibrator = solvedWebcamCalibrator(SNAPSHOTS).release(); }
    static void TearDownTestSuite() {
        delete calibrator;
        calibrator = nullptr;
    }

    static constexpr int SNAPSHOTS = 6;
    static Calibrator* calibrator;
};

Calibrator* ReviewRender::calibrator = nullptr;

// The solved camera puts each mark on the circle the renderer drew; nothing else but the text changes.
TEST_F(ReviewRender, GridOnTheTrueCentresLinesAtTopLeftFrameUntouchedElsewhere) {
    const std::vector<Pose> poses = webcamPoses();
    float const rms = CalibratorTestPeer::rms(*calibrator);
    for (int i = 0; i < SNAPSHOTS; ++i) {
        SCOPED_TRACE("snapshot " + std::to_string(i));
        const ReprojectionReview::View view = viewOf(*calibrator, i);
        const cv::Mat frameBefore = view.frame.clone();

        const cv::Mat picture =
            ReprojectionReview::render(view, i, SNAPSHOTS, rms, calibrator->GetK(), calibrator->GetDistCoefs(),
                                       CalibratorTestPeer::patternSize(*calibrator));

        EXPECT_EQ(cv::norm(view.frame, frameBefore, cv::NORM_INF), 0.0) << "render drew on the snapshot itself";
        ASSERT_EQ(picture.size(), view.frame.size());
        ASSERT_EQ(picture.type(), view.frame.type());

        const std::vector<cv::Point2d> truth = testsupport::webcamRenderer().projectedCentres(poses[i]);
        for (size_t k = 0; k < truth.size(); ++k) {
            const size_t row = k / static_cast<size_t>(CalibratorTestPeer::patternSize(*calibrator).width);
            EXPECT_FALSE(colourNear(view.frame, truth[k], ROW_COLOURS[row % ROW_COLOURS.size()])) << "circle " << k;
            EXPECT_TRUE(colourNear(picture, truth[k], ROW_COLOURS[row % ROW_COLOURS.size()])) << "circle " << k;
        }

        const cv::Mat expected = withLines(view.frame, ReprojectionReview::lines(i, SNAPSHOTS, view.error, rms));
        cv::Mat differs;
        cv::transform(cv::Mat(picture != expected), differs, cv::Matx13f(1, 1, 1));  // any channel
        EXPECT_EQ(cv::countNonZero(differs & outsideGrid(picture.size(), truth)), 0)
            << "pixels changed away from the grid and the lines";
    }
}

// ---------------------------------------------------------------------------------------------
// The review window, under a private X server, with xdotool as the operator

constexpr auto WINDOW_LIMIT = 20s;  // for the window to appear, a picture to show, the review to end
constexpr auto MOMENT = 1s;         // given to a review that should go on waiting for a key
constexpr size_t EXTRA_KEYS = 8;    // pressed beyond the expected ones to end a review that goes on

// Where the picture lies in the capture, exactly, pixel for pixel.
bool showsPicture(cv::Mat const& capture, cv::Mat const& picture) {
    if (capture.cols < picture.cols || capture.rows < picture.rows) return false;
    cv::Mat match;
    cv::matchTemplate(capture, picture, match, cv::TM_SQDIFF);
    cv::Point best;
    cv::minMaxLoc(match, nullptr, nullptr, &best);
    return cv::norm(capture(cv::Rect(best, picture.size())), picture, cv::NORM_INF) == 0.0;
}

// What the operator saw and did during one review.
struct ReviewOutcome {
    size_t keys = 0;          // keys pressed before WatchReprojection returned
    std::vector<bool> shown;  // expected picture i was on screen before key i
    bool waitedForLastKey = true;
    bool windowClosed = false;
};

// The operator's side, on a helper thread: waits for each expected picture, presses a key, and
// after the expected keys a few more, should the review go on. A review that cannot be ended would
// block the test program for good, so that ends the program.
class ReviewOperator {
public:
    ReviewOperator(std::vector<cv::Mat> const& pictures, std::atomic<bool> const& returned)
        : pictures(pictures), returned(returned) {
        outcome.shown.assign(pictures.size(), false);
    }

    void play() {
        try {
            if (pictures.empty() && returnsWithin(WINDOW_LIMIT)) return;
            const std::optional<WindowId> window = testsupport::waitForWindow(REVIEW_WINDOW, WINDOW_LIMIT);
            if (!window) {
                if (!returned) stopProgram("no window \"" + std::string(REVIEW_WINDOW) + "\" appeared");
                return;
            }
            pressKeysUntilReturn(*window);
        } catch (std::exception const& e) {
            stopProgram(e.what());
        }
    }

    ReviewOutcome outcome;

private:
    void pressKeysUntilReturn(WindowId window) {
        for (size_t pressed = 0;; ++pressed) {
            if (pressed < pictures.size()) {
                outcome.shown[pressed] = pictureAppears(window, pictures[pressed]);
                if (pressed + 1 == pictures.size()) outcome.waitedForLastKey = !returnsWithin(MOMENT);
            } else {
                bool const lastExpectedKey = pressed > 0 && pressed == pictures.size();
                returnsWithin(lastExpectedKey ? WINDOW_LIMIT : MOMENT);
            }
            if (returned) return;
            if (pressed == pictures.size() + EXTRA_KEYS) {
                stopProgram("the review was still open after " + std::to_string(pressed) + " keys");
            }
            testsupport::sendKey(window, "space");
            ++outcome.keys;
        }
    }

    // After one picture failed to show, the next ones get only a moment: the review is wrong anyway.
    bool pictureAppears(WindowId window, cv::Mat const& picture) {
        auto const deadline = std::chrono::steady_clock::now() + (missedPicture ? MOMENT : WINDOW_LIMIT);
        while (!returned && std::chrono::steady_clock::now() < deadline) {
            if (showsPicture(testsupport::captureWindow(window), picture)) return true;
            std::this_thread::sleep_for(20ms);
        }
        missedPicture = true;
        return false;
    }

    bool returnsWithin(std::chrono::milliseconds limit) {
        auto const deadline = std::chrono::steady_clock::now() + limit;
        while (!returned && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
        return returned;
    }

    [[noreturn]] static void stopProgram(std::string const& why) {
        std::fprintf(stderr, "\nReprojectionReviewTest: %s; WatchReprojection would never return, stopping.\n",
                     why.c_str());
        std::fflush(stderr);
        std::_Exit(EXIT_FAILURE);
    }

    std::vector<cv::Mat> const& pictures;
    std::atomic<bool> const& returned;
    bool missedPicture = false;
};

class ReviewWindow : public ::testing::Test {
protected:
    // One server for the program: the window system keeps its connection to the first display.
    void SetUp() override {
        try {
            static testsupport::XvfbDisplay display;
        } catch (std::exception const& e) {
            GTEST_FAIL() << e.what();
        }
    }

    // Runs the review here, on the main thread, as the window system wants, with the operator on a
    // helper thread; `pictures` are what the review should show, one key each.
    static ReviewOutcome review(Calibrator& calibrator, std::vector<cv::Mat> const& pictures) {
        std::atomic<bool> returned{false};
        ReviewOperator reviewer(pictures, returned);
        std::thread operatorThread([&reviewer] { reviewer.play(); });
        try {
            calibrator.WatchReprojection();
        } catch (...) {
            returned = true;
            operatorThread.join();
            throw;
        }
        returned = true;
        operatorThread.join();
        reviewer.outcome.windowClosed = windowGoes();
        return reviewer.outcome;
    }

    static bool windowGoes() {
        auto const deadline = std::chrono::steady_clock::now() + 5s;
        while (testsupport::windowVisible(REVIEW_WINDOW)) {
            if (std::chrono::steady_clock::now() >= deadline) return false;
            std::this_thread::sleep_for(20ms);
        }
        return true;
    }

    static void expectOneKeyPerPicture(ReviewOutcome const& outcome, size_t pictures) {
        EXPECT_EQ(outcome.keys, pictures);
        for (size_t i = 0; i < outcome.shown.size(); ++i) EXPECT_TRUE(outcome.shown[i]) << "picture " << i;
        EXPECT_TRUE(outcome.waitedForLastKey) << "returned before the last key";
        EXPECT_TRUE(outcome.windowClosed);
    }
};

TEST_F(ReviewWindow, CompletedCalibrationShowsEverySnapshotInTurnOneKeyEach) {
    auto calibrator = solvedWebcamCalibrator(6);
    const std::vector<cv::Mat> pictures = reviewPictures(*calibrator, 6);
    expectOneKeyPerPicture(review(*calibrator, pictures), 6);
}

// The two later snapshots have no results: the review shows the six solved ones, "Frame: i / 6".
TEST_F(ReviewWindow, AddsAfterASolveLeaveOnlyTheSolvedSnapshots) {
    auto calibrator = solvedWebcamCalibrator(6);
    const std::vector<Pose> poses = webcamPoses();
    ASSERT_EQ(testsupport::addSnapshots(*calibrator, testsupport::webcamRenderer(), {poses[6], poses[7]}), 2);
    ASSERT_EQ(calibrator->GetNumberOfRecords(), 8);
    const std::vector<cv::Mat> pictures = reviewPictures(*calibrator, 6);
    expectOneKeyPerPicture(review(*calibrator, pictures), 6);
}

struct KeylessCase {
    char const* name;
    std::unique_ptr<Calibrator> (*make)();
    char const* logged;  // everything the review logs
};

void PrintTo(KeylessCase const& c, std::ostream* os) { *os << c.name; }

class KeylessReview : public ReviewWindow, public ::testing::WithParamInterface<KeylessCase> {};

TEST_P(KeylessReview, ReturnsWithoutAKey) {
    auto calibrator = GetParam().make();
    testing::internal::CaptureStdout();
    ReviewOutcome outcome;
    try {
        outcome = review(*calibrator, {});
    } catch (...) {
        testing::internal::GetCapturedStdout();
        throw;
    }
    const std::string log = testing::internal::GetCapturedStdout();
    EXPECT_EQ(outcome.keys, 0u);
    EXPECT_TRUE(outcome.windowClosed);
    EXPECT_EQ(log, GetParam().logged);
}

INSTANTIATE_TEST_SUITE_P(
    ReviewWindow, KeylessReview,
    ::testing::Values(KeylessCase{"NoSnapshots", [] { return testsupport::webcamCalibrator(0); }, ""},
                      KeylessCase{"SnapshotsButNoSolve", [] { return testsupport::webcamCalibrator(6); },
                                  "WARN  : Only 0 of 6 snapshots have calibration results; the review shows those.\n"},
                      // Without the refusal it would warn that none of the snapshots has a result.
                      KeylessCase{"StereoCalibrator",
                                  [] {
                                      auto stereo = std::make_unique<Calibrator>(cv::Size(4, 11), 0.02f,
                                                                                 Calibrator::STEREO, 640, 480);
                                      const std::vector<cv::Point2d> centres(44, cv::Point2d(320, 240));
                                      for (int i = 0; i < 5; ++i) stereo->AddStereoPoints(centres, centres);
                                      stereo->SetStatus(Calibrator::STATUS_COMPLETED);
                                      return stereo;
                                  },
                                  ""},
                      KeylessCase{"SolveInProgress",
                                  [] {
                                      auto calibrator = solvedWebcamCalibrator(6);
                                      calibrator->SetStatus(Calibrator::STATUS_PROGRESS);
                                      return calibrator;
                                  },
                                  ""}),
    [](const ::testing::TestParamInfo<KeylessCase>& info) { return std::string(info.param.name); });

// Snapshots added from point lists before any detection have no picture: the review skips them,
// says so, and shows the others.
TEST_F(ReviewWindow, SnapshotsWithoutAPictureAreSkipped) {
    const std::vector<Pose> poses = webcamPoses();
    testsupport::TargetRenderer const& renderer = testsupport::webcamRenderer();
    auto calibrator = std::make_unique<Calibrator>(cv::Size(4, 11), static_cast<float>(renderer.layout().hdist),
                                                   Calibrator::MONOCULAR, 640, 480);
    for (size_t i = 0; i < 2; ++i) calibrator->AddPoints(renderer.projectedCentres(poses[i]));
    ASSERT_EQ(testsupport::addSnapshots(*calibrator, renderer, {poses.begin() + 2, poses.begin() + 6}), 4);
    ASSERT_GT(calibrator->ComputeCalibration(Calibrator::MODEL_CLASSIC), 0.0f);

    std::vector<cv::Mat> pictures;
    for (int i = 2; i < 6; ++i) {
        ReprojectionReview::View view = viewOf(*calibrator, i);
        pictures.push_back(ReprojectionReview::render(view, i - 2, 4, CalibratorTestPeer::rms(*calibrator),
                                                      calibrator->GetK(), calibrator->GetDistCoefs(),
                                                      CalibratorTestPeer::patternSize(*calibrator)));
    }
    testing::internal::CaptureStdout();
    ReviewOutcome outcome;
    try {
        outcome = review(*calibrator, pictures);
    } catch (...) {
        const std::string log = testing::internal::GetCapturedStdout();
        ADD_FAILURE() << log;
        throw;
    }
    const std::string log = testing::internal::GetCapturedStdout();
    expectOneKeyPerPicture(outcome, 4);
    EXPECT_NE(log.find("WARN  : 2 of 6 solved snapshots have no picture; the review skips them."), std::string::npos)
        << log;
}

// Closing the window the way a window manager does ends the review, whatever snapshots are left:
// one request, once the window shows the first picture.
TEST_F(ReviewWindow, ClosingTheWindowEndsTheReview) {
    auto calibrator = solvedWebcamCalibrator(6);
    const cv::Mat first = reviewPictures(*calibrator, 6).front();
    std::atomic<bool> returned{false};
    std::thread closer([&] {
        const std::optional<WindowId> window = testsupport::waitForWindow(REVIEW_WINDOW, WINDOW_LIMIT);
        const auto deadline = std::chrono::steady_clock::now() + WINDOW_LIMIT;
        while (window && !returned && !showsPicture(testsupport::captureWindow(*window), first) &&
               std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(20ms);
        }
        if (window && !returned) testsupport::closeWindow(*window);
        const auto closeDeadline = std::chrono::steady_clock::now() + WINDOW_LIMIT;
        while (!returned && std::chrono::steady_clock::now() < closeDeadline) std::this_thread::sleep_for(10ms);
        if (!returned) {
            std::fprintf(stderr, "\nReprojectionReviewTest: the review went on after its window was closed.\n");
            std::fflush(stderr);
            std::_Exit(EXIT_FAILURE);
        }
    });
    calibrator->WatchReprojection();
    returned = true;
    closer.join();
    EXPECT_FALSE(testsupport::windowVisible(REVIEW_WINDOW));
}

}  // namespace
