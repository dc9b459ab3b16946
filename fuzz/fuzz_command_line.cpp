// Lensquire's command line as main reads it, one argument a line: the help check, the option
// table, the settings, the source plan (pipelines included) and the selection checks, without
// opening anything.
#include "CommandLine.h"
#include "FuzzInput.h"
#include "Log.h"
#include "Sources.h"

#include <sstream>

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    Log::LOG_LEVEL = 0;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size) {
    const std::vector<std::string> args = fuzzinput::pieces(data, size, '\n');
    std::ostringstream errors;
    if (cli::wantsHelp(args)) return 0;
    const std::optional<cli::OptionTable> options = cli::parseOptions(args, errors);
    if (!options) return 0;
    const std::optional<cli::Settings> settings = cli::resolveSettings(*options, errors);
    if (!settings) return 0;
    fuzzinput::require(settings->fps > 0 && settings->framePeriodMicroseconds >= 0);

    const cli::SourcePlan plan = cli::planSources(*options, settings->split);
    const std::optional<cli::Selection> selection = cli::resolveSelection(*options, plan.stereoInput, errors);
    if (selection) cli::calibrationMode(plan.stereoInput, selection->camera);
    return 0;
}
