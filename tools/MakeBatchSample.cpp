// Renders the bundled sample footage of lensquire-batch into a folder: a 640 x 480 video of the
// sheet moving through varied poses with slight motion blur, a few frames repeated and a few badly
// blurred (sample.avi), a stereo pair of videos (left.avi, right.avi), and sample.json, which
// lists the cameras and the frames that are repeats or blurred. The same every time.
//   MakeBatchSample OUTPUT_FOLDER
#include "RenderedVideo.h"
#include "StereoRig.h"
#include "TargetRenderer.h"

#include <nlohmann/json.hpp>
#include <opencv2/imgproc.hpp>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>

namespace {

using testsupport::Pose;

// A pose part of the way from a to b (rotation vectors and translations blended linearly, which is
// close enough for the small steps of a motion blur).
Pose between(Pose const& a, Pose const& b, double share) {
    return {a.rvec + (b.rvec - a.rvec) * share, a.tvec + (b.tvec - a.tvec) * share};
}

// The mean of renders along the first `share` of the way from the pose to the next: motion blur.
cv::Mat blurredAlong(testsupport::TargetRenderer const& renderer, Pose const& from, Pose const& to, double share,
                     int steps) {
    testsupport::RenderOptions options;
    options.supersampling = 3;
    cv::Mat sum = cv::Mat::zeros(renderer.camera().imageSize, CV_32FC3);
    for (int i = 0; i < steps; ++i) {
        cv::Mat frame;
        renderer.render(between(from, to, share * i / std::max(1, steps - 1)), options)
            .image.convertTo(frame, CV_32FC3);
        sum += frame;
    }
    cv::Mat mean;
    sum.convertTo(mean, CV_8UC3, 1.0 / steps);
    return mean;
}

nlohmann::json cameraEntry(testsupport::Camera const& camera) {
    cv::Matx33d const& K = camera.K;
    std::vector<double> dist(camera.distCoeffs.begin<double>(), camera.distCoeffs.end<double>());
    return {{"fx", K(0, 0)},
            {"fy", K(1, 1)},
            {"cx", K(0, 2)},
            {"cy", K(1, 2)},
            {"distortion", dist},
            {"width", camera.imageSize.width},
            {"height", camera.imageSize.height}};
}

// Frame numbers after which a repeat, and at which a badly blurred frame, is put in.
const std::set<size_t> REPEAT_AFTER{8, 17, 26, 35};
const std::set<size_t> BLURRED_AT{2, 5, 9, 14, 18};

nlohmann::json singleCameraVideo(std::filesystem::path const& folder) {
    const testsupport::TargetRenderer renderer(testsupport::typicalWebcam());
    std::vector<Pose> poses = testsupport::variedPoses(renderer.camera(), renderer.layout());
    for (Pose const& pose : testsupport::randomPoses(renderer.camera(), renderer.layout(), 30, 7))
        poses.push_back(pose);
    std::vector<cv::Mat> frames;
    std::vector<size_t> blurred, repeated;
    for (size_t i = 0; i < poses.size(); ++i) {
        Pose const& next = poses[(i + 1) % poses.size()];
        if (BLURRED_AT.count(i)) {
            // Fast motion: a long smear, then some defocus.
            cv::Mat frame = blurredAlong(renderer, poses[i], next, 0.03, 7);
            cv::GaussianBlur(frame, frame, cv::Size(), 1.5);
            blurred.push_back(frames.size());
            frames.push_back(frame);
        }
        frames.push_back(blurredAlong(renderer, poses[i], next, 0.01, 3));
        if (REPEAT_AFTER.count(i)) {
            repeated.push_back(frames.size());
            frames.push_back(frames.back().clone());
        }
    }
    testsupport::writeVideo((folder / "sample.avi").string(), frames);
    return {{"video", "sample.avi"},
            {"frames", frames.size()},
            {"blurred", blurred},
            {"repeated", repeated},
            {"camera", cameraEntry(renderer.camera())},
            {"hdist", renderer.layout().hdist}};
}

nlohmann::json stereoVideos(std::filesystem::path const& folder) {
    const testsupport::StereoRig rig;
    const std::vector<Pose> poses = rig.sharedPoses(30, 5);
    testsupport::StereoFrames frames = testsupport::renderStereoFrames(rig, poses);
    std::vector<size_t> repeated;
    for (size_t at : {10, 20}) {
        frames.left.insert(frames.left.begin() + at, frames.left[at - 1].clone());
        frames.right.insert(frames.right.begin() + at, frames.right[at - 1].clone());
        repeated.push_back(at);
    }
    testsupport::writeVideo((folder / "left.avi").string(), frames.left);
    testsupport::writeVideo((folder / "right.avi").string(), frames.right);
    cv::Vec3d const& t = rig.translation();
    return {{"left", "left.avi"},
            {"right", "right.avi"},
            {"frames", frames.left.size()},
            {"repeated", repeated},
            {"leftCamera", cameraEntry(rig.left().camera())},
            {"rightCamera", cameraEntry(rig.right().camera())},
            {"baseline", rig.baseline()},
            {"translation", {t[0], t[1], t[2]}},
            {"hdist", rig.left().layout().hdist}};
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s OUTPUT_FOLDER\n", argv[0]);
        return 2;
    }
    try {
        const std::filesystem::path folder(argv[1]);
        std::filesystem::create_directories(folder);
        const nlohmann::json manifest{{"single", singleCameraVideo(folder)}, {"stereo", stereoVideos(folder)}};
        std::ofstream((folder / "sample.json").string()) << manifest.dump(4) << "\n";
        std::printf("sample written to %s: sample.avi, left.avi, right.avi, sample.json\n", argv[1]);
        return 0;
    } catch (std::exception const& e) {
        std::fprintf(stderr, "%s: %s\n", argv[0], e.what());
        return 1;
    }
}
