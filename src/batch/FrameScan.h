#pragma once

#include "BatchOptions.h"
#include "BatchRun.h"
#include "FrameInput.h"

#include <opencv2/core.hpp>

#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

// The scan of lensquire-batch: every frame of the inputs read, decoded and searched for the grid.
namespace batch {

// A failure that ends the run with its message.
struct RunError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The inputs of a run: one or two frame sequences, read in step. One thread at a time.
class Inputs {
public:
    // Opens the inputs; throws RunError with the reason when one cannot be opened.
    Inputs(BatchOptions const& options, std::ostream& errors);

    // The next frame of each camera (regions of one frame when split); false at the end. A pair
    // whose inputs end apart gives the common part, with a warning that names both lengths
    // (written to the errors stream, or kept for takeWarning while deferred).
    bool next(long& index, std::string& label, cv::Mat& left, cv::Mat& right);

    // The size of the first frame that can be decoded (of the left camera when split), empty when
    // none can; the next frame read after it is the first again (kept here for a stream that
    // cannot be read twice).
    cv::Size firstFrameSize();

    std::optional<long> total() const { return left_->total(); }
    bool rewind();
    bool rereadable() const { return rereadable_; }
    void setRereadable(bool value) { rereadable_ = value; }
    // While deferred, the warning of next is kept rather than written: the scan reads on a thread
    // of its own and writes it from the thread that writes everything else, in its turn.
    void deferWarning(bool defer) { deferWarning_ = defer; }
    std::string takeWarning() { return std::exchange(warning_, std::string()); }

private:
    struct Pending {
        long index = 0;
        std::string label;
        cv::Mat left, right;
    };

    Split split_;
    std::ostream& errors_;
    std::deque<Pending> pending_;
    std::unique_ptr<FrameInput> left_, right_;
    long position_ = 0;
    bool rereadable_ = true;
    bool lengthsWarned_ = false;
    bool deferWarning_ = false;
    std::string warning_;
};

// What the scan found, in input order.
struct Scan {
    std::vector<View> detected;
    std::vector<NotKept> notKept;
    long read = 0;
    std::vector<cv::Mat> missed;                                        // a few working-size frames without a grid
    std::map<std::pair<int, int>, std::pair<long, std::string>> sizes;  // folder frame sizes: count, first file
};

// Search threads when none are given: the cores this process may run on (its CPU affinity, else
// std::thread::hardware_concurrency), at least 1.
int defaultScanThreads();

// Reads every frame and searches it for the grid: `threads` threads search (one Calibrator each),
// one more reads and decodes ahead of them into a window of a few frames a thread, and the results
// are taken in input order, so the scan gives exactly what one thread gives: the same views with the
// same points, misses, counts, progress and the same error for the first frame that fails (no frame
// after it is taken). `ownSize`: the working size is the input's own, which every picture of a folder
// must have (the sizes are collected in `sizes`; other sizes are not searched). The frames of the
// views are kept only for an input that cannot be read again.
Scan scanFrames(Inputs& inputs, BatchOptions const& options, bool ownSize, int threads, std::ostream& errors,
                bool progress);

}  // namespace batch
