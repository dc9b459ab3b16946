// The content text of OpenFFmpegContent: a location and its options separated by spaces, with
// "startingFrame=N" read as a number. The location is always the first piece or the whole text.
#include "FuzzInput.h"
#include "Log.h"
#include "frames/SourceOptions.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    Log::LOG_LEVEL = 0;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size) {
    const std::string content = fuzzinput::text(data, size);
    const SourceOptions::Content parsed = SourceOptions::parseContent(content);
    fuzzinput::require(content.compare(0, parsed.location.size(), parsed.location) == 0);
    return 0;
}
