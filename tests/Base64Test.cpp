/*
 * Pins down the Base64 encoder and decoder through two thin string wrappers. One table of byte and
 * text pairs is run in both directions, a second feeds the decoder irregular text to fix where it
 * stops and what it keeps, and plain tests cover the alphabet and all byte values. The decoder is
 * expected to return what it has read so far instead of reporting an error.
 */
#include "base64.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Passes the length explicitly, so zero bytes inside the string are encoded like others.
std::string encode(std::string const& bytes) {
    return base64_encode(reinterpret_cast<unsigned char const*>(bytes.data()), static_cast<unsigned int>(bytes.size()));
}

std::string decode(std::string const& text) {
    const std::vector<unsigned char> bytes = base64_decode(text);
    return std::string(bytes.begin(), bytes.end());
}

// Shared by both tables. `bytes` is a std::string because a case may hold zero bytes, which would
// end a plain C string.
struct Case {
    char const* name;
    std::string bytes;
    std::string text;
};

// GoogleTest finds this overload by argument-dependent lookup, so it has to stay in the namespace
// of Case.
void PrintTo(Case const& c, std::ostream* out) { *out << c.name; }  // readable test lists

// GoogleTest puts this into the test's name, so each name must be unique within its table and free
// of spaces and punctuation.
std::string caseName(testing::TestParamInfo<Case> const& info) { return info.param.name; }

// Byte strings and their one encoding: every padding length, and the last two alphabet characters.
class Base64Encode : public testing::TestWithParam<Case> {};

TEST_P(Base64Encode, GivesStandardText) { EXPECT_EQ(encode(GetParam().bytes), GetParam().text); }

TEST_P(Base64Encode, DecodesBack) { EXPECT_EQ(decode(GetParam().text), GetParam().bytes); }

// Every entry runs through both tests above. In PlusAndSlash the bits of fb ff split into 62, 63
// and 60, the last padded with two zero bits, which gives "+", "/" and "8" plus one pad.
INSTANTIATE_TEST_SUITE_P(Vectors, Base64Encode,
                         testing::Values(Case{"Empty", "", ""}, Case{"OneByte", "a", "YQ=="},
                                         Case{"TwoBytes", "ab", "YWI="}, Case{"ThreeBytes", "abc", "YWJj"},
                                         Case{"FourBytes", "abcd", "YWJjZA=="},
                                         Case{"PlusAndSlash", "\xfb\xff", "+/8="},
                                         Case{"ZeroBytes", std::string(3, '\0'), "AAAA"}),
                         caseName);

// Texts the decoder meets, and the bytes it reads from them.
class Base64Decode : public testing::TestWithParam<Case> {};

TEST_P(Base64Decode, StopsAtFirstForeignCharacter) { EXPECT_EQ(decode(GetParam().text), GetParam().bytes); }

// A byte comes out once eight bits are present: "YQ" carries 12 bits and yields one byte, while a
// lone "Y" carries 6 and yields none. In "YW Jj" the space ends the input after "YW", so only "a"
// remains.
INSTANTIATE_TEST_SUITE_P(Texts, Base64Decode,
                         testing::Values(Case{"Empty", "", ""}, Case{"LeadingPad", "", "=YWJj"},
                                         Case{"Full", "abc", "YWJj"}, Case{"Padded", "ab", "YWI="},
                                         Case{"Unpadded", "ab", "YWI"}, Case{"DoublePad", "a", "YQ=="},
                                         Case{"UnpaddedPair", "a", "YQ"}, Case{"LoneTrailingCharacter", "abc", "YWJjY"},
                                         Case{"LoneCharacter", "", "Y"}, Case{"SpaceEndsInput", "a", "YW Jj"},
                                         Case{"LineBreakEndsInput", "abc", "YWJj\nYWJj"},
                                         Case{"PadEndsInput", "ab", "YWI=YWJj"}, Case{"UrlSafeMinus", "abc", "YWJj-_8"},
                                         Case{"UrlSafeUnderscore", "abc", "YWJj_w"},
                                         Case{"NonAsciiByte", "abc", "YWJj\xc3\xa9YWJj"},
                                         // Only the bits of characters present reach the output: "R" differs from "Q"
                                         // in bits that fall beyond the one byte.
                                         Case{"UnusedLowBits", "a", "YR=="}),
                         caseName);

TEST(Base64, AlphabetIsTheStandardOne) {
    // The order matters as much as the set, since a character's position is its 6-bit value: "+"
    // is 62 and "/" is 63.
    EXPECT_EQ(base64_chars, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/");
}

TEST(Base64, EveryByteValueRoundTrips) {
    // 256 is 85 groups of three plus one byte, so the text ends in a padded group: the final 255
    // becomes "/w==".
    std::vector<unsigned char> all(256);
    for (int i = 0; i < 256; ++i) all[i] = static_cast<unsigned char>(i);
    const std::string text = base64_encode(all.data(), static_cast<unsigned int>(all.size()));
    EXPECT_EQ(text.size(), 344u);  // 4 * ceil(256 / 3)
    EXPECT_EQ(base64_decode(text), all);

    // Each value alone and as the last byte of a pair, so the padded groups see every value too.
    for (int i = 0; i < 256; ++i) {
        // `pair + 1` with length 1 encodes the value alone, giving two pads; the whole pair gives
        // one.
        unsigned char const pair[2] = {0xa5, static_cast<unsigned char>(i)};
        EXPECT_EQ(base64_decode(base64_encode(pair + 1, 1)), std::vector<unsigned char>(pair + 1, pair + 2));
        EXPECT_EQ(base64_decode(base64_encode(pair, 2)), std::vector<unsigned char>(pair, pair + 2));
    }
}

}  // namespace
