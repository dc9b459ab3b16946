#include "Calibration.h"
#include "Eventually.h"
#include "JSON.h"
#include "PoseModelFiles.h"
#include "SampleFrames.h"
#include "base64.h"
#include "facade/CalibrationRegistry.h"

#include <gtest/gtest.h>
#include <opencv2/core/utility.hpp>
#include <opencv2/imgcodecs.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

class FacadeConcurrency : public ::testing::Test {
protected:
    void SetUp() override {
        // OpenCV's worker pool synchronises inside a library ThreadSanitizer cannot see; without it
        // OpenCV runs on the calling threads, which still overlap.
        cv::setNumThreads(0);
        Calibration::SetLogLevel(0);  // unknown identifiers are expected here by the hundred
    }
    void TearDown() override { Calibration::SetLogLevel(4); }

    static int newCalibrator() { return Calibration::NewCalibrator(4, 11, 0.02f, Calibrator::MONOCULAR, 640, 480); }
};

// The write end of a FIFO, opened once a reader has opened the other end; -1 after 30 s without one.
int openWriterOnceRead(std::string const& fifo) {
    int fd = -1;
    testsupport::eventually([&] {
        fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
        return fd >= 0 || errno != ENXIO;
    });
    if (fd >= 0) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return fd;
}

// A call stays inside the calibrator while it reads a pose model from a FIFO that nothing has
// written yet: that is the gate. The deletion removes the identifier at once but must not destroy
// the calibrator under the call; it returns only after the call has.
TEST_F(FacadeConcurrency, DeletionWaitsForTheCallInsideTheCalibrator) {
    testsupport::ScratchDirectory scratch;
    const std::string fifo = scratch.file("model.fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string model = scratch.file("model.json");
    auto const& renderer = testsupport::webcamRenderer();
    testsupport::writePoseModel(
        model, cv::Size(640, 480),
        {testsupport::toPosePoints(
            renderer.render(testsupport::variedPoses(renderer.camera(), renderer.layout())[0]).centres)});
    std::string modelText;
    JSON document;
    ASSERT_TRUE(document.load(model));
    modelText = document.toJson();

    int const id = newCalibrator();
    auto inside = std::async(std::launch::async, [&] { return Calibration::StartAssistant(id, fifo); });
    int const writer = openWriterOnceRead(fifo);
    ASSERT_GE(writer, 0) << "the call never opened the model";

    std::atomic<bool> deletionReturned{false};
    auto deletion = std::async(std::launch::async, [&] {
        const bool deleted = Calibration::DeleteCalibrator(id);
        deletionReturned = true;
        return deleted;
    });
    EXPECT_TRUE(testsupport::eventually([&] { return !Calibration::exist(id); }));
    EXPECT_EQ(Calibration::GetPictureCount(id), -2);
    EXPECT_FALSE(deletionReturned.load()) << "deleted while a call was inside";

    EXPECT_EQ(::write(writer, modelText.data(), modelText.size()), static_cast<ssize_t>(modelText.size()));
    ::close(writer);
    ASSERT_EQ(inside.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_TRUE(inside.get());
    ASSERT_EQ(deletion.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_TRUE(deletion.get());
    EXPECT_FALSE(Calibration::DeleteCalibrator(id));
}

// A deletion from inside a call on the same calibrator (a listener called back on the calling
// thread may delete it): nothing waits for itself; the calibrator lives until that call returns.
TEST_F(FacadeConcurrency, DeletionFromInsideACallOnTheSameThread) {
    int const id = newCalibrator();
    auto finished = std::make_shared<std::promise<bool>>();
    std::future<bool> result = finished->get_future();
    std::thread caller([id, finished] {
        {
            Calibration::Lease inside(id);  // as a facade call holds it
            const bool deleted = Calibration::DeleteCalibrator(id);
            const bool gone = !Calibration::exist(id);
            const bool stillUsable = inside->GetStatus() == Calibrator::STATUS_NOT_READY;
            finished->set_value(deleted && gone && stillUsable);
        }
    });
    bool const ended = result.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    if (!ended) caller.detach();  // stuck waiting for itself; the process ends with it
    ASSERT_TRUE(ended) << "the deletion waits for itself";
    caller.join();
    EXPECT_TRUE(result.get());
}

// What the workers may see of a calibrator that can be deleted at any moment.
struct Sightings {
    std::mutex mutex;
    std::map<int, int> deletions;  // successful deletions by identifier
    std::set<std::string> unexpected;

    void deleted(int id) {
        std::lock_guard<std::mutex> lock(mutex);
        ++deletions[id];
    }
    void expect(bool holds, std::string const& what) {
        if (holds) return;
        std::lock_guard<std::mutex> lock(mutex);
        unexpected.insert(what);
    }
};

// One thread creates and deletes calibrators while others push frames into them (directly and
// through grabbers), take snapshots, poll, start solves and delete the very calibrators they use.
TEST_F(FacadeConcurrency, CreationDeletionAndCallsOverlap) {
    const std::vector<cv::Mat> frames = {testsupport::webcamFrame(0), testsupport::webcamFrame(4),
                                         testsupport::blankWebcamFrame(), testsupport::webcamFrame(8)};
    std::vector<unsigned char> jpeg;
    cv::imencode(".jpg", frames[1], jpeg);
    const std::string jpegText = base64_encode(jpeg.data(), static_cast<unsigned int>(jpeg.size()));

    int const calibratorsMade = 8;
    std::atomic<int> newest{-1};  // the latest identifier handed out
    int first = -1;               // the first, written before the workers can read newest
    std::atomic<bool> creatorDone{false};
    Sightings sightings;
    std::promise<void> start;
    std::shared_future<void> go = start.get_future().share();

    auto creator = [&] {
        go.wait();
        for (int i = 0; i < calibratorsMade; ++i) {
            const int id = newCalibrator();
            if (i == 0) first = id;
            newest = id;
            for (size_t k = 0; k < 2; ++k) {  // the workers go on meanwhile
                cv::Mat frame = frames[k].clone();
                if (Calibration::DetectPattern(id, frame)) Calibration::AddPicture(id);
            }
            // Every other one is deleted again by its creator, at once or later.
            if (i % 2 == 1 && Calibration::DeleteCalibrator(id - 1)) sightings.deleted(id - 1);
        }
        creatorDone = true;
    };

    auto worker = [&](int seed) {
        go.wait();
        for (int round = 0; !creatorDone || round < 20; ++round) {
            if (round > 200) break;
            const int id = newest.load() - (round + seed) % 3;
            if (id < 0) continue;
            cv::Mat frame = frames[static_cast<size_t>(round + seed) % frames.size()].clone();
            Calibration::DetectPattern(id, frame);
            if (round % 3 == 0) {
                std::string text = jpegText;
                Calibration::DetectPattern(id, text, 60 + seed);
                sightings.expect(!text.empty(), "empty text after a Base64 detection");
            }
            if (round % 4 == 1) {
                cv::Mat buffer = frames[0].clone();
                Calibration::DetectPattern(id, buffer.cols, buffer.rows, buffer.type(), buffer.data);
            }
            // Pushed frames, on this thread or on a grabber's, which a deletion must end.
            if (round % 6 == seed) Calibration::OpenRGBFrameGrabber(id);
            if (round % 6 == 2 + seed) Calibration::OpenJpegB64FrameGrabber(id);
            cv::Mat pushed = frame.clone();
            Calibration::NextFrameRGB(id, pushed, round, nullptr);
            if (round % 2 == 0) {
                std::string text = jpegText;
                Calibration::NextFrameJpegB64(id, text, round, nullptr);
            }
            if (round % 7 == 3) Calibration::CloseRGBFrameGrabber(id);

            JSON snapshot;
            snapshot.fromJson(Calibration::AddPicture_Oxa(id));
            const std::string outcome = snapshot.readString("it");
            sightings.expect(
                outcome == "Snapshot recorded." || outcome == "Pattern not detected." || outcome == "ID not found.",
                "snapshot reply: " + outcome);
            JSON polled;
            polled.fromJson(Calibration::GetStatus_Oxa(id));
            sightings.expect(polled.readString("op") == "cs", "status reply " + polled.toJson());
            const int status = Calibration::GetStatus(id);
            sightings.expect(status == -1 || status == 100 || status == 200 || status == 300 || status == 400,
                             "status " + std::to_string(status));
            sightings.expect(Calibration::GetPictureCount(id) >= -2, "negative count");
            if (status == Calibrator::STATUS_READY) {
                JSON started;
                started.fromJson(Calibration::Calibrate_Oxa(id, Calibrator::MODEL_CLASSIC));
                const std::string c = started.readString("c");
                sightings.expect(c == "success" || started.readString("it") == "ID not found.", "calibrate " + c);
            }
            if (round % 5 == 4 && Calibration::DeleteCalibrator(id)) sightings.deleted(id);
        }
    };

    std::vector<std::thread> threads;
    threads.emplace_back(creator);
    for (int seed = 0; seed < 3; ++seed) threads.emplace_back(worker, seed);
    start.set_value();
    for (std::thread& thread : threads) thread.join();

    for (int id = first; id <= newest.load(); ++id) {
        if (Calibration::DeleteCalibrator(id)) sightings.deleted(id);
    }
    EXPECT_TRUE(sightings.unexpected.empty()) << *sightings.unexpected.begin();
    ASSERT_EQ(newest.load() - first + 1, calibratorsMade);
    for (int id = first; id <= newest.load(); ++id) {
        EXPECT_EQ(sightings.deletions[id], 1) << "identifier " << id;
        EXPECT_FALSE(Calibration::exist(id));
    }
}

}  // namespace
