// lensquire-pattern's command line, one argument a line: accepted options are in their ranges.
#include "FuzzInput.h"
#include "PatternOptions.h"

#include <cmath>
#include <sstream>

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size) {
    const std::vector<std::string> args = fuzzinput::pieces(data, size, '\n');
    // A help request ends the run before parsing, so neither the message check nor the range
    // checks apply to it.
    if (pattern::wantsHelp(args)) return 0;
    std::ostringstream errors;
    const std::optional<pattern::PatternOptions> options = pattern::parseOptions(args, errors);
    if (!options) {
        // A refusal must leave a message in the stream.
        fuzzinput::require(!errors.str().empty());
        return 0;
    }
    fuzzinput::require(options->dpi >= pattern::MIN_DPI && options->dpi <= pattern::MAX_DPI);
    // Infinity would pass the lower bound alone, so finiteness is checked too.
    fuzzinput::require(std::isfinite(options->hdist) && options->hdist >= pattern::MIN_HDIST);
    return 0;
}
