#include "frames/SourceOptions.h"

#include "Log.h"

#include <filesystem>
#include <limits>
#include <sstream>
#include <system_error>

namespace SourceOptions {

namespace {

const std::string STARTING_FRAME_SUFFIX = " startingFrame=";

}  // namespace

void split(std::string const& text, char delimiter, std::vector<std::string>& parts) {
    std::istringstream stream(text);
    std::string piece;
    while (std::getline(stream, piece, delimiter)) parts.push_back(piece);
}

Content parseContent(std::string const& content) {
    Content parsed;
    parsed.location = content;
    std::error_code error;
    if (std::filesystem::exists(content, error)) return parsed;
    std::string::size_type const suffix = content.rfind(STARTING_FRAME_SUFFIX);
    if (suffix == std::string::npos || suffix == 0) return parsed;
    std::string const digits = content.substr(suffix + STARTING_FRAME_SUFFIX.size());
    parsed.location = content.substr(0, suffix);
    if (digits.empty() || digits.size() > 10 || digits.find_first_not_of("0123456789") != std::string::npos ||
        std::stoll(digits) > std::numeric_limits<int>::max()) {
        Log::warn("Invalid startingFrame value.");
        return parsed;
    }
    parsed.startingFrame = static_cast<int>(std::stoll(digits));
    Log::info("Start frame position set to %d", *parsed.startingFrame);
    return parsed;
}

bool concatenatedStereo(cv::Size reported, cv::Size requested) {
    if (reported.width <= 0 || reported.height <= 0 || requested.width <= 0 || requested.height <= 0) return false;
    float const reportedRatio = static_cast<float>(reported.width) / static_cast<float>(reported.height);
    float const requestedRatio = static_cast<float>(requested.width) / static_cast<float>(requested.height);
    return reportedRatio >= 2.0f * requestedRatio;
}

}  // namespace SourceOptions
