#pragma once

#include "PatternOptions.h"
#include "PatternSheet.h"

#include <optional>
#include <string>

// Draws the sheet with cairo and writes it as SVG, PDF or PNG.
namespace pattern {

// The file's bytes, or nothing after setting `error` when cairo or libpng fail.
std::optional<std::string> renderSheet(PatternSheet const& sheet, Format format, int dpi, std::string& error);

// Writes the bytes to `path` through a temporary file beside it, so a failed write leaves no file
// behind and an old file stays as it was; false with `error` set on failure.
bool writeFileAtomically(std::string const& path, std::string const& bytes, std::string& error);

// Pixel size of the PNG of the sheet at the resolution.
int pixelsAt(double millimetres, int dpi);

}  // namespace pattern
