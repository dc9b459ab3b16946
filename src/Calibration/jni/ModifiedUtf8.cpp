/*
 * Converts text in both directions at the border with Java strings. Going to Java, one pass
 * classifies the bytes at the current position and then copies them, splits them into a surrogate
 * pair or replaces them. Coming from Java, only neighbouring high and low surrogates are joined.
 * No state is kept between calls, and malformed input is never rejected.
 */
#include "ModifiedUtf8.h"

namespace ModifiedUtf8 {

namespace {

char const REPLACEMENT[] = "\xEF\xBF\xBD";  // U+FFFD

bool isContinuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

void appendThreeBytes(std::string& out, unsigned unit) {
    out += static_cast<char>(0xE0 | (unit >> 12));
    out += static_cast<char>(0x80 | ((unit >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (unit & 0x3F));
}

// The length of the valid character starting at `at` (1 to 4), or 0 when none starts there.
size_t characterLength(std::string const& bytes, size_t at) {
    // Past the end this gives 0, which is no continuation byte, so a character cut off by the end
    // of the text counts as invalid.
    auto const byte = [&](size_t offset) {
        return at + offset < bytes.size() ? static_cast<unsigned char>(bytes[at + offset]) : 0u;
    };
    unsigned const first = byte(0);
    if (first >= 0x01 && first <= 0x7F) return 1;
    if (first == 0xC0) return byte(1) == 0x80 ? 2 : 0;  // the two-byte zero
    if (first >= 0xC2 && first <= 0xDF) return isContinuation(byte(1)) ? 2 : 0;
    // Surrogates (ED A0 to ED BF) are accepted here, which lets text that came from Java pass
    // unchanged.
    if (first >= 0xE0 && first <= 0xEF) {
        bool const overlong = first == 0xE0 && byte(1) < 0xA0;
        return !overlong && isContinuation(byte(1)) && isContinuation(byte(2)) ? 3 : 0;
    }
    if (first >= 0xF0 && first <= 0xF4) {
        bool const outOfRange = (first == 0xF0 && byte(1) < 0x90) || (first == 0xF4 && byte(1) > 0x8F);
        return !outOfRange && isContinuation(byte(1)) && isContinuation(byte(2)) && isContinuation(byte(3)) ? 4 : 0;
    }
    return 0;
}

}  // namespace

std::string fromBytes(std::string const& bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (size_t at = 0; at < bytes.size();) {
        if (bytes[at] == '\0') {
            out += "\xC0\x80";
            ++at;
            continue;
        }
        const size_t length = characterLength(bytes, at);
        if (length == 0) {
            out += REPLACEMENT;
            // Skips one byte only, so the next is judged afresh: E2 82 41 gives two replacements,
            // then "A".
            ++at;
        } else if (length == 4) {
            auto const part = [&](size_t offset) { return static_cast<unsigned char>(bytes[at + offset]) & 0x3Fu; };
            unsigned const code =
                ((static_cast<unsigned char>(bytes[at]) & 0x07u) << 18) | (part(1) << 12) | (part(2) << 6) | part(3);
            // U+1F600 leaves 0xF600 after the subtraction, which gives the units D83D and DE00.
            appendThreeBytes(out, 0xD800 + ((code - 0x10000) >> 10));
            appendThreeBytes(out, 0xDC00 + ((code - 0x10000) & 0x3FF));
            at += 4;
        } else {
            out.append(bytes, at, length);
            at += length;
        }
    }
    return out;
}

namespace {

// The surrogate unit (0xD800 to 0xDFFF) encoded in three bytes at `at`, or 0.
unsigned surrogateAt(std::string const& bytes, size_t at) {
    if (at + 3 > bytes.size()) return 0;
    auto const byte = [&](size_t offset) { return static_cast<unsigned char>(bytes[at + offset]); };
    // The second byte separates surrogates from the ordinary characters U+D000 to U+D7FF, where it
    // is below A0.
    if (byte(0) != 0xED || byte(1) < 0xA0 || byte(1) > 0xBF || !isContinuation(byte(2))) return 0;
    return 0xD000u | ((byte(1) & 0x3Fu) << 6) | (byte(2) & 0x3Fu);
}

}  // namespace

std::string toUtf8(std::string const& modified) {
    std::string out;
    out.reserve(modified.size());
    for (size_t at = 0; at < modified.size();) {
        unsigned const high = surrogateAt(modified, at);
        // The second unit is looked up only after a high surrogate; otherwise low is 0 and the
        // byte is copied.
        unsigned const low = high >= 0xD800 && high <= 0xDBFF ? surrogateAt(modified, at + 3) : 0;
        if (low < 0xDC00 || low > 0xDFFF) {
            out += modified[at++];
            continue;
        }
        // D83D and DE00 give 0x10000 + 0xF400 + 0x200 = 0x1F600, written as F0 9F 98 80.
        unsigned const code = 0x10000 + ((high - 0xD800) << 10) + (low - 0xDC00);
        out += static_cast<char>(0xF0 | (code >> 18));
        out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
        at += 6;
    }
    return out;
}

}  // namespace ModifiedUtf8
