// Lensquire: calibrates a camera or a stereo pair interactively from a webcam, a video file or a stream.
#include "CaptureLoop.h"
#include "CommandLine.h"
#include "Display.h"
#include "HelpText.h"
#include "Sources.h"

#include "AsymmetricGrid.h"
#include "Calibrator.h"

#include <cstdlib>
#include <future>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (cli::wantsHelp(args)) {
        cli::printHelp(std::cout);
        return cli::HELP_STATUS;
    }
    const std::optional<cli::OptionTable> options = cli::parseOptions(args, std::cerr);
    if (!options) return cli::ERROR_STATUS;
    const std::optional<cli::Settings> settings = cli::resolveSettings(*options, std::cerr);
    if (!settings) return cli::ERROR_STATUS;

    const cli::SourcePlan plan = cli::planSources(*options, settings->split);
    // A stream is opened on a thread of its own: a server that accepts but sends nothing holds the
    // open for good, and the operator must still be able to quit. Webcams and files always answer.
    cli::Captures captures;
    if (plan.kind == cli::SourceKind::GStreamer || plan.kind == cli::SourceKind::Rtmp) {
        std::packaged_task<void()> openTask([&] { cli::openSources(plan, *settings, captures); });
        std::future<void> opening = openTask.get_future();
        std::thread opener(std::move(openTask));
        if (!cli::waitForSourcesToOpen(opening, cv::Size(settings->width, settings->height), std::cerr)) {
            std::cout << "Bye." << std::endl;
            std::_Exit(cli::HELP_STATUS);  // the opening thread may never return
        }
        opener.join();
        opening.get();
    } else {
        cli::openSources(plan, *settings, captures);
    }
    const std::optional<cli::Selection> selection = cli::resolveSelection(*options, plan.stereoInput, std::cerr);
    // The sources are judged after the selection checks, whose messages thus come first also where the
    // device is missing.
    const std::optional<std::string> problem =
        selection ? cli::sourceProblem(plan, selection->camera, captures) : std::nullopt;
    if (!selection || problem) {
        if (problem) std::cerr << *problem << std::endl;
        captures.release();
        return cli::ERROR_STATUS;
    }

    if (!cli::displayAvailable()) {
        std::cerr << "ERROR: No display is available, and the tool shows its frames in windows. Run it in a "
                     "graphical session, or set DISPLAY to a running X server."
                  << std::endl;
        captures.release();
        return cli::ERROR_STATUS;
    }

    int const mode = cli::calibrationMode(plan.stereoInput, selection->camera);
    auto calibrator = std::make_unique<Calibrator>(AsymmetricGrid::PATTERN_SIZE, settings->hdist, mode, settings->width,
                                                   settings->height);
    const cli::LoopSettings loop{plan.live,
                                 settings->split,
                                 selection->camera,
                                 mode,
                                 settings->model,
                                 settings->output,
                                 selection->calibLeft,
                                 selection->calibRight,
                                 settings->framePeriodMicroseconds,
                                 cv::Size(settings->width, settings->height)};
    return cli::runCaptureLoop(*calibrator, captures, loop, std::cout, std::cerr);
}
