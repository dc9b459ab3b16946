#pragma once

#include "LensquireExport.h"

#include <string>
#include <vector>

// Standard Base64 (RFC 4648 alphabet, "=" padding), used to carry JPEG images over text paths.

// The 64-character alphabet; a character's value is its position in it.
LENSQUIRE_EXPORT extern std::string const base64_chars;

// Encodes length bytes; the text has 4 * ceil(length / 3) characters and no line breaks.
LENSQUIRE_EXPORT std::string base64_encode(unsigned char const* bytes, unsigned int length);

// Decodes text up to its first character that is not a letter, digit, '+' or '/' (a '=' included);
// the rest of the text is ignored. A trailing incomplete group of 2 or 3 characters gives 1 or 2 bytes.
LENSQUIRE_EXPORT std::vector<unsigned char> base64_decode(std::string const& text);
