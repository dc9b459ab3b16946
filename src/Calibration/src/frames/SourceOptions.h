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

// A file or stream location, with the start frame the text form may carry. A text that names
// something that exists is the location as it is (a file name may hold spaces, "startingFrame="
// or any other character); so is the text before its last space when that exists, the last piece
// then read for the start frame. Any other text is cut at its spaces: the first piece is the
// location (the whole text when there is one piece), and each piece holding "startingFrame=" that
// splits at "=" into two gives the start frame, read as std::stoi reads it (logged), or is
// reported ("Invalid startingFrame value.") when no number can be read; the last one read wins.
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
