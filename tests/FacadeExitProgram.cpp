// Leaves calibrators registered when it returns from main, one of them solving on its own thread,
// and reports at the very end of the exit which of them are still registered.
#include "Calibration.h"
#include "SampleFrames.h"

#include <cstdio>
#include <cstdlib>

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

}  // namespace

int main() {
    std::atexit(reportAtExit);
    Calibration::SetLogLevel(1);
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
