// lensquire-batch's command line, one argument a line: accepted options are in their ranges.
#include "BatchOptions.h"
#include "FuzzInput.h"

#include <cmath>
#include <sstream>

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size) {
    std::ostringstream errors;
    const std::optional<batch::BatchOptions> options =
        batch::parseBatchOptions(fuzzinput::pieces(data, size, '\n'), errors);
    if (!options) {
        fuzzinput::require(!errors.str().empty());
        return 0;
    }
    if (options->help) return 0;
    // The working size: both given and in range, or neither (0 x 0, the input's own frame size).
    if (options->sizeGiven()) {
        fuzzinput::require(options->width >= 32 && options->width <= 16384);
        fuzzinput::require(options->height >= 32 && options->height <= 16384);
    } else {
        fuzzinput::require(options->width == 0 && options->height == 0);
    }
    fuzzinput::require(options->maxViews >= 5 && options->maxViews <= 1000);
    fuzzinput::require(std::isfinite(options->hdist) && options->hdist > 0);
    fuzzinput::require(!options->output.empty());
    return 0;
}
