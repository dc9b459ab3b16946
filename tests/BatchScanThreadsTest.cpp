// lensquire-batch's scan on several threads gives exactly what it gives on one: the same views in the
// same order with the same points and figures, the same frames not kept, the same frames kept for the
// figures, and the same failure for the first frame that fails, on rendered footage where some
// frames miss the grid.
#include "BatchOptions.h"
#include "FrameScan.h"
#include "HandHeldVideo.h"
#include "RenderedVideo.h"
#include "TargetRenderer.h"
#include "ToolScratch.h"

#include <gtest/gtest.h>

#include <opencv2/imgcodecs.hpp>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

const testsupport::ToolScratch scratch("BatchScanThreadsTest", "", std::chrono::minutes(1));

// OpenCV's own worker pool synchronises inside a library ThreadSanitizer cannot see, which it would
// report as races; without it OpenCV runs on the calling threads, and the scan's threads still
// overlap (the scan holds OpenCV at one thread while it searches on several anyway).
class NoOpenCvWorkers : public ::testing::Environment {
public:
    void SetUp() override { cv::setNumThreads(0); }
};
::testing::Environment* const noOpenCvWorkers = ::testing::AddGlobalTestEnvironment(new NoOpenCvWorkers);

// 60 frames of the sheet carried by hand over the webcam's image, now and then partly out of it.
fs::path const& handHeldVideo() {
    static const fs::path video = [] {
        const fs::path path = scratch.folder() / "hand-held.avi";
        testsupport::RenderOptions options;
        options.noiseSigma = 2;
        testsupport::HandHeldMotion motion;
        motion.reach = 0.45;  // out of the frame on both sides
        testsupport::writeVideo(path.string(), testsupport::handHeldVideo(60, 3, motion, options));
        return path;
    }();
    return video;
}

// What runBatch does before its scan: the inputs opened, the working size the first frame's.
struct Opened {
    batch::BatchOptions options;
    std::unique_ptr<batch::Inputs> inputs;
};

Opened open(std::vector<std::string> const& args, bool rereadable) {
    std::ostringstream errors;
    auto const options = batch::parseBatchOptions(args, errors);
    EXPECT_TRUE(options) << errors.str();
    Opened opened{*options, std::make_unique<batch::Inputs>(*options, errors)};
    opened.inputs->setRereadable(opened.inputs->rewind() && rereadable);
    const cv::Size size = opened.inputs->firstFrameSize();
    opened.options.width = size.width;
    opened.options.height = size.height;
    return opened;
}

batch::Scan scan(std::vector<std::string> const& args, int threads, bool rereadable = true) {
    Opened opened = open(args, rereadable);
    std::ostringstream errors;
    batch::Scan scan = batch::scanFrames(*opened.inputs, opened.options, true, threads, errors, false);
    EXPECT_EQ(errors.str(), "");
    return scan;
}

bool sameImage(cv::Mat const& a, cv::Mat const& b) {
    return a.size() == b.size() && a.type() == b.type() && (a.empty() || cv::norm(a, b, cv::NORM_INF) == 0);
}

void expectSameScan(batch::Scan const& one, batch::Scan const& many) {
    EXPECT_EQ(many.read, one.read);
    ASSERT_EQ(many.detected.size(), one.detected.size());
    for (size_t v = 0; v < one.detected.size(); ++v) {
        batch::View const &a = one.detected[v], &b = many.detected[v];
        SCOPED_TRACE("view " + std::to_string(v) + ", " + a.label);
        EXPECT_EQ(b.index, a.index);
        EXPECT_EQ(b.label, a.label);
        for (int side = 0; side < 2; ++side) EXPECT_EQ(b.points[side], a.points[side]);
        EXPECT_EQ(b.sharpness, a.sharpness);
        EXPECT_EQ(b.secondSearch, a.secondSearch);
        EXPECT_EQ(b.signature.centre, a.signature.centre);
        EXPECT_EQ(b.signature.size, a.signature.size);
        EXPECT_EQ(b.signature.tilt, a.signature.tilt);
        for (int side = 0; side < 2; ++side) EXPECT_TRUE(sameImage(b.frame[side], a.frame[side]));
    }
    ASSERT_EQ(many.notKept.size(), one.notKept.size());
    for (size_t n = 0; n < one.notKept.size(); ++n) {
        EXPECT_EQ(many.notKept[n].index, one.notKept[n].index);
        EXPECT_EQ(many.notKept[n].label, one.notKept[n].label);
        EXPECT_EQ(many.notKept[n].reason, one.notKept[n].reason);
    }
    ASSERT_EQ(many.missed.size(), one.missed.size());
    for (size_t m = 0; m < one.missed.size(); ++m) EXPECT_TRUE(sameImage(many.missed[m], one.missed[m])) << m;
    EXPECT_EQ(many.sizes, one.sizes);
}

TEST(BatchScanThreads, AVideoScansAlikeOnOneThreadAndOnSeveral) {
    const std::vector<std::string> args{"--video", handHeldVideo().string()};
    const batch::Scan one = scan(args, 1);
    // The footage has both kinds of frame, and misses between finds.
    ASSERT_EQ(one.read, 60);
    ASSERT_GE(one.detected.size(), 20u);
    ASSERT_GE(one.notKept.size(), 5u);
    EXPECT_GT(one.notKept.back().index, one.detected.front().index);
    for (int threads : {2, 5}) {
        SCOPED_TRACE(std::to_string(threads) + " threads");
        expectSameScan(one, scan(args, threads));
    }
    // An input that cannot be read again keeps the frames of its views, in their order too.
    const batch::Scan kept = scan(args, 1, false);
    ASSERT_FALSE(kept.detected.empty());
    EXPECT_FALSE(kept.detected.front().frame[0].empty());
    expectSameScan(kept, scan(args, 4, false));
}

// Pictures of a folder, an unreadable one among them, and one of another size (counted, not
// searched: the run refuses the folder after the scan).
TEST(BatchScanThreads, AFolderScansAlikeUnreadablePicturesIncluded) {
    const fs::path folder = scratch.folder() / "pictures";
    fs::create_directories(folder);
    const testsupport::TargetRenderer renderer(testsupport::typicalWebcam());
    auto const poses = testsupport::variedPoses(renderer.camera(), renderer.layout());
    for (size_t i = 0; i < 12 && i < poses.size(); ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "p%02zu.png", i);
        cv::Mat image = renderer.render(poses[i]).image;
        if (i % 5 == 2) image.setTo(cv::Scalar::all(255));  // no target
        if (i == 9) cv::resize(image, image, {320, 240});
        cv::imwrite((folder / name).string(), image);
    }
    std::ofstream(folder / "p04b.png") << "not a picture\n";
    const std::vector<std::string> args{"--images", folder.string()};
    const batch::Scan one = scan(args, 1);
    ASSERT_EQ(one.read, 13);
    EXPECT_GE(one.detected.size(), 8u);
    EXPECT_EQ(one.sizes.size(), 2u);
    expectSameScan(one, scan(args, 4));
}

// A stereo pair whose left and right pictures differ in size at two pairs: the scan fails at the
// first of them on any number of threads, with the same line.
TEST(BatchScanThreads, TheFirstPairThatFailsFailsTheScan) {
    const fs::path left = scratch.folder() / "left", right = scratch.folder() / "right";
    fs::create_directories(left);
    fs::create_directories(right);
    const testsupport::TargetRenderer renderer(testsupport::typicalWebcam());
    auto const poses = testsupport::variedPoses(renderer.camera(), renderer.layout());
    for (size_t i = 0; i < 10; ++i) {
        const cv::Mat image = renderer.render(poses[i]).image;
        cv::Mat other;
        if (i == 3 || i == 6)
            cv::resize(image, other, {320, 240});
        else
            other = image;
        cv::imwrite((left / ("l" + std::to_string(i) + ".png")).string(), image);
        cv::imwrite((right / ("r" + std::to_string(i) + ".png")).string(), other);
    }
    const std::vector<std::string> args{"--images", left.string(), "--images_right", right.string()};
    for (int threads : {1, 3, 8}) {
        SCOPED_TRACE(std::to_string(threads) + " threads");
        Opened opened = open(args, true);
        std::ostringstream errors;
        try {
            batch::scanFrames(*opened.inputs, opened.options, true, threads, errors, false);
            ADD_FAILURE() << "the scan did not fail";
        } catch (batch::RunError const& e) {
            EXPECT_EQ(std::string(e.what()), "the left and right frames of l3.png / r3.png differ in size");
        }
        EXPECT_EQ(errors.str(), "");
    }
}

}  // namespace
