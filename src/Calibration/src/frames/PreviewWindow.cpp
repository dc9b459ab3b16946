// The window thread of the "Preview" window.
#include "frames/PreviewWindow.h"

#include "Log.h"

#include <opencv2/highgui.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <thread>

namespace {

using namespace std::chrono_literals;

char const* const PREVIEW_WINDOW = "Preview";
constexpr auto EVENT_PERIOD = 10ms;     // events are handled this often while the window exists
constexpr auto REQUEST_LIMIT = 5000ms;  // a create or destroy waits at most this long

bool displayAvailable() {
    for (char const* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}) {
        char const* value = std::getenv(name);
        if (value != nullptr && value[0] != '\0') return true;
    }
    return false;
}

// Started on first use and never destroyed, so that a reader still running while the process
// ends finds it in place; at exit the thread is stopped before the window system is torn down.
class WindowThread {
public:
    static WindowThread& get() {
        static WindowThread* const instance = new WindowThread();
        return *instance;
    }

    void request(bool create) {
        std::unique_lock<std::mutex> lock(mutex);
        if (stopping) return;
        wanted = create;
        if (!create) picture.release();  // a picture not yet shown would bring the window back
        requests.push_back(create);
        unsigned long const ticket = ++requested;
        wake.notify_all();
        if (!handled.wait_for(lock, REQUEST_LIMIT, [&] { return done >= ticket || stopping; })) {
            Log::warn("The preview window did not answer within %lld ms.",
                      static_cast<long long>(REQUEST_LIMIT.count()));
        }
    }

    void show(cv::Mat const& frame) {
        std::lock_guard<std::mutex> lock(mutex);
        if (stopping || !wanted) return;  // a frame processed while the window went
        picture = frame.clone();
        wake.notify_all();
    }

private:
    WindowThread() : thread([this] { run(); }) {}

    static void stopAtExit() { get().stop(); }

    void stop() {
        {
            std::lock_guard<std::mutex> lock(mutex);
            stopping = true;
            wake.notify_all();
            handled.notify_all();
        }
        if (thread.joinable() && thread.get_id() != std::this_thread::get_id()) thread.join();
    }

    void run() {
        bool windowExists = false;
        std::unique_lock<std::mutex> lock(mutex);
        while (!stopping) {
            auto const pending = [&] { return stopping || !requests.empty() || !picture.empty(); };
            if (windowExists) {
                wake.wait_for(lock, EVENT_PERIOD, pending);
            } else {
                wake.wait(lock, pending);
            }
            if (stopping) break;
            std::deque<bool> todo;
            todo.swap(requests);
            cv::Mat next;
            std::swap(next, picture);
            unsigned long const taken = requested;
            lock.unlock();

            for (bool create : todo) {
                if (create) {
                    windowExists = createWindow() || windowExists;
                } else if (windowExists) {
                    cv::destroyWindow(PREVIEW_WINDOW);
                    windowExists = false;
                }
            }
            if (!next.empty() && windowExists) cv::imshow(PREVIEW_WINDOW, next);
            if (windowExists) cv::waitKey(1);

            lock.lock();
            done = taken;
            handled.notify_all();
        }
        lock.unlock();
        if (windowExists) cv::destroyWindow(PREVIEW_WINDOW);
    }

    bool createWindow() {
        if (!displayAvailable()) {
            Log::error("No display for the preview window.");
            return false;
        }
        cv::namedWindow(PREVIEW_WINDOW, cv::WINDOW_AUTOSIZE);
        // The window system's own clean-up at exit must find this thread ended.
        static bool const registered = std::atexit(stopAtExit) == 0;
        (void)registered;
        return true;
    }

    std::mutex mutex;
    std::condition_variable wake;     // a request, a picture or the stop
    std::condition_variable handled;  // requests up to `done` are handled
    std::deque<bool> requests;        // true: create, false: destroy; guarded by mutex
    cv::Mat picture;                  // the newest picture not yet shown; guarded by mutex
    unsigned long requested = 0;      // guarded by mutex
    unsigned long done = 0;           // guarded by mutex
    bool wanted = false;              // created and not destroyed since; guarded by mutex
    bool stopping = false;            // guarded by mutex
    std::thread thread;               // last: starts once the fields above exist
};

}  // namespace

namespace PreviewWindow {

void create() { WindowThread::get().request(true); }

void destroy() { WindowThread::get().request(false); }

void show(cv::Mat const& picture) { WindowThread::get().show(picture); }

}  // namespace PreviewWindow
