#pragma once

#include <vector>

// Reads back the quality a JPEG was encoded with, from its luminance quantisation table.
namespace testsupport {

// The quality 1..100 whose standard luminance table (as libjpeg scales it, limited to baseline)
// the file carries; -1 when the file has no 8-bit luminance table or it matches no quality.
int jpegQuality(std::vector<unsigned char> const& jpeg);

}  // namespace testsupport
