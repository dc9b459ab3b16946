// lensquire-batch's choice of views from a video: the blur threshold against the sequence's
// median and the repeat test against every view kept before, on a short rendered sequence whose
// every frame sits clearly on one side of each rule.
#include "ChildProcess.h"
#include "RenderedVideo.h"
#include "TargetRenderer.h"
#include "ToolScratch.h"
#include "ViewSelection.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <opencv2/videoio.hpp>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

const testsupport::ToolScratch tool("BatchViewChoiceTest", LENSQUIRE_BATCH_BINARY, std::chrono::minutes(10));

// Where the grid lies in a 640 x 480 frame, how much of the frame height it spans, its turns, and
// the Gaussian blur it is rendered with.
struct Place {
    double x, y, heightShare, yaw, pitch, roll;
    double blur = 0;
};

struct SequenceFrame {
    std::string what;
    Place place;
    std::string verdict;  // "kept", "blurred" or "repeat"
    long repeats = -1;    // repeat: the frame it repeats
};

// Moving the grid by 5 px keeps every circle within the 2 % of the diagonal (16 px) that makes a
// repeat; 24 px takes all of them beyond it. The mild blur measures about 0.37 of the median, the
// slight one about 0.68, the sharp frames 0.78 to 1.03 (checked below).
constexpr double MILD_BLUR = 0.55, SLIGHT_BLUR = 0.42;
const Place A{320, 240, 0.5, 0, 0, 0}, B{200, 160, 0.4, 25, 15, 10}, C{440, 320, 0.4, -25, -15, -10},
    D{220, 320, 0.4, 20, -20, 30}, E{430, 160, 0.4, -20, 20, -30}, F{320, 240, 0.4, 30, 0, 90},
    G{320, 240, 0.45, 0, 35, 0};

Place moved(Place p, double dx, double blur = 0) {
    p.x += dx;
    p.blur = blur;
    return p;
}

std::vector<SequenceFrame> const& sequence() {
    static const std::vector<SequenceFrame> frames{
        {"A", A, "kept"},
        {"B", B, "kept"},
        {"C", C, "kept"},
        // Compared with the last view kept (C) it would be new: it repeats the first.
        {"A moved 5 px", moved(A, 5), "repeat", 0},
        // Below half the median, above a quarter of it.
        {"D mildly blurred", moved(D, 0, MILD_BLUR), "blurred"},
        // Its only close frame is the blurred one, which is no kept view.
        {"D", D, "kept"},
        {"E", E, "kept"},
        // Below the median, above half of it.
        {"F slightly blurred", moved(F, 0, SLIGHT_BLUR), "kept"},
        {"G", G, "kept"},
        {"B moved 24 px", moved(B, 24), "kept"},
    };
    return frames;
}

struct Rendered {
    fs::path video;
    std::vector<std::vector<cv::Point2d>> centres;  // true centres of each frame
};

Rendered const& rendered() {
    static const Rendered made = [] {
        Rendered r;
        const testsupport::TargetRenderer renderer(testsupport::typicalWebcam());
        cv::Size const size = renderer.camera().imageSize;
        double const gridHeight = (renderer.layout().patternSize.height - 1) * renderer.layout().hdist;
        std::vector<cv::Mat> images;
        for (SequenceFrame const& frame : sequence()) {
            Place const& p = frame.place;
            double const distance = renderer.camera().K(1, 1) * gridHeight / (p.heightShare * size.height);
            const testsupport::Pose pose =
                testsupport::poseAt(renderer.camera(), renderer.layout(), {p.x, p.y}, distance, p.yaw, p.pitch, p.roll);
            testsupport::RenderOptions options;
            options.blurSigma = p.blur;
            options.noiseSigma = 1;
            testsupport::RenderedView view = renderer.render(pose, options);
            EXPECT_TRUE(view.gridInside) << frame.what;
            images.push_back(view.image);
            r.centres.push_back(view.centres);
        }
        r.video = tool.folder() / "sequence.avi";
        testsupport::writeVideo(r.video.string(), images);
        return r;
    }();
    return made;
}

// The fixture decides each rule only while the blurred frames measure where the table says: the
// measure taken here on the frames as the video holds them, at the true centres.
TEST(BatchViewChoice, BlurredFramesMeasureBetweenTheThresholdsTheyTell) {
    cv::VideoCapture capture(rendered().video.string());
    ASSERT_TRUE(capture.isOpened());
    std::vector<double> sharpness;
    cv::Mat image;
    while (capture.read(image)) sharpness.push_back(batch::gridSharpness(image, rendered().centres[sharpness.size()]));
    ASSERT_EQ(sharpness.size(), sequence().size());
    std::vector<double> sorted = sharpness;
    std::nth_element(sorted.begin(), sorted.begin() + sorted.size() / 2, sorted.end());
    double const median = sorted[sorted.size() / 2];
    for (size_t i = 0; i < sequence().size(); ++i) {
        double const share = sharpness[i] / median;
        SCOPED_TRACE(sequence()[i].what + ": " + std::to_string(share) + " of the median");
        if (sequence()[i].place.blur == MILD_BLUR) {
            EXPECT_GT(share, 0.3);
            EXPECT_LT(share, 0.45);
        } else if (sequence()[i].place.blur == SLIGHT_BLUR) {
            EXPECT_GT(share, 0.6);
            EXPECT_LT(share, 0.9);
        } else {
            EXPECT_GT(share, 0.7);
        }
    }
}

// Each frame's verdict in the report, and what decided it.
TEST(BatchViewChoice, BlurAgainstHalfTheMedianAndRepeatsAgainstEveryKeptView) {
    const fs::path output = tool.folder() / "choice";
    auto const run =
        tool.run({"--video", rendered().video.string(), "--model", "classic", "--quiet", "--output", output.string()});
    ASSERT_EQ(run.exitCode, 0) << run.output << run.errors;
    std::ifstream file(output.string() + ".report.json");
    const Json report = Json::parse(file);

    std::map<long, Json> notKept;
    for (Json const& entry : report["notKept"]) notKept[entry["frame"].get<long>()] = entry;
    std::vector<long> keptFrames;
    for (Json const& view : report["views"]) keptFrames.push_back(view["frame"].get<long>());
    long kept = 0, blurred = 0, repeats = 0;
    for (size_t i = 0; i < sequence().size(); ++i) {
        SequenceFrame const& frame = sequence()[i];
        SCOPED_TRACE("frame " + std::to_string(i) + ", " + frame.what);
        long const index = static_cast<long>(i);
        const std::string verdict = notKept.count(index) ? notKept[index]["reason"].get<std::string>() : "kept";
        EXPECT_EQ(verdict, frame.verdict);
        if (frame.verdict == "kept") {
            ++kept;
            EXPECT_EQ(std::count(keptFrames.begin(), keptFrames.end(), index), 1);
        } else if (frame.verdict == "blurred") {
            ++blurred;
        } else if (frame.verdict == "repeat") {
            ++repeats;
            const std::string detail = notKept.count(index) ? notKept[index]["detail"].get<std::string>() : "";
            EXPECT_NE(detail.find(" px from its place in frame " + std::to_string(frame.repeats)), std::string::npos)
                << detail;
        }
    }
    EXPECT_EQ(report["counts"]["read"], sequence().size());
    EXPECT_EQ(report["counts"]["detected"], sequence().size());
    EXPECT_EQ(report["counts"]["kept"], kept);
    EXPECT_EQ(report["counts"]["blurred"], blurred);
    EXPECT_EQ(report["counts"]["repeats"], repeats);
}

}  // namespace
