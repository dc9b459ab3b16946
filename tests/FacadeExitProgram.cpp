// Leaves calibrators registered when it returns from main, and reports at the very end of the exit
// which of them are still registered.
//   FacadeExitProgram              one calibrator solving on its own thread, one idle
//   FacadeExitProgram video PATH   one reading the video PATH (detecting every frame) with both
//                                  grabbers open and a frame waiting in one, returning once the
//                                  reader has detected the target
#include "Calibration.h"
#include "SampleFrames.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

namespace {

int solving = -1;
int idle = -1;

// Registered before the first calibrator is made, so it runs after the library's own exit work.
void reportAtExit() {
    Calibration::SetLogLevel(0);
    std::printf("still registered at exit: %s%s\n", Calibration::exist(solving) ? "solving " : "",
                Calibration::exist(idle) ? "idle" : "");
    std::fflush(stdout);
}

int leaveSolving() {
    solving = Calibration::NewCalibrator(4, 11, 0.02f, Calibrator::MONOCULAR, 640, 480);
    for (size_t pose = 0; pose < 5; ++pose) {
        cv::Mat frame = testsupport::webcamFrame(pose);
        if (Calibration::DetectPattern(solving, frame)) Calibration::AddPicture(solving);
    }
    Calibration::Calibrate(solving, Calibrator::MODEL_CLASSIC);
    idle = Calibration::NewCalibrator(4, 11, 0.02f, Calibrator::STEREO, 640, 480);
    std::printf("leaving with %d snapshots, status %d\n", Calibration::GetPictureCount(solving),
                Calibration::GetStatus(solving));
    std::fflush(stdout);
    return 0;
}

int leaveReading(std::string const& video) {
    idle = Calibration::NewCalibrator(4, 11, 0.02f, Calibrator::MONOCULAR, 640, 480);
    if (!Calibration::OpenFFmpegContent(idle, video)) return 2;
    Calibration::OpenRGBFrameGrabber(idle);
    Calibration::OpenJpegB64FrameGrabber(idle);
    cv::Mat frame = testsupport::webcamFrame(0);
    Calibration::NextFrameRGB(idle, frame, 1, nullptr);
    auto const bound = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!Calibration::IsDetected(idle) && std::chrono::steady_clock::now() < bound) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::printf("leaving while reading, detected %d\n", Calibration::IsDetected(idle) ? 1 : 0);
    std::fflush(stdout);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::atexit(reportAtExit);
    Calibration::SetLogLevel(1);
    if (argc == 3 && std::string(argv[1]) == "video") return leaveReading(argv[2]);
    return leaveSolving();
}
