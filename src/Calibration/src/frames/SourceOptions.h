#pragma once

#include <opencv2/core.hpp>

#include <optional>
#include <string>
#include <vector>

// What the open operations of the frame sources read from their arguments, apart from the
// capture itself.
namespace SourceOptions {

// The pieces of text between delimiters, appended to parts, as std::getline cuts them: two
// delimiters in a row give an empty piece, a trailing empty piece is dropped.
void split(std::string const& text, char delimiter, std::vector<std::string>& parts);

// A file or stream location with its options, separated by single spaces: the location is the
// first piece (the whole text when there is only one), and a piece holding "startingFrame=N"
// asks to start at frame N, read as std::stoi reads a number; the last valid one wins. Logs the
// start frame found and every value that is no number.
struct Content {
    std::string location;
    std::optional<int> startingFrame;
};
Content parseContent(std::string const& content);

// True when a camera asked for `requested` reports a frame at least twice as wide, for its
// height, as the request: two views side by side. Compared in single precision; sizes that are
// not positive never count.
bool concatenatedStereo(cv::Size reported, cv::Size requested);

}  // namespace SourceOptions
