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

// A file or stream location, with the start frame the old text form may carry. The whole text is
// the location when it names something that exists (a file name may hold any character, spaces
// and "startingFrame=" included), and when it does not end in " startingFrame=N". Otherwise that
// suffix is cut off: N of digits only, within the int range, starts at frame N; any other N is
// reported ("Invalid startingFrame value.") and the video starts at its start. The start frame
// found is logged.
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
