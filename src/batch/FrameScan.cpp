#include "FrameScan.h"

#include "ProgressBar.h"
#include "ViewGeometry.h"
#include "ViewSelection.h"

#include "AsymmetricGrid.h"
#include "Calibrator.h"

#include <opencv2/calib3d.hpp>
#include <opencv2/features2d.hpp>
#include <opencv2/imgproc.hpp>

#include <sched.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>

namespace batch {

namespace {

// The problem of an input that could not be opened, then what the capture back ends said about it.
std::string openingProblem(std::string const& problem, FrameInput const& input) {
    std::string text = problem;
    std::string lines = input.backendLines();
    while (!lines.empty() && lines.back() == '\n') lines.pop_back();
    if (!lines.empty()) text += "\n" + lines;
    return text;
}

}  // namespace

Inputs::Inputs(BatchOptions const& options, std::ostream& errors) : split_(options.split), errors_(errors) {
    std::string problem;
    left_ = std::make_unique<FrameInput>(options.left, problem);
    if (!problem.empty()) throw RunError(openingProblem(problem, *left_));
    if (options.right.kind != InputKind::None) {
        right_ = std::make_unique<FrameInput>(options.right, problem);
        if (!problem.empty()) throw RunError(openingProblem(problem, *right_));
    }
}

bool Inputs::next(long& index, std::string& label, cv::Mat& left, cv::Mat& right) {
    if (!pending_.empty()) {
        Pending& first = pending_.front();
        index = first.index;
        label = first.label;
        left = first.left;
        right = first.right;
        pending_.pop_front();
        return true;
    }
    InputFrame a, b;
    bool const gotLeft = left_->next(a);
    bool const gotRight = !right_ || right_->next(b);
    if (!gotLeft || !gotRight) {
        if (right_ && gotLeft != gotRight && !lengthsWarned_) {
            long const common = position_;
            long const longer = common + 1 + (gotLeft ? left_->skipRest() : right_->skipRest());
            const std::string warning = "lensquire-batch: warning: the " + std::string(gotLeft ? "left" : "right") +
                                        " input has " + std::to_string(longer) + " frames and the " +
                                        (gotLeft ? "right" : "left") + " one " + std::to_string(common) +
                                        "; the first " + std::to_string(common) + " of each are used as pairs";
            if (deferWarning_)
                warning_ = warning;
            else
                errors_ << warning << std::endl;
            lengthsWarned_ = true;
        }
        return false;
    }
    index = position_++;
    label = right_ ? a.label + " / " + b.label : a.label;
    if (split_ != Split::None) {
        left = halfOf(a.image, split_, false);
        right = halfOf(a.image, split_, true);
    } else {
        left = a.image;
        right = b.image;
    }
    return true;
}

cv::Size Inputs::firstFrameSize() {
    Pending frame;
    cv::Size size;
    std::deque<Pending> read;
    while (size.empty() && next(frame.index, frame.label, frame.left, frame.right)) {
        if (!frame.left.empty()) size = frame.left.size();
        if (!rereadable_) read.push_back(frame);
    }
    if (rereadable_) {
        if (!rewind()) throw RunError("cannot read the input a second time from its start");
    } else {
        pending_ = std::move(read);
    }
    return size;
}

bool Inputs::rewind() {
    position_ = 0;
    return left_->rewind() && (!right_ || right_->rewind());
}

int defaultScanThreads() {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (sched_getaffinity(0, sizeof allowed, &allowed) == 0 && CPU_COUNT(&allowed) > 0) return CPU_COUNT(&allowed);
    return static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
}

namespace {

// ---------------------------------------------------------------------------------------------
// The search of one frame

// The plain search (the library's) and, for a frame it misses, the clustering search; the centres
// of the latter must sit on a plane grid seen in perspective, to within half the circle spacing.
enum class Search { None, Plain, Second };

bool onePlaneGrid(std::vector<cv::Point2d> const& centres) {
    std::vector<cv::Point2d> plane;
    for (cv::Point3d const& p : gridPoints(AsymmetricGrid::PATTERN_SIZE, 1.0)) plane.emplace_back(p.x, p.y);
    if (centres.size() != plane.size()) return false;
    const cv::Mat H = cv::findHomography(plane, centres, 0);
    if (H.empty()) return false;
    std::vector<cv::Point2d> mapped;
    cv::perspectiveTransform(plane, mapped, H);
    std::vector<cv::Point2f> points(centres.begin(), centres.end()), hull;
    cv::convexHull(points, hull);
    double const spacing = std::sqrt(std::max(cv::contourArea(hull), 1.0) / centres.size());
    for (size_t i = 0; i < centres.size(); ++i) {
        if (std::hypot(mapped[i].x - centres[i].x, mapped[i].y - centres[i].y) > 0.5 * spacing) return false;
    }
    return true;
}

bool secondSearch(cv::Mat const& frame, std::vector<cv::Point2d>& centres) {
    centres.clear();
    try {
        if (!cv::findCirclesGrid(frame, AsymmetricGrid::PATTERN_SIZE, centres,
                                 cv::CALIB_CB_ASYMMETRIC_GRID | cv::CALIB_CB_CLUSTERING)) {
            return false;
        }
    } catch (cv::Exception const&) {
        return false;
    }
    return onePlaneGrid(centres);
}

Search searchOne(cv::Mat const& frame, std::vector<cv::Point2d>& centres) {
    if (cv::findCirclesGrid(frame, AsymmetricGrid::PATTERN_SIZE, centres, cv::CALIB_CB_ASYMMETRIC_GRID,
                            cv::SimpleBlobDetector::create(cv::SimpleBlobDetector::Params()))) {
        return Search::Plain;
    }
    return secondSearch(frame, centres) ? Search::Second : Search::None;
}

// The grid of a frame (or both of a pair), searched at the working size.
Search detect(Calibrator& calibrator, bool stereo, cv::Mat& l, cv::Mat& r, View& view, std::string const& label) {
    bool found = false;
    try {
        found = stereo ? calibrator.DetectStereoPoints(l, r, view.points[0], view.points[1], false)
                       : calibrator.DetectPoints(l, view.points[0], false);
    } catch (cv::Exception const&) {
        throw RunError("the left and right frames of " + label + " differ in size");
    }
    if (found) return Search::Plain;
    if (!stereo) return secondSearch(l, view.points[0]) ? Search::Second : Search::None;
    Search const left = searchOne(l, view.points[0]);
    Search const right = left == Search::None ? Search::None : searchOne(r, view.points[1]);
    if (left == Search::None || right == Search::None) return Search::None;
    return Search::Second;  // one side at least needed the second search
}

// OpenCV makes some objects on first use, behind checks that ThreadSanitizer cannot follow (the
// operations of matrix expressions, which gridSharpness's cv::Mat::zeros meets, among them): made
// here on one thread, before the search threads start, by the library's own preparation and one
// pass of this file's searches over a small drawn grid.
void prepareStatics() {
    static std::once_flag prepared;
    std::call_once(prepared, [] {
        Calibrator::prepareLibraryStatics();
        cv::Mat frame(240, 320, CV_8UC3, cv::Scalar::all(255));
        std::vector<cv::Point2d> centres;
        for (cv::Point3d const& p : gridPoints(AsymmetricGrid::PATTERN_SIZE, 16.0)) {
            centres.emplace_back(100 + p.x, 40 + p.y);
            cv::circle(frame, cv::Point(static_cast<int>(centres.back().x), static_cast<int>(centres.back().y)), 5,
                       cv::Scalar::all(0), cv::FILLED);
        }
        (void)gridSharpness(frame, centres);
        (void)signatureOf(centres, AsymmetricGrid::PATTERN_SIZE, frame.size());
        std::vector<cv::Point2d> found;
        (void)searchOne(frame, found);
        (void)secondSearch(frame, found);
    });
}

// One frame (or pair) as read.
struct Frame {
    long index = 0;
    std::string label;
    cv::Mat left, right;
};

// What the search made of a frame.
struct Searched {
    enum class Outcome { Unreadable, OtherSize, Missed, Found, Failed };
    Outcome outcome = Outcome::Unreadable;
    long index = 0;
    std::string label;
    cv::Size size;             // of the (left) frame as read
    View view;                 // Found: the view, its frames only for an input that cannot be read again
    cv::Mat missed;            // Missed: the working-size frame
    std::exception_ptr error;  // Failed: the scan fails with this in the frame's turn
};

struct SearchSettings {
    bool stereo = false;
    bool oneSize = false;  // frames not of the working size are not searched
    bool keepFrames = false;
    cv::Size working;
};

// Everything a frame needs apart from the view choice, which needs the sequence: the checks, the
// searches and the view's figures. `frame` is this search's own, and no one else's.
Searched searchFrame(Frame& frame, Calibrator& calibrator, SearchSettings const& settings) {
    Searched result;
    result.index = frame.index;
    result.label = frame.label;
    if (frame.left.empty() || (settings.stereo && frame.right.empty())) return result;
    result.size = frame.left.size();
    if (settings.oneSize && frame.left.size() != settings.working) {
        result.outcome = Searched::Outcome::OtherSize;
        return result;
    }
    try {
        View& view = result.view;
        view.index = frame.index;
        view.label = frame.label;
        // The frames are this search's alone: the detection brings them to the working size into
        // new matrices of its own.
        cv::Mat l = std::move(frame.left), r = settings.stereo ? std::move(frame.right) : cv::Mat();
        Search const search = detect(calibrator, settings.stereo, l, r, view, frame.label);
        if (search == Search::None) {
            result.outcome = Searched::Outcome::Missed;
            result.missed = l;
            return result;
        }
        result.outcome = Searched::Outcome::Found;
        view.secondSearch = search == Search::Second;
        view.sharpness = gridSharpness(l, view.points[0]);
        if (settings.stereo) view.sharpness = std::min(view.sharpness, gridSharpness(r, view.points[1]));
        view.signature = signatureOf(view.points[0], AsymmetricGrid::PATTERN_SIZE, settings.working);
        if (settings.keepFrames) {
            view.frame[0] = l;
            view.frame[1] = r;
        }
    } catch (...) {
        result.outcome = Searched::Outcome::Failed;
        result.error = std::current_exception();
    }
    return result;
}

// ---------------------------------------------------------------------------------------------
// Reading, searching on several threads, and taking the results in input order

// One thread reads the inputs into a queue, the workers search what it holds, and next() gives the
// results in the order the frames were read. The reader stays at most `window` frames ahead of the
// results taken, so the frames held (queued, searched, or searched and waiting for an earlier one)
// never exceed the window, however long the input.
class SearchPipeline {
public:
    SearchPipeline(Inputs& inputs, std::vector<std::unique_ptr<Calibrator>> calibrators, SearchSettings settings,
                   size_t window)
        : inputs_(inputs), calibrators_(std::move(calibrators)), settings_(settings), window_(window) {
        inputs_.deferWarning(true);
        try {
            threads_.emplace_back([this] { read(); });
            for (auto& calibrator : calibrators_) threads_.emplace_back([this, &calibrator] { work(*calibrator); });
        } catch (...) {
            stop();
            throw;
        }
    }

    ~SearchPipeline() { stop(); }

    SearchPipeline(SearchPipeline const&) = delete;
    SearchPipeline& operator=(SearchPipeline const&) = delete;

    // The next frame's result in input order; false at the end of the input, after which
    // `warning` holds what the inputs would have written there. A failure to read is thrown in its
    // turn, after the results of every frame read before it.
    bool next(Searched& result, std::string& warning) {
        std::unique_lock<std::mutex> lock(mutex_);
        ready_.wait(lock, [this] { return results_.count(taken_) > 0 || (readingDone_ && taken_ == read_); });
        auto const found = results_.find(taken_);
        if (found == results_.end()) {
            if (readError_) std::rethrow_exception(readError_);
            warning = warning_;
            return false;
        }
        result = std::move(found->second);
        results_.erase(found);
        ++taken_;
        lock.unlock();
        room_.notify_one();
        return true;
    }

private:
    void read() {
        for (;;) {
            {
                std::unique_lock<std::mutex> lock(mutex_);
                room_.wait(lock, [this] { return stopping_ || static_cast<size_t>(read_ - taken_) < window_; });
                if (stopping_) return;
            }
            Frame frame;
            bool got = false;
            std::exception_ptr error;
            try {
                got = inputs_.next(frame.index, frame.label, frame.left, frame.right);
            } catch (...) {
                error = std::current_exception();
            }
            {
                std::lock_guard<std::mutex> lock(mutex_);
                if (got) {
                    frames_.emplace_back(read_++, std::move(frame));
                } else {
                    readError_ = error;
                    if (!error) warning_ = inputs_.takeWarning();
                    readingDone_ = true;
                }
            }
            if (got) {
                work_.notify_one();
            } else {
                work_.notify_all();
                ready_.notify_one();
                return;
            }
        }
    }

    void work(Calibrator& calibrator) {
        for (;;) {
            std::pair<long, Frame> job;
            {
                std::unique_lock<std::mutex> lock(mutex_);
                work_.wait(lock, [this] { return stopping_ || !frames_.empty() || readingDone_; });
                if (stopping_ || frames_.empty()) return;
                job = std::move(frames_.front());
                frames_.pop_front();
            }
            Searched result;
            try {
                result = searchFrame(job.second, calibrator, settings_);
            } catch (...) {
                result.outcome = Searched::Outcome::Failed;
                result.error = std::current_exception();
            }
            job.second = Frame();  // what the search left of the frames goes before the result is taken
            bool next = false;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                next = job.first == taken_;
                results_.emplace(job.first, std::move(result));
            }
            if (next) ready_.notify_one();
        }
    }

    void stop() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stopping_ = true;
        }
        room_.notify_all();
        work_.notify_all();
        for (std::thread& thread : threads_) {
            if (thread.joinable()) thread.join();
        }
        threads_.clear();
        inputs_.deferWarning(false);
    }

    Inputs& inputs_;  // the reader's alone while it runs
    std::vector<std::unique_ptr<Calibrator>> calibrators_;
    SearchSettings const settings_;
    size_t const window_;

    std::mutex mutex_;                           // guards everything below but the threads
    std::condition_variable room_;               // the reader's: the window has room, or stop
    std::condition_variable work_;               // the workers': a frame to search, the end of the input, or stop
    std::condition_variable ready_;              // next's: the result of the next frame, or the end
    std::deque<std::pair<long, Frame>> frames_;  // read, not yet searched, by their turn
    std::map<long, Searched> results_;           // searched, not yet taken, by their turn
    long read_ = 0;                              // frames read: turns 0 .. read_ - 1
    long taken_ = 0;                             // results taken: the next one's turn
    bool readingDone_ = false;
    std::exception_ptr readError_;  // what ended the reading, when it failed
    std::string warning_;           // the inputs' warning at their end
    bool stopping_ = false;
    std::vector<std::thread> threads_;
};

// Frames read ahead of the results taken, a search thread: enough that a frame whose search takes
// long (the second search) does not stall the others, few enough that memory does not follow the
// input. (On the 60 s full-HD video of bench/BatchVideoBench.cpp on 4 cores, 4 a thread took as long
// as 2 and held about 30 MiB more.)
constexpr size_t WINDOW_PER_THREAD = 2;

}  // namespace

Scan scanFrames(Inputs& inputs, BatchOptions const& options, bool ownSize, int threads, std::ostream& errors,
                bool progress) {
    Scan scan;
    SearchSettings settings;
    settings.stereo = options.stereo();
    settings.working = cv::Size(options.width, options.height);
    // A folder's pictures are all of the working size when it is theirs: the sizes are collected.
    settings.oneSize = ownSize && options.left.kind == InputKind::Images;
    settings.keepFrames = !inputs.rereadable();
    threads = std::max(1, threads);
    std::vector<std::unique_ptr<Calibrator>> calibrators;
    for (int t = 0; t < threads; ++t) {
        calibrators.push_back(std::make_unique<Calibrator>(AsymmetricGrid::PATTERN_SIZE, options.hdist,
                                                           settings.stereo ? Calibrator::STEREO : Calibrator::MONOCULAR,
                                                           options.width, options.height));
    }
    ProgressBar bar(errors, progress, inputs.total());
    {
        prepareStatics();
        SearchPipeline pipeline(inputs, std::move(calibrators), settings, WINDOW_PER_THREAD * threads);
        Searched frame;
        std::string warning;
        long misses = 0;
        while (pipeline.next(frame, warning)) {
            ++scan.read;
            bar.update(scan.read);
            if (frame.outcome == Searched::Outcome::Unreadable) {
                scan.notKept.push_back({frame.index, frame.label, Verdict::Unreadable, ""});
                continue;
            }
            if (settings.oneSize) {
                auto& seen = scan.sizes[{frame.size.width, frame.size.height}];
                if (seen.first++ == 0) seen.second = frame.label;
                if (frame.outcome == Searched::Outcome::OtherSize) continue;
            }
            if (frame.outcome == Searched::Outcome::Failed) std::rethrow_exception(frame.error);
            if (frame.outcome == Searched::Outcome::Missed) {
                if (misses < 4 || (misses % 16 == 0 && scan.missed.size() < 8)) scan.missed.push_back(frame.missed);
                ++misses;
                scan.notKept.push_back({frame.index, frame.label, Verdict::NoTarget, ""});
                continue;
            }
            scan.detected.push_back(std::move(frame.view));
        }
        if (!warning.empty()) errors << warning << std::endl;
    }
#if defined(__GLIBC__)
    // The threads' frames went back to their malloc arenas, which keep them: back to the system
    // before the run goes on (some tens of MiB off the peak of the full-HD benchmark's run).
    malloc_trim(0);
#endif
    return scan;
}

}  // namespace batch
