// lensquire-batch: calibrates a camera or a stereo pair from a video or a folder of images, without
// an operator, and writes the result with a report and its pictures.
#include "BatchOptions.h"
#include "BatchRun.h"

#include "Log.h"

#include <opencv2/core/utils/logger.hpp>

#include <unistd.h>

#include <iostream>
#include <string>
#include <vector>

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    auto const options = batch::parseBatchOptions(args, std::cerr);
    if (!options) return batch::EXIT_BAD_USAGE;
    if (options->help) {
        batch::printBatchHelp(std::cout);
        return batch::EXIT_OK;
    }
    Log::LOG_LEVEL = Log::LEVEL_ERROR;  // the library's own errors only; the tool reports the rest
    // The capture back ends' complaints about an input they cannot open; the tool says it in one line.
    cv::utils::logging::setLogLevel(cv::utils::logging::LOG_LEVEL_SILENT);
    return batch::runBatch(*options, std::cout, std::cerr, isatty(STDERR_FILENO) == 1);
}
