// lensquire-pattern: writes the circle-grid target as a sheet to print at true scale.
#include "PatternOptions.h"
#include "PatternSheet.h"
#include "SheetWriter.h"

#include <iostream>
#include <string>
#include <vector>

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    // Help is handled before parsing, so a request for it succeeds even if the other arguments
    // would be rejected.
    if (pattern::wantsHelp(args)) {
        pattern::printHelp(std::cout);
        return pattern::OK_STATUS;
    }
    const std::optional<pattern::PatternOptions> options = pattern::parseOptions(args, std::cerr);
    if (!options) return pattern::USAGE_STATUS;

    const pattern::PatternSheet sheet(options->hdist, options->paper, options->orientation);
    std::string error;
    const std::optional<std::string> bytes = pattern::renderSheet(sheet, options->format, options->dpi, error);
    // The sheet is rendered completely in memory before the output path is touched, so a drawing
    // failure leaves an existing file alone. Whichever step fails has filled `error`.
    if (!bytes || !pattern::writeFileAtomically(options->output, *bytes, error)) {
        std::cerr << "lensquire-pattern: " << error << std::endl;
        return pattern::WRITE_FAILED_STATUS;
    }

    std::cout << "Wrote " << options->output << ": " << pattern::paperName(sheet.paper()) << " "
              << pattern::orientationName(sheet.orientation()) << ", grid unit " << sheet.hdist() << " m";
    // Uses the same pixelsAt() as the renderer, so the reported size is that of the image: 297 x
    // 210 mm at 150 dpi gives 1754 x 1240.
    if (options->format == pattern::Format::Png) {
        std::cout << ", " << options->dpi << " dpi (" << pattern::pixelsAt(sheet.width(), options->dpi) << " x "
                  << pattern::pixelsAt(sheet.height(), options->dpi) << " pixels)";
    }
    std::cout << std::endl;
    return pattern::OK_STATUS;
}
