// ModifiedUtf8::fromBytes on any bytes: the text has no zero byte and no four-byte character, and
// converting it again changes nothing.
#include "FuzzInput.h"
#include "ModifiedUtf8.h"

namespace {

// Every character in one to three bytes, as the JNI string functions want them.
bool isModifiedUtf8(std::string const& text) {
    for (size_t at = 0; at < text.size();) {
        unsigned char const first = static_cast<unsigned char>(text[at]);
        const size_t length = first < 0x80 ? 1 : (first & 0xE0) == 0xC0 ? 2 : (first & 0xF0) == 0xE0 ? 3 : 0;
        if (first == 0 || length == 0 || at + length > text.size()) return false;
        for (size_t i = 1; i < length; ++i) {
            if ((static_cast<unsigned char>(text[at + i]) & 0xC0) != 0x80) return false;
        }
        at += length;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size) {
    const std::string converted = ModifiedUtf8::fromBytes(fuzzinput::text(data, size));
    fuzzinput::require(isModifiedUtf8(converted));
    fuzzinput::require(ModifiedUtf8::fromBytes(converted) == converted);
    return 0;
}
