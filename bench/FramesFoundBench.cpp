// How many frames of rendered footage with known centres the plain search
// (cv::findCirclesGrid with CALIB_CB_ASYMMETRIC_GRID and a new default blob detector) and the live
// GridSearch find, and how many of those are right: every centre its own true circle's, in the true
// order. A grid found with a centre elsewhere is wrong, which is worse than a miss:
// the view would go into a calibration. Prints one table line a kind of footage and lists every
// wrong frame; ends with status 1 when GridSearch was wrong on any frame.
//
//     FramesFoundBench [--save FOLDER]    # --save: also writes every frame there, as KIND-INDEX.png
#include "AsymmetricGrid.h"
#include "HandHeldVideo.h"
#include "SampleFrames.h"
#include "TargetRenderer.h"
#include "engine/GridSearch.h"

#include <opencv2/calib3d.hpp>
#include <opencv2/core/utility.hpp>
#include <opencv2/features2d.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <sched.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace {

using testsupport::Camera;
using testsupport::Pose;
using testsupport::RenderedView;
using testsupport::RenderOptions;
using testsupport::TargetRenderer;

constexpr size_t FRAMES_A_KIND = 25;
// A centre is its true circle's when nearer its true centre than this share of the distance of the
// two nearest true centres: what a blob measures of a circle (blur, the paper's edge at a corner)
// may put it a pixel or two off, another blob taken for the circle much farther.
constexpr double OWN_CIRCLE_SHARE = 0.2;

struct Frame {
    cv::Mat image;
    std::vector<cv::Point2d> truth;  // object-point order
};

struct Footage {
    std::string name;
    std::vector<Frame> frames;
    bool video = false;  // consecutive frames of one camera: GridSearch gets the region the last one left
};

// ---- Poses ----

// The distance at which the grid, square to the camera, spans `share` of the image height.
double distanceFor(Camera const& camera, testsupport::SheetLayout const& layout, double share) {
    double const gridHeight = (layout.patternSize.height - 1) * layout.hdist;
    return camera.K(1, 1) * gridHeight / (share * camera.imageSize.height);
}

// `count` poses drawn by `draw` that keep the printed side to the camera and every circle in the
// frame; the same seed gives the same poses.
std::vector<Pose> posesInside(TargetRenderer const& renderer, unsigned seed,
                              std::function<Pose(cv::RNG&)> const& draw) {
    cv::RNG random(seed);
    std::vector<Pose> poses;
    for (int attempt = 0; poses.size() < FRAMES_A_KIND && attempt < 100000; ++attempt) {
        const Pose pose = draw(random);
        if (renderer.gridInside(pose)) poses.push_back(pose);
    }
    return poses;
}

double signedTurn(cv::RNG& random, double low, double high) {
    double const angle = random.uniform(low, high);
    return random.uniform(0, 2) == 0 ? angle : -angle;
}

// The grid centre in the middle of the frame, the sheet tilted by low..high degrees about one
// axis (yaw or pitch, either way), a little about the other, rolled any way.
std::function<Pose(cv::RNG&)> tilted(TargetRenderer const& renderer, double low, double high, double minShare,
                                     double maxShare) {
    return [&renderer, low, high, minShare, maxShare](cv::RNG& random) {
        Camera const& camera = renderer.camera();
        const cv::Point2d centre(random.uniform(0.35, 0.65) * camera.imageSize.width,
                                 random.uniform(0.35, 0.65) * camera.imageSize.height);
        double const tilt = signedTurn(random, low, high), other = random.uniform(-5.0, 5.0);
        bool const yaw = random.uniform(0, 2) == 0;
        return testsupport::poseAt(camera, renderer.layout(), centre,
                                   distanceFor(camera, renderer.layout(), random.uniform(minShare, maxShare)),
                                   yaw ? tilt : other, yaw ? other : tilt, random.uniform(-180.0, 180.0));
    };
}

// ---- Footage ----

std::vector<Frame> render(TargetRenderer const& renderer, std::vector<Pose> const& poses, unsigned seed,
                          std::function<void(RenderOptions&, cv::RNG&)> const& vary = {}) {
    cv::RNG random(seed);
    std::vector<Frame> frames;
    for (size_t i = 0; i < poses.size(); ++i) {
        RenderOptions options;
        options.supersampling = 3;
        options.noiseSigma = 2;
        options.seed = seed + static_cast<unsigned>(i) + 1;
        if (vary) vary(options, random);
        RenderedView view = renderer.render(poses[i], options);
        frames.push_back({view.image, view.centres});
    }
    return frames;
}

// Light falling off across the frame in a random direction (to 20..35 % of full) and towards its
// corners from a centre near the middle, multiplied into the frame.
void unevenLight(cv::Mat& image, cv::RNG& random) {
    double const angle = random.uniform(0.0, 2 * CV_PI), darkest = random.uniform(0.2, 0.35);
    double const vignette = random.uniform(0.5, 0.7);
    const cv::Point2d middle(random.uniform(0.4, 0.6) * image.cols, random.uniform(0.4, 0.6) * image.rows);
    double const halfDiagonal = 0.5 * std::hypot(image.cols, image.rows);
    const cv::Point2d direction(std::cos(angle), std::sin(angle));
    double const reach = std::abs(direction.x) * image.cols + std::abs(direction.y) * image.rows;
    double const start = std::min(0.0, direction.x * image.cols) + std::min(0.0, direction.y * image.rows);
    cv::Mat gain(image.size(), CV_32F);
    for (int y = 0; y < image.rows; ++y) {
        for (int x = 0; x < image.cols; ++x) {
            double const along = (direction.x * x + direction.y * y - start) / reach;  // 0..1
            double const r = std::hypot(x - middle.x, y - middle.y) / halfDiagonal;
            gain.at<float>(y, x) = static_cast<float>((darkest + (1 - darkest) * along) * (1 - vignette * r * r));
        }
    }
    cv::Mat lit;
    image.convertTo(lit, CV_32FC3);
    cv::Mat gain3;
    cv::merge(std::vector<cv::Mat>(3, gain), gain3);
    cv::multiply(lit, gain3, lit);
    lit.convertTo(image, CV_8UC3);
}

std::vector<Footage> allFootage() {
    TargetRenderer const& webcam = testsupport::webcamRenderer();
    Camera const& camera = webcam.camera();
    auto const& layout = webcam.layout();
    std::vector<Footage> all;

    all.push_back({"tilt 37-44 deg", render(webcam, posesInside(webcam, 101, tilted(webcam, 37, 44, 0.4, 0.55)), 1)});

    auto const far = [&](cv::RNG& random) {
        const cv::Point2d centre(random.uniform(0.2, 0.8) * camera.imageSize.width,
                                 random.uniform(0.2, 0.8) * camera.imageSize.height);
        return testsupport::poseAt(camera, layout, centre, distanceFor(camera, layout, random.uniform(0.14, 0.22)),
                                   random.uniform(-15.0, 15.0), random.uniform(-15.0, 15.0),
                                   random.uniform(-180.0, 180.0));
    };
    all.push_back({"far (small grid)", render(webcam, posesInside(webcam, 102, far), 2)});

    all.push_back({"blur sigma 1.5-2.5", render(webcam, testsupport::randomPoses(camera, layout, FRAMES_A_KIND, 103), 3,
                                                [](RenderOptions& options, cv::RNG& random) {
                                                    options.blurSigma = random.uniform(1.5, 2.5);
                                                })});

    {
        Footage jpeg{"JPEG quality 30-50",
                     render(webcam, testsupport::randomPoses(camera, layout, FRAMES_A_KIND, 104), 4)};
        cv::RNG random(4);
        for (Frame& frame : jpeg.frames) {
            std::vector<unsigned char> bytes;
            cv::imencode(".jpg", frame.image, bytes, {cv::IMWRITE_JPEG_QUALITY, random.uniform(30, 51)});
            frame.image = cv::imdecode(bytes, cv::IMREAD_COLOR);
        }
        all.push_back(std::move(jpeg));
    }

    {
        Footage light{"uneven light", render(webcam, testsupport::randomPoses(camera, layout, FRAMES_A_KIND, 105), 5)};
        cv::RNG random(5);
        for (Frame& frame : light.frames) unevenLight(frame.image, random);
        all.push_back(std::move(light));
    }

    {
        // The grid centre in a band along one edge of the wide lens's frame.
        const TargetRenderer fisheye(testsupport::wideFisheye());
        Camera const& wide = fisheye.camera();
        auto const nearEdge = [&](cv::RNG& random) {
            double const across = random.uniform(0.12, 0.25), along = random.uniform(0.15, 0.85);
            int const side = random.uniform(0, 4);
            double const fx = side == 0 ? across : side == 1 ? 1 - across : along;
            double const fy = side == 2 ? across : side == 3 ? 1 - across : along;
            return testsupport::poseAt(wide, layout, {fx * wide.imageSize.width, fy * wide.imageSize.height},
                                       distanceFor(wide, layout, random.uniform(0.25, 0.4)),
                                       random.uniform(-25.0, 25.0), random.uniform(-25.0, 25.0),
                                       random.uniform(-180.0, 180.0));
        };
        all.push_back({"fisheye near edges", render(fisheye, posesInside(fisheye, 106, nearEdge), 6)});
    }

    all.push_back({"tilt 50-70 deg", render(webcam, posesInside(webcam, 107, tilted(webcam, 50, 70, 0.45, 0.6)), 7)});

    {
        // The frames of testsupport::handHeldVideo(120, 31), with their true centres.
        Footage video{"hand-held video", {}, true};
        RenderOptions options;
        options.supersampling = 2;
        unsigned seed = 31;
        for (Pose const& pose : testsupport::handHeldPoses(camera, layout, 120, seed)) {
            options.seed = ++seed;
            RenderedView view = webcam.render(pose, options);
            video.frames.push_back({view.image, view.centres});
        }
        all.push_back(std::move(video));
    }
    return all;
}

// ---- Judging ----

enum class Outcome { MISSED, CORRECT, WRONG };

double largestError(std::vector<cv::Point2d> const& points, std::vector<cv::Point2d> const& truth) {
    double largest = 0;
    for (size_t i = 0; i < points.size(); ++i) largest = std::max(largest, cv::norm(points[i] - truth[i]));
    return largest;
}

double ownCircleTolerance(std::vector<cv::Point2d> const& truth) {
    double nearest = HUGE_VAL;
    for (size_t i = 0; i < truth.size(); ++i) {
        for (size_t j = i + 1; j < truth.size(); ++j) nearest = std::min(nearest, cv::norm(truth[i] - truth[j]));
    }
    return OWN_CIRCLE_SHARE * nearest;
}

Outcome judge(bool found, std::vector<cv::Point2d> const& points, std::vector<cv::Point2d> const& truth) {
    if (!found) return Outcome::MISSED;
    if (points.size() != truth.size()) return Outcome::WRONG;
    return largestError(points, truth) <= ownCircleTolerance(truth) ? Outcome::CORRECT : Outcome::WRONG;
}

// What a wrong result is: the truth with its rows in reverse, the truth in reverse, or neither.
std::string describeWrong(std::vector<cv::Point2d> const& points, std::vector<cv::Point2d> const& truth) {
    if (points.size() != truth.size()) return std::to_string(points.size()) + " points";
    int const width = AsymmetricGrid::PATTERN_SIZE.width, height = AsymmetricGrid::PATTERN_SIZE.height;
    std::vector<cv::Point2d> rowsReversed, reversed(truth.rbegin(), truth.rend());
    for (int r = height - 1; r >= 0; --r) {
        for (int c = 0; c < width; ++c) rowsReversed.push_back(truth[r * width + c]);
    }
    double const tolerance = ownCircleTolerance(truth);
    char text[160];
    std::snprintf(text, sizeof text, "largest error %.2f px%s", largestError(points, truth),
                  largestError(points, rowsReversed) <= tolerance ? ", the true rows in reverse"
                  : largestError(points, reversed) <= tolerance   ? ", the true order reversed"
                                                                  : "");
    return text;
}

struct Tally {
    size_t frames = 0, plainFound = 0, plainCorrect = 0, plainWrong = 0;
    size_t searchFound = 0, searchCorrect = 0, searchWrong = 0, searchOnly = 0, plainOnly = 0;
};

}  // namespace

// The footage's name as a file name: letters and digits, the rest as '-'.
std::string fileNameOf(std::string const& name) {
    std::string file;
    for (char const c : name) file += std::isalnum(static_cast<unsigned char>(c)) ? c : '-';
    return file;
}

int main(int argc, char** argv) {
    std::string saveFolder;
    if (argc == 3 && std::string(argv[1]) == "--save") {
        saveFolder = argv[2];
    } else if (argc != 1) {
        std::fprintf(stderr, "usage: %s [--save FOLDER]\n", argv[0]);
        return 2;
    }

    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    int const allowedCount = sched_getaffinity(0, sizeof(allowed), &allowed) == 0 ? CPU_COUNT(&allowed) : -1;
    double load[3] = {-1, -1, -1};
    getloadavg(load, 3);
    std::printf("processors online %u, allowed %d; load average %.2f %.2f %.2f; OpenCV threads %d\n",
                std::thread::hardware_concurrency(), allowedCount, load[0], load[1], load[2], cv::getNumThreads());

    const std::vector<Footage> footage = allFootage();
    std::vector<std::string> faults, plainFaults, misses;
    std::printf("\n%-20s %6s %6s %7s %6s %7s %7s %6s %11s %10s\n", "footage", "frames", "plain", "plain", "plain",
                "search", "search", "search", "search only", "plain only");
    std::printf("%-20s %6s %6s %7s %6s %7s %7s %6s %11s %10s\n", "", "", "found", "correct", "wrong", "found",
                "correct", "wrong", "", "");
    Tally total;
    for (Footage const& kind : footage) {
        Tally tally;
        cv::Rect region;
        for (size_t i = 0; i < kind.frames.size(); ++i) {
            Frame const& frame = kind.frames[i];
            std::vector<cv::Point2d> plainPoints, searchPoints;
            bool const plainFound = cv::findCirclesGrid(frame.image, AsymmetricGrid::PATTERN_SIZE, plainPoints,
                                                        cv::CALIB_CB_ASYMMETRIC_GRID, cv::SimpleBlobDetector::create());
            GridSearch search(AsymmetricGrid::PATTERN_SIZE, kind.video ? region : cv::Rect());
            bool const searchFound = search.find(frame.image, searchPoints);
            region = search.nextRegion();

            if (!saveFolder.empty()) {
                cv::imwrite(saveFolder + "/" + fileNameOf(kind.name) + "-" + std::to_string(i) + ".png", frame.image);
            }
            Outcome const plain = judge(plainFound, plainPoints, frame.truth);
            Outcome const live = judge(searchFound, searchPoints, frame.truth);
            ++tally.frames;
            tally.plainFound += plainFound ? 1 : 0;
            tally.plainCorrect += plain == Outcome::CORRECT ? 1 : 0;
            tally.plainWrong += plain == Outcome::WRONG ? 1 : 0;
            tally.searchFound += searchFound ? 1 : 0;
            tally.searchCorrect += live == Outcome::CORRECT ? 1 : 0;
            tally.searchWrong += live == Outcome::WRONG ? 1 : 0;
            tally.searchOnly += searchFound && !plainFound ? 1 : 0;
            tally.plainOnly += plainFound && !searchFound ? 1 : 0;
            std::string const where = kind.name + ", frame " + std::to_string(i) + ": ";
            if (plainFound && !searchFound)
                misses.push_back(where + (plain == Outcome::WRONG ? "a wrong grid" : "right"));
            if (live == Outcome::WRONG) {
                faults.push_back(where + describeWrong(searchPoints, frame.truth) +
                                 (plain == Outcome::WRONG ? " (the plain search wrong too)" : ""));
            }
            if (plain == Outcome::WRONG) plainFaults.push_back(where + describeWrong(plainPoints, frame.truth));
        }
        std::printf("%-20s %6zu %6zu %7zu %6zu %7zu %7zu %6zu %11zu %10zu\n", kind.name.c_str(), tally.frames,
                    tally.plainFound, tally.plainCorrect, tally.plainWrong, tally.searchFound, tally.searchCorrect,
                    tally.searchWrong, tally.searchOnly, tally.plainOnly);
        total.frames += tally.frames;
        total.plainFound += tally.plainFound;
        total.plainCorrect += tally.plainCorrect;
        total.plainWrong += tally.plainWrong;
        total.searchFound += tally.searchFound;
        total.searchCorrect += tally.searchCorrect;
        total.searchWrong += tally.searchWrong;
        total.searchOnly += tally.searchOnly;
        total.plainOnly += tally.plainOnly;
    }
    std::printf("%-20s %6zu %6zu %7zu %6zu %7zu %7zu %6zu %11zu %10zu\n", "all", total.frames, total.plainFound,
                total.plainCorrect, total.plainWrong, total.searchFound, total.searchCorrect, total.searchWrong,
                total.searchOnly, total.plainOnly);

    getloadavg(load, 3);
    std::printf("\nload average at the end %.2f %.2f %.2f\n", load[0], load[1], load[2]);
    for (std::string const& fault : plainFaults) std::printf("plain search wrong: %s\n", fault.c_str());
    for (std::string const& fault : faults) std::printf("GridSearch wrong: %s\n", fault.c_str());
    for (std::string const& miss : misses) std::printf("found by the plain search only (its grid %s)\n", miss.c_str());
    return faults.empty() ? 0 : 1;
}
