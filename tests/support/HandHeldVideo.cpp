/*
 * Builds a path of sheet poses from sine waves plus small random offsets, then renders one frame
 * per pose; clutter can be drawn over a finished frame. The random numbers come from generators
 * seeded by the caller, with no state kept between calls.
 */
#include "HandHeldVideo.h"

#include "SampleFrames.h"

#include <opencv2/imgproc.hpp>

#include <cmath>

namespace testsupport {

std::vector<Pose> handHeldPoses(Camera const& camera, SheetLayout const& layout, size_t count, unsigned seed,
                                HandHeldMotion const& motion) {
    cv::RNG random(seed);
    double const phaseX = random.uniform(0.0, 2 * CV_PI), phaseY = random.uniform(0.0, 2 * CV_PI);
    const cv::Size size = camera.imageSize;
    std::vector<Pose> poses;
    poses.reserve(count);
    for (size_t i = 0; i < count; ++i) {
        // The factors on t below differ, so position, distance and turns drift against each other;
        // all of them together repeat only after ten loops, or 900 frames.
        double const t = 2 * CV_PI * static_cast<double>(i) / 90.0;  // one slow loop in 90 frames
        // With the default reach and a width of 640, x swings by 230.4 around 320, from 89.6 to
        // 550.4, before the shake of up to 2 pixels.
        const cv::Point2d centre(
            size.width * (0.5 + motion.reach * std::sin(1.3 * t + phaseX)) + random.uniform(-1.0, 1.0) * motion.shake,
            size.height * (0.5 + 0.9 * motion.reach * std::sin(0.9 * t + phaseY)) +
                random.uniform(-1.0, 1.0) * motion.shake);
        // Maps the sine from -1..1 to 0..1: by default a sine of 0 gives 0.8 metres, and -1 and 1
        // give 0.6 and 1.0.
        double const distance =
            motion.nearest + (motion.farthest - motion.nearest) * (0.5 + 0.5 * std::sin(0.7 * t + phaseY));
        poses.push_back(poseAt(camera, layout, centre, distance, 20 * std::sin(0.8 * t) + random.uniform(-1.0, 1.0),
                               15 * std::sin(1.1 * t + phaseX) + random.uniform(-1.0, 1.0),
                               15 * std::sin(0.5 * t) + random.uniform(-1.0, 1.0)));
    }
    return poses;
}

std::vector<cv::Mat> handHeldVideo(size_t count, unsigned seed, HandHeldMotion const& motion, RenderOptions options) {
    TargetRenderer const& renderer = webcamRenderer();
    options.supersampling = 2;
    std::vector<cv::Mat> frames;
    frames.reserve(count);
    unsigned noiseSeed = seed;
    for (Pose const& pose : handHeldPoses(renderer.camera(), renderer.layout(), count, seed, motion)) {
        // Each frame gets a seed of its own, or the noise would stand still through the video:
        // seed 7 gives 8, 9, 10 and so on.
        options.seed = ++noiseSeed;
        frames.push_back(renderer.render(pose, options).image);
    }
    return frames;
}

void addClutter(cv::Mat& frame, unsigned seed, int items) {
    cv::RNG random(seed);
    for (int i = 0; i < items; ++i) {
        const cv::Point at(random.uniform(0, frame.cols), random.uniform(0, frame.rows));
        // The upper bound of an integer uniform() is excluded, so the grey is 0 to 89.
        const cv::Scalar ink = cv::Scalar::all(random.uniform(0, 90));
        switch (random.uniform(0, 3)) {
            case 0: cv::circle(frame, at, random.uniform(3, 14), ink, cv::FILLED, cv::LINE_AA); break;
            case 1:
                cv::rectangle(frame, cv::Rect(at.x, at.y, random.uniform(4, 30), random.uniform(4, 30)), ink,
                              cv::FILLED);
                break;
            // Takes the remaining draw, 2. Strokes may end outside the frame, as OpenCV clips what
            // it draws.
            default:
                cv::line(frame, at, at + cv::Point(random.uniform(-60, 60), random.uniform(-60, 60)), ink,
                         random.uniform(1, 5), cv::LINE_AA);
                break;
        }
    }
}

}  // namespace testsupport
