// The live grid search against OpenCV's plain one and against the renderer's truth: the blob
// detector's key points against a new default cv::SimpleBlobDetector's (same ones, same order, to
// a thousandth of a pixel) on many kinds of images and regions; the region the search leaves; the
// search's points against the plain cv::findCirclesGrid over rendered videos, through GridSearch and
// through the calibrator; hard poses, mirrored, partial and cluttered grids against the true centres;
// and the grid finder alone on synthetic blob lists.
#include "Calibrator.h"
#include "HandHeldVideo.h"
#include "SampleFrames.h"
#include "TargetRenderer.h"
#include "engine/BlobDetector.h"
#include "engine/GridFinder.h"
#include "engine/GridSearch.h"

#include <gtest/gtest.h>
#include <opencv2/calib3d.hpp>
#include <opencv2/core/utility.hpp>
#include <opencv2/features2d.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <map>
#include <numeric>
#include <ostream>
#include <random>
#include <string>
#include <vector>

namespace {

using testsupport::HandHeldMotion;
using testsupport::RenderOptions;

const cv::Size PATTERN(4, 11);
constexpr unsigned RNG_STATE = 0x2545F491u;  // theRNG's state before every plain search

// OpenCV's workers for the scope: 1 for one thread.
class ThreadCount {
public:
    explicit ThreadCount(int threads) : saved_(cv::getNumThreads()) { cv::setNumThreads(threads); }
    ~ThreadCount() { cv::setNumThreads(saved_); }

private:
    int const saved_;
};

std::string str(cv::Point2d const& p) { return "(" + std::to_string(p.x) + ", " + std::to_string(p.y) + ")"; }

// Empty when the blobs are the key points in their order, centres and diameters within tolerance;
// else the first difference.
std::string blobDifference(std::vector<cv::KeyPoint> const& expected, std::vector<Blob> const& actual,
                           double tolerance = 0.001) {
    if (expected.size() != actual.size()) {
        return std::to_string(expected.size()) + " key points expected, " + std::to_string(actual.size()) + " found";
    }
    for (size_t i = 0; i < expected.size(); ++i) {
        cv::Point2d const e(expected[i].pt);
        if (cv::norm(e - cv::Point2d(actual[i].centre)) > tolerance ||
            std::abs(expected[i].size - actual[i].diameter) > tolerance) {
            return "key point " + std::to_string(i) + ": " + str(e) + " size " + std::to_string(expected[i].size) +
                   " expected, " + str(cv::Point2d(actual[i].centre)) + " size " + std::to_string(actual[i].diameter) +
                   " found";
        }
    }
    return "";
}

// Empty when every point is within tolerance of the expected one at its index; else the worst.
std::string pointDifference(std::vector<cv::Point2d> const& expected, std::vector<cv::Point2d> const& actual,
                            double tolerance) {
    if (expected.size() != actual.size()) {
        return std::to_string(expected.size()) + " points expected, " + std::to_string(actual.size()) + " found";
    }
    size_t worst = 0;
    double worstDistance = -1;
    for (size_t i = 0; i < expected.size(); ++i) {
        double const d = cv::norm(expected[i] - actual[i]);
        if (d > worstDistance) worst = i, worstDistance = d;
    }
    if (worstDistance <= tolerance) return "";
    return "point " + std::to_string(worst) + ": " + str(expected[worst]) + " expected, " + str(actual[worst]) +
           " found (" + std::to_string(worstDistance) + " px)";
}

// Empty when every point is its own true circle's: nearer its true centre than a fifth of the
// nearest two true centres are apart. What the blob measures of a circle (blur, the paper's edge
// at a corner) may put a centre a pixel or two off; taking another blob for the circle puts it
// farther.
std::string circleDifference(std::vector<cv::Point2d> const& truth, std::vector<cv::Point2d> const& actual) {
    double nearest = HUGE_VAL;
    for (size_t i = 0; i < truth.size(); ++i) {
        for (size_t j = i + 1; j < truth.size(); ++j) nearest = std::min(nearest, cv::norm(truth[i] - truth[j]));
    }
    return pointDifference(truth, actual, 0.2 * nearest);
}

std::vector<cv::KeyPoint> defaultKeyPoints(cv::Mat const& frame) {
    std::vector<cv::KeyPoint> keypoints;
    cv::SimpleBlobDetector::create()->detect(frame, keypoints);
    return keypoints;
}

bool plainSearch(cv::Mat const& frame, std::vector<cv::Point2d>& points) {
    cv::theRNG().state = RNG_STATE;
    return cv::findCirclesGrid(frame, PATTERN, points, cv::CALIB_CB_ASYMMETRIC_GRID, cv::SimpleBlobDetector::create());
}

// ---- Image kinds: each a few frames a test renders once ----

struct ImageKind {
    std::string name;
    std::function<std::vector<cv::Mat>()> frames;
};

std::vector<cv::Mat> withEach(std::vector<cv::Mat> frames, std::function<void(cv::Mat&, size_t)> const& change) {
    for (size_t i = 0; i < frames.size(); ++i) change(frames[i], i);
    return frames;
}

constexpr size_t KIND_FRAMES = 8;

std::vector<cv::Mat> randomImages(unsigned seed, bool blobs) {
    cv::RNG random(seed);
    std::vector<cv::Mat> frames;
    for (size_t i = 0; i < KIND_FRAMES; ++i) {
        cv::Mat frame(480, 640, CV_8UC3);
        if (blobs) {
            // Discs and bars of any shade on a flat ground.
            frame.setTo(cv::Scalar::all(random.uniform(60, 250)));
            for (int k = 0; k < 80; ++k) {
                // Clear of the frame's edge, so that the frame less a thin border can serve.
                const cv::Point at(random.uniform(45, 595), random.uniform(45, 435));
                const cv::Scalar shade = cv::Scalar::all(random.uniform(0, 256));
                if (k % 3 == 0) {
                    cv::rectangle(frame, cv::Rect(at, cv::Size(random.uniform(2, 40), random.uniform(2, 40))), shade,
                                  cv::FILLED);
                } else if (k % 3 == 1) {
                    // A lopsided convex blob, whose border points lie at no symmetric distances.
                    std::vector<cv::Point> corners, hull;
                    int const reach = random.uniform(5, 22);
                    for (int c = 0; c < 7; ++c) {
                        corners.push_back(
                            at + cv::Point(random.uniform(-reach, reach + 1), random.uniform(-reach, reach + 1)));
                    }
                    cv::convexHull(corners, hull);
                    cv::fillConvexPoly(frame, hull, shade);
                } else {
                    cv::ellipse(frame, at, cv::Size(random.uniform(2, 25), random.uniform(2, 25)),
                                random.uniform(0, 180), 0, 360, shade, cv::FILLED, cv::LINE_AA);
                }
            }
        } else {
            // Smoothed noise: blobs of every shape at every level.
            random.fill(frame, cv::RNG::UNIFORM, 0, 256);
            cv::GaussianBlur(frame, frame, cv::Size(), random.uniform(1.0, 4.0));
            cv::normalize(frame, frame, 0, 255, cv::NORM_MINMAX);
        }
        frames.push_back(frame);
    }
    return frames;
}

std::vector<ImageKind> imageKinds() {
    HandHeldMotion partial;
    partial.reach = 0.45;  // the grid leaves the frame in many of them
    RenderOptions noisy;
    noisy.noiseSigma = 6;
    RenderOptions blurred;
    blurred.blurSigma = 1.6;
    return {
        {"moving", [] { return testsupport::handHeldVideo(KIND_FRAMES, 11); }},
        {"partial", [=] { return testsupport::handHeldVideo(KIND_FRAMES, 12, partial); }},
        {"clutter",
         [] {
             return withEach(testsupport::handHeldVideo(KIND_FRAMES, 13), [](cv::Mat& f, size_t i) {
                 testsupport::addClutter(f, 100 + static_cast<unsigned>(i), 30);
             });
         }},
        {"noise", [=] { return testsupport::handHeldVideo(KIND_FRAMES, 14, {}, noisy); }},
        {"blur", [=] { return testsupport::handHeldVideo(KIND_FRAMES, 15, {}, blurred); }},
        {"uneven_light_jpeg",
         [] {
             return withEach(testsupport::handHeldVideo(KIND_FRAMES, 16), [](cv::Mat& f, size_t i) {
                 cv::Mat ramp(f.size(), CV_32FC3);
                 for (int y = 0; y < f.rows; ++y) {
                     ramp.row(y).setTo(cv::Scalar::all(0.45 + 0.55 * y / f.rows + 0.02 * static_cast<double>(i)));
                 }
                 cv::Mat lit;
                 f.convertTo(lit, CV_32FC3);
                 cv::multiply(lit, ramp, lit);
                 lit.convertTo(f, CV_8UC3);
                 std::vector<unsigned char> jpeg;
                 cv::imencode(".jpg", f, jpeg, {cv::IMWRITE_JPEG_QUALITY, 60});
                 f = cv::imdecode(jpeg, cv::IMREAD_COLOR);
             });
         }},
        {"grey_and_other_size",
         [] {
             return withEach(testsupport::handHeldVideo(KIND_FRAMES, 17), [](cv::Mat& f, size_t i) {
                 cv::Mat grey;
                 cv::cvtColor(f, grey, cv::COLOR_BGR2GRAY);
                 cv::resize(grey, f, cv::Size(), 0.6 + 0.1 * static_cast<double>(i % 6), 0.7, cv::INTER_AREA);
             });
         }},
        {"random_smooth", [] { return randomImages(18, false); }},
        {"random_shapes", [] { return randomImages(19, true); }},
    };
}

std::map<std::string, std::vector<cv::Mat>> const& kindFrames() {
    static const std::map<std::string, std::vector<cv::Mat>> frames = [] {
        std::map<std::string, std::vector<cv::Mat>> all;
        for (ImageKind const& kind : imageKinds()) all[kind.name] = kind.frames();
        return all;
    }();
    return frames;
}

// The regions a frame is searched with: none, around the grid the plain search finds (as the live
// search would be given), that one moved, and a few at random.
std::vector<cv::Rect> regionsFor(cv::Mat const& frame, cv::RNG& random) {
    // Also the frame but a thin border, whose outside is more often uniform.
    std::vector<cv::Rect> regions{cv::Rect(), cv::Rect(3, 3, frame.cols - 6, frame.rows - 6),
                                  cv::Rect(1, 2, frame.cols - 3, frame.rows - 4)};
    std::vector<cv::Point2d> points;
    if (plainSearch(frame, points)) {
        const cv::Rect around = GridSearch::regionAround(points, frame.size());
        regions.push_back(around);
        regions.push_back(around + cv::Point(random.uniform(-20, 21), random.uniform(-20, 21)));
    }
    for (int i = 0; i < 2; ++i) {
        const cv::Point corner(random.uniform(-20, frame.cols), random.uniform(-20, frame.rows));
        regions.emplace_back(corner, cv::Size(random.uniform(40, frame.cols), random.uniform(40, frame.rows)));
    }
    return regions;
}

std::vector<Blob> blobsOf(cv::Mat const& frame, cv::Rect const& region = cv::Rect()) {
    BlobDetector detector(region);
    return detector.detect(frame);
}

class BlobKeyPoints : public ::testing::TestWithParam<std::string> {};

// Also checks the region path ran: a comparison that never used it would prove nothing of it.
TEST_P(BlobKeyPoints, EqualTheDefaultDetectorsWithAnyRegion) {
    std::vector<cv::Mat> const& frames = kindFrames().at(GetParam());
    cv::RNG random(7);
    int regionThresholds = 0;
    for (size_t f = 0; f < frames.size(); ++f) {
        const std::vector<cv::KeyPoint> expected = defaultKeyPoints(frames[f]);
        for (cv::Rect const& region : regionsFor(frames[f], random)) {
            BlobDetector detector(region);
            std::string const difference = blobDifference(expected, detector.detect(frames[f]));
            regionThresholds += detector.regionThresholds();
            EXPECT_EQ(difference, "") << GetParam() << " frame " << f << ", region " << region;
            if (!difference.empty()) return;
        }
    }
    EXPECT_GT(regionThresholds, 0) << "no threshold of " << GetParam() << " was searched in a region alone";
}

INSTANTIATE_TEST_SUITE_P(ImageKinds, BlobKeyPoints,
                         ::testing::Values("moving", "partial", "clutter", "noise", "blur", "uneven_light_jpeg",
                                           "grey_and_other_size", "random_smooth", "random_shapes"),
                         [](::testing::TestParamInfo<std::string> const& info) { return info.param; });

TEST(BlobKeyPoints, DoNotDependOnTheThreadCount) {
    std::vector<cv::Mat> const& frames = kindFrames().at("clutter");
    for (size_t f = 0; f < 3; ++f) {
        const cv::Rect region(100, 50, 400, 380);
        BlobDetector detector(region);
        EXPECT_EQ(detector.thresholdCount(), 17);
        std::vector<Blob> one, several;
        {
            ThreadCount threads(1);
            one = detector.detect(frames[f]);
        }
        {
            ThreadCount threads(4);
            several = detector.detect(frames[f]);
        }
        const std::vector<cv::KeyPoint> expected = defaultKeyPoints(frames[f]);
        EXPECT_EQ(blobDifference(expected, one), "") << "frame " << f;
        EXPECT_EQ(blobDifference(expected, several), "") << "frame " << f;
    }
}

// A region of any size and place reads the same blobs: inside the grid, beside it, at and beyond
// the frame's edges, outside the frame.
TEST(BlobKeyPoints, DoNotDependOnTheRegion) {
    const cv::Mat frame = testsupport::webcamFrame(0);
    const std::vector<cv::KeyPoint> expected = defaultKeyPoints(frame);
    ASSERT_GE(expected.size(), 44u);
    std::vector<cv::Point2d> points;
    ASSERT_TRUE(plainSearch(frame, points));
    const cv::Rect around = GridSearch::regionAround(points, frame.size());
    const cv::Rect grid = cv::boundingRect(std::vector<cv::Point2f>(points.begin(), points.end()));
    struct RegionCase {
        std::string name;
        cv::Rect region;
    };
    for (RegionCase const& c : std::vector<RegionCase>{
             {"around the grid", around},
             {"too small, inside the grid", cv::Rect(grid.x + grid.width / 2, grid.y + grid.height / 2, 9, 9)},
             {"the grid's box alone", grid},
             {"shifted by half the grid", around + cv::Point(grid.width / 2, grid.height / 2)},
             {"at the frame's top-left corner", cv::Rect(0, 0, 200, 160)},
             {"at the frame's bottom-right corner", cv::Rect(frame.cols - 200, frame.rows - 160, 200, 160)},
             {"beyond the frame's edges", cv::Rect(-30, -20, frame.cols + 60, frame.rows + 40)},
             {"outside the frame", cv::Rect(frame.cols + 10, 0, 50, 50)},
         }) {
        EXPECT_EQ(blobDifference(expected, blobsOf(frame, c.region)), "") << c.name << " " << c.region;
    }
}

// A blob that touches the region's edge is cut there; a dark ground outside the region keeps the
// region from serving a threshold it would get wrong.
TEST(BlobKeyPoints, EqualTheDefaultDetectorsAtTheRegionsEdges) {
    cv::Mat frame(240, 320, CV_8UC1, cv::Scalar(230));
    const cv::Rect region(80, 60, 160, 120);
    for (int k = 0; k < 8; ++k) {
        // Discs across, on and just inside each side of the region and of its inner part.
        int const offset = k - 3;
        cv::circle(frame, cv::Point(region.x + offset, 66 + 14 * k), 6, cv::Scalar(20), cv::FILLED, cv::LINE_AA);
        cv::circle(frame, cv::Point(region.br().x - 1 - offset, 70 + 14 * k), 6, cv::Scalar(60), cv::FILLED,
                   cv::LINE_AA);
        cv::circle(frame, cv::Point(90 + 18 * k, region.y + offset), 5, cv::Scalar(100), cv::FILLED, cv::LINE_AA);
        cv::circle(frame, cv::Point(96 + 18 * k, region.br().y - 1 - offset), 5, cv::Scalar(140), cv::FILLED,
                   cv::LINE_AA);
    }
    const std::vector<cv::KeyPoint> expected = defaultKeyPoints(frame);
    ASSERT_EQ(expected.size(), 32u);
    for (cv::Rect const& shifted : {region, region + cv::Point(7, 0), region + cv::Point(0, 6),
                                    region + cv::Point(-7, -6), cv::Rect(86, 66, 148, 108)}) {
        for (cv::Rect const& grown :
             {shifted, cv::Rect(shifted.x - 1, shifted.y - 1, shifted.width + 2, shifted.height + 2)}) {
            EXPECT_EQ(blobDifference(expected, blobsOf(frame, grown)), "") << "region " << grown;
        }
    }
}

// Outside the region, a blob whose darkest part lies exactly at a threshold's level: that threshold
// is not uniform outside the region and must be read on the whole frame.
TEST(BlobKeyPoints, EqualTheDefaultDetectorsWithABlobAtAThresholdsLevelOutside) {
    cv::Mat frame(240, 320, CV_8UC1, cv::Scalar(220));
    const cv::Rect region(120, 40, 180, 160);
    for (int k = 0; k < 6; ++k) cv::circle(frame, cv::Point(150 + 22 * k, 120), 7, cv::Scalar(30), cv::FILLED);
    for (int const level : {130, 90}) {
        cv::Mat scene = frame.clone();
        cv::circle(scene, cv::Point(50, 60 + level / 2), 18, cv::Scalar(level + 5), cv::FILLED);
        cv::circle(scene, cv::Point(55, 60 + level / 2), 11, cv::Scalar(level), cv::FILLED);
        BlobDetector detector(region);
        EXPECT_EQ(blobDifference(defaultKeyPoints(scene), detector.detect(scene)), "") << "level " << level;
        EXPECT_GT(detector.regionThresholds(), 0);
    }
}

// A blob wholly inside the region, d pixels from its edge, on a uniform ground: the region serves
// the thresholds only where it has room for the blob's border and that border's neighbours.
TEST(BlobKeyPoints, EqualTheDefaultDetectorsWithABlobNearTheRegionsEdge) {
    const cv::Rect region(100, 60, 140, 120);
    int const r = 9;
    for (int d = 0; d <= 4; ++d) {
        const std::vector<cv::Point> centres{{region.x + d + r, 110},
                                             {region.br().x - 1 - d - r, 130},
                                             {170, region.y + d + r},
                                             {150, region.br().y - 1 - d - r}};
        for (cv::Point const& centre : centres) {
            cv::Mat frame(240, 320, CV_8UC1, cv::Scalar(225));
            cv::circle(frame, cv::Point(170, 120), 8, cv::Scalar(40), cv::FILLED);
            cv::circle(frame, centre, r, cv::Scalar(70), cv::FILLED);
            cv::circle(frame, centre + cv::Point(2, 1), r / 2, cv::Scalar(20), cv::FILLED);
            EXPECT_EQ(blobDifference(defaultKeyPoints(frame), blobsOf(frame, region)), "")
                << d << " pixels from " << centre;
        }
    }
}

// Two dark discs 16 px apart inside a paler ellipse: up to the ellipse's level they are two blobs,
// from it on one blob whose centre lies 8 px from both, near enough to join either group. The
// default detector puts it into the group found first, which moves that key point by some 6 px and
// leaves the other at its disc's centre.
TEST(BlobKeyPoints, EqualTheDefaultDetectorsWhereACentreIsNearTwoGroups) {
    cv::Mat frame(200, 260, CV_8UC1, cv::Scalar(230));
    for (cv::Point const& middle : {cv::Point(60, 60), cv::Point(180, 120)}) {
        bool const across = middle.x < 100;
        const cv::Point half = across ? cv::Point(8, 0) : cv::Point(0, 8);
        cv::ellipse(frame, middle, across ? cv::Size(18, 12) : cv::Size(12, 18), 0, 0, 360, cv::Scalar(120), cv::FILLED,
                    cv::LINE_AA);
        cv::circle(frame, middle - half, 6, cv::Scalar(30), cv::FILLED, cv::LINE_AA);
        cv::circle(frame, middle + half, 6, cv::Scalar(30), cv::FILLED, cv::LINE_AA);
    }
    const std::vector<cv::KeyPoint> expected = defaultKeyPoints(frame);
    ASSERT_EQ(expected.size(), 4u);
    EXPECT_EQ(blobDifference(expected, blobsOf(frame)), "");
    EXPECT_EQ(blobDifference(expected, blobsOf(frame, cv::Rect(20, 20, 220, 160))), "");
}

// Bad input fails as the default detector fails.
TEST(BlobKeyPoints, RefuseWhatTheDefaultDetectorRefuses) {
    const cv::Mat deep(48, 64, CV_16UC1, cv::Scalar(1000));
    std::vector<cv::KeyPoint> keypoints;
    EXPECT_THROW(cv::SimpleBlobDetector::create()->detect(deep, keypoints), cv::Exception);
    EXPECT_THROW(blobsOf(deep), cv::Exception);
    const cv::Mat twoChannels(48, 64, CV_8UC2, cv::Scalar(10, 200));
    EXPECT_THROW(cv::SimpleBlobDetector::create()->detect(twoChannels, keypoints), cv::Exception);
    EXPECT_THROW(blobsOf(twoChannels, cv::Rect(10, 10, 20, 20)), cv::Exception);
}

// ---- The region the search leaves ----

struct RegionAroundCase {
    std::string name;
    std::vector<cv::Point2d> points;
    cv::Rect expected;
};

void PrintTo(RegionAroundCase const& c, std::ostream* os) { *os << c.name; }

class RegionAround : public ::testing::TestWithParam<RegionAroundCase> {};

// Grown by half the longer side and 8 px: left and top floored, right and bottom ceiled.
TEST_P(RegionAround, IsTheBoxGrownByHalfItsLongerSideAndTheMargin) {
    EXPECT_EQ(GridSearch::regionAround(GetParam().points, cv::Size(640, 480)), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Boxes, RegionAround,
    ::testing::Values(
        // 40.5 x 39.5, grown by 28.25.
        RegionAroundCase{"wider", {{100.25, 50.5}, {120, 70}, {140.75, 90}}, cv::Rect(72, 22, 97, 97)},
        // 10 x 60.5, grown by 38.25.
        RegionAroundCase{"taller", {{300.5, 200.25}, {310.5, 260.75}, {305, 230}}, cv::Rect(262, 162, 87, 137)},
        RegionAroundCase{"one point", {{200.5, 100.5}}, cv::Rect(192, 92, 17, 17)},
        RegionAroundCase{"clipped at the top left", {{5.5, 6.5}, {25.5, 16.5}}, cv::Rect(0, 0, 44, 35)},
        RegionAroundCase{"clipped at the bottom right", {{610.5, 455.5}, {630.5, 465.5}}, cv::Rect(592, 437, 48, 43)},
        RegionAroundCase{"the whole frame", {{10.5, 20.5}, {630.25, 470}}, cv::Rect(0, 0, 640, 480)},
        RegionAroundCase{"outside the frame", {{-50, -50}, {-40, -40}}, cv::Rect()},
        RegionAroundCase{"no points", {}, cv::Rect()}),
    [](::testing::TestParamInfo<RegionAroundCase> const& info) {
        std::string name = info.param.name;
        std::replace(name.begin(), name.end(), ' ', '_');
        return name;
    });

// ---- The grid search over videos, against the plain search and the truth ----

// How the plain search's answer on a frame stands against the truth.
enum class Plain { NotFound, Right, Misordered, WrongPoint };

struct Video {
    std::vector<cv::Mat> frames;
    std::vector<std::vector<cv::Point2d>> truth;  // the renderer's centres, in grid order
    std::vector<Plain> plain;
    std::vector<std::vector<cv::Point2d>> points;  // the plain search's, in the truth's order
};

constexpr size_t VIDEO_FRAMES = 30;

// The plain search's points in the truth's order: each true centre's nearest.
std::vector<cv::Point2d> inTruthsOrder(std::vector<cv::Point2d> const& points, std::vector<cv::Point2d> const& truth) {
    std::vector<cv::Point2d> ordered;
    for (cv::Point2d const& t : truth) {
        ordered.push_back(*std::min_element(
            points.begin(), points.end(),
            [&](cv::Point2d const& a, cv::Point2d const& b) { return cv::norm(a - t) < cv::norm(b - t); }));
    }
    return ordered;
}

Video const& video(std::string const& name) {
    static const std::map<std::string, Video> videos = [] {
        struct Recipe {
            unsigned seed;
            HandHeldMotion motion;
            RenderOptions options;
            int clutter;
        };
        HandHeldMotion partial;
        partial.reach = 0.45;
        RenderOptions noisy;
        noisy.noiseSigma = 4;
        noisy.blurSigma = 0.8;
        const std::map<std::string, Recipe> recipes{
            {"moving", {21, {}, {}, 0}},
            {"partial", {22, partial, {}, 0}},
            {"clutter", {23, {}, {}, 6}},
            {"noise", {24, {}, noisy, 0}},
        };
        testsupport::TargetRenderer const& renderer = testsupport::webcamRenderer();
        std::map<std::string, Video> all;
        for (auto const& [name, r] : recipes) {
            Video& v = all[name];
            v.frames = testsupport::handHeldVideo(VIDEO_FRAMES, r.seed, r.motion, r.options);
            const std::vector<testsupport::Pose> poses =
                testsupport::handHeldPoses(renderer.camera(), renderer.layout(), VIDEO_FRAMES, r.seed, r.motion);
            for (size_t i = 0; i < v.frames.size(); ++i) {
                if (r.clutter > 0) testsupport::addClutter(v.frames[i], static_cast<unsigned>(i), r.clutter);
                v.truth.push_back(renderer.projectedCentres(poses[i]));
                std::vector<cv::Point2d> points;
                bool const found = plainSearch(v.frames[i], points);
                // Misordered: most points far from the true centre at their index.
                int near = 0;
                for (size_t k = 0; k < points.size(); ++k) near += cv::norm(points[k] - v.truth[i][k]) < 1.5 ? 1 : 0;
                if (found && near < 22) points = inTruthsOrder(points, v.truth[i]);
                // A wrong point: a blob of clutter over a circle, taken for it.
                v.plain.push_back(!found                                          ? Plain::NotFound
                                  : !circleDifference(v.truth[i], points).empty() ? Plain::WrongPoint
                                  : near < 22                                     ? Plain::Misordered
                                                                                  : Plain::Right);
                v.points.push_back(points);
            }
        }
        return all;
    }();
    return videos.at(name);
}

// Empty when our outcome on frame i is right: where the plain search finds the true centres, its
// points (put in the truth's order where it has them misordered); where it misses or takes a wrong
// point, not found or the true centres.
std::string frameVerdict(Video const& v, size_t i, bool found, std::vector<cv::Point2d> const& points) {
    if (v.plain[i] == Plain::Right || v.plain[i] == Plain::Misordered) {
        if (!found) return "not found where the plain search finds";
        return pointDifference(v.points[i], points, 0.001);
    }
    if (found) return "found where the plain search is not right: " + circleDifference(v.truth[i], points);
    return "";
}

struct VideoCase {
    std::string video;
    bool shuffled;
    int threads;
};

void PrintTo(VideoCase const& c, std::ostream* os) { *os << c.video; }

class GridSearchVideo : public ::testing::TestWithParam<VideoCase> {};

TEST_P(GridSearchVideo, GivesThePlainSearchsPointsOnEveryFrame) {
    VideoCase const& c = GetParam();
    Video const& v = video(c.video);
    std::vector<size_t> order(v.frames.size());
    std::iota(order.begin(), order.end(), 0);
    if (c.shuffled) std::shuffle(order.begin(), order.end(), std::mt19937(5));

    ThreadCount threads(c.threads);
    cv::Rect region;
    int foundCount = 0, regionSearches = 0, misordered = 0, wrongPoint = 0;
    for (size_t const i : order) {
        GridSearch search(PATTERN, region);
        std::vector<cv::Point2d> points;
        cv::theRNG().state = RNG_STATE;
        bool const found = search.find(v.frames[i], points);
        EXPECT_EQ(frameVerdict(v, i, found, points), "") << c.video << " frame " << i;
        // The search draws no random numbers.
        EXPECT_EQ(cv::theRNG().state, RNG_STATE) << c.video << " frame " << i;
        region = search.nextRegion();
        EXPECT_EQ(region, found ? GridSearch::regionAround(points, v.frames[i].size()) : cv::Rect());
        foundCount += found ? 1 : 0;
        misordered += v.plain[i] == Plain::Misordered ? 1 : 0;
        wrongPoint += v.plain[i] == Plain::WrongPoint ? 1 : 0;
        regionSearches += search.regionThresholds() > 0 ? 1 : 0;
    }
    // The videos are such that the grid is found in most frames and lost in some (the partial one
    // in many), and the region is used.
    std::printf(
        "%s: found in %d of %zu frames (the plain search misordered %d, took a wrong point in %d), the region served "
        "%d searches\n",
        c.video.c_str(), foundCount, v.frames.size(), misordered, wrongPoint, regionSearches);
    EXPECT_GE(foundCount, static_cast<int>(v.frames.size()) / 4);
    if (c.video == "partial") {
        EXPECT_LT(foundCount, static_cast<int>(v.frames.size()) / 2);
    }
    if (!c.shuffled && c.video != "clutter") {
        EXPECT_GT(regionSearches, foundCount / 2);
    }
}

std::vector<VideoCase> videoCases() {
    std::vector<VideoCase> cases;
    for (std::string const name : {"moving", "partial", "clutter", "noise"}) {
        for (bool const shuffled : {false, true}) {
            for (int const threads : {1, 4}) cases.push_back({name, shuffled, threads});
        }
    }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Videos, GridSearchVideo, ::testing::ValuesIn(videoCases()),
                         [](::testing::TestParamInfo<VideoCase> const& info) {
                             return info.param.video + (info.param.shuffled ? "_shuffled" : "_in_order") + "_" +
                                    std::to_string(info.param.threads) + "_threads";
                         });

// The calibrator's detection, which every live path goes through, gives the search's points.
TEST(CalibratorDetection, GivesThePlainSearchsPointsFrameAfterFrame) {
    Video const& v = video("clutter");
    Calibrator calibrator(PATTERN, 0.02f, Calibrator::MONOCULAR, 640, 480);
    for (size_t i = 0; i < v.frames.size(); ++i) {
        cv::Mat frame = v.frames[i].clone();
        std::vector<cv::Point2d> points;
        bool const found = calibrator.DetectPoints(frame, points, true);
        EXPECT_EQ(frameVerdict(v, i, found, points), "") << "frame " << i;
    }
}

TEST(CalibratorDetection, GivesThePlainSearchsPointsInBothCamerasOfAPair) {
    Video const& left = video("moving");
    Video const& right = video("noise");
    Calibrator calibrator(PATTERN, 0.02f, Calibrator::STEREO, 640, 480);
    for (size_t i = 0; i < left.frames.size(); ++i) {
        cv::Mat frameLeft = left.frames[i].clone(), frameRight = right.frames[i].clone();
        std::vector<cv::Point2d> pointsLeft, pointsRight;
        bool const found = calibrator.DetectStereoPoints(frameLeft, frameRight, pointsLeft, pointsRight, false);
        // The pair counts only when both cameras' searches find.
        if (left.plain[i] == Plain::Right && right.plain[i] == Plain::Right) {
            EXPECT_TRUE(found) << "frame " << i;
        }
        if (found) {
            EXPECT_EQ(frameVerdict(left, i, true, pointsLeft), "") << "left frame " << i;
            EXPECT_EQ(frameVerdict(right, i, true, pointsRight), "") << "right frame " << i;
        }
    }
}

// ---- Hard poses against the renderer's truth ----

// What is done to the rendered view before the search.
enum class Change {
    None,
    Mirror,               // cv::flip about the vertical axis
    CutLastRow,           // the frame ends between the last two rows
    CutFirstColumn,       // the frame starts between the first two columns
    CoverCorner,          // circle 0 painted over with paper
    CoverMiddle,          // circle 21 painted over
    StrayBetween,         // a grid-sized circle midway between two circles of a row
    SmallStrayBetween,    // the same at half the size
    StraysNear,           // three circles off the lattice, a unit or two outside the grid
    StrayContinuingARow,  // a circle on the lattice, a fifth in row 0
    ExtraColumn,          // a whole column more on the lattice: two complete grids
    ExtraRow,             // a whole row more on the lattice: two complete grids
};

enum class Expect { Found, NotFound, NeverWrong };

struct PoseCase {
    std::string name;
    bool fisheye;
    cv::Point2d at;      // grid centre, fractions of the image
    double heightShare;  // of the image height the grid spans facing the camera
    double yaw, pitch, roll;
    Change change;
    Expect expect;
};

// A paper margin of 3 units leaves room on the sheet for the circles drawn beside the grid.
testsupport::TargetRenderer const& poseRenderer(bool fisheye) {
    static const testsupport::SheetLayout layout = [] {
        testsupport::SheetLayout l;
        l.margin = 3;
        return l;
    }();
    static const testsupport::TargetRenderer webcam(testsupport::typicalWebcam(), layout);
    static const testsupport::TargetRenderer wide(testsupport::wideFisheye(), layout);
    return fisheye ? wide : webcam;
}

// The pixel of sheet point (x, y), in grid units.
cv::Point2d sheetPixel(testsupport::TargetRenderer const& renderer, testsupport::Pose const& pose, double x, double y) {
    cv::Matx33d R;
    cv::Rodrigues(pose.rvec, R);
    double const h = renderer.layout().hdist;
    return testsupport::projectThrough(renderer.camera(), R * cv::Vec3d(x * h, y * h, 0) + pose.tvec);
}

// A circle of the sheet at (x, y), radius in grid units, drawn as the camera sees it.
void drawSheetCircle(cv::Mat& image, testsupport::TargetRenderer const& renderer, testsupport::Pose const& pose,
                     double x, double y, double radius, double shade) {
    std::vector<cv::Point> outline;
    for (int k = 0; k < 64; ++k) {
        double const a = 2 * CV_PI * k / 64;
        const cv::Point2d p = sheetPixel(renderer, pose, x + radius * std::cos(a), y + radius * std::sin(a));
        outline.emplace_back(cvRound(p.x * 16), cvRound(p.y * 16));
    }
    cv::fillPoly(image, std::vector<std::vector<cv::Point>>{outline}, cv::Scalar::all(shade), cv::LINE_AA, 4);
}

constexpr double INK = 25, PAPER = 235;

struct Scene {
    cv::Mat frame;
    std::vector<cv::Point2d> truth;  // in the order the search must give them
};

Scene sceneOf(PoseCase const& c) {
    testsupport::TargetRenderer const& renderer = poseRenderer(c.fisheye);
    testsupport::Camera const& camera = renderer.camera();
    const cv::Size size = camera.imageSize;
    double const gridHeight = (PATTERN.height - 1) * renderer.layout().hdist;
    double const distance = camera.K(1, 1) * gridHeight / (c.heightShare * size.height);
    const testsupport::Pose pose =
        testsupport::poseAt(camera, renderer.layout(), {c.at.x * (size.width - 1), c.at.y * (size.height - 1)},
                            distance, c.yaw, c.pitch, c.roll);
    testsupport::RenderedView view = renderer.render(pose);
    Scene scene{view.image, view.centres};
    auto const lattice = [&](int r, int col, double radius, double shade) {
        drawSheetCircle(scene.frame, renderer, pose, 2 * col + (r & 1), r, radius, shade);
    };
    // Crops the frame to `keep`, the truth with it.
    auto const crop = [&](cv::Rect const& keep) {
        scene.frame = scene.frame(keep).clone();
        for (cv::Point2d& p : scene.truth) p -= cv::Point2d(keep.tl());
    };
    auto const centre = [&](int r, int col) { return view.centres[r * PATTERN.width + col]; };
    switch (c.change) {
        case Change::None: break;
        case Change::Mirror: {
            cv::flip(view.image, scene.frame, 1);
            // Mirrored, the sheet looks like the printed one read from its last row: the plain search
            // gives the rows in reverse, and so must ours. Point (r, c) is the mirrored centre of (10 - r, c).
            scene.truth.clear();
            for (int r = 0; r < PATTERN.height; ++r) {
                for (int col = 0; col < PATTERN.width; ++col) {
                    const cv::Point2d p = centre(PATTERN.height - 1 - r, col);
                    scene.truth.emplace_back(size.width - 1 - p.x, p.y);
                }
            }
            break;
        }
        case Change::CutLastRow: {
            double const below = std::max(centre(9, 0).y, centre(9, 3).y),
                         above = std::min(centre(10, 0).y, centre(10, 3).y);
            crop(cv::Rect(0, 0, size.width, cvRound((below + above) / 2)));
            break;
        }
        case Change::CutFirstColumn: {
            // Column 0 of the even rows is the leftmost; the cut runs between it and column 0 of the
            // odd rows.
            double const left = std::max(centre(0, 0).x, centre(10, 0).x),
                         right = std::min(centre(1, 0).x, centre(9, 0).x);
            int const x = cvRound((left + right) / 2);
            crop(cv::Rect(x, 0, size.width - x, size.height));
            break;
        }
        case Change::CoverCorner: lattice(0, 0, 0.45, PAPER); break;
        case Change::CoverMiddle: lattice(5, 1, 0.45, PAPER); break;
        case Change::StrayBetween: drawSheetCircle(scene.frame, renderer, pose, 3, 4, 0.3, INK); break;
        case Change::SmallStrayBetween: drawSheetCircle(scene.frame, renderer, pose, 3, 4, 0.15, INK); break;
        case Change::StraysNear:
            drawSheetCircle(scene.frame, renderer, pose, 8.6, 2.5, 0.3, INK);
            drawSheetCircle(scene.frame, renderer, pose, -1.4, 6.5, 0.3, INK);
            drawSheetCircle(scene.frame, renderer, pose, 3.5, -1.6, 0.3, INK);
            break;
        case Change::StrayContinuingARow: lattice(0, 4, 0.3, INK); break;
        case Change::ExtraColumn:
            for (int r = 0; r < PATTERN.height; ++r) lattice(r, 4, 0.3, INK);
            break;
        case Change::ExtraRow:
            for (int col = 0; col < PATTERN.width; ++col) lattice(PATTERN.height, col, 0.3, INK);
            break;
    }
    return scene;
}

std::vector<PoseCase> poseCases() {
    std::vector<PoseCase> cases;
    auto const webcam = [&](std::string const& name, double yaw, double pitch, double roll, Change change,
                            Expect expect) {
        cases.push_back({name, false, {0.5, 0.5}, 0.5, yaw, pitch, roll, change, expect});
    };
    for (int roll = -180; roll < 180; roll += 15) {
        webcam("roll_" + std::string(roll < 0 ? "minus_" : "") + std::to_string(std::abs(roll)), 0, 0, roll,
               Change::None, Expect::Found);
    }
    // Beyond some 50 degrees the circles are too flat for the default detector's circularity.
    for (int const tilt : {30, 45, 60, 70}) {
        Expect const expect = tilt <= 45 ? Expect::Found : Expect::NeverWrong;
        for (int const sign : {1, -1}) {
            std::string const side = sign > 0 ? "_" : "_minus_";
            webcam("yaw" + side + std::to_string(tilt), sign * tilt, 0, 10, Change::None, expect);
            webcam("pitch" + side + std::to_string(tilt), 0, sign * tilt, -10, Change::None, expect);
        }
    }
    webcam("yaw_and_pitch_30_roll_120", 30, -30, 120, Change::None, Expect::Found);
    cases.push_back({"fisheye_centre", true, {0.5, 0.5}, 0.5, 10, -10, 30, Change::None, Expect::Found});
    cases.push_back({"fisheye_near_the_edge", true, {0.22, 0.6}, 0.35, -25, 10, -60, Change::None, Expect::Found});
    for (int const roll : {0, 90, -135}) {
        webcam("mirrored_roll_" + std::string(roll < 0 ? "minus_" : "") + std::to_string(std::abs(roll)), 25, -20, roll,
               Change::Mirror, Expect::Found);
    }
    webcam("last_row_cut_off", 0, 0, 0, Change::CutLastRow, Expect::NotFound);
    webcam("first_column_cut_off", 0, 0, 0, Change::CutFirstColumn, Expect::NotFound);
    webcam("corner_circle_covered", 20, -15, 25, Change::CoverCorner, Expect::NotFound);
    webcam("middle_circle_covered", 20, -15, 25, Change::CoverMiddle, Expect::NotFound);
    webcam("stray_between_circles", 20, -15, 25, Change::StrayBetween, Expect::NeverWrong);
    webcam("small_stray_between_circles", 20, -15, 25, Change::SmallStrayBetween, Expect::NeverWrong);
    webcam("strays_near_the_grid", 20, -15, 25, Change::StraysNear, Expect::NeverWrong);
    webcam("stray_continuing_a_row", 20, -15, 25, Change::StrayContinuingARow, Expect::NeverWrong);
    webcam("extra_column", 20, -15, 25, Change::ExtraColumn, Expect::NotFound);
    webcam("extra_row", 20, -15, 25, Change::ExtraRow, Expect::NotFound);
    return cases;
}

void PrintTo(PoseCase const& c, std::ostream* os) { *os << c.name; }

class HardPose : public ::testing::TestWithParam<PoseCase> {};

// Never a wrong point or order: found with the true centres (within half a pixel of a clean
// render), or not found.
TEST_P(HardPose, GivesTheTrueCentresOrNothing) {
    PoseCase const& c = GetParam();
    const Scene scene = sceneOf(c);
    GridSearch search(PATTERN, cv::Rect());
    std::vector<cv::Point2d> points;
    bool const found = search.find(scene.frame, points);
    if (c.expect == Expect::Found) {
        EXPECT_TRUE(found);
    }
    if (c.expect == Expect::NotFound) {
        EXPECT_FALSE(found);
    }
    if (found) {
        EXPECT_EQ(pointDifference(scene.truth, points, 0.5), "");
    }
}

INSTANTIATE_TEST_SUITE_P(Poses, HardPose, ::testing::ValuesIn(poseCases()),
                         [](::testing::TestParamInfo<PoseCase> const& info) { return info.param.name; });

// Random poses of the printed sheet (any roll, tilts up to 35 degrees, the whole grid in the frame,
// every other view blurred):
// where the plain search gives the true circles, ours finds them too, with its points; anywhere else
// ours finds, the plain search's points or the true circles.
TEST(RandomPoses, GiveThePlainSearchsTrueCentresAndNoWrongOnes) {
    testsupport::TargetRenderer const& renderer = testsupport::webcamRenderer();
    const std::vector<testsupport::Pose> poses =
        testsupport::randomPoses(renderer.camera(), renderer.layout(), 300, 77);
    int plainRight = 0, found = 0;
    for (size_t p = 0; p < poses.size(); ++p) {
        // Every other view soft and noisy, where a blob may be measured a pixel or more off.
        testsupport::RenderOptions options;
        options.blurSigma = p % 2 == 1 ? 2.2 : 0;
        options.noiseSigma = p % 2 == 1 ? 2 : 0;
        options.seed = static_cast<unsigned>(p + 1);
        const testsupport::RenderedView view = renderer.render(poses[p], options);
        std::vector<cv::Point2d> plain, points;
        bool const plainFound = plainSearch(view.image, plain);
        bool const right = plainFound && circleDifference(view.centres, plain).empty();
        bool const ours = GridSearch(PATTERN, cv::Rect()).find(view.image, points);
        if (right) {
            EXPECT_TRUE(ours) << "pose " << p;
        }
        if (ours) {
            // The plain search's points where it finds the grid, whatever the blobs measured of a circle;
            // the true circles where it finds none or a wrong one.
            std::string const asPlain = plainFound ? pointDifference(plain, points, 0.001) : "no plain grid";
            std::string const asTruth = circleDifference(view.centres, points);
            EXPECT_TRUE(asPlain.empty() || (!right && asTruth.empty()))
                << "pose " << p << ": " << asPlain << "; " << asTruth;
        }
        plainRight += right ? 1 : 0;
        found += ours ? 1 : 0;
    }
    std::printf("plain search right in %d of %zu poses, ours found %d\n", plainRight, poses.size(), found);
    EXPECT_GT(plainRight, 250);
}

// ---- The grid finder alone, on synthetic blob lists ----

// The grid's centres at 20 px a unit under a random homography that keeps the printed side up:
// any turn, a scale, and a perspective that shrinks the far side to about half.
std::vector<cv::Point2d> gridUnder(cv::RNG& random) {
    double const a = random.uniform(-CV_PI, CV_PI), s = random.uniform(0.7, 1.5);
    const cv::Matx33d turn(s * std::cos(a), -s * std::sin(a), 0, s * std::sin(a), s * std::cos(a), 0, 0, 0, 1);
    const cv::Matx33d perspective(1, 0, 0, 0, 1, 0, random.uniform(-0.0015, 0.0015), random.uniform(-0.0015, 0.0015),
                                  1);
    const cv::Matx33d place(1, 0, 320, 0, 1, 240, 0, 0, 1);
    const cv::Matx33d H = place * turn * perspective;
    std::vector<cv::Point2d> points;
    for (int r = 0; r < PATTERN.height; ++r) {
        for (int c = 0; c < PATTERN.width; ++c) {
            const cv::Vec3d p = H * cv::Vec3d(20 * (2 * c + (r & 1) - 3.5), 20 * (r - 5), 1);
            points.emplace_back(p[0] / p[2], p[1] / p[2]);
        }
    }
    return points;
}

std::vector<Blob> blobsAt(std::vector<cv::Point2d> const& points) {
    std::vector<Blob> blobs;
    for (cv::Point2d const& p : points) blobs.push_back({cv::Point2f(p), 10});
    return blobs;
}

enum class ListChange {
    None,
    Shuffled,
    OneRemoved,
    StraysFarOutside,
    StraysNear,
    StrayInside,
    InnerMoved,
    CornerMoved,
    InnerMeasuredOff,
    CornerMeasuredOff
};

struct ListCase {
    std::string name;
    ListChange change;
    Expect expect;
};

void PrintTo(ListCase const& c, std::ostream* os) { *os << c.name; }

class GridFinderList : public ::testing::TestWithParam<ListCase> {};

TEST_P(GridFinderList, GivesTheGridInItsOrderOrNothing) {
    ListCase const& c = GetParam();
    cv::RNG random(31);
    int foundCount = 0;
    for (int h = 0; h < 40; ++h) {
        const std::vector<cv::Point2d> truth = gridUnder(random);
        std::vector<cv::Point2d> list = truth;
        // A unit of the grid here (half the step along a row), to place strays by.
        double const unit = cv::norm(truth[1] - truth[0]) / 2;
        switch (c.change) {
            case ListChange::None: break;
            case ListChange::Shuffled: std::shuffle(list.begin(), list.end(), std::mt19937(h)); break;
            case ListChange::OneRemoved: list.erase(list.begin() + (h * 7) % list.size()); break;
            case ListChange::StraysFarOutside:
            case ListChange::StraysNear: {
                cv::Point2d const middle = (truth[0] + truth[43]) * 0.5;
                double const reach = c.change == ListChange::StraysNear ? 1.0 : 4.0;
                for (int k = 0; k < 3; ++k) {
                    // Out along a random direction from the grid's middle, past its farthest point.
                    double const a = random.uniform(0.0, 2 * CV_PI);
                    const cv::Point2d out(std::cos(a), std::sin(a));
                    double far = 0;
                    for (cv::Point2d const& p : truth) far = std::max(far, (p - middle).dot(out));
                    list.insert(list.begin() + random.uniform(0, static_cast<int>(list.size()) + 1),
                                middle + out * (far + reach * unit));
                }
                break;
            }
            case ListChange::InnerMoved:
            case ListChange::CornerMoved:
            case ListChange::InnerMeasuredOff:
            case ListChange::CornerMeasuredOff: {
                // Off its place in any direction, by a share of the unit there (half the step to its
                // neighbour along the row): a third is farther than any blob centre is measured off, a
                // seventh is what a soft or tilted circle's blob may be.
                double const a = random.uniform(0.0, 2 * CV_PI);
                bool const inner = c.change == ListChange::InnerMoved || c.change == ListChange::InnerMeasuredOff;
                bool const far = c.change == ListChange::InnerMoved || c.change == ListChange::CornerMoved;
                int const moved = inner ? 21 : 40;
                double const unitThere = cv::norm(truth[moved + 1] - truth[moved]) / 2;
                list[moved] += cv::Point2d(std::cos(a), std::sin(a)) * unitThere / (far ? 3 : 7);
                break;
            }
            case ListChange::StrayInside:
                list.push_back((truth[20] + truth[21]) * 0.5);
                std::shuffle(list.begin(), list.end(), std::mt19937(h));
                break;
        }
        std::vector<cv::Point2d> points;
        bool const found = GridFinder(PATTERN).find(blobsAt(list), points);
        foundCount += found ? 1 : 0;
        if (c.expect == Expect::Found) {
            EXPECT_TRUE(found) << "homography " << h;
        }
        if (c.expect == Expect::NotFound) {
            EXPECT_FALSE(found) << "homography " << h;
        }
        if (found) {
            bool const measuredOff =
                c.change == ListChange::InnerMeasuredOff || c.change == ListChange::CornerMeasuredOff;
            EXPECT_EQ(pointDifference(measuredOff ? list : truth, points, 0.001), "") << "homography " << h;
        } else {
            EXPECT_TRUE(points.empty()) << "homography " << h;
        }
    }
    std::printf("%s: found under %d of 40 homographies\n", c.name.c_str(), foundCount);
}

INSTANTIATE_TEST_SUITE_P(
    Lists, GridFinderList,
    ::testing::Values(ListCase{"ideal", ListChange::None, Expect::Found},
                      ListCase{"shuffled", ListChange::Shuffled, Expect::Found},
                      ListCase{"one_removed", ListChange::OneRemoved, Expect::NotFound},
                      ListCase{"strays_far_outside", ListChange::StraysFarOutside, Expect::Found},
                      ListCase{"strays_near", ListChange::StraysNear, Expect::NeverWrong},
                      ListCase{"stray_inside", ListChange::StrayInside, Expect::NeverWrong},
                      ListCase{"inner_point_moved", ListChange::InnerMoved, Expect::NotFound},
                      ListCase{"corner_point_moved", ListChange::CornerMoved, Expect::NotFound},
                      ListCase{"inner_point_measured_off", ListChange::InnerMeasuredOff, Expect::Found},
                      ListCase{"corner_point_measured_off", ListChange::CornerMeasuredOff, Expect::Found}),
    [](::testing::TestParamInfo<ListCase> const& info) { return info.param.name; });

}  // namespace
