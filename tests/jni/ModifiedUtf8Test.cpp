// Texts handed to the JNI string functions: what is valid modified UTF-8 passes unchanged, what is
// not is made so.
#include "ModifiedUtf8.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct Case {
    std::string bytes;
    std::string expected;
};

TEST(ModifiedUtf8, ValidTextPassesUnchanged) {
    const std::string valid[] = {
        "",
        "{\n    \"c\": \"success\",\n    \"op\": \"cs\"\n}",
        "caf\xC3\xA9 \xE4\xB8\xAD",  // two- and three-byte characters
        std::string("a\xC0\x80z"),   // the two-byte zero
        "\xED\xA0\xBD\xED\xB8\x80",  // a surrogate pair, as Java gives it
        "\x7F\xDF\xBF\xEF\xBF\xBF",  // the last one-, two- and three-byte characters
    };
    for (std::string const& text : valid) EXPECT_EQ(ModifiedUtf8::fromBytes(text), text) << text;
}

TEST(ModifiedUtf8, OtherBytesAreMadeValid) {
    const std::string replacement = "\xEF\xBF\xBD";
    const Case cases[] = {
        {std::string("a\0b", 3),
         "a\xC0\x80"
         "b"},                                             // zero inside
        {"\xF0\x9F\x98\x80", "\xED\xA0\xBD\xED\xB8\x80"},  // U+1F600 as a surrogate pair
        {"\xF4\x8F\xBF\xBF", "\xED\xAF\xBF\xED\xBF\xBF"},  // U+10FFFF
        {"/tmp/\xFF"
         "file",
         "/tmp/" + replacement + "file"},                                             // a stray byte in a path
        {"\x80", replacement},                                                        // a lone continuation byte
        {"\xC3", replacement},                                                        // cut short at the end
        {"\xE4\xB8", replacement + replacement},                                      // cut short, two bytes
        {"\xC1\xBF", replacement + replacement},                                      // overlong two bytes
        {"\xE0\x80\xAF", replacement + replacement + replacement},                    // overlong three bytes
        {"\xF0\x8F\xBF\xBF", replacement + replacement + replacement + replacement},  // overlong four
        {"\xF4\x90\x80\x80", replacement + replacement + replacement + replacement},  // beyond U+10FFFF
        {"\xF8\x88\x80\x80\x80", replacement + replacement + replacement + replacement + replacement},
    };
    for (Case const& c : cases) EXPECT_EQ(ModifiedUtf8::fromBytes(c.bytes), c.expected) << c.bytes;
}

}  // namespace
