/*
 * Splits a content string at its spaces into a location and an optional starting frame, and
 * compares a reported size with a requested one by aspect ratio.
 */
#include "SourceOptions.h"

#include "Log.h"

#include <sstream>
#include <stdexcept>

namespace SourceOptions {

namespace {

const std::string STARTING_FRAME = "startingFrame=";

}  // namespace

// Appends to parts without clearing it. A delimiter at the very end adds no empty piece, so
// "startingFrame=" gives one part.
void split(const std::string& text, char delimiter, std::vector<std::string>& parts) {
    std::istringstream stream(text);
    std::string piece;
    while (std::getline(stream, piece, delimiter)) parts.push_back(piece);
}

Content parseContent(const std::string& content) {
    std::vector<std::string> pieces;
    split(content, ' ', pieces);

    Content parsed;
    for (const std::string& piece : pieces) {
        if (piece.find(STARTING_FRAME) == std::string::npos) continue;
        std::vector<std::string> parts;
        split(piece, '=', parts);
        if (parts.size() != 2) continue;  // "startingFrame=" alone, or more than one "="
        try {
            parsed.startingFrame = std::stoi(parts[1]);
            Log::info("Start frame position set to %d", *parsed.startingFrame);
        } catch (const std::logic_error&) {  // no number, or one outside the int range
            Log::warn("Invalid startingFrame value.");
        }
    }
    // "clip.mp4 startingFrame=30" gives "clip.mp4"; a content without spaces is the location as it
    // stands.
    parsed.location = pieces.size() < 2 ? content : pieces.front();
    return parsed;
}

// True from twice the requested aspect ratio on: 2560x720 against 1280x720 is 3.56 against 1.78.
// Sizes not above 0 give false before any division.
bool concatenatedStereo(cv::Size reported, cv::Size requested) {
    if (reported.width <= 0 || reported.height <= 0 || requested.width <= 0 || requested.height <= 0) return false;
    const float reportedRatio = static_cast<float>(reported.width) / static_cast<float>(reported.height);
    const float requestedRatio = static_cast<float>(requested.width) / static_cast<float>(requested.height);
    return reportedRatio >= 2.0f * requestedRatio;
}

}  // namespace SourceOptions
