#pragma once

#include <string>

// Text for the JNI string functions, which take modified UTF-8: no zero byte inside, every
// character of the Basic Multilingual Plane in one to three bytes (surrogates included), U+0000 as
// the two bytes C0 80, and characters beyond U+FFFF as two three-byte surrogates.
namespace ModifiedUtf8 {

// The bytes as modified UTF-8. What already is passes unchanged (ASCII, and every text that came
// from Java); a zero byte becomes C0 80, a four-byte UTF-8 character its surrogate pair, and every
// byte that starts no valid character U+FFFD.
std::string fromBytes(std::string const& bytes);

// Java's modified UTF-8 (a Java string's bytes) as standard UTF-8, for names of files and pipelines:
// a pair of three-byte surrogates (a high one followed by a low one) becomes its four-byte
// character; every other byte passes unchanged, so a lone surrogate and the two-byte zero C0 80
// stay as they are (no file has such a name).
std::string toUtf8(std::string const& modified);

}  // namespace ModifiedUtf8
