// Calibrates one camera from a folder of pictures or from a video of the printed target, with the
// Lensquire library: every picture (or every n-th video frame) in which the grid is found becomes a
// snapshot, then one solve, and the result file.
//
//   calibrate [--hdist METRES] [--model classic|rational] [--every N] [--views N] INPUT [OUTPUT]
//
// INPUT is a folder (its .png, .jpg, .jpeg, .bmp and .tif files, in name order) or a video file.
// OUTPUT, when given, is the result file name without ".json". The working frame size is the size
// of the first picture.
#include <lensquire/Calibrator.h>
#include <lensquire/Log.h>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/videoio.hpp>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

namespace {

struct Settings {
    float hdist = 0.02f;  // the grid unit of lensquire-pattern's default sheet
    int model = Calibrator::MODEL_CLASSIC;
    int every = 1;   // video: every n-th frame is looked at
    int views = 20;  // snapshots to take at most
    std::string input;
    std::string output;
};

int usage() {
    std::cerr << "usage: calibrate [--hdist METRES] [--model classic|rational] [--every N] [--views N] INPUT "
                 "[OUTPUT]"
              << std::endl;
    return 2;
}

bool readSettings(int argc, char** argv, Settings& settings) {
    std::vector<std::string> positional;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        bool const hasValue = i + 1 < argc;
        if (arg == "--hdist" && hasValue) {
            settings.hdist = std::stof(argv[++i]);
        } else if (arg == "--model" && hasValue) {
            const std::string model = argv[++i];
            if (model != "classic" && model != "rational") return false;
            settings.model = model == "classic" ? Calibrator::MODEL_CLASSIC : Calibrator::MODEL_RATIONAL;
        } else if (arg == "--every" && hasValue) {
            settings.every = std::max(1, std::stoi(argv[++i]));
        } else if (arg == "--views" && hasValue) {
            settings.views = std::max(5, std::stoi(argv[++i]));
        } else if (arg.rfind("--", 0) == 0) {
            return false;
        } else {
            positional.push_back(arg);
        }
    }
    if (positional.empty() || positional.size() > 2 || !(settings.hdist > 0)) return false;
    settings.input = positional[0];
    if (positional.size() == 2) settings.output = positional[1];
    return true;
}

bool isPicture(std::filesystem::path const& path) {
    std::string extension = path.extension().string();
    std::transform(extension.begin(), extension.end(), extension.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return extension == ".png" || extension == ".jpg" || extension == ".jpeg" || extension == ".bmp" ||
           extension == ".tif";
}

// Calls `take` with each frame of the input until it returns false; false when the input cannot be read.
bool forEachFrame(Settings const& settings, std::function<bool(cv::Mat&)> const& take) {
    if (std::filesystem::is_directory(settings.input)) {
        std::vector<std::filesystem::path> pictures;
        for (auto const& entry : std::filesystem::directory_iterator(settings.input)) {
            if (entry.is_regular_file() && isPicture(entry.path())) pictures.push_back(entry.path());
        }
        std::sort(pictures.begin(), pictures.end());
        for (auto const& path : pictures) {
            cv::Mat frame = cv::imread(path.string(), cv::IMREAD_COLOR);
            if (!frame.empty() && !take(frame)) break;
        }
        return !pictures.empty();
    }
    cv::VideoCapture video(settings.input);
    if (!video.isOpened()) return false;
    cv::Mat frame;
    for (long index = 0; video.read(frame); ++index) {
        if (index % settings.every == 0 && !take(frame)) break;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    Settings settings;
    try {
        if (!readSettings(argc, argv, settings)) return usage();
    } catch (std::exception const&) {  // a number option that is not a number
        return usage();
    }
    Log::LOG_LEVEL = Log::LEVEL_WARNING;

    std::unique_ptr<Calibrator> calibrator;
    bool const readable = forEachFrame(settings, [&](cv::Mat& frame) {
        if (!calibrator) {
            calibrator = std::make_unique<Calibrator>(cv::Size(4, 11), settings.hdist, Calibrator::MONOCULAR,
                                                      frame.cols, frame.rows);
        }
        std::vector<cv::Point2d> centres;
        if (calibrator->DetectPoints(frame, centres, false)) calibrator->AddPoints();
        return calibrator->GetNumberOfRecords() < settings.views;
    });
    if (!readable) {
        std::cerr << "calibrate: cannot read pictures or a video from " << settings.input << std::endl;
        return 1;
    }
    int const views = calibrator ? calibrator->GetNumberOfRecords() : 0;
    std::cout << "views: " << views << std::endl;
    if (views < 5) {
        std::cerr << "calibrate: the grid was found in " << views << " pictures, 5 are needed" << std::endl;
        return 1;
    }

    float const rms = calibrator->ComputeCalibration(settings.model);
    if (rms < 0) {
        std::cerr << "calibrate: the calibration failed" << std::endl;
        return 1;
    }
    const cv::Mat K = calibrator->GetK();
    std::printf("rms: %.4f\nfx: %.3f\nfy: %.3f\ncx: %.3f\ncy: %.3f\n", rms, K.at<double>(0, 0), K.at<double>(1, 1),
                K.at<double>(0, 2), K.at<double>(1, 2));
    if (!settings.output.empty()) {
        calibrator->SaveResult(true, settings.output);
        std::cout << "result: " << settings.output << ".json" << std::endl;
    }
    return 0;
}
