#include "frames/SourceOptions.h"

#include "Log.h"

#include <filesystem>
#include <sstream>
#include <stdexcept>
#include <system_error>

namespace SourceOptions {

namespace {

const std::string STARTING_FRAME = "startingFrame=";

bool exists(std::string const& path) {
    std::error_code error;
    return std::filesystem::exists(path, error);
}

// A piece holding "startingFrame=" that splits at "=" into two parts gives the start frame, read
// as std::stoi reads it; one whose number cannot be read is reported. Others say nothing.
void readStartFrame(std::string const& piece, Content& parsed) {
    if (piece.find(STARTING_FRAME) == std::string::npos) return;
    std::vector<std::string> parts;
    split(piece, '=', parts);
    if (parts.size() != 2) return;  // "startingFrame=" alone, or more than one "="
    try {
        parsed.startingFrame = std::stoi(parts[1]);
        Log::info("Start frame position set to %d", *parsed.startingFrame);
    } catch (std::logic_error const&) {  // no number, or one outside the int range
        Log::warn("Invalid startingFrame value.");
    }
}

}  // namespace

void split(std::string const& text, char delimiter, std::vector<std::string>& parts) {
    std::istringstream stream(text);
    std::string piece;
    while (std::getline(stream, piece, delimiter)) parts.push_back(piece);
}

Content parseContent(std::string const& content) {
    Content parsed;
    // A file's name may hold spaces and anything else: what exists is opened as it is named.
    if (exists(content)) {
        parsed.location = content;
        return parsed;
    }
    std::string::size_type const last = content.rfind(' ');
    if (last != std::string::npos && last > 0 && exists(content.substr(0, last))) {
        parsed.location = content.substr(0, last);
        readStartFrame(content.substr(last + 1), parsed);
        return parsed;
    }

    // Otherwise the pieces between spaces: the first the location, each start frame read.
    std::vector<std::string> pieces;
    split(content, ' ', pieces);
    for (std::string const& piece : pieces) readStartFrame(piece, parsed);
    parsed.location = pieces.size() < 2 ? content : pieces.front();
    return parsed;
}

bool concatenatedStereo(cv::Size reported, cv::Size requested) {
    if (reported.width <= 0 || reported.height <= 0 || requested.width <= 0 || requested.height <= 0) return false;
    float const reportedRatio = static_cast<float>(reported.width) / static_cast<float>(reported.height);
    float const requestedRatio = static_cast<float>(requested.width) / static_cast<float>(requested.height);
    // A request of 640 x 480 has ratio 1.33, so a reported 1280 x 480 (2.67) counts as two views
    // and 1280 x 720 (1.78) does not.
    return reportedRatio >= 2.0f * requestedRatio;
}

}  // namespace SourceOptions
