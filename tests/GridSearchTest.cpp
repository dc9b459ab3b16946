// The live grid search against OpenCV's own: the blob detector's key points against a new default
// cv::SimpleBlobDetector's, bit for bit and in order, on many kinds of images and regions; the
// ported grid finder against cv::findCirclesGrid given the candidates, its k-means against
// cv::kmeans and its polygon test against cv::pointPolygonTest, with theRNG's state after; the
// search's found flag, points and theRNG's state against the plain cv::findCirclesGrid over
// rendered videos, in their order and shuffled, on one thread and on several; and the
// calibrator's detection against the plain search.
#include "Calibrator.h"
#include "HandHeldVideo.h"
#include "SampleFrames.h"
#include "engine/BlobDetector.h"
#include "engine/CirclesGridFinder.h"
#include "engine/GridSearch.h"

#include <gtest/gtest.h>
#include <opencv2/calib3d.hpp>
#include <opencv2/core/utility.hpp>
#include <opencv2/features2d.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <numeric>
#include <random>
#include <string>
#include <vector>

namespace {

using testsupport::HandHeldMotion;
using testsupport::RenderOptions;

const cv::Size PATTERN(4, 11);
constexpr unsigned RNG_STATE = 0x2545F491u;  // theRNG's state before every search of both sides

// OpenCV's workers for the scope: 1 for one thread.
class ThreadCount {
public:
    explicit ThreadCount(int threads) : saved_(cv::getNumThreads()) { cv::setNumThreads(threads); }
    ~ThreadCount() { cv::setNumThreads(saved_); }

private:
    int const saved_;
};

bool sameBits(float a, float b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// Empty when equal, else the first difference.
std::string keyPointDifference(std::vector<cv::KeyPoint> const& expected, std::vector<cv::KeyPoint> const& actual) {
    if (expected.size() != actual.size()) {
        return std::to_string(expected.size()) + " key points expected, " + std::to_string(actual.size()) + " found";
    }
    for (size_t i = 0; i < expected.size(); ++i) {
        cv::KeyPoint const& e = expected[i];
        cv::KeyPoint const& a = actual[i];
        if (!sameBits(e.pt.x, a.pt.x) || !sameBits(e.pt.y, a.pt.y) || !sameBits(e.size, a.size) ||
            !sameBits(e.angle, a.angle) || !sameBits(e.response, a.response) || e.octave != a.octave ||
            e.class_id != a.class_id) {
            return "key point " + std::to_string(i) + ": (" + std::to_string(e.pt.x) + ", " + std::to_string(e.pt.y) +
                   ") size " + std::to_string(e.size) + " expected, (" + std::to_string(a.pt.x) + ", " +
                   std::to_string(a.pt.y) + ") size " + std::to_string(a.size) + " found";
        }
    }
    return "";
}

std::string pointDifference(std::vector<cv::Point2d> const& expected, std::vector<cv::Point2d> const& actual) {
    if (expected.size() != actual.size()) {
        return std::to_string(expected.size()) + " points expected, " + std::to_string(actual.size()) + " found";
    }
    for (size_t i = 0; i < expected.size(); ++i) {
        if (std::memcmp(&expected[i], &actual[i], sizeof(cv::Point2d)) != 0) return "point " + std::to_string(i);
    }
    return "";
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

std::vector<cv::KeyPoint> defaultKeyPoints(cv::Mat const& frame) {
    std::vector<cv::KeyPoint> keypoints;
    cv::SimpleBlobDetector::create()->detect(frame, keypoints);
    return keypoints;
}

// The regions a frame is searched with: none, around the grid the plain search finds (as the live
// search would be given), that one moved, and a few at random.
std::vector<cv::Rect> regionsFor(cv::Mat const& frame, cv::RNG& random) {
    // Also the frame but a thin border, whose outside is more often uniform.
    std::vector<cv::Rect> regions{cv::Rect(), cv::Rect(3, 3, frame.cols - 6, frame.rows - 6),
                                  cv::Rect(1, 2, frame.cols - 3, frame.rows - 4)};
    std::vector<cv::Point2d> points;
    cv::theRNG().state = RNG_STATE;
    if (cv::findCirclesGrid(frame, PATTERN, points, cv::CALIB_CB_ASYMMETRIC_GRID, cv::SimpleBlobDetector::create())) {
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
            std::vector<cv::KeyPoint> actual;
            detector.detect(frames[f], actual);
            regionThresholds += detector.regionThresholds();
            std::string const difference = keyPointDifference(expected, actual);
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
        std::vector<cv::KeyPoint> one, several;
        {
            ThreadCount threads(1);
            BlobDetector(region).detect(frames[f], one);
        }
        {
            ThreadCount threads(4);
            BlobDetector(region).detect(frames[f], several);
        }
        EXPECT_EQ(keyPointDifference(one, several), "") << "frame " << f;
        EXPECT_EQ(keyPointDifference(defaultKeyPoints(frames[f]), several), "") << "frame " << f;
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
        cv::circle(frame, cv::Point(region.x + offset, 90 + 4 * k), 6, cv::Scalar(20), cv::FILLED);
        cv::circle(frame, cv::Point(region.br().x - 1 - offset, 100 + 4 * k), 6, cv::Scalar(60), cv::FILLED);
        cv::circle(frame, cv::Point(100 + 12 * k, region.y + offset), 5, cv::Scalar(100), cv::FILLED);
        cv::circle(frame, cv::Point(110 + 12 * k, region.br().y - 1 - offset), 5, cv::Scalar(140), cv::FILLED);
    }
    for (cv::Rect const& shifted : {region, region + cv::Point(7, 0), region + cv::Point(0, 6),
                                    region + cv::Point(-7, -6), cv::Rect(86, 66, 148, 108)}) {
        for (cv::Rect const& grown :
             {shifted, cv::Rect(shifted.x - 1, shifted.y - 1, shifted.width + 2, shifted.height + 2)}) {
            std::vector<cv::KeyPoint> actual;
            BlobDetector detector(grown);
            detector.detect(frame, actual);
            EXPECT_EQ(keyPointDifference(defaultKeyPoints(frame), actual), "") << "region " << grown;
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
        std::vector<cv::KeyPoint> actual;
        BlobDetector detector(region);
        detector.detect(scene, actual);
        EXPECT_GT(detector.regionThresholds(), 0);
        EXPECT_EQ(keyPointDifference(defaultKeyPoints(scene), actual), "") << "level " << level;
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
            std::vector<cv::KeyPoint> actual;
            BlobDetector detector(region);
            detector.detect(frame, actual);
            EXPECT_EQ(keyPointDifference(defaultKeyPoints(frame), actual), "") << d << " pixels from " << centre;
        }
    }
}

// Bad input fails as the default detector fails.
TEST(BlobKeyPoints, RefuseWhatTheDefaultDetectorRefuses) {
    const cv::Mat deep(48, 64, CV_16UC1, cv::Scalar(1000));
    std::vector<cv::KeyPoint> keypoints;
    EXPECT_THROW(cv::SimpleBlobDetector::create()->detect(deep, keypoints), cv::Exception);
    EXPECT_THROW(BlobDetector().detect(deep, keypoints), cv::Exception);
    const cv::Mat twoChannels(48, 64, CV_8UC2, cv::Scalar(10, 200));
    EXPECT_THROW(BlobDetector(cv::Rect(10, 10, 20, 20)).detect(twoChannels, keypoints), cv::Exception);
}

// ---- The grid search over videos ----

struct Video {
    std::vector<cv::Mat> frames;
    std::vector<bool> found;                       // the plain search's
    std::vector<std::vector<cv::Point2d>> points;  // the plain search's
    std::vector<uint64_t> rngAfter;                // theRNG's state after the plain search
};

bool plainSearch(cv::Mat const& frame, std::vector<cv::Point2d>& points) {
    cv::theRNG().state = RNG_STATE;
    return cv::findCirclesGrid(frame, PATTERN, points, cv::CALIB_CB_ASYMMETRIC_GRID, cv::SimpleBlobDetector::create());
}

constexpr size_t VIDEO_FRAMES = 30;

Video const& video(std::string const& name) {
    static const std::map<std::string, Video> videos = [] {
        HandHeldMotion partial;
        partial.reach = 0.45;
        RenderOptions noisy;
        noisy.noiseSigma = 4;
        noisy.blurSigma = 0.8;
        std::map<std::string, std::vector<cv::Mat>> frames{
            {"moving", testsupport::handHeldVideo(VIDEO_FRAMES, 21)},
            {"partial", testsupport::handHeldVideo(VIDEO_FRAMES, 22, partial)},
            {"clutter",
             withEach(testsupport::handHeldVideo(VIDEO_FRAMES, 23),
                      [](cv::Mat& f, size_t i) { testsupport::addClutter(f, static_cast<unsigned>(i), 6); })},
            {"noise", testsupport::handHeldVideo(VIDEO_FRAMES, 24, {}, noisy)},
        };
        std::map<std::string, Video> all;
        for (auto& [name, images] : frames) {
            Video& v = all[name];
            v.frames = std::move(images);
            for (cv::Mat const& frame : v.frames) {
                std::vector<cv::Point2d> points;
                v.found.push_back(plainSearch(frame, points));
                v.points.push_back(points);
                v.rngAfter.push_back(cv::theRNG().state);
            }
        }
        return all;
    }();
    return videos.at(name);
}

struct VideoCase {
    std::string video;
    bool shuffled;
    int threads;
};

class GridSearchVideo : public ::testing::TestWithParam<VideoCase> {};

TEST_P(GridSearchVideo, GivesThePlainSearchsPointsOnEveryFrame) {
    VideoCase const& c = GetParam();
    Video const& v = video(c.video);
    std::vector<size_t> order(v.frames.size());
    std::iota(order.begin(), order.end(), 0);
    if (c.shuffled) std::shuffle(order.begin(), order.end(), std::mt19937(5));

    ThreadCount threads(c.threads);
    cv::Rect region;
    int foundCount = 0, regionSearches = 0;
    for (size_t const i : order) {
        GridSearch search(PATTERN, region);
        std::vector<cv::Point2d> points;
        cv::theRNG().state = RNG_STATE;
        bool const found = search.find(v.frames[i], points);
        ASSERT_EQ(found, v.found[i]) << c.video << " frame " << i;
        EXPECT_EQ(pointDifference(v.points[i], points), "") << c.video << " frame " << i;
        EXPECT_EQ(cv::theRNG().state, v.rngAfter[i]) << c.video << " frame " << i;
        region = search.nextRegion();
        foundCount += found ? 1 : 0;
        regionSearches += search.regionThresholds() > 0 ? 1 : 0;
        EXPECT_EQ(region.empty(), !found);
    }
    // The videos are such that the grid is found in most frames and lost in some (the partial one
    // in many), and the region is used.
    std::printf("%s: found in %d of %zu frames, the region served %d searches\n", c.video.c_str(), foundCount,
                v.frames.size(), regionSearches);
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

// ---- The grid finder against cv::findCirclesGrid given the candidates ----

// What a grid finder gives for a list of candidates: the found flag, the centres, theRNG after.
struct FinderOutcome {
    bool found = false;
    std::vector<cv::Point2f> centres;
    uint64_t rngAfter = 0;
};

FinderOutcome openCvFinder(std::vector<cv::Point2f> const& candidates, uint64_t rngState) {
    FinderOutcome outcome;
    cv::theRNG().state = rngState;
    outcome.found = cv::findCirclesGrid(cv::Mat(candidates), PATTERN, outcome.centres, cv::CALIB_CB_ASYMMETRIC_GRID,
                                        cv::Ptr<cv::FeatureDetector>());
    outcome.rngAfter = cv::theRNG().state;
    return outcome;
}

FinderOutcome portedFinder(std::vector<cv::Point2f> const& candidates, uint64_t rngState) {
    FinderOutcome outcome;
    cv::theRNG().state = rngState;
    outcome.found = circlesgrid::findAsymmetricGrid(candidates, PATTERN, outcome.centres);
    outcome.rngAfter = cv::theRNG().state;
    return outcome;
}

std::string outcomeDifference(FinderOutcome const& expected, FinderOutcome const& actual) {
    if (expected.found != actual.found) return expected.found ? "not found" : "found where OpenCV's is not";
    if (expected.centres.size() != actual.centres.size()) {
        return std::to_string(expected.centres.size()) + " centres expected, " + std::to_string(actual.centres.size()) +
               " found";
    }
    for (size_t i = 0; i < expected.centres.size(); ++i) {
        if (std::memcmp(&expected.centres[i], &actual.centres[i], sizeof(cv::Point2f)) != 0) {
            return "centre " + std::to_string(i);
        }
    }
    if (expected.rngAfter != actual.rngAfter) return "theRNG's state after the search";
    return "";
}

struct CandidateList {
    std::string name;
    std::vector<cv::Point2f> points;
    uint64_t rngState;
};

// The blob centres of the videos' frames: as they are, in reverse order, with two of them gone,
// with stray points near them, moved by a fraction of a pixel; and points at random. The random
// state differs from list to list, so k-means starts from many states.
std::vector<CandidateList> const& candidateLists() {
    static const std::vector<CandidateList> lists = [] {
        std::vector<CandidateList> all;
        cv::RNG random(11);
        for (std::string const name : {"moving", "partial", "clutter", "noise"}) {
            Video const& v = video(name);
            for (size_t f = 0; f < v.frames.size(); f += 3) {
                std::vector<cv::Point2f> centres;
                for (cv::KeyPoint const& k : defaultKeyPoints(v.frames[f])) centres.push_back(k.pt);
                std::string const frame = name + " frame " + std::to_string(f);
                auto const add = [&](std::string const& change, std::vector<cv::Point2f> points) {
                    all.push_back({frame + change, std::move(points), RNG_STATE + all.size()});
                };
                add("", centres);
                add(" reversed", std::vector<cv::Point2f>(centres.rbegin(), centres.rend()));
                std::vector<cv::Point2f> fewer = centres;
                for (int gone = 0; gone < 2 && !fewer.empty(); ++gone) {
                    fewer.erase(fewer.begin() + random.uniform(0, static_cast<int>(fewer.size())));
                }
                add(" less two", fewer);
                std::vector<cv::Point2f> more = centres;
                if (!centres.empty()) {
                    cv::Rect2f const box = cv::boundingRect(centres);
                    for (int stray = 0; stray < 3; ++stray) {
                        more.insert(more.begin() + random.uniform(0, static_cast<int>(more.size()) + 1),
                                    cv::Point2f(random.uniform(box.x - 20, box.x + box.width + 20),
                                                random.uniform(box.y - 20, box.y + box.height + 20)));
                    }
                }
                add(" with strays", more);
                std::vector<cv::Point2f> moved = centres;
                for (cv::Point2f& p : moved) {
                    p +=
                        cv::Point2f(static_cast<float>(random.gaussian(0.3)), static_cast<float>(random.gaussian(0.3)));
                }
                add(" moved", moved);
            }
        }
        // Ideal grids at whole pixels, upright and on their side, whole or less a point: many
        // vectors between them are equal or exactly a neighbourhood's width apart.
        for (int const spacing : {6, 8, 10, 16}) {
            for (bool const upright : {true, false}) {
                std::vector<cv::Point2f> grid;
                for (int i = 0; i < PATTERN.height; ++i) {
                    for (int j = 0; j < PATTERN.width; ++j) {
                        cv::Point2f const p(static_cast<float>((2 * j + i % 2) * spacing + 100),
                                            static_cast<float>(i * spacing + 60));
                        grid.push_back(upright ? p : cv::Point2f(p.y, p.x));
                    }
                }
                std::string const name =
                    "ideal grid " + std::to_string(spacing) + (upright ? " upright" : " on its side");
                all.push_back({name, grid, RNG_STATE + all.size()});
                grid.erase(grid.begin() + 5);
                all.push_back({name + " less one", grid, RNG_STATE + all.size()});
            }
        }
        for (int r = 0; r < 12; ++r) {
            std::vector<cv::Point2f> points(static_cast<size_t>(random.uniform(3, 80)));
            for (cv::Point2f& p : points) p = cv::Point2f(random.uniform(0.f, 640.f), random.uniform(0.f, 480.f));
            all.push_back({"random " + std::to_string(r), points, RNG_STATE + all.size()});
        }
        return all;
    }();
    return lists;
}

// On one thread and on four: the k-means attempts run in parallel on four.
TEST(GridFinder, GivesOpenCvsCentresAndRandomStateForEveryCandidateList) {
    std::vector<FinderOutcome> expected;
    int found = 0, partial = 0;
    for (CandidateList const& list : candidateLists()) {
        expected.push_back(openCvFinder(list.points, list.rngState));
        found += expected.back().found ? 1 : 0;
        partial += !expected.back().found && !expected.back().centres.empty() ? 1 : 0;
    }
    for (int const threads : {1, 4}) {
        ThreadCount count(threads);
        for (size_t i = 0; i < candidateLists().size(); ++i) {
            CandidateList const& list = candidateLists()[i];
            EXPECT_EQ(outcomeDifference(expected[i], portedFinder(list.points, list.rngState)), "")
                << list.name << ", " << threads << " threads";
        }
    }
    // Found lists, and lists where OpenCV's search gives up with a partial grid, both in numbers.
    std::printf("%zu candidate lists: found in %d, a partial grid in %d\n", candidateLists().size(), found, partial);
    EXPECT_GT(found, static_cast<int>(candidateLists().size()) / 3);
    EXPECT_GT(partial, 10);
}

// k-means with random centres against cv::kmeans: the same labels, centres and compactness to the
// bit, and theRNG in the same state after, on clustered samples, on samples of a few distinct
// values (whose clusters run empty), on ties at integer positions, and on too few samples.
TEST(GridFinder, KmeansGivesOpenCvsClustersAndRandomState) {
    cv::RNG random(5);
    std::vector<std::vector<cv::Point2f>> sampleSets;
    for (int const n : {4, 5, 40, 400}) {
        std::vector<cv::Point2f> samples;
        for (int i = 0; i < n; ++i) {
            float const cx = (i % 4 < 2 ? -1.f : 1.f) * 30.f, cy = (i % 2 == 0 ? -1.f : 1.f) * 20.f;
            samples.emplace_back(cx + static_cast<float>(random.gaussian(4)),
                                 cy + static_cast<float>(random.gaussian(4)));
        }
        sampleSets.push_back(samples);
    }
    std::vector<cv::Point2f> fewValues;
    for (int i = 0; i < 12; ++i) fewValues.emplace_back(i % 3 == 0 ? 5.f : -7.f, 2.f);
    sampleSets.push_back(fewValues);
    std::vector<cv::Point2f> integers;
    for (int i = 0; i < 60; ++i)
        integers.emplace_back(static_cast<float>(random.uniform(-3, 4)), static_cast<float>(random.uniform(-3, 4)));
    sampleSets.push_back(integers);

    int runs = 0;
    for (int const threads : {1, 4}) {
        ThreadCount count(threads);
        for (size_t s = 0; s < sampleSets.size(); ++s) {
            for (int const attempts : {1, 7, 100}) {
                uint64_t const state = RNG_STATE * (s + 1) + static_cast<uint64_t>(attempts);
                cv::Mat expectedLabels, expectedCenters;
                cv::theRNG().state = state;
                double const expected =
                    cv::kmeans(cv::Mat(sampleSets[s]).reshape(1, 0), 4, expectedLabels, cv::TermCriteria(), attempts,
                               cv::KMEANS_RANDOM_CENTERS, expectedCenters);
                uint64_t const expectedState = cv::theRNG().state;

                std::vector<int> labels;
                cv::Mat centers;
                cv::theRNG().state = state;
                double const actual = circlesgrid::kmeans(sampleSets[s], 4, attempts, labels, centers);
                std::string const where = "set " + std::to_string(s) + ", " + std::to_string(attempts) + " attempts, " +
                                          std::to_string(threads) + " threads";
                EXPECT_EQ(std::memcmp(&expected, &actual, sizeof expected), 0) << where;
                EXPECT_EQ(std::vector<int>(expectedLabels.begin<int>(), expectedLabels.end<int>()), labels) << where;
                ASSERT_EQ(centers.size(), expectedCenters.size()) << where;
                EXPECT_EQ(std::memcmp(centers.data, expectedCenters.data, 4 * 2 * sizeof(float)), 0) << where;
                EXPECT_EQ(cv::theRNG().state, expectedState) << where;
                ++runs;
            }
        }
    }
    EXPECT_EQ(runs, 36);

    // Fewer samples than clusters: both refuse before drawing.
    std::vector<cv::Point2f> const three{{0, 0}, {1, 0}, {0, 1}};
    std::vector<int> labels;
    cv::Mat centers;
    cv::Mat cvLabels, cvCenters;
    cv::theRNG().state = RNG_STATE;
    EXPECT_THROW(cv::kmeans(cv::Mat(three).reshape(1, 0), 4, cvLabels, cv::TermCriteria(), 100,
                            cv::KMEANS_RANDOM_CENTERS, cvCenters),
                 cv::Exception);
    EXPECT_EQ(cv::theRNG().state, RNG_STATE);
    EXPECT_THROW(circlesgrid::kmeans(three, 4, 100, labels, centers), cv::Exception);
    EXPECT_EQ(cv::theRNG().state, RNG_STATE);
}

// The point-in-polygon test against cv::pointPolygonTest on convex hulls: their vertices, points on
// their level edges, points around them and far outside.
TEST(GridFinder, PointPolygonTestGivesOpenCvsAnswer) {
    cv::RNG random(9);
    int inside = 0, border = 0, outside = 0;
    for (int h = 0; h < 40; ++h) {
        std::vector<cv::Point2f> corners, hull;
        int const count = random.uniform(1, 12);
        for (int c = 0; c < count; ++c) {
            corners.emplace_back(static_cast<float>(random.uniform(-20, 21)),
                                 static_cast<float>(random.uniform(-20, 21)));
        }
        if (h % 2 == 0) {
            for (cv::Point2f& c : corners) c += cv::Point2f(random.uniform(-1.f, 1.f), random.uniform(-1.f, 1.f));
        }
        cv::convexHull(corners, hull);
        std::vector<cv::Point2f> probes(hull);
        for (size_t i = 0; i < hull.size(); ++i) {
            cv::Point2f const& a = hull[i];
            cv::Point2f const& b = hull[(i + 1) % hull.size()];
            probes.push_back((a + b) * 0.5f);
            probes.emplace_back(a.x, b.y);
        }
        for (int p = 0; p < 60; ++p) {
            float const reach = p < 50 ? 25.f : 400.f;
            probes.emplace_back(random.uniform(-reach, reach), random.uniform(-reach, reach));
            if (p % 5 == 0) probes.emplace_back(std::round(probes.back().x), std::round(probes.back().y));
        }
        for (cv::Point2f const& probe : probes) {
            double const expected = cv::pointPolygonTest(hull, probe, false);
            EXPECT_EQ(circlesgrid::pointPolygonTest(hull, probe), expected) << "hull " << h << ", " << probe;
            (expected > 0 ? inside : expected == 0 ? border : outside)++;
        }
    }
    EXPECT_GT(inside, 100);
    EXPECT_GT(border, 100);
    EXPECT_GT(outside, 100);
}

// The calibrator's detection, which every live path goes through, finds the plain search's points.
TEST(CalibratorDetection, GivesThePlainSearchsPointsFrameAfterFrame) {
    Video const& v = video("clutter");
    Calibrator calibrator(PATTERN, 0.02f, Calibrator::MONOCULAR, 640, 480);
    for (size_t i = 0; i < v.frames.size(); ++i) {
        cv::Mat frame = v.frames[i].clone();
        std::vector<cv::Point2d> points;
        cv::theRNG().state = RNG_STATE;
        bool const found = calibrator.DetectPoints(frame, points, true);
        ASSERT_EQ(found, v.found[i]) << "frame " << i;
        if (found) {
            EXPECT_EQ(pointDifference(v.points[i], points), "") << "frame " << i;
        }
    }
}

TEST(CalibratorDetection, GivesThePlainSearchsPointsInBothCamerasOfAPair) {
    Video const& left = video("moving");
    Video const& right = video("noise");
    Calibrator calibrator(PATTERN, 0.02f, Calibrator::STEREO, 640, 480);
    for (size_t i = 0; i < left.frames.size(); ++i) {
        cv::Mat frameLeft = left.frames[i].clone(), frameRight = right.frames[i].clone();
        std::vector<cv::Point2d> pointsLeft, pointsRight;
        cv::theRNG().state = RNG_STATE;
        bool const found = calibrator.DetectStereoPoints(frameLeft, frameRight, pointsLeft, pointsRight, false);
        ASSERT_EQ(found, left.found[i] && right.found[i]) << "frame " << i;
        if (left.found[i]) {
            EXPECT_EQ(pointDifference(left.points[i], pointsLeft), "") << "frame " << i;
        }
    }
}

}  // namespace
