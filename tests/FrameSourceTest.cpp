/*
 * Exercises how a Calibrator opens, reads and closes its frame sources: video files, GStreamer
 * pipelines, and single, paired or side-by-side cameras with videos in their place. A typical case
 * opens a source, polls until the reader thread has produced a detection, closes the source and
 * compares the captured standard output with the expected log lines. CalibratorTestPeer hands
 * ready-made captures straight to the reader and exposes its state, which is how the camera cases
 * run without a camera. A small loopback server plays the stream that falls silent, so that the
 * limits on reads and opens can be timed. The test videos are shared through videos(), and a
 * StdoutRecorder has to be alive while the logged action runs.
 */
#include "Calibrator.h"
#include "CalibratorTestPeer.h"
#include "Eventually.h"
#include "Log.h"
#include "SampleFrames.h"
#include "ScopedLogLevel.h"
#include "SourceVideos.h"
#include "StdoutRecorder.h"
#include "frames/SourceOptions.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <opencv2/imgcodecs.hpp>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using testsupport::occurrences;
using testsupport::StdoutRecorder;

constexpr auto LIMIT = 30s;  // for anything a reader does, on a loaded machine under a sanitizer

// OpenCV's own worker pool synchronises inside a library ThreadSanitizer cannot see, which it would
// report as races; without it OpenCV runs on the calling threads, and the readers still overlap
// the tests' threads.
class OpenCVOnCallingThreads : public ::testing::Environment {
public:
    // GoogleTest calls this before the first test starts, so the setting is in place before a test
    // creates a reader. Zero makes OpenCV run its parallel loops sequentially.
    void SetUp() override { cv::setNumThreads(0); }
};
::testing::Environment* const openCVOnCallingThreads = ::testing::AddGlobalTestEnvironment(new OpenCVOnCallingThreads);

// The tests share this one geometry and image size, and differ only in the mode. The unique_ptr
// lets a test destroy the calibrator at a moment of its choosing with reset().
std::unique_ptr<Calibrator> newCalibrator(int mode = Calibrator::MONOCULAR) {
    return std::make_unique<Calibrator>(cv::Size(4, 11), 0.02f, mode, 640, 480);
}

// Videos made of rendered frames, written once for the program.
testsupport::SourceVideos const& videos() { return testsupport::sourceVideos(); }

// A function that returns a value cannot use a fatal ASSERT, so a video that fails to open is
// recorded as a failure with its path and the closed capture is still returned. CAP_FFMPEG pins
// the back end, so OpenCV does not choose another one for the same file.
std::unique_ptr<cv::VideoCapture> openedVideo(std::string const& path) {
    auto capture = std::make_unique<cv::VideoCapture>(path, cv::CAP_FFMPEG);
    EXPECT_TRUE(capture->isOpened()) << path;
    return capture;
}

// Largest distance between detected and true centres; infinite when the counts differ.
double largestError(std::vector<cv::Point2d> const& detected, std::vector<cv::Point2d> const& truth) {
    // Infinity makes an EXPECT_LT against the tolerance fail when nothing, or only part of the
    // sheet, was found. An empty detection counts as infinite even if the truth were empty too, so
    // two empty lists do not pass as a perfect match.
    if (detected.size() != truth.size() || detected.empty()) return std::numeric_limits<double>::infinity();
    double largest = 0;
    // Points are paired by index, so the order of the centres is checked along with their
    // positions. Distances of 0.4, 1.2 and 0.9 pixels give 1.2: one stray centre decides the
    // result, where an average would hide it.
    for (size_t i = 0; i < truth.size(); ++i) largest = std::max(largest, cv::norm(detected[i] - truth[i]));
    return largest;
}

constexpr double CENTRE_TOLERANCE = 1.5;  // pixels, through Motion JPEG

// ---------------------------------------------------------------------------------------------
// Reading the options

struct SplitCase {
    std::string text;
    char delimiter;
    std::vector<std::string> pieces;
};

class Split : public ::testing::TestWithParam<SplitCase> {};

// Both overloads are held to the same pieces. The one that takes a vector must append behind what
// is already there, which the element "kept" would show if it were overwritten or cleared.
TEST_P(Split, CutsAtEveryDelimiterAndDropsOnlyATrailingEmptyPiece) {
    SplitCase const& c = GetParam();
    EXPECT_EQ(Calibrator::split(c.text, c.delimiter), c.pieces);

    std::vector<std::string> appended{"kept"};
    Calibrator::split(c.text, c.delimiter, appended);
    std::vector<std::string> expected{"kept"};
    expected.insert(expected.end(), c.pieces.begin(), c.pieces.end());
    EXPECT_EQ(appended, expected);
}

// The expected pieces are those a loop over std::getline gives. "a  b" has an empty piece between
// its two blanks, "a  " loses just the last of its two empty pieces, and the empty text has no
// piece at all. "startingFrame=" gives one piece and "startingFrame=1=2" three, so neither comes
// out as exactly a name and a value.
INSTANTIATE_TEST_SUITE_P(
    FrameSources, Split,
    ::testing::Values(SplitCase{"movie.mp4 startingFrame=120", ' ', {"movie.mp4", "startingFrame=120"}},
                      SplitCase{"a  b", ' ', {"a", "", "b"}}, SplitCase{" a", ' ', {"", "a"}},
                      SplitCase{"a ", ' ', {"a"}}, SplitCase{"a  ", ' ', {"a", ""}}, SplitCase{"", ' ', {}},
                      SplitCase{"startingFrame=", '=', {"startingFrame"}},
                      SplitCase{"startingFrame=1=2", '=', {"startingFrame", "1", "2"}},
                      SplitCase{"no delimiter", ',', {"no delimiter"}}));

struct ContentCase {
    // Becomes the suffix of the test's name, so it has to be unique among the cases and made of
    // letters and digits.
    std::string name;
    std::string content;
    std::string location;
    // The value expected after the whole text is read; nullopt means that no piece supplied a
    // usable number.
    std::optional<int> startingFrame;
    size_t invalidLines;  // "Invalid startingFrame value." warnings
};

class Content : public ::testing::TestWithParam<ContentCase> {};

TEST_P(Content, AWellFormedTrailingSuffixIsCutOffTheLocation) {
    ContentCase const& c = GetParam();
    // Trace level lets the INFO line through whatever level was set before, and makes the check
    // for silence below a strict one.
    testsupport::ScopedLogLevel const level(Log::LEVEL_TRACE);
    StdoutRecorder log;
    const SourceOptions::Content parsed = SourceOptions::parseContent(c.content);
    const std::string lines = log.text();

    EXPECT_EQ(parsed.location, c.location);
    EXPECT_EQ(parsed.startingFrame, c.startingFrame);
    EXPECT_EQ(occurrences(lines, "WARN  : Invalid startingFrame value.\n"), c.invalidLines) << lines;
    if (c.startingFrame) {
        // The newline after the number belongs to the check: without it an expected 12 would also
        // match a logged 120.
        EXPECT_THAT(lines, HasSubstr("INFO  : Start frame position set to " + std::to_string(*c.startingFrame) + "\n"));
    } else {
        EXPECT_THAT(lines, Not(HasSubstr("Start frame position")));
    }
    // Pieces that are ignored silently must leave no line at all, even at trace level. The cases
    // with a warning are left out because their output cannot be empty.
    if (!c.startingFrame && c.invalidLines == 0) {
        EXPECT_EQ(lines, "");
    }
}

// The location is the first piece, even when that piece itself looks like the suffix, as in
// "startingFrame=5 clip.avi". In the LastValidWins case 3 is accepted, x is reported, 9 replaces
// 3, and y is reported without disturbing 9, which gives 9 and two warnings. 99999999999 lies
// above the int maximum of 2147483647 and is reported like a text that is no number. "clip.avi "
// splits into one piece, so the text is kept whole with its trailing blank.
INSTANTIATE_TEST_SUITE_P(
    FrameSources, Content,
    ::testing::Values(
        ContentCase{"Plain", "movie.mp4", "movie.mp4", std::nullopt, 0},
        ContentCase{"StartFrame", "movie.mp4 startingFrame=120", "movie.mp4", 120, 0},
        ContentCase{"StartFrameFirst", "startingFrame=5 clip.avi", "startingFrame=5", 5, 0},
        ContentCase{"NoNumberIsReportedAndTheFirstPieceOpened", "startingFrame=abc x.mp4", "startingFrame=abc",
                    std::nullopt, 1},
        ContentCase{"NothingAfterTheEqualsSignIsIgnoredSilently", "clip.avi startingFrame=", "clip.avi", std::nullopt,
                    0},
        ContentCase{"MoreThanOneEqualsSignIsIgnoredSilently", "clip.avi startingFrame=1=2", "clip.avi", std::nullopt,
                    0},
        ContentCase{"ReadAsStoiReadsDigitsUpToTheFirstOther", "clip.avi startingFrame=12abc", "clip.avi", 12, 0},
        ContentCase{"LeadingBlanksAndSign", "clip.avi startingFrame=\t-7", "clip.avi", -7, 0},
        ContentCase{"OutsideTheIntRange", "clip.avi startingFrame=99999999999", "clip.avi", std::nullopt, 1},
        ContentCase{"LastValidWins", "clip.avi startingFrame=3 startingFrame=x startingFrame=9 startingFrame=y",
                    "clip.avi", 9, 2},
        ContentCase{"AnywhereInAPiece", "clip.avi my_startingFrame=4", "clip.avi", 4, 0},
        ContentCase{"OnePieceIsTheWholeText", "clip.avi ", "clip.avi ", std::nullopt, 0},
        ContentCase{"TwoSpacesGiveAnEmptyPiece", "clip.avi  startingFrame=2", "clip.avi", 2, 0}),
    [](const ::testing::TestParamInfo<ContentCase>& info) { return info.param.name; });

struct ConcatenatedCase {
    // The size the capture says it delivers, as against the size that was asked for; only the
    // proportions of the two are compared, not their pixel counts.
    cv::Size reported;
    cv::Size requested;
    bool concatenated;
};

class ConcatenatedCamera : public ::testing::TestWithParam<ConcatenatedCase> {};

TEST_P(ConcatenatedCamera, TwiceTheRequestedAspectRatioOrMoreInSinglePrecision) {
    ConcatenatedCase const& c = GetParam();
    EXPECT_EQ(SourceOptions::concatenatedStereo(c.reported, c.requested), c.concatenated)
        << c.reported << " for " << c.requested;
}

// For 640x480 the ratio is 1.333, so the threshold is 2.667: 2560/720 is 3.556 and passes,
// 1280/480 meets it exactly, and 1280/720 is 1.778 and fails. A zero height on either side must
// give false, although 1280/0 in floating point is infinite and would compare as wide enough.
INSTANTIATE_TEST_SUITE_P(FrameSources, ConcatenatedCamera,
                         ::testing::Values(ConcatenatedCase{{2560, 720}, {640, 480}, true},
                                           ConcatenatedCase{{1280, 480}, {640, 480}, true},  // exactly twice
                                           ConcatenatedCase{{1279, 480}, {640, 480}, false},
                                           ConcatenatedCase{{640, 480}, {640, 480}, false},
                                           ConcatenatedCase{{1280, 720}, {640, 480}, false},
                                           ConcatenatedCase{{1280, 720}, {1280, 720}, false},
                                           // below twice in exact arithmetic, twice in single precision
                                           ConcatenatedCase{{9005, 4501}, {3001, 3000}, true},
                                           ConcatenatedCase{{1280, 0}, {640, 480}, false},
                                           ConcatenatedCase{{1280, 480}, {640, 0}, false},
                                           ConcatenatedCase{{0, 0}, {0, 0}, false}));

// ---------------------------------------------------------------------------------------------
// Opening and closing

TEST(FrameSources, ContentOnAVideoIsReadAndDetectedUntilItIsClosed) {
    auto calibrator = newCalibrator();
    testsupport::ScopedLogLevel const level(Log::LEVEL_TRACE);
    StdoutRecorder log;
    ASSERT_TRUE(calibrator->OpenFFmpegContent(videos().target));
    EXPECT_TRUE(testsupport::eventually([&] { return calibrator->IsDetected(); })) << "no frame was detected";
    calibrator->CloseFFmpegContent();
    EXPECT_FALSE(CalibratorTestPeer::readerRunning(*calibrator));

    // The log is compared whole, so opening the video and reading its frames must not print a line
    // even at trace level. The order matters as well: the reader is waited for before the capture
    // it reads from is released.
    EXPECT_EQ(log.text(),
              "TRACE : Waiting for FFmpeg content thread to finish\n"
              "DEBUG : Release FFmpeg content\n"
              "DEBUG : FFmpeg content closed\n");
}

// The error lines of a log, whole.
std::string errorLines(std::string const& log) {
    std::istringstream lines(log);
    std::string line, errors;
    while (std::getline(lines, line)) {
        // rfind with position 0 can match only at the start of the line, so a message that merely
        // contains "ERROR : " further on is not taken. getline has removed the newline, which is
        // put back so that the result compares directly with the logged text.
        if (line.rfind("ERROR : ", 0) == 0) errors += line + "\n";
    }
    return errors;
}

// Contents that are no video and pipelines that do not parse or give no frames: each is refused
// with its one line, no reader runs, and the calibrator opens a good source afterwards.
TEST(FrameSources, SourcesThatDoNotOpenAreReportedWithTheWholeText) {
    testsupport::ScratchDirectory const& directory = videos().directory;
    const std::string text = directory.file("not-a-video.avi");
    const std::string empty = directory.file("empty.mp4");
    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // file before a source tries to open it.
    std::ofstream(text) << "this is text, not a video\n";
    // The braces are needed: with parentheses the line would be parsed as the declaration of a
    // variable named empty. The temporary creates a file of zero bytes and closes it.
    std::ofstream{empty};
    struct Case {
        char const* name;
        bool pipeline;  // OpenGstreamerPipe, else OpenFFmpegContent
        std::string source;
    };
    // The cases fail at different stages: some pipelines do not parse, one names a property the
    // element does not have, one parses but has no appsink to take frames from, and one decodes a
    // file that holds no video. The missing file carries a start frame suffix because the error
    // line has to repeat the source text with its suffix.
    const Case cases[] = {
        {"MissingFile", false, directory.file("missing.avi") + " startingFrame=3"},
        {"TextFile", false, text},
        {"TextFileFromAFrame", false, text + " startingFrame=2"},
        {"EmptyFile", false, empty},
        {"Folder", false, directory.path().string()},
        {"NoLocation", false, ""},
        {"UnknownElement", true, "videotestsrc ! no_such_element_here ! appsink"},
        {"EmptyLink", true, "videotestsrc ! ! appsink"},
        {"LinkToNothing", true, "videotestsrc !"},
        {"UnclosedBin", true, "( videotestsrc ! appsink"},
        {"NoSuchProperty", true, "videotestsrc no-such-property=1 ! appsink"},
        {"NoAppsink", true, "videotestsrc num-buffers=3 ! fakesink"},
        {"NoPipeline", true, ""},
        {"TextFileDecoded", true, "filesrc location=" + text + " ! decodebin ! videoconvert ! appsink"},
    };
    // One calibrator goes through the whole list on purpose. If a failed open left something
    // behind, the next open would be refused with an "already opened" line and the comparison of
    // the error lines would fail.
    auto calibrator = newCalibrator();
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        bool opened = true;
        std::string printed;
        {
            StdoutRecorder log;  // assertions wait until it is gone: their messages would be recorded
            opened = c.pipeline ? calibrator->OpenGstreamerPipe(c.source) : calibrator->OpenFFmpegContent(c.source);
            printed = log.text();
        }
        EXPECT_FALSE(opened);
        // Only the ERROR lines are compared, so a warning printed beside them does not matter, but
        // a second error line does.
        EXPECT_EQ(errorLines(printed),
                  (c.pipeline ? "ERROR : Could not open pipe " : "ERROR : Could not open content ") + c.source + "\n");
        EXPECT_FALSE(CalibratorTestPeer::readerRunning(*calibrator));
    }
    ASSERT_TRUE(calibrator->OpenFFmpegContent(videos().target));
    EXPECT_TRUE(testsupport::eventually([&] { return calibrator->IsDetected(); })) << "no frame was detected";
    calibrator->CloseFFmpegContent();
}

// The location is never taken as a pipeline, whose elements could write files. Tabs keep the
// pipeline in one piece.
TEST(FrameSources, ContentIsNeverBuiltIntoAPipeline) {
    auto calibrator = newCalibrator();
    const std::string written = videos().directory.file("written.raw");
    // The tee feeds two branches. The one ending in filesink would create the file if the pipeline
    // ran, and the one ending in appsink gives OpenCV a place to take frames from, so the text
    // would be usable if it were handed on as a pipeline. Splitting at blanks finds none here and
    // leaves the text whole.
    const std::string pipeline =
        "videotestsrc\tnum-buffers=3\t!\ttee\tname=t\t!\tqueue\t!\tfilesink\tlocation=" + written +
        "\tt.\t!\tqueue\t!\tvideoconvert\t!\tappsink";
    StdoutRecorder log;
    EXPECT_FALSE(calibrator->OpenFFmpegContent(pipeline));
    calibrator->CloseFFmpegContent();
    // The file is the evidence, rather than the return value: an open that built the pipeline and
    // then gave false would still have written it.
    EXPECT_FALSE(std::filesystem::exists(written));
}

TEST(FrameSources, PipelinesOpen) {
    auto calibrator = newCalibrator();
    testsupport::ScopedLogLevel const level(Log::LEVEL_TRACE);
    {
        StdoutRecorder log;
        ASSERT_TRUE(calibrator->OpenGstreamerPipe("filesrc location=" + videos().target +
                                                  " ! decodebin ! videoconvert ! appsink"));
        EXPECT_TRUE(testsupport::eventually([&] { return calibrator->IsDetected(); })) << "no frame was detected";
        calibrator->CloseGstreamerPipe();
        // The closing lines are looked for as one consecutive block, in the order wait, release,
        // closed. Other lines printed while the pipeline is open are accepted.
        EXPECT_THAT(log.text(), HasSubstr("TRACE : Waiting for gstreamer pipe thread to finish\n"
                                          "DEBUG : Release gstreamer pipe\n"
                                          "DEBUG : Gstreamer pipe closed\n"));
    }
    {
        StdoutRecorder log;
        // This pipeline ends by itself after five frames, so the close may meet a source that has
        // already run out. It must report the pipe closed all the same. No detection is awaited,
        // as the test picture carries no sheet.
        EXPECT_TRUE(calibrator->OpenGstreamerPipe("videotestsrc num-buffers=5 ! videoconvert ! appsink"));
        calibrator->CloseGstreamerPipe();
        EXPECT_THAT(log.text(), HasSubstr("DEBUG : Gstreamer pipe closed\n"));
    }
}

// Each open refuses while any kind of source is open, with its own line; the source stays.
TEST(FrameSources, EveryOpenRefusesWhileAnySourceIsOpen) {
    const std::string pipeline = "videotestsrc ! videoconvert ! appsink";
    const std::vector<std::pair<std::string, std::function<bool(Calibrator&)>>> opens = {
        {"FFmpeg content", [](Calibrator& c) { return c.OpenFFmpegContent(videos().blank); }},
        {"Gstreamer pipe", [&](Calibrator& c) { return c.OpenGstreamerPipe(pipeline); }},
    };
    // The line names the kind of source that is being asked for, not the one that is open: content
    // refused because of a pipeline still says "FFmpeg content is already opened." The stereo open
    // names its left camera.
    const std::vector<std::pair<std::string, std::function<bool(Calibrator&)>>> refusals = {
        {"Native camera is already opened.", [](Calibrator& c) { return c.OpenNativeCamera(0, 640, 480, 30, -1); }},
        {"Native left camera is already opened.",
         [](Calibrator& c) { return c.OpenNativeStereoCamera(0, 1, 640, 480, 30); }},
        {"FFmpeg content is already opened.", [](Calibrator& c) { return c.OpenFFmpegContent(videos().target); }},
        {"Gstreamer pipe is already opened.", [&](Calibrator& c) { return c.OpenGstreamerPipe(pipeline); }},
    };
    for (auto const& [kind, open] : opens) {
        auto calibrator = newCalibrator();
        ASSERT_TRUE(open(*calibrator)) << kind;
        for (auto const& [line, refused] : refusals) {
            StdoutRecorder log;
            EXPECT_FALSE(refused(*calibrator)) << kind << ": " << line;
            // The exact comparison shows that the refusal is the sole effect in the log. An open
            // that closed the running source to make room would add lines and fail here.
            EXPECT_EQ(log.text(), "ERROR : " + line + "\n") << kind;
        }
        // Checked after all the refusals, so none of them may have stopped the reader of the
        // source that was open first.
        EXPECT_TRUE(CalibratorTestPeer::readerRunning(*calibrator)) << kind;
        // The same close is used for both kinds of source, so it has to stop the reader of a
        // pipeline as well.
        calibrator->CloseFFmpegContent();
        EXPECT_FALSE(CalibratorTestPeer::readerRunning(*calibrator)) << kind;
    }
}

// The stereo open checks its right camera too: a single-camera close of a pair leaves it open.
TEST(FrameSources, StereoOpenRefusesWhileTheRightCameraIsStillOpen) {
    auto calibrator = newCalibrator(Calibrator::STEREO);
    // The peer takes the left or only capture, the right capture or null, whether one picture
    // holds both views side by side, and the split selection. Here two separate videos form the
    // pair.
    CalibratorTestPeer::startReaderOn(*calibrator, openedVideo(videos().left), openedVideo(videos().right), false, -1);
    // This frees the left side only, so the stereo open below gets past its check of the left
    // camera and is refused by the check of the right one. With both still open, the line would
    // name the left camera.
    calibrator->CloseNativeCamera();
    StdoutRecorder log;
    EXPECT_FALSE(calibrator->OpenNativeStereoCamera(0, 1, 640, 480, 30));
    EXPECT_EQ(log.text(), "ERROR : Native right camera is already opened.\n");
}

struct CloseCase {
    std::string name;
    // Called twice on the same calibrator, before anything was opened and again after one source
    // has come and gone.
    std::function<void(Calibrator&)> close;
    std::string neverOpened;  // what the close logs on a calibrator that never opened anything
    std::string notOpened;    // what it logs after an open and a close
};

class CloseWithoutSource : public ::testing::TestWithParam<CloseCase> {};

// A close is silent as long as the calibrator has had no source, and complains once one was opened
// and closed. The source in between is FFmpeg content for each case, so the complaint does not
// depend on having opened the same kind that is being closed.
TEST_P(CloseWithoutSource, NothingBeforeAnyOpenAndTheNotOpenedLineAfterAClose) {
    CloseCase const& c = GetParam();
    testsupport::ScopedLogLevel const level(Log::LEVEL_TRACE);
    auto calibrator = newCalibrator();
    {
        StdoutRecorder log;
        c.close(*calibrator);
        EXPECT_EQ(log.text(), c.neverOpened);
    }
    ASSERT_TRUE(calibrator->OpenFFmpegContent(videos().blank));
    calibrator->CloseFFmpegContent();
    {
        StdoutRecorder log;
        c.close(*calibrator);
        EXPECT_EQ(log.text(), c.notOpened);
    }
}

const std::string LEFT_NOT_OPENED = "ERROR : Can't close left native camera. Left camera is not opened.\n";
const std::string RIGHT_NOT_OPENED = "ERROR : Can't close right native camera. Right camera is not opened.\n";

// The stereo close is the exception: it complains about both cameras, left first, even on a fresh
// calibrator, so its two expected texts are the same. The other three expect an empty log the
// first time.
INSTANTIATE_TEST_SUITE_P(
    FrameSources, CloseWithoutSource,
    ::testing::Values(CloseCase{"NativeCamera", [](Calibrator& c) { c.CloseNativeCamera(); }, "",
                                "ERROR : Can't close native camera. Native camera is not opened.\n"},
                      CloseCase{"FFmpegContent", [](Calibrator& c) { c.CloseFFmpegContent(); }, "",
                                "ERROR : Can't close FFmpeg content. FFmpeg content is not opened.\n"},
                      CloseCase{"GstreamerPipe", [](Calibrator& c) { c.CloseGstreamerPipe(); }, "",
                                "ERROR : Can't close gstreamer pipe. Pipe is not opened.\n"},
                      CloseCase{"StereoNativeCamera", [](Calibrator& c) { c.CloseStereoNativeCamera(); },
                                LEFT_NOT_OPENED + RIGHT_NOT_OPENED, LEFT_NOT_OPENED + RIGHT_NOT_OPENED}),
    [](const ::testing::TestParamInfo<CloseCase>& info) { return info.param.name; });

TEST(FrameSources, ClosingACameraAndACameraPairLogsEachStep) {
    testsupport::ScopedLogLevel const level(Log::LEVEL_TRACE);
    {
        auto calibrator = newCalibrator();
        // The recorder is created after the reader has started, so the comparison covers the lines
        // from then on, which must be those of the close alone.
        CalibratorTestPeer::startReaderOn(*calibrator, openedVideo(videos().blank), nullptr, false, -1);
        StdoutRecorder log;
        calibrator->CloseNativeCamera();
        EXPECT_EQ(log.text(),
                  "TRACE : Waiting for camera thread to finish\n"
                  "DEBUG : Release camera\n"
                  "DEBUG : Camera closed\n");
    }
    {
        auto calibrator = newCalibrator(Calibrator::STEREO);
        CalibratorTestPeer::startReaderOn(*calibrator, openedVideo(videos().left), openedVideo(videos().right), false,
                                          -1);
        StdoutRecorder log;
        calibrator->CloseStereoNativeCamera();
        // There is one waiting line for two cameras because a single reader serves the pair. Both
        // captures are released after that wait, the left one first.
        EXPECT_EQ(log.text(),
                  "TRACE : Waiting for camera thread to finish\n"
                  "DEBUG : Release left camera\n"
                  "DEBUG : Left camera closed\n"
                  "DEBUG : Release right camera\n"
                  "DEBUG : Right camera closed\n");
        EXPECT_FALSE(CalibratorTestPeer::readerRunning(*calibrator));
    }
}

// The second reader must not find the stop request of the first close still set.
TEST(FrameSources, ASourceOpenedAfterACloseIsReadAgain) {
    auto calibrator = newCalibrator();
    ASSERT_TRUE(calibrator->OpenFFmpegContent(videos().blank));
    calibrator->CloseFFmpegContent();
    // The blank video must leave no detection behind. Otherwise the wait for the second source
    // could succeed at once on an old result.
    ASSERT_FALSE(calibrator->IsDetected());

    ASSERT_TRUE(calibrator->OpenFFmpegContent(videos().target));
    EXPECT_TRUE(testsupport::eventually([&] { return calibrator->IsDetected(); }))
        << "the second source delivered nothing";
    calibrator->CloseFFmpegContent();

    // The third source is the blank video again, so here the sign that its frames arrive is the
    // detection turning false after the target made it true. It also switches from FFmpeg content
    // to a pipeline on the same calibrator.
    ASSERT_TRUE(
        calibrator->OpenGstreamerPipe("filesrc location=" + videos().blank + " ! decodebin ! videoconvert ! appsink"));
    EXPECT_TRUE(testsupport::eventually([&] { return !calibrator->IsDetected(); }))
        << "the third source delivered nothing";
    calibrator->CloseGstreamerPipe();
}

// A close that follows the open at once still finds the reader and waits for it.
TEST(FrameSources, CloseRightAfterOpenWaitsForTheReader) {
    auto calibrator = newCalibrator();
    // Without a wait for a detection, the close can land anywhere in the start of the reader.
    // Repeating the pair gives it several chances to do so, and each round also needs the previous
    // one to have left no source open.
    for (int i = 0; i < 5; ++i) {
        ASSERT_TRUE(calibrator->OpenFFmpegContent(videos().target));
        calibrator->CloseFFmpegContent();
        EXPECT_FALSE(CalibratorTestPeer::readerRunning(*calibrator));
    }
}

TEST(FrameSources, DestroyingACalibratorStopsItsReaderFirst) {
    for (int i = 0; i < 3; ++i) {
        auto calibrator = newCalibrator();
        ASSERT_TRUE(calibrator->OpenFFmpegContent(videos().target));
        calibrator.reset();  // under AddressSanitizer a reader outliving it would be caught here
    }
    // The rounds above destroy the calibrator right after the open, when the reader may hardly
    // have begun. Here a detection is awaited first, so the destruction meets a reader that is
    // certainly processing frames.
    auto calibrator = newCalibrator();
    ASSERT_TRUE(calibrator->OpenFFmpegContent(videos().target));
    ASSERT_TRUE(testsupport::eventually([&] { return calibrator->IsDetected(); }));
    calibrator.reset();
}

// The opens are expected to fail, so the test needs a machine on which camera 0 cannot be opened.
// The camera number in the error line is what shows that the negative index was turned into zero.
TEST(FrameSources, NegativeCameraIndexOpensCameraZero) {
    auto calibrator = newCalibrator();
    {
        StdoutRecorder log;
        EXPECT_FALSE(calibrator->OpenNativeCamera(-3, 640, 480, 30, 7));
        EXPECT_THAT(log.text(), HasSubstr("ERROR : Could not open camera 0\n"));
        // The last argument of OpenNativeCamera is stored even though no camera opens, so a failed
        // open still changes the split selection.
        EXPECT_EQ(CalibratorTestPeer::splitSelect(*calibrator), 7) << "kept although the open failed";
    }
    {
        StdoutRecorder log;
        EXPECT_FALSE(calibrator->OpenNativeStereoCamera(-1, -2, 640, 480, 30));
        // The left camera is tried first, and its failure ends the open.
        EXPECT_THAT(log.text(), HasSubstr("ERROR : Could not open left camera 0\n"));
    }
    EXPECT_FALSE(CalibratorTestPeer::readerRunning(*calibrator));
}

// Without a display the window system would end the process; the preview stays without a window.
// Runs while no other thread of the program is busy, since it changes the environment.
TEST(FrameSources, PreviewWithoutADisplayIsReportedAndFramesStillFlow) {
    std::vector<std::pair<std::string, std::string>> saved;
    for (char const* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}) {
        // The value is copied into a string before unsetenv, because the pointer from getenv need
        // not stay valid once the environment changes. A variable that was not set is not
        // recorded, so the restore below leaves it unset instead of setting it to an empty text.
        if (char const* value = std::getenv(name)) saved.emplace_back(name, value);
        unsetenv(name);
    }
    {
        auto calibrator = newCalibrator();
        StdoutRecorder log;
        calibrator->OpenPreview();
        EXPECT_THAT(log.text(), HasSubstr("ERROR : No display for the preview window.\n"));
        ASSERT_TRUE(calibrator->OpenFFmpegContent(videos().target));
        EXPECT_TRUE(testsupport::eventually([&] { return calibrator->IsDetected(); })) << "no frame was detected";
        calibrator->CloseFFmpegContent();
        calibrator->ClosePreview();
    }
    // Runs after the block above has destroyed its calibrator, so no reader is left when the
    // environment changes back.
    for (auto const& [name, value] : saved) setenv(name.c_str(), value.c_str(), 1);
}

// ---------------------------------------------------------------------------------------------
// The reader on camera pairs and concatenated cameras, with videos in place of the cameras

TEST(FrameSources, ReaderDetectsBothViewsOfACameraPair) {
    auto calibrator = newCalibrator(Calibrator::STEREO);
    CalibratorTestPeer::startReaderOn(*calibrator, openedVideo(videos().left), openedVideo(videos().right), false, -1);
    CalibratorTestPeer::Detection detection;
    EXPECT_TRUE(testsupport::eventually([&] {
        // The detection is copied out on each poll. The last copy is the one that ended the wait,
        // and it stays usable after the close, when the centres are compared.
        detection = CalibratorTestPeer::lastDetection(*calibrator);
        return !detection.left.empty();
    })) << "no stereo detection";
    calibrator->CloseStereoNativeCamera();
    EXPECT_LT(largestError(detection.left, videos().truth.left.centres), CENTRE_TOLERANCE);
    EXPECT_LT(largestError(detection.right, videos().truth.right.centres), CENTRE_TOLERANCE);
}

struct SplitSelectCase {
    std::string name;
    // Which half of the wide picture is detected: -1 and values such as 2 take the left, 1 takes
    // the right, and 0 is used with the stereo mode to take both.
    int splitSelect;
    int mode;
    bool detectsRightView;  // the single detection is the right view's (else the left view's)
};

class ConcatenatedReader : public ::testing::TestWithParam<SplitSelectCase> {};

TEST_P(ConcatenatedReader, DetectsTheHalvesSplitSelectAsks) {
    SplitSelectCase const& c = GetParam();
    auto calibrator = newCalibrator(c.mode);
    // One capture and no right one, with the flag set that says each picture holds both views. The
    // reader therefore has to cut the frames itself.
    CalibratorTestPeer::startReaderOn(*calibrator, openedVideo(videos().sideBySide), nullptr, true, c.splitSelect);
    CalibratorTestPeer::Detection detection;
    EXPECT_TRUE(testsupport::eventually([&] {
        detection = CalibratorTestPeer::lastDetection(*calibrator);
        return !detection.left.empty();
    })) << "no detection";
    calibrator->CloseNativeCamera();

    testsupport::StereoView const& truth = videos().truth;
    if (c.mode == Calibrator::STEREO) {
        EXPECT_LT(largestError(detection.left, truth.left.centres), CENTRE_TOLERANCE);
        EXPECT_LT(largestError(detection.right, truth.right.centres), CENTRE_TOLERANCE);
    } else {
        auto const& expected = c.detectsRightView ? truth.right.centres : truth.left.centres;
        auto const& other = c.detectsRightView ? truth.left.centres : truth.right.centres;
        // In monocular mode the one detection is reported in the left slot, whichever half it came
        // from, so the right half's centres are looked for there too.
        EXPECT_LT(largestError(detection.left, expected), CENTRE_TOLERANCE);
        // The detection must be more than 15 pixels away from the other view's centres, so taking
        // the wrong half cannot pass. An empty detection would pass here as infinitely far away,
        // but the check above has then already failed.
        EXPECT_GT(largestError(detection.left, other), 10 * CENTRE_TOLERANCE);
        // The right slot staying empty shows that the second half was not detected along with the
        // first.
        EXPECT_TRUE(detection.right.empty());
    }
}

INSTANTIATE_TEST_SUITE_P(FrameSources, ConcatenatedReader,
                         ::testing::Values(SplitSelectCase{"LeftHalf", -1, Calibrator::MONOCULAR, false},
                                           SplitSelectCase{"RightHalf", 1, Calibrator::MONOCULAR, true},
                                           SplitSelectCase{"BothAsAPair", 0, Calibrator::STEREO, false},
                                           SplitSelectCase{"OtherValueDetectsTheLeftHalf", 2, Calibrator::MONOCULAR,
                                                           false}),
                         [](const ::testing::TestParamInfo<SplitSelectCase>& info) { return info.param.name; });

// A whole-frame source opened after a concatenated camera gets its frames whole.
TEST(FrameSources, ContentAfterAConcatenatedCameraIsNotSplit) {
    auto calibrator = newCalibrator();
    // Leaves the calibrator with the flag for side-by-side frames set. Opening content has to
    // clear it, which is checked right after the open.
    CalibratorTestPeer::startReaderOn(*calibrator, openedVideo(videos().blank), nullptr, true, -1);
    calibrator->CloseNativeCamera();
    ASSERT_TRUE(calibrator->OpenFFmpegContent(videos().target));
    EXPECT_FALSE(CalibratorTestPeer::concatenatedStereo(*calibrator));
    EXPECT_TRUE(testsupport::eventually([&] { return calibrator->IsDetected(); })) << "the halves hide the sheet";
    calibrator->CloseFFmpegContent();
}

// The single-camera close of a pair leaves the right camera open; a source opened next is still
// read alone.
TEST(FrameSources, ContentAfterACameraPairIsNotPaired) {
    auto calibrator = newCalibrator();
    // The left capture is closed below while the right one stays open, so a reader that paired
    // whatever captures it finds would join the next source with this one. The calibrator is
    // monocular, and the next source must give its detection alone.
    CalibratorTestPeer::startReaderOn(*calibrator, openedVideo(videos().blank), openedVideo(videos().left), false, -1);
    calibrator->CloseNativeCamera();
    ASSERT_TRUE(calibrator->OpenFFmpegContent(videos().target));
    EXPECT_TRUE(testsupport::eventually([&] { return calibrator->IsDetected(); })) << "read as a pair";
    calibrator->CloseFFmpegContent();
}

// Every pair of frames raises the size error; each is logged and the reader goes on to the next.
TEST(FrameSources, ReaderLogsAnErrorOfEachFrameAndGoesOn) {
    auto calibrator = newCalibrator(Calibrator::STEREO);
    StdoutRecorder log;
    // The two videos have frames of different sizes, so OpenCV's size assertion fails for each
    // pair. The text searched for below is the condition of that assertion.
    CalibratorTestPeer::startReaderOn(*calibrator, openedVideo(videos().left), openedVideo(videos().smallRight), false,
                                      -1);
    const std::string error = "mFrameLeft.size() == mFrameRight.size()";
    EXPECT_TRUE(log.waitFor(error, 3, LIMIT)) << log.text();
    // Three errors have been logged by now and the reader must still be there: an error belongs to
    // its frame and does not end the thread.
    EXPECT_TRUE(CalibratorTestPeer::readerRunning(*calibrator));
    calibrator->CloseStereoNativeCamera();
    const std::string lines = log.text();
    // Exactly three, counted after the close has stopped the reader. Together with the next check
    // it shows that each failed pair gives one ERROR line and that neither the end of the videos
    // nor the close adds another.
    EXPECT_EQ(occurrences(lines, error), 3u) << lines;
    EXPECT_EQ(occurrences(lines, "ERROR : "), 3u) << lines;
}

// ---------------------------------------------------------------------------------------------
// A live stream that stops sending

// A multipart JPEG server on the loopback (a free port it picks itself): sends `frames` parts of
// the JPEG, then holds the connection open without a byte more until it is told to hang up.
class StallingServer {
public:
    // Port 0 lets the system choose a free port, which getsockname then reads back, so bind has to
    // come before it. The socket is already listening when the constructor returns, so a client
    // may connect at once, even before the thread reaches accept().
    StallingServer(std::vector<unsigned char> jpeg, int frames) {
        listener = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = 0;
        EXPECT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        EXPECT_EQ(::listen(listener, 1), 0);
        socklen_t length = sizeof address;
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
        port = ntohs(address.sin_port);
        // The thread is started in the body because mutex and changed are declared after server
        // and would not exist yet in the initialiser list. The JPEG is moved into the lambda, so
        // its bytes live as long as the thread needs them.
        server = std::thread([this, jpeg = std::move(jpeg), frames] { serve(jpeg, frames); });
    }
    // The hang-up must come before the join, or the join would last until the wait in serve() runs
    // out. The listener is closed last because the thread uses it in accept(). A client must have
    // connected, since the thread leaves accept() only then.
    ~StallingServer() {
        hangUp();
        server.join();
        ::close(listener);
    }
    // May be called more than once, as the tests call it and the destructor calls it again. The
    // flag stays set, so a hang-up that comes before serve() reaches its wait is not lost.
    void hangUp() {
        std::lock_guard<std::mutex> lock(mutex);
        hungUp = true;
        changed.notify_all();
    }
    // Gives false if no client has come within LIMIT. A connection made before the call is noticed
    // at once, because the predicate looks at the flag before waiting.
    bool awaitConnection() {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, LIMIT, [this] { return connected; });
    }
    int port = 0;

private:
    // Serves a single connection. With frames at 0 it accepts and stays silent, which stalls an
    // open; with 1 it sends a picture first, which lets the open succeed and stalls the read after
    // it.
    void serve(std::vector<unsigned char> const& jpeg, int frames) {
        int const connection = ::accept(listener, nullptr, nullptr);
        {
            std::lock_guard<std::mutex> lock(mutex);
            connected = true;
            changed.notify_all();
        }
        if (connection < 0) return;
        // MSG_NOSIGNAL matters because the client may already have gone: without it, writing to a
        // closed connection raises SIGPIPE, which by default ends the whole test program.
        for (int i = 0; i < frames; ++i) {
            // Content-Length states where the picture ends. The end would otherwise be marked by
            // the next boundary, and after the last part none is sent.
            const std::string head =
                "--ThisRandomString\r\nContent-Type: image/jpeg\r\nContent-Length: " + std::to_string(jpeg.size()) +
                "\r\n\r\n";
            ::send(connection, head.data(), head.size(), MSG_NOSIGNAL);
            ::send(connection, jpeg.data(), jpeg.size(), MSG_NOSIGNAL);
            ::send(connection, "\r\n", 2, MSG_NOSIGNAL);
        }
        std::unique_lock<std::mutex> lock(mutex);
        // The five minutes bound the thread's life if nobody hangs up. They are well above the
        // limits the tests wait for, so the connection does not close by itself while a stall is
        // being measured.
        changed.wait_for(lock, 5min, [this] { return hungUp; });
        ::close(connection);
    }
    int listener = -1;
    std::thread server;
    std::mutex mutex;
    std::condition_variable changed;
    // Both flags are read and written under the mutex and only change from false to true, so a
    // waiter that comes late still sees what has happened.
    bool hungUp = false;
    bool connected = false;
};

// The close gives up waiting for a read the server never answers, after its limit, and returns;
// the reader keeps its capture until the read returns (the server hangs up), and the calibrator
// can be destroyed meanwhile.
TEST(FrameSources, CloseOfAStreamThatStopsSendingReturns) {
    std::vector<unsigned char> jpeg;
    cv::imencode(".jpg", testsupport::webcamFrame(0), jpeg);
    // One picture is enough for the pipeline to open and for the reader to process a frame. Its
    // next read is the one that stalls.
    StallingServer server(jpeg, 1);
    auto calibrator = newCalibrator();
    ASSERT_TRUE(calibrator->OpenGstreamerPipe("tcpclientsrc host=127.0.0.1 port=" + std::to_string(server.port) +
                                              " ! multipartdemux ! jpegdec ! videoconvert ! appsink"));
    // The one frame is processed; the reader waits in its next read.
    ASSERT_TRUE(testsupport::eventually([&] { return CalibratorTestPeer::readerReading(*calibrator); }))
        << "no frame came";
    bool returned = false;
    std::string lines;
    {
        StdoutRecorder log;
        // The close runs on its own thread so that the test can time it. Called directly, a close
        // that waited for the stalled read would hold up the test itself.
        std::future<void> close = std::async(std::launch::async, [&] { calibrator->CloseGstreamerPipe(); });
        returned = close.wait_for(LIMIT) == std::future_status::ready;
        // The result is already noted, so the hang-up cannot turn a failure into a pass. It comes
        // before get() because it ends the stalled read: a close that did wait can then return,
        // and the test fails instead of hanging.
        server.hangUp();
        close.get();
        lines = log.text();
    }
    EXPECT_TRUE(returned) << "the close waited for the stalled read";
    EXPECT_THAT(lines, HasSubstr("WARN  : The source answered no read within 2000 ms; its reader releases it "
                                 "once the read returns.\n"));
    calibrator.reset();  // under AddressSanitizer a capture freed under the reader would be caught
}

// ---------------------------------------------------------------------------------------------
// Opens that wait for their source

std::string pipelineFrom(int port) {
    // tcpclientsrc passes on the bytes of the connection as they come, with no HTTP exchange,
    // which is why the server starts directly with the first boundary.
    return "tcpclientsrc host=127.0.0.1 port=" + std::to_string(port) +
           " ! multipartdemux ! jpegdec ! videoconvert ! appsink";
}

struct StalledCase {
    char const* name;
    bool pipeline;  // OpenGstreamerPipe, else OpenFFmpegContent
};

class StalledOpen : public ::testing::TestWithParam<StalledCase> {};

// A server that accepts and sends nothing holds up only the open: pushes go on, and a close (or
// the destruction) on another thread returns at once and makes the open give false.
TEST_P(StalledOpen, NeitherAPushNorACloseWaitsForIt) {
    StalledCase const& c = GetParam();
    // No picture and no parts: the server accepts the connection and then sends nothing, so the
    // source never gets the data it needs to finish opening.
    StallingServer server({}, 0);
    auto calibrator = newCalibrator();
    std::string lines;
    {
        StdoutRecorder log;
        std::future<bool> open = std::async(std::launch::async, [&] {
            return c.pipeline ? calibrator->OpenGstreamerPipe(pipelineFrom(server.port))
                              : calibrator->OpenFFmpegContent("http://127.0.0.1:" + std::to_string(server.port) + "/");
        });
        // Makes sure the open has reached its back end. Without this the close could run before
        // the open had begun and would have nothing to interrupt.
        ASSERT_TRUE(server.awaitConnection());
        // Pushes a frame directly while the open is pending. It has a thread of its own so that a
        // lock held by the open shows up as a time-out here and not as a blocked test.
        std::future<void> push = std::async(std::launch::async, [&] {
            cv::Mat frame = testsupport::webcamFrame(0);
            calibrator->NextFrameRGB(frame, 1, nullptr, false);
        });
        EXPECT_EQ(push.wait_for(LIMIT), std::future_status::ready) << "the push waited for the open";
        std::future<void> close = std::async(std::launch::async, [&] {
            if (c.pipeline) {
                calibrator->CloseGstreamerPipe();
            } else {
                calibrator->CloseFFmpegContent();
            }
        });
        // Five seconds is below the 10000 ms after which an open gives up by itself, so an open
        // that simply ran into its own limit would not satisfy the check that follows.
        EXPECT_EQ(close.wait_for(5s), std::future_status::ready) << "the close waited for the open";
        EXPECT_EQ(open.wait_for(5s), std::future_status::ready) << "the open went on after the close";
        close.get();
        EXPECT_FALSE(open.get());
        lines = log.text();
    }
    // An open ended by a close gives false but is not reported as a failure, unlike one that
    // reaches its limit.
    EXPECT_EQ(errorLines(lines), "") << lines;
    EXPECT_FALSE(CalibratorTestPeer::readerRunning(*calibrator));
    // The next open reads while the stalled one is still inside its back end (another back end:
    // OpenCV's FFmpeg back end lets one open in at a time, until FFmpeg's own time-out).
    ASSERT_TRUE(
        calibrator->OpenGstreamerPipe("filesrc location=" + videos().target + " ! decodebin ! videoconvert ! appsink"));
    EXPECT_TRUE(testsupport::eventually([&] { return calibrator->IsDetected(); })) << "no frame was detected";
    std::future<void> destroy = std::async(std::launch::async, [&] { calibrator.reset(); });
    // The server has not hung up yet, so the first open may still be stuck inside its back end.
    // The destruction has to finish without waiting for it.
    EXPECT_EQ(destroy.wait_for(LIMIT), std::future_status::ready);
    server.hangUp();
}

INSTANTIATE_TEST_SUITE_P(FrameSources, StalledOpen,
                         ::testing::Values(StalledCase{"FFmpeg", false}, StalledCase{"GStreamer", true}),
                         [](const ::testing::TestParamInfo<StalledCase>& info) { return info.param.name; });

// The destruction of a calibrator whose open waits ends the wait; the open gives false.
TEST(FrameSources, DestructionDuringAStalledOpenReturns) {
    StallingServer server({}, 0);
    auto calibrator = std::make_shared<Calibrator>(cv::Size(4, 11), 0.02f, Calibrator::MONOCULAR, 640, 480);
    StdoutRecorder log;
    std::future<bool> open =
        std::async(std::launch::async, [&] { return calibrator->OpenGstreamerPipe(pipelineFrom(server.port)); });
    ASSERT_TRUE(server.awaitConnection());
    // Ends the pending open while the object is still alive. The open runs inside a member
    // function, so the calibrator may be destroyed only after that call has returned, which get()
    // ensures below.
    calibrator->beginRetirement();
    EXPECT_EQ(open.wait_for(5s), std::future_status::ready) << "the open went on after the retirement";
    EXPECT_FALSE(open.get());
    // The video itself is good, so the refusal comes from the retirement: once it has begun, no
    // new source may start a reader.
    EXPECT_FALSE(calibrator->OpenFFmpegContent(videos().target)) << "opened after the retirement";
    std::future<void> destroy = std::async(std::launch::async, [&] { calibrator.reset(); });
    EXPECT_EQ(destroy.wait_for(5s), std::future_status::ready);
    server.hangUp();
}

// Without a close the open gives up at its limit, with its lines, and leaves no source open.
TEST(FrameSources, AStalledOpenGivesUpAtItsLimit) {
    StallingServer server({}, 0);
    auto calibrator = newCalibrator();
    const std::string pipeline = pipelineFrom(server.port);
    std::string lines;
    bool opened = true;
    {
        StdoutRecorder log;
        std::future<bool> open =
            std::async(std::launch::async, [&] { return calibrator->OpenGstreamerPipe(pipeline); });
        // The wait is the calibrator's own limit plus the allowance for a slow machine. With the
        // 10000 ms that the warning below names, this is 40 seconds at most.
        ASSERT_EQ(open.wait_for(std::chrono::milliseconds(Calibrator::OPEN_LIMIT_MS) + LIMIT),
                  std::future_status::ready);
        opened = open.get();
        lines = log.text();
    }
    EXPECT_FALSE(opened);
    EXPECT_THAT(lines, HasSubstr("WARN  : The source did not open within 10000 ms; its reader releases it once the "
                                 "open returns.\n"));
    // A time-out counts as a failed open, so besides the warning there is the usual error line
    // with the whole pipeline text.
    EXPECT_EQ(errorLines(lines), "ERROR : Could not open pipe " + pipeline + "\n");
    EXPECT_FALSE(CalibratorTestPeer::readerRunning(*calibrator));
    server.hangUp();
}

// ---------------------------------------------------------------------------------------------
// Locations with any character a file name may hold

TEST(FrameSources, LocationsWithSpacesAndOtherCharactersOpen) {
    testsupport::ScratchDirectory const& directory = videos().directory;
    const std::filesystem::path folder = directory.path() / "a folder with  spaces, [brackets] & 'quotes'";
    std::filesystem::create_directories(folder);
    struct Case {
        char const* name;
        std::string file;
        int start;  // the form with a start frame, or -1 for the text form
    };
    // The file named "clip.avi startingFrame=3" exists under its full name, so the text form has
    // to open that file and not cut the end off as a suffix. The last two cases pass the start
    // frame as a separate argument, which leaves the path free of any parsing.
    const Case cases[] = {
        {"Spaces", "my calibration video.avi", -1},
        {"ShellCharacters", "$HOME; rm -rf x | cat `id` \"q\" *?.avi", -1},
        {"NonAscii", "vidéo ünïcødé 視頻.avi", -1},
        {"LeadingAndTrailingSpaces", " padded .avi ", -1},
        {"NamedLikeTheSuffix", "clip.avi startingFrame=3", -1},
        {"PercentAndColon", "100% take:2 #1.avi", -1},
        {"SpacesFromAFrame", "my calibration video.avi", 2},
        {"SuffixNameFromAFrame", "clip.avi startingFrame=3", 1},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = (folder / c.file).string();
        // Overwriting is needed because two names occur twice in the list. Each file is a copy of
        // the target video, so a detection proves that the right kind of content was reached
        // through the odd name.
        std::filesystem::copy_file(videos().target, path, std::filesystem::copy_options::overwrite_existing);
        auto calibrator = newCalibrator();
        std::string lines;
        bool opened = false;
        {
            StdoutRecorder log;
            // The form with one argument reads a possible suffix from the text, while the form
            // with two takes the start frame as a number.
            opened = c.start < 0 ? calibrator->OpenFFmpegContent(path) : calibrator->OpenFFmpegContent(path, c.start);
            lines = log.text();
        }
        EXPECT_TRUE(opened) << lines;
        // Without a source there would be nothing to detect, so the wait is skipped and the next
        // name is tried.
        if (!opened) continue;
        EXPECT_TRUE(testsupport::eventually([&] { return calibrator->IsDetected(); })) << "no frame was detected";
        calibrator->CloseFFmpegContent();
    }
    {
        // The text form after a location with spaces: the text before its last space exists, and
        // the last piece gives the start frame.
        auto reading = newCalibrator();
        testsupport::ScopedLogLevel const level(Log::LEVEL_TRACE);
        StdoutRecorder log;
        // No file has this full text as its name, in contrast to the case above whose name really
        // ends in the suffix. The blanks inside the file name must stay part of the location.
        EXPECT_TRUE(reading->OpenFFmpegContent((folder / "my calibration video.avi").string() + " startingFrame=2"));
        EXPECT_THAT(log.text(), HasSubstr("INFO  : Start frame position set to 2\n"));
        reading->CloseFFmpegContent();
    }
    auto calibrator = newCalibrator();
    StdoutRecorder log;
    // The video opens in other tests, so the number alone is the reason for the refusal, and the
    // line says so after the path. The exact comparison also rules out a second, general error
    // line.
    EXPECT_FALSE(calibrator->OpenFFmpegContent(videos().target, -1));
    EXPECT_EQ(log.text(),
              "ERROR : Could not open content " + videos().target + ": the starting frame -1 is negative.\n");
}

}  // namespace
