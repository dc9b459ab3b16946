// lensquire-batch's whole run on a 60 s full-HD video at 30 frames a second, as a new user tries it:
// the tool's binary run as a child process with its defaults (--quiet, an --output of its own), and
// for each run its elapsed time, that time's ratio to the video's length, its processor time as a
// share of the elapsed time (CPU %) and its peak resident memory, from wait4's resource usage.
//
// The video is rendered once and kept under the build tree (LENSQUIRE_BENCH_CACHE): 150 frames of
// the sheet held in a hand that wanders over the 1920 x 1080 image (tests/support's renderer and
// hand-held motion; now and then the grid leaves the frame) in front of a cluttered background,
// played forward and back again until 1800 frames, so that the motion stays smooth, and encoded as
// H.264 in an .mp4 (MPEG-4 part 2, or Motion JPEG, where that encoder is missing).
//   BatchVideoBench [--runs N] [--binary PATH] [--plain] [-- TOOL ARGUMENTS...]
// --plain: the sheet in front of the renderer's plain grey instead, where the library's grid search
// reads little beyond the region of the last grid it found (a video of its own in the cache).
// Run it on the cores a measurement is for: taskset -c 0-3 build/bin/BatchVideoBench.
#include "HandHeldVideo.h"
#include "TargetRenderer.h"

#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int WIDTH = 1920, HEIGHT = 1080;
constexpr double FPS = 30;
constexpr int FRAMES = 1800;   // 60 s
constexpr int RENDERED = 150;  // frames rendered; played forward and back

// A full-HD camera of about 65 degrees across, with the renderer's mild barrel distortion.
testsupport::Camera fullHdCamera() {
    testsupport::Camera camera;
    camera.imageSize = {WIDTH, HEIGHT};
    double const f = 1500;
    camera.K = cv::Matx33d(f, 0, (WIDTH - 1) / 2.0, 0, f, (HEIGHT - 1) / 2.0, 0, 0, 1);
    camera.distCoeffs = (cv::Mat_<double>(1, 5) << -0.12, 0.05, 0.0005, -0.0003, 0);
    return camera;
}

// What lies behind the sheet: a desk and a room, not a plain wall. A lit gradient, shapes of every
// grey level and size (dark round ones among them, which the blob searches look at), strokes and
// grain, softened a little as a lens would; the same every time.
cv::Mat clutteredBackground() {
    cv::Mat background(HEIGHT, WIDTH, CV_32F);
    for (int y = 0; y < HEIGHT; ++y) {
        float* row = background.ptr<float>(y);
        for (int x = 0; x < WIDTH; ++x) row[x] = 90.f + 70.f * x / WIDTH + 40.f * y / HEIGHT;
    }
    cv::RNG random(11);
    for (int i = 0; i < 400; ++i) {
        const cv::Point at(random.uniform(0, WIDTH), random.uniform(0, HEIGHT));
        const cv::Scalar ink = cv::Scalar::all(random.uniform(0, 256));
        switch (random.uniform(0, 4)) {
            case 0: cv::circle(background, at, random.uniform(3, 40), ink, cv::FILLED, cv::LINE_AA); break;
            case 1:
                cv::rectangle(background, cv::Rect(at.x, at.y, random.uniform(8, 240), random.uniform(8, 240)), ink,
                              cv::FILLED);
                break;
            case 2:
                cv::ellipse(background, at, cv::Size(random.uniform(4, 60), random.uniform(4, 60)),
                            random.uniform(0, 180), 0, 360, ink, cv::FILLED, cv::LINE_AA);
                break;
            default:
                cv::line(background, at, at + cv::Point(random.uniform(-300, 300), random.uniform(-300, 300)), ink,
                         random.uniform(1, 9), cv::LINE_AA);
                break;
        }
    }
    cv::Mat grain(background.size(), CV_32F);
    random.fill(grain, cv::RNG::NORMAL, 0, 6);
    background += grain;
    cv::GaussianBlur(background, background, cv::Size(), 1.2);
    return background;
}

// The rendered frames, on every core (the renderer may be called from several threads at once):
// the sheet's pixels over the background (unless plain), then the frame's blur and noise.
std::vector<cv::Mat> renderFrames(bool plain) {
    const testsupport::TargetRenderer renderer(fullHdCamera());
    testsupport::HandHeldMotion motion;
    motion.shake = 6;  // the webcam's 2 px at three times its width
    const std::vector<testsupport::Pose> poses =
        testsupport::handHeldPoses(renderer.camera(), renderer.layout(), RENDERED, 7, motion);
    const cv::Mat background = plain ? cv::Mat() : clutteredBackground();
    std::vector<cv::Mat> frames(poses.size());
    std::atomic<size_t> next{0};
    std::vector<std::thread> threads;
    for (unsigned t = 0; t < std::max(1u, std::thread::hardware_concurrency()); ++t) {
        threads.emplace_back([&] {
            for (size_t i; (i = next++) < poses.size();) {
                cv::Mat grey = renderer.sampled(poses[i], 2);
                if (!plain) background.copyTo(grey, grey == 128.f);  // the renderer's plain background, wholly
                testsupport::RenderOptions options;
                options.blurSigma = 0.6;
                options.noiseSigma = 2;
                options.seed = static_cast<unsigned>(i + 1);
                frames[i] = renderer.finish(grey, poses[i], options).image;
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    return frames;
}

// The cached video, written first when it is not there; its codec's name in `codec`.
std::string benchVideo(bool plain, std::string& codec) {
    const fs::path folder = LENSQUIRE_BENCH_CACHE;
    struct Choice {
        char const* name;
        char const* extension;
        int fourcc;
    };
    const Choice choices[] = {{"H.264", ".mp4", cv::VideoWriter::fourcc('a', 'v', 'c', '1')},
                              {"MPEG-4 part 2", ".mp4", cv::VideoWriter::fourcc('m', 'p', '4', 'v')},
                              {"Motion JPEG", ".avi", cv::VideoWriter::fourcc('M', 'J', 'P', 'G')}};
    const std::string stem = plain ? "hand-held-plain-1080p30-60s" : "hand-held-cluttered-1080p30-60s";
    for (Choice const& choice : choices) {
        const fs::path done = folder / (stem + "-" + std::to_string(choice.fourcc) + choice.extension);
        if (fs::exists(done)) {
            codec = choice.name;
            return done.string();
        }
    }
    fs::create_directories(folder);
    std::cerr << "Rendering " << RENDERED << " frames of " << WIDTH << " x " << HEIGHT << " once, into " << folder
              << " ..." << std::endl;
    const std::vector<cv::Mat> frames = renderFrames(plain);
    for (Choice const& choice : choices) {
        const fs::path done = folder / (stem + "-" + std::to_string(choice.fourcc) + choice.extension);
        const fs::path partial = folder / ("partial" + std::string(choice.extension));
        {
            cv::VideoWriter writer(partial.string(), cv::CAP_FFMPEG, choice.fourcc, FPS, {WIDTH, HEIGHT});
            if (!writer.isOpened()) continue;
            std::cerr << "Encoding " << FRAMES << " frames as " << choice.name << " ..." << std::endl;
            // 0, 1, ..., 149, 148, ..., 1, 0, 1, ...: a period of 298 frames.
            int const period = 2 * (RENDERED - 1);
            for (int i = 0; i < FRAMES; ++i) {
                int const at = i % period;
                writer.write(frames[at < RENDERED ? at : period - at]);
            }
        }
        cv::VideoCapture check(partial.string(), cv::CAP_FFMPEG);
        if (!check.isOpened() || check.get(cv::CAP_PROP_FRAME_COUNT) < FRAMES - 1) continue;
        fs::rename(partial, done);
        codec = choice.name;
        return done.string();
    }
    throw std::runtime_error("no video encoder could write " + (folder / stem).string());
}

struct Run {
    double seconds = 0;
    double cpuSeconds = 0;
    long peakKiB = 0;
    int status = -1;
};

Run runTool(std::vector<std::string> const& argv, fs::path const& log) {
    std::vector<char*> args;
    for (std::string const& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    Run run;
    auto const start = Clock::now();
    pid_t const pid = fork();
    if (pid < 0) throw std::runtime_error("cannot start " + argv[0]);
    if (pid == 0) {
        std::FILE* out = std::freopen(log.c_str(), "w", stdout);
        if (out == nullptr || dup2(fileno(stdout), STDERR_FILENO) < 0) _exit(127);
        execv(args[0], args.data());
        _exit(127);
    }
    int status = 0;
    rusage usage{};
    if (wait4(pid, &status, 0, &usage) != pid) throw std::runtime_error("lost the tool's process");
    run.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    run.cpuSeconds =
        usage.ru_utime.tv_sec + usage.ru_utime.tv_usec / 1e6 + usage.ru_stime.tv_sec + usage.ru_stime.tv_usec / 1e6;
    run.peakKiB = usage.ru_maxrss;
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return run;
}

std::string loadAverage() {
    std::ifstream file("/proc/loadavg");
    std::string a, b, c;
    file >> a >> b >> c;
    return a + " " + b + " " + c;
}

std::string fixed(double value, int digits) {
    std::ostringstream text;
    text.setf(std::ios::fixed);
    text.precision(digits);
    text << value;
    return text.str();
}

std::string describe(Run const& run, double videoSeconds) {
    return fixed(run.seconds, 1) + " s (" + fixed(run.seconds / videoSeconds, 3) + " x the video), CPU " +
           fixed(100 * run.cpuSeconds / run.seconds, 0) + " %, peak RSS " + fixed(run.peakKiB / 1024.0, 0) +
           " MiB, exit status " + std::to_string(run.status);
}

}  // namespace

int main(int argc, char** argv) {
    int runs = 3;
    bool plain = false;
    std::string binary = LENSQUIRE_BATCH_BINARY;
    std::vector<std::string> extra;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--runs" && i + 1 < argc) {
            runs = std::max(1, std::atoi(argv[++i]));
        } else if (arg == "--plain") {
            plain = true;
        } else if (arg == "--binary" && i + 1 < argc) {
            binary = argv[++i];
        } else if (arg == "--") {
            extra.assign(argv + i + 1, argv + argc);
            break;
        } else {
            std::cerr << "Usage: BatchVideoBench [--runs N] [--binary PATH] [--plain] [-- TOOL ARGUMENTS...]\n";
            return 2;
        }
    }
    std::string codec;
    const std::string video = benchVideo(plain, codec);
    cv::VideoCapture capture(video, cv::CAP_FFMPEG);
    long const frames = static_cast<long>(capture.get(cv::CAP_PROP_FRAME_COUNT));
    double const fps = capture.get(cv::CAP_PROP_FPS);
    capture.release();
    double const videoSeconds = frames / fps;

    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    sched_getaffinity(0, sizeof allowed, &allowed);
    std::cout << "video: " << video << " (" << codec << ", " << frames << " frames at " << fps << " fps, "
              << fixed(videoSeconds, 1) << " s, " << WIDTH << " x " << HEIGHT << ")\n"
              << "tool: " << binary << "\n"
              << "cores allowed: " << CPU_COUNT(&allowed) << " of " << std::thread::hardware_concurrency()
              << "; load average before: " << loadAverage() << std::endl;

    const fs::path output = fs::temp_directory_path() / ("BatchVideoBench-" + std::to_string(getpid()));
    fs::create_directories(output);
    std::vector<Run> done;
    for (int r = 0; r < runs; ++r) {
        std::vector<std::string> args{binary, "--video", video, "--quiet", "--output", (output / "bench").string()};
        args.insert(args.end(), extra.begin(), extra.end());
        const Run run = runTool(args, output / "tool.log");
        std::cout << "run " << r + 1 << ": " << describe(run, videoSeconds) << std::endl;
        if (run.status != 0) {
            std::ifstream log(output / "tool.log");
            std::cout << log.rdbuf() << std::endl;
            fs::remove_all(output);
            return 1;
        }
        done.push_back(run);
    }
    std::ifstream summary(output / "tool.log");
    std::string line;
    while (std::getline(summary, line)) {
        if (line.find("Frames") != std::string::npos || line.find("frames") != std::string::npos)
            std::cout << "summary: " << line << "\n";
    }
    fs::remove_all(output);
    std::sort(done.begin(), done.end(), [](Run const& a, Run const& b) { return a.seconds < b.seconds; });
    std::cout << "median of " << done.size() << ": " << describe(done[done.size() / 2], videoSeconds) << "\n"
              << "load average after: " << loadAverage() << std::endl;
    return 0;
}
