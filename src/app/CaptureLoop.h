#pragma once

#include "CommandLine.h"
#include "Sources.h"

#include "Calibrator.h"

#include <future>
#include <ostream>
#include <string>

// The interactive loop: frames in, detection drawn, windows shown, and the keys p (picture),
// ENTER (calibrate) and q (quit).
namespace cli {

struct LoopSettings {
    bool live = false;
    SplitMode split = SplitMode::None;
    SelectedCamera camera = SelectedCamera::None;
    int mode = Calibrator::MONOCULAR;
    int model = Calibrator::MODEL_RATIONAL;
    std::string output;
    std::string calibLeft;
    std::string calibRight;
    long framePeriodMicroseconds = 1000000 / 60;
    cv::Size workingSize{640, 480};  // the calibrator's; checked at the first frame
};

// Progress lines go to `out`, errors and warnings to `errors`. Runs until q, then says "Bye." and
// returns 1; returns -1 when a frame cannot be processed at all (an error from the detection, or a
// working size that is not positive).
int runCaptureLoop(Calibrator& calibrator, Captures& captures, LoopSettings const& settings, std::ostream& out,
                   std::ostream& errors);

// Waits for `opening` (the sources being opened on another thread). When it has not ended after a
// few seconds, says so once on `errors` and, with a display, shows "Frame" with a waiting picture in
// which q quits. False when the operator quit: the caller then ends the process at once, since the
// opening thread may never return.
bool waitForSourcesToOpen(std::future<void>& opening, cv::Size workingSize, std::ostream& errors);

// How long each iteration waits for a key, in milliseconds: 1 for a live source; for a video file
// 42 in the single-camera form and 20 in the stereo form. The wait paces a video file.
int keyWaitMilliseconds(LoopSettings const& settings);

// The calibration announcement for the mode and the model.
std::string announcement(int mode, int model);

}  // namespace cli
