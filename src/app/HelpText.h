#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace cli {

// The example stream address the help text shows for '--rtmp'.
extern char const* const RTMP_EXAMPLE;

// The help text, line by line, without line ends.
std::vector<std::string> helpLines();

// Writes the help text, each line ended and flushed.
void printHelp(std::ostream& out);

}  // namespace cli
