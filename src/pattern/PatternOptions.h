#pragma once

#include "PatternSheet.h"

#include <optional>
#include <ostream>
#include <string>
#include <vector>

// The command line of lensquire-pattern.
namespace pattern {

enum class Format { Svg, Pdf, Png };

struct PatternOptions {
    double hdist = DEFAULT_HDIST;
    Paper paper = Paper::A4;
    Orientation orientation = Orientation::Landscape;
    int dpi = DEFAULT_DPI;
    std::string output;
    Format format = Format::Pdf;
};

// Exit statuses.
constexpr int OK_STATUS = 0;
constexpr int WRITE_FAILED_STATUS = 1;
constexpr int USAGE_STATUS = 2;

constexpr int MIN_DPI = 50;
constexpr int MAX_DPI = 600;         // an A3 page at 600 dpi is already 70 million pixels
constexpr double MIN_HDIST = 0.002;  // metres

// True when the help text is asked for ("--help" or "-h" anywhere).
bool wantsHelp(std::vector<std::string> const& args);
void printHelp(std::ostream& out);

// Reads the arguments; nothing when they are wrong, after one line on `errors` that names the
// option and the value at fault. Checks that the grid fits on the paper.
std::optional<PatternOptions> parseOptions(std::vector<std::string> const& args, std::ostream& errors);

}  // namespace pattern
