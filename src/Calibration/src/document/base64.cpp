#include "base64.h"

#include <cstddef>

const std::string base64_chars = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

namespace {

// Value of an alphabet character, -1 for any other byte. Plain ASCII ranges rather than
// <cctype>, whose answers depend on the locale.
int valueOf(unsigned char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

// Appends the characters of one group; bytes beyond `count` are taken as zero.
void encodeGroup(unsigned char const* bytes, size_t count, std::string& text) {
    unsigned const b0 = bytes[0];
    unsigned const b1 = count > 1 ? bytes[1] : 0;
    unsigned const b2 = count > 2 ? bytes[2] : 0;
    unsigned const values[4] = {b0 >> 2, ((b0 & 3) << 4) | (b1 >> 4), ((b1 & 15) << 2) | (b2 >> 6), b2 & 63};
    for (size_t i = 0; i < 4; ++i) text += i <= count ? base64_chars[values[i]] : '=';
}

// Appends the bytes of one group of `count` characters (2 to 4); missing characters are zero.
void decodeGroup(int const* values, size_t count, std::vector<unsigned char>& bytes) {
    unsigned const c0 = values[0], c1 = values[1];
    unsigned const c2 = count > 2 ? values[2] : 0;
    unsigned const c3 = count > 3 ? values[3] : 0;
    unsigned char const out[3] = {static_cast<unsigned char>((c0 << 2) | (c1 >> 4)),
                                  static_cast<unsigned char>(((c1 & 15) << 4) | (c2 >> 2)),
                                  static_cast<unsigned char>(((c2 & 3) << 6) | c3)};
    bytes.insert(bytes.end(), out, out + (count - 1));
}

}  // namespace

std::string base64_encode(unsigned char const* bytes, unsigned int length) {
    std::string text;
    text.reserve((static_cast<size_t>(length) + 2) / 3 * 4);  // size_t: length + 2 may not fit
    for (size_t i = 0; i < length; i += 3) {
        const size_t left = length - i;
        encodeGroup(bytes + i, left < 3 ? left : 3, text);
    }
    return text;
}

std::vector<unsigned char> base64_decode(std::string const& text) {
    std::vector<unsigned char> bytes;
    bytes.reserve(text.size() / 4 * 3 + 2);
    int group[4];
    size_t count = 0;
    for (char const c : text) {
        int const value = valueOf(static_cast<unsigned char>(c));
        if (value < 0) break;
        group[count++] = value;
        if (count == 4) {
            decodeGroup(group, count, bytes);
            count = 0;
        }
    }
    if (count >= 2) decodeGroup(group, count, bytes);  // a single character carries no whole byte
    return bytes;
}
