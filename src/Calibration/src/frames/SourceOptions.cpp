/*
 * Interprets the text and sizes given when a source is opened. parseContent cuts the text with
 * split, then cuts each option piece again at "=" to get its number. concatenatedStereo works on
 * sizes alone; nothing is shared between calls.
 */
#include "frames/SourceOptions.h"

#include "Log.h"

#include <sstream>
#include <stdexcept>

namespace SourceOptions {

namespace {

const std::string STARTING_FRAME = "startingFrame=";

}  // namespace

void split(std::string const& text, char delimiter, std::vector<std::string>& parts) {
    std::istringstream stream(text);
    std::string piece;
    while (std::getline(stream, piece, delimiter)) parts.push_back(piece);
}

Content parseContent(std::string const& content) {
    std::vector<std::string> pieces;
    split(content, ' ', pieces);

    Content parsed;
    for (std::string const& piece : pieces) {
        // For "clip.avi startingFrame=120" the second piece passes, splits into "startingFrame"
        // and "120", and sets 120; the location becomes "clip.avi".
        if (piece.find(STARTING_FRAME) == std::string::npos) continue;
        std::vector<std::string> parts;
        split(piece, '=', parts);
        if (parts.size() != 2) continue;  // "startingFrame=" alone, or more than one "="
        try {
            parsed.startingFrame = std::stoi(parts[1]);
            Log::info("Start frame position set to %d", *parsed.startingFrame);
        } catch (std::logic_error const&) {  // no number, or one outside the int range
            Log::warn("Invalid startingFrame value.");
        }
    }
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
