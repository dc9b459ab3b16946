/*
 * Reads the command line of the pattern tool into a PatternOptions. parseOptions() first gathers
 * the arguments as name and value pairs, then converts and checks each option, and last asks
 * PatternSheet whether the grid fits the chosen page. The first fault ends the parse: fail()
 * writes its one line and the caller gets nothing, so no half-filled options come out. Help is not
 * one of the paired options, so wantsHelp() has to be asked before parseOptions().
 */
#include "PatternOptions.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <map>

namespace pattern {
namespace {

char const* const PROGRAM = "lensquire-pattern";

// The cast parameter matters: std::tolower is undefined for negative values, which a plain char
// can hold for bytes outside ASCII.
std::string lowerCase(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// Writes the error line; always nothing, so callers can return it.
std::nullopt_t fail(std::ostream& errors, std::string const& message) {
    errors << PROGRAM << ": " << message << " (see " << PROGRAM << " --help)" << std::endl;
    return std::nullopt;
}

// Accepts the text only if all of it is one finite number. strtod would skip leading blanks, stop
// quietly at the "m" of "0.02m" and take "inf" or "nan", so each of these is refused here. The
// sign is not looked at: a negative number is returned, and parseOptions() turns it down as below
// the smallest.
std::optional<double> readHdist(std::string const& text) {
    if (text.empty() || std::isspace(static_cast<unsigned char>(text[0]))) return std::nullopt;
    char* end = nullptr;
    // strtod sets errno when the value is out of range but does not clear it on success, so an
    // older error would otherwise be taken for this one.
    errno = 0;
    double const value = std::strtod(text.c_str(), &end);
    if (errno != 0 || *end != '\0' || !std::isfinite(value)) return std::nullopt;
    return value;
}

// Digits only, so "+150", "-1" and "1.5" are refused. At most six of them, so the largest value is
// 999999 and std::stoi cannot overflow and throw. The range is checked by the caller.
std::optional<int> readDpi(std::string const& text) {
    if (text.empty() || text.size() > 6 ||
        !std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isdigit(c); })) {
        return std::nullopt;
    }
    return std::stoi(text);
}

// A dot before the last slash belongs to a directory: "out.d/sheet" has no extension, while
// "out.d/sheet.PDF" is a PDF, as case is ignored.
std::optional<Format> formatOf(std::string const& path) {
    const size_t dot = path.find_last_of('.');
    const size_t slash = path.find_last_of('/');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return std::nullopt;
    const std::string extension = lowerCase(path.substr(dot));
    if (extension == ".svg") return Format::Svg;
    if (extension == ".pdf") return Format::Pdf;
    if (extension == ".png") return Format::Png;
    return std::nullopt;
}

// Every option takes one value.
char const* const OPTION_NAMES[] = {"--hdist", "--paper", "--orientation", "--dpi", "--output"};

// The whole argument must match, so "--dpi=150" is an unknown option; the value has to be an
// argument of its own.
bool isOption(std::string const& name) {
    return std::find(std::begin(OPTION_NAMES), std::end(OPTION_NAMES), name) != std::end(OPTION_NAMES);
}

}  // namespace

// Looks at every argument, even one that stands where a value belongs, so "--output -h" asks for
// help.
bool wantsHelp(std::vector<std::string> const& args) {
    return std::any_of(args.begin(), args.end(), [](std::string const& a) { return a == "--help" || a == "-h"; });
}

// The limits are written out in this text and again in the messages of parseOptions(), so a change
// to MIN_HDIST, MIN_DPI or MAX_DPI has to be made there as well.
void printHelp(std::ostream& out) {
    out << "Usage: lensquire-pattern [--hdist METRES] [--paper a4|a3|letter] [--orientation landscape|portrait]\n"
           "                         [--dpi N] --output FILE\n"
           "\n"
           "Writes the 4 x 11 asymmetric circle grid that Lensquire calibrates from as a sheet to print, at\n"
           "true scale. The format follows the extension of FILE: .svg, .pdf or .png.\n"
           "\n"
           "  --hdist METRES        grid unit in metres: rows are this far apart, the circles of a row twice\n"
           "                        as far. At least 0.002, at most what fits on the paper. Default 0.02.\n"
           "  --paper a4|a3|letter  paper size. Default a4.\n"
           "  --orientation landscape|portrait\n"
           "                        Default landscape.\n"
           "  --dpi N               resolution of a PNG in dots per inch, 50 to 600 (written into the file).\n"
           "                        Default 150. SVG and PDF are drawn as vectors and do not need it.\n"
           "  --output FILE         the file to write; required.\n"
           "  --help                this text.\n"
           "\n"
           "The default sheet, A4 landscape with a grid unit of 0.02 m (20 mm), is the sheet the guided-capture\n"
           "assistant's outline is drawn for: its 44 circles and its cut corner lie where the outline expects\n"
           "them (the reference layout of 1753 x 1239 units at 150 units to the inch).\n"
           "\n"
           "Print at actual size (100 %, no fit to page), check that the line on the bottom margin measures\n"
           "5 cm, cut off the marked corner and glue the sheet flat. The top margin names the grid unit. Give\n"
           "the calibrator that grid unit: Lensquire divides its --hdist by 10, so the default sheet takes\n"
           "--hdist 0.2 there, and 0.02 as the hdist of the library's Calibrator.\n"
           "\n"
           "Exit status: 0 when the file is written, 1 when it cannot be written, 2 for a wrong option.\n";
    out.flush();
}

std::optional<PatternOptions> parseOptions(std::vector<std::string> const& args, std::ostream& errors) {
    std::map<std::string, std::string> given;
    // Names stand at even places and values at odd ones. Whatever follows a name is its value,
    // even if it looks like an option: "--paper --dpi" gives the paper "--dpi", which is refused
    // later as a paper name.
    for (size_t i = 0; i < args.size(); i += 2) {
        std::string const& name = args[i];
        // Checked before the missing value, so a stray last word is reported as unknown and not as
        // lacking a value.
        if (!isOption(name)) return fail(errors, "unknown option '" + name + "'");
        if (i + 1 >= args.size()) return fail(errors, "option " + name + " needs a value");
        // emplace does not overwrite an existing entry and reports false, so a repeated option is
        // an error even with the same value.
        if (!given.emplace(name, args[i + 1]).second) return fail(errors, "option " + name + " is given twice");
    }

    // Starts from the defaults; an option that was not given leaves its member as it is. From here
    // on faults are reported in the order of these checks, not in that of the command line.
    PatternOptions options;
    if (auto it = given.find("--hdist"); it != given.end()) {
        const std::optional<double> hdist = readHdist(it->second);
        if (!hdist) return fail(errors, "--hdist '" + it->second + "' is not a number of metres");
        // Also catches zero and negative numbers. The upper limit depends on the page and is left
        // to the fit check at the end.
        if (*hdist < MIN_HDIST) return fail(errors, "--hdist '" + it->second + "' is below the smallest, 0.002 m");
        options.hdist = *hdist;
    }
    if (auto it = given.find("--paper"); it != given.end()) {
        // Only the comparison uses the lower-case copy; the error message quotes what the user
        // typed.
        const std::string paper = lowerCase(it->second);
        if (paper == "a4") {
            options.paper = Paper::A4;
        } else if (paper == "a3") {
            options.paper = Paper::A3;
        } else if (paper == "letter") {
            options.paper = Paper::Letter;
        } else {
            return fail(errors, "--paper '" + it->second + "' is not one of a4, a3, letter");
        }
    }
    if (auto it = given.find("--orientation"); it != given.end()) {
        const std::string orientation = lowerCase(it->second);
        if (orientation == "landscape") {
            options.orientation = Orientation::Landscape;
        } else if (orientation == "portrait") {
            options.orientation = Orientation::Portrait;
        } else {
            return fail(errors, "--orientation '" + it->second + "' is not one of landscape, portrait");
        }
    }
    if (auto it = given.find("--dpi"); it != given.end()) {
        const std::optional<int> dpi = readDpi(it->second);
        // `!dpi` comes first because reading an empty optional is undefined. Text that is no
        // number and a number such as 49 get the same message. The check holds for any format,
        // also where the resolution is not needed.
        if (!dpi || *dpi < MIN_DPI || *dpi > MAX_DPI) {
            return fail(errors, "--dpi '" + it->second + "' is not a whole number from 50 to 600");
        }
        options.dpi = *dpi;
    }
    auto output = given.find("--output");
    // An empty value counts as no file name at all, so it is reported as missing and not as a
    // wrong extension.
    if (output == given.end() || output->second.empty()) return fail(errors, "--output FILE is required");
    const std::optional<Format> format = formatOf(output->second);
    if (!format) return fail(errors, "--output '" + output->second + "' does not end in .svg, .pdf or .png");
    options.output = output->second;
    options.format = *format;

    // Comes last because it needs the grid unit, the paper and the orientation together. It runs
    // for the defaults too: changing only the paper or the orientation can make the default grid
    // unit too large. The problem text already names the largest unit that fits.
    if (auto const problem = PatternSheet(options.hdist, options.paper, options.orientation).fitProblem()) {
        return fail(errors, *problem);
    }
    return options;
}

}  // namespace pattern
