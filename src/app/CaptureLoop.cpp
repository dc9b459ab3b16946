#include "CaptureLoop.h"

#include "Display.h"

#include <opencv2/highgui.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <thread>
#include <vector>

namespace cli {
namespace {

// Full key codes (cv::waitKeyEx): keys of other layouts whose low byte is that of p, q or ENTER
// must not act as them. Return and keypad Enter are 13 with the Qt window system; the others are
// what other window systems give for them.
constexpr int KEY_ENTER = 13;
constexpr int KEY_PICTURE = 112;                                              // p
constexpr int KEY_QUIT = 113;                                                 // q
constexpr int OTHER_ENTER_KEYS[] = {0xFF0D, 0xFF8D, 0x01000004, 0x01000005};  // X Return, KP_Enter; Qt's

bool isEnter(int key) {
    return key == KEY_ENTER ||
           std::find(std::begin(OTHER_ENTER_KEYS), std::end(OTHER_ENTER_KEYS), key) != std::end(OTHER_ENTER_KEYS);
}

// Key waits in milliseconds; the wait is what paces a video file.
constexpr int LIVE_KEY_WAIT = 1;
constexpr int VIDEO_KEY_WAIT = 42;
constexpr int STEREO_VIDEO_KEY_WAIT = 20;

// Without a first frame for this long, the loop says so and shows a waiting picture, so that q works.
constexpr auto FIRST_FRAME_NOTICE = std::chrono::seconds(3);
constexpr auto SHORTEST_PAUSE = std::chrono::milliseconds(1);  // a pass never waits less

char const* const FRAME_WINDOW = "Frame";
char const* const RIGHT_WINDOW = "FrameRight";
const std::string SEPARATOR(57, '-');
const std::string LEFT_PICTURES = "../res/left/";
const std::string RIGHT_PICTURES = "../res/right/";

// The first or second half of a frame, as a region of it (no copy). Of an odd size the last row
// or column belongs to neither half.
cv::Mat half(cv::Mat const& frame, SplitMode split, bool second) {
    if (frame.empty()) return frame;
    if (split == SplitMode::Horizontal) {
        int const height = frame.rows / 2;
        return frame(cv::Rect(0, second ? height : 0, frame.cols, height));
    }
    int const width = frame.cols / 2;
    return frame(cv::Rect(second ? width : 0, 0, width, frame.rows));
}

cv::Mat next(cv::VideoCapture& capture) {
    cv::Mat frame;
    capture >> frame;
    return frame;
}

std::string modelName(int model) {
    switch (model) {
        case Calibrator::MODEL_CLASSIC: return "classic";
        case Calibrator::MODEL_FULL: return "full";
        default: return "rational";
    }
}

// The whole content of a file; empty when it cannot be read.
std::string fileContent(std::string const& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Shown in "Frame" while no frame has come yet.
cv::Mat waitingPicture(cv::Size size) {
    if (size.width < 320 || size.height < 120) size = cv::Size(640, 480);
    cv::Mat picture(size, CV_8UC3, cv::Scalar(40, 40, 40));
    cv::putText(picture, "Waiting for frames from the source...", cv::Point(20, size.height / 2 - 10),
                cv::FONT_HERSHEY_SIMPLEX, 0.6, cv::Scalar(255, 255, 255), 1, cv::LINE_AA);
    cv::putText(picture, "q: quit", cv::Point(20, size.height / 2 + 20), cv::FONT_HERSHEY_SIMPLEX, 0.6,
                cv::Scalar(255, 255, 255), 1, cv::LINE_AA);
    return picture;
}

// A working size the calibrator cannot bring frames to; found at the first frame.
struct UnusableWorkingSize : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// OpenCV's messages end with a line end of their own.
std::string withoutLineEnd(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return text;
}

class CaptureLoop {
public:
    CaptureLoop(Calibrator& calibrator, Captures& captures, LoopSettings const& settings, std::ostream& out,
                std::ostream& errors)
        : calibrator(calibrator), captures(captures), settings(settings), out(out), errors(errors) {}

    int run() {
        try {
            while (!(stereo() ? stereoIteration() : singleIteration())) {
            }
        } catch (UnusableWorkingSize const& e) {
            errors << "ERROR: " << e.what() << std::endl;
            return ERROR_STATUS;
        } catch (cv::Exception const& e) {
            errors << "ERROR: Cannot process the frames: " << withoutLineEnd(e.what()) << std::endl;
            return ERROR_STATUS;
        }
        out << "Bye." << std::endl;
        return HELP_STATUS;
    }

private:
    bool stereo() const { return settings.mode == Calibrator::STEREO; }

    int keyWait() const { return keyWaitMilliseconds(settings); }

    // Each iteration returns true when the operator quits.
    bool singleIteration() {
        cv::Mat frame = acquireSingle();
        if (frame.empty()) return actOnIdleKey(waitForFrames());
        checkWorkingSize();

        std::vector<cv::Point2d> points;
        bool const found = calibrator.DetectPoints(frame, points, true);
        cv::imshow(FRAME_WINDOW, frame);
        shownLeft = frame;

        int const key = cv::waitKeyEx(keyWait());
        if (key == KEY_PICTURE) {
            if (found) calibrator.AddPoints(points);
            printPictureCount(found);
        }
        return actOnCommonKey(key);
    }

    bool stereoIteration() {
        cv::Mat left, right;
        acquireStereo(left, right);
        if (left.empty() || right.empty()) return actOnIdleKey(waitForFrames());
        checkWorkingSize();

        const cv::Mat leftCopy = left.clone();
        const cv::Mat rightCopy = right.clone();
        std::vector<cv::Point2d> leftPoints, rightPoints;
        bool const found = calibrator.DetectStereoPoints(left, right, leftPoints, rightPoints, true);
        cv::imshow(FRAME_WINDOW, left);
        cv::imshow(RIGHT_WINDOW, right);
        shownLeft = left;
        shownRight = right;

        int const key = cv::waitKeyEx(keyWait());
        if (key == KEY_PICTURE) {
            savePictures(leftCopy, rightCopy);
            if (found) calibrator.AddStereoPoints(leftPoints, rightPoints);
            printPictureCount(found);
            ++pictureNumber;
        }
        return actOnCommonKey(key);
    }

    cv::Mat acquireSingle() {
        if (settings.split == SplitMode::None) {
            return next(settings.camera == SelectedCamera::Right ? captures.right : captures.left);
        }
        return half(next(captures.left), settings.split, settings.camera == SelectedCamera::Right);
    }

    void acquireStereo(cv::Mat& left, cv::Mat& right) {
        if (settings.split == SplitMode::None) {
            left = next(captures.left);
            right = next(captures.right);
            return;
        }
        const cv::Mat frame = next(captures.left);
        left = half(frame, settings.split, false);
        right = half(frame, settings.split, true);
    }

    void checkWorkingSize() const {
        const cv::Size size = settings.workingSize;
        if (size.width > 0 && size.height > 0) return;
        throw UnusableWorkingSize("The working size " + std::to_string(size.width) + " x " +
                                  std::to_string(size.height) +
                                  " cannot be used: '--width' and '--height' must be positive whole numbers.");
    }

    // No frame: after the first one has been shown, the windows keep showing the last frames and the
    // keys keep working, so the pictures taken can still be calibrated when a video has ended. Before
    // the first one, the loop waits quietly for a few seconds, then says so once and shows a waiting
    // picture in "Frame", where q works.
    int waitForFrames() {
        long const periodMilliseconds = settings.framePeriodMicroseconds / 1000;
        int const keyWait = static_cast<int>(std::clamp(periodMilliseconds, 1L, 1000L));
        if (shownLeft.empty()) {
            if (!waitingShown && std::chrono::steady_clock::now() - started >= FIRST_FRAME_NOTICE) {
                errors << "WARNING: No frame has come from the source yet; still waiting. Press q in the \""
                       << FRAME_WINDOW << "\" window to quit." << std::endl;
                waitingShown = true;
            }
            if (waitingShown) {
                cv::imshow(FRAME_WINDOW, waitingPicture(settings.workingSize));
                return cv::waitKeyEx(keyWait);
            }
            std::this_thread::sleep_for(std::max<std::chrono::microseconds>(
                std::chrono::microseconds(settings.framePeriodMicroseconds), SHORTEST_PAUSE));
            return -1;
        }
        cv::imshow(FRAME_WINDOW, shownLeft);
        if (stereo()) cv::imshow(RIGHT_WINDOW, shownRight);
        return cv::waitKeyEx(keyWait);
    }

    // A picture asked for while no frame arrives finds no target; nothing is written.
    bool actOnIdleKey(int key) {
        if (key == KEY_PICTURE) printPictureCount(false);
        return actOnCommonKey(key);
    }

    bool actOnCommonKey(int key) {
        if (isEnter(key)) calibrate();
        return key == KEY_QUIT;
    }

    void printPictureCount(bool added) {
        out << (added ? "New points added. Total number of pictures: "
                      : "Failed to add points. Total number of pictures: ")
            << calibrator.GetNumberOfRecords() << std::endl;
    }

    void savePictures(cv::Mat const& left, cv::Mat const& right) {
        const std::string name = std::to_string(pictureNumber) + ".jpg";
        writePicture(LEFT_PICTURES + name, left);
        writePicture(RIGHT_PICTURES + name, right);
    }

    // A failed write does not stop the snapshot; it is reported once for the whole run.
    void writePicture(std::string const& path, cv::Mat const& picture) {
        bool written = false;
        try {
            written = cv::imwrite(path, picture);
        } catch (cv::Exception const&) {
        }
        if (written || pictureFailureReported) return;
        errors << "WARNING: Cannot write the picture '" << path << "'. The stereo pictures are saved only when the "
               << "folders '" << LEFT_PICTURES << "' and '" << RIGHT_PICTURES << "' exist; the snapshots are still "
               << "taken." << std::endl;
        pictureFailureReported = true;
    }

    void calibrate() {
        cv::destroyWindow(FRAME_WINDOW);
        printSeparator();
        out << announcement(settings.mode, settings.model) << std::endl;
        try {
            float const error = stereo() ? calibrator.ComputeCalibrationStereo(settings.calibLeft, settings.calibRight,
                                                                               settings.model, true)
                                         : calibrator.ComputeCalibration(settings.model);
            out << "Calibration computed! Error = " << error << std::endl << std::endl;
            saveResult();
            // Without a completed solve there is nothing to review.
            if (!stereo() && calibrator.GetStatus() == Calibrator::STATUS_COMPLETED) calibrator.WatchReprojection();
        } catch (std::exception const& e) {
            errors << "ERROR: The calibration failed: " << withoutLineEnd(e.what()) << std::endl;
        }
        calibrator.Reset();
        printSeparator();
    }

    // The result file, under the output name or the date-stamped one the calibrator would choose.
    // When the file does not hold the result afterwards (a missing folder, a full disk), the result
    // text goes to standard output, so that it is not lost with the reset that follows.
    void saveResult() {
        const std::string stem =
            !settings.output.empty() ? settings.output : (stereo() ? "stereo" : "mono") + calibrator.currentDateTime();
        const std::string text = calibrator.SaveResult(true, stem);
        const std::string file = stem + ".json";
        if (text.empty() || fileContent(file) == text) return;
        errors << "ERROR: The calibration result could not be written to '" << file
               << "'; it follows on standard output." << std::endl;
        out << text << std::endl;
    }

    void printSeparator() { out << std::endl << SEPARATOR << std::endl << std::endl; }

    Calibrator& calibrator;
    Captures& captures;
    LoopSettings const& settings;
    std::ostream& out;
    std::ostream& errors;

    const std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
    bool waitingShown = false;  // the waiting picture replaces the missing first frame
    cv::Mat shownLeft;          // the frame last shown in "Frame"
    cv::Mat shownRight;         // and in "FrameRight"
    int pictureNumber = 0;
    bool pictureFailureReported = false;
};

}  // namespace

int keyWaitMilliseconds(LoopSettings const& settings) {
    if (settings.live) return LIVE_KEY_WAIT;
    return settings.mode == Calibrator::STEREO ? STEREO_VIDEO_KEY_WAIT : VIDEO_KEY_WAIT;
}

std::string announcement(int mode, int model) {
    return std::string(mode == Calibrator::STEREO ? "Computing stereo calibration"
                                                  : "Computing monocular calibration") +
           ", model '" + modelName(model) + "'. This may take a while...";
}

bool waitForSourcesToOpen(std::future<void>& opening, cv::Size workingSize, std::ostream& errors) {
    if (opening.wait_for(FIRST_FRAME_NOTICE) == std::future_status::ready) return true;
    errors << "WARNING: The source has not opened yet; still waiting. Press q in the \"" << FRAME_WINDOW
           << "\" window to quit." << std::endl;
    if (!displayAvailable()) {
        opening.wait();
        return true;
    }
    const cv::Mat waiting = waitingPicture(workingSize);
    while (opening.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
        cv::imshow(FRAME_WINDOW, waiting);
        if (cv::waitKeyEx(50) == KEY_QUIT) return false;
    }
    cv::destroyWindow(FRAME_WINDOW);
    return true;
}

int runCaptureLoop(Calibrator& calibrator, Captures& captures, LoopSettings const& settings, std::ostream& out,
                   std::ostream& errors) {
    return CaptureLoop(calibrator, captures, settings, out, errors).run();
}

}  // namespace cli
