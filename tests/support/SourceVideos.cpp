/*
 * Writes the whole set of test videos in one constructor, and sourceVideos runs it on first use
 * and then hands out the same instance. The paths come from the scratch directory, so that member
 * has to be constructed before them. The stereo videos repeat a single rendered pose, which stays
 * in truth for comparison with what is read back.
 */
#include "SourceVideos.h"

#include "RenderedVideo.h"
#include "SampleFrames.h"

#include <opencv2/imgproc.hpp>

#include <cmath>

namespace testsupport {

namespace {

StereoRig const& rig() {
    static const StereoRig instance;
    return instance;
}

}  // namespace

SourceVideos::SourceVideos()
    : target(directory.file("target.avi")),
      blank(directory.file("blank.avi")),
      numbered(directory.file("numbered.avi")),
      left(directory.file("left.avi")),
      right(directory.file("right.avi")),
      smallRight(directory.file("small-right.avi")),
      sideBySide(directory.file("side-by-side.avi")),
      truth(rig().render(rig().sharedPoses(1, 7).front())) {
    writeVideo(target, {webcamFrame(0), webcamFrame(1), webcamFrame(2), webcamFrame(3)});
    const cv::Mat none = blankWebcamFrame();
    writeVideo(blank, {none, none, none, none});

    std::vector<cv::Mat> levels;
    // The levels run from 20 to 216 in steps of 28, wide enough apart to tell frames from each
    // other after lossy JPEG coding.
    for (int i = 0; i < NUMBERED_FRAMES; ++i) levels.emplace_back(480, 640, CV_8UC3, cv::Scalar::all(numberedLevel(i)));
    writeVideo(numbered, levels);

    const StereoFrames frames{{truth.left.image, truth.left.image, truth.left.image},
                              {truth.right.image, truth.right.image, truth.right.image}};
    writeVideo(left, frames.left);
    writeVideo(right, frames.right);
    cv::Mat small;
    cv::resize(truth.right.image, small, cv::Size(320, 240), 0, 0, cv::INTER_AREA);
    writeVideo(smallRight, {small, small, small});
    // The qualifier is needed because the member string sideBySide hides the function here.
    writeVideo(sideBySide, testsupport::sideBySide(frames));
}

SourceVideos const& sourceVideos() {
    static const SourceVideos instance;
    return instance;
}

int numberedFrame(double level) {
    // Inverts numberedLevel by rounding to the nearest step: level 100 gives 80 / 28 = 2.86, so
    // frame 3, whose exact level is 104.
    int const nearest =
        static_cast<int>(std::lround((level - numberedLevel(0)) / (numberedLevel(1) - numberedLevel(0))));
    // Levels beyond either end are clamped: 0 rounds to -1 and becomes 0, 255 rounds to 8 and
    // becomes 7.
    return std::max(0, std::min(NUMBERED_FRAMES - 1, nearest));
}

}  // namespace testsupport
