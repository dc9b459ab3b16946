/*
 * Checks the JSON document class: its scalar members and text form, matrices stored as entries of
 * "rows", "cols", "type", "depth" and "data", and saving to and loading from disk. Many tests fill
 * a document, compare its exact text, then parse that text into a second document and compare what
 * comes back, so writer and reader are checked separately as well as together. Matrices are
 * compared through matBytes, and log lines are caught by captureLog because the code under test
 * prints them to standard output. Parameterised suites cover the element depths and the
 * hand-written entries that addMat would not produce. The refusal test adds a second thread and an
 * allocation gate, and the file tests work in a temporary directory of their own.
 */
#include "JSON.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <limits>
#include <string>
#include <vector>

#include "AllocationGate.h"
#include "Log.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Logged for a matrix of more than one channel, yet the entry is still written in full. It is a
// notice as far as these tests go, not a refusal.
const std::string ONE_CHANNEL_LINE = "ERROR : ERROR: Only one channel matrices are supported so far.\n";

// GoogleTest allows one stdout capture at a time, so calls must not be nested. An exception
// leaving the action would skip the second call and leave stdout captured, so actions that may
// throw have to catch it themselves.
std::string captureLog(std::function<void()> const& action) {
    testing::internal::CaptureStdout();
    action();
    return testing::internal::GetCapturedStdout();
}

// The element bytes row by row, so padded matrices compare by content.
std::vector<unsigned char> matBytes(cv::Mat const& mat) {
    std::vector<unsigned char> bytes;
    // Counts the payload of a row only. The step between rows can be larger in a view into a wider
    // matrix, and those extra bytes belong to neighbouring elements.
    const size_t rowBytes = mat.cols * mat.elemSize();
    for (int r = 0; r < mat.rows; ++r) bytes.insert(bytes.end(), mat.ptr(r), mat.ptr(r) + rowBytes);
    return bytes;
}

// Uses EXPECT rather than ASSERT, so one run reports a wrong shape, type and content together.
// Comparing bytes also tells -0.0 from 0.0, which == on doubles would not.
void expectSameMat(cv::Mat const& actual, cv::Mat const& expected) {
    EXPECT_EQ(actual.rows, expected.rows);
    EXPECT_EQ(actual.cols, expected.cols);
    EXPECT_EQ(actual.type(), expected.type());
    EXPECT_EQ(matBytes(actual), matBytes(expected));
}

// The "data" member of entry `key` as the library parses it back from the text form.
json dataOf(const JSON& doc, std::string const& key) { return json::parse(doc.toJson())[key]["data"]; }

// ---- Values and text form ----

TEST(JsonText, NewDocumentIsNull) { EXPECT_EQ(JSON().toJson(), "null"); }

TEST(JsonText, ScalarsKeepTheirKindAndReadBack) {
    JSON doc;
    doc.addBool("b", true);
    doc.addInt("i", -7);
    doc.addDouble("d", 1.0);
    doc.addDouble("f", 0.1);
    doc.addString("s", "\xc3\xa9\n\"\x01");
    // Three rules show in this text: members are sorted by key rather than by insertion, a whole
    // double keeps its ".0" so it reads back as floating, and UTF-8 passes through raw while
    // control characters are escaped.
    const std::string text =
        "{\n"
        "    \"b\": true,\n"
        "    \"d\": 1.0,\n"
        "    \"f\": 0.1,\n"
        "    \"i\": -7,\n"
        "    \"s\": \"\xc3\xa9\\n\\\"\\u0001\"\n"
        "}";
    EXPECT_EQ(doc.toJson(), text);

    JSON back;
    back.fromJson(text);
    EXPECT_TRUE(back.readBool("b"));
    EXPECT_EQ(back.readInt("i"), -7);
    EXPECT_EQ(back.readDouble("d"), 1.0);
    EXPECT_EQ(back.readDouble("f"), 0.1);
    EXPECT_EQ(back.readString("s"), "\xc3\xa9\n\"\x01");
    EXPECT_EQ(back.toJson(), text);
}

// Keys compare byte by byte, not as numbers: "points10" precedes "points2" because '1' is less
// than '2', and "imgHeight" precedes "imgWidth" because 'H' is less than 'W'.
TEST(JsonText, MembersComeOutInByteOrderOfKeys) {
    JSON doc;
    doc.addInt("points2", 2);
    doc.addInt("points10", 10);
    doc.addInt("imgWidth", 640);
    doc.addInt("imgHeight", 480);
    doc.addInt("Zebra", 0);  // upper case sorts before lower case
    EXPECT_EQ(doc.toJson(),
              "{\n    \"Zebra\": 0,\n    \"imgHeight\": 480,\n    \"imgWidth\": 640,\n"
              "    \"points10\": 10,\n    \"points2\": 2\n}");
}

TEST(JsonText, ReplacingAValueKeepsItsPlace) {
    JSON doc;
    doc.addInt("a", 1);
    doc.addInt("b", 2);
    doc.addInt("c", 3);
    // The new value may be of another kind: the integer is replaced by a string, with no second
    // "b" and no type error.
    doc.addString("b", "two");
    EXPECT_EQ(doc.toJson(), "{\n    \"a\": 1,\n    \"b\": \"two\",\n    \"c\": 3\n}");
}

// JSON has no literal for infinity or NaN, so the value is lost in the text. Reading it back
// raises a type error, as null does not convert to a number.
TEST(JsonText, NonFiniteDoublesAreWrittenAsNull) {
    JSON doc;
    doc.addDouble("inf", std::numeric_limits<double>::infinity());
    doc.addDouble("minusInf", -std::numeric_limits<double>::infinity());
    doc.addDouble("nan", std::numeric_limits<double>::quiet_NaN());
    EXPECT_EQ(doc.toJson(), "{\n    \"inf\": null,\n    \"minusInf\": null,\n    \"nan\": null\n}");

    JSON back;
    back.fromJson(doc.toJson());
    EXPECT_THROW(back.readDouble("nan"), json::type_error);
    EXPECT_THROW(back.readDouble("inf"), json::type_error);
}

TEST(JsonText, ParseErrorLeavesTheDocument) {
    JSON doc;
    doc.addInt("a", 1);
    const std::string before = doc.toJson();
    // In order: a truncated object, empty input, text after a complete value, and a trailing
    // comma. The third starts with a valid object, so a parser that stored its result before
    // checking the rest would be caught here.
    for (char const* text : {"{\"a\": ", "", "{\"a\": 1} x", "[1, 2,]"}) {
        EXPECT_THROW(doc.fromJson(text), json::parse_error) << text;
        EXPECT_EQ(doc.toJson(), before) << text;
    }
}

// ---- Reading by key ----

TEST(JsonRead, MissingKeyRaisesAndLeavesANullMember) {
    JSON doc;
    // The lookup itself inserts the key with a null value, and the conversion of that null to int
    // then raises. A failed read therefore changes the document, which the next check pins down.
    EXPECT_THROW(doc.readInt("k"), json::type_error);
    EXPECT_EQ(doc.toJson(), "{\n    \"k\": null\n}");
}

// The conversions are not symmetric: a boolean reads as an int but not as a double, and a number
// never reads as a boolean here. Callers depend on which of these raise, so both sides are listed.
TEST(JsonRead, ConversionsAreTheLibrarys) {
    JSON doc;
    doc.fromJson(R"({"f": -2.9, "g": 2.9, "i": 3, "s": "x", "t": true})");
    EXPECT_EQ(doc.readInt("f"), -2);  // toward zero
    EXPECT_EQ(doc.readInt("g"), 2);
    EXPECT_EQ(doc.readInt("t"), 1);
    EXPECT_EQ(doc.readDouble("i"), 3.0);
    EXPECT_EQ(doc.readString("s"), "x");

    EXPECT_THROW(doc.readBool("i"), json::type_error);
    EXPECT_THROW(doc.readDouble("t"), json::type_error);
    EXPECT_THROW(doc.readDouble("s"), json::type_error);
    EXPECT_THROW(doc.readInt("s"), json::type_error);
    EXPECT_THROW(doc.readString("i"), json::type_error);
}

// Converting a double outside the range of int is undefined in C++, so the limits must be applied
// before the cast. The "edge" value lies half a unit above the largest int and is exact in a
// double.
TEST(JsonRead, FloatingValuesBeyondTheIntRangeAreClamped) {
    JSON doc;
    doc.fromJson(R"({"big": 1e300, "small": -1e300, "edge": 2147483647.5})");
    EXPECT_EQ(doc.readInt("big"), std::numeric_limits<int>::max());
    EXPECT_EQ(doc.readInt("small"), std::numeric_limits<int>::min());
    EXPECT_EQ(doc.readInt("edge"), std::numeric_limits<int>::max());
}

// ---- Matrix entries ----

TEST(JsonMatrix, ColumnOfDoublesText) {
    JSON doc;
    // In OpenCV's numbering CV_64F is 6, and with one channel the type equals the depth, hence the
    // two sixes in the text. The zero is written as 0.0 because the matrix's depth, not the value,
    // decides the number's form.
    const cv::Mat column = (cv::Mat_<double>(3, 1) << 1.5, 0, -2);
    EXPECT_EQ(captureLog([&] { doc.addMat("m", column); }), "");
    EXPECT_EQ(doc.toJson(),
              "{\n"
              "    \"m\": {\n"
              "        \"cols\": 1,\n"
              "        \"data\": [\n"
              "            1.5,\n"
              "            0.0,\n"
              "            -2.0\n"
              "        ],\n"
              "        \"depth\": 6,\n"
              "        \"rows\": 3,\n"
              "        \"type\": 6\n"
              "    }\n"
              "}");
    expectSameMat(doc.readMat("m"), column);
}

TEST(JsonMatrix, TwoChannelPointsLogAndReadBackEqual) {
    JSON doc;
    // The type packs depth and channels: 5 for CV_32F plus (2 - 1) * 8 gives 13. "data" is flat
    // with the channels interleaved, so two points give four numbers while "rows" stays 2.
    cv::Mat points(2, 1, CV_32FC2);
    points.at<cv::Point2f>(0) = {10, 20};
    points.at<cv::Point2f>(1) = {30.5f, 40};
    EXPECT_EQ(captureLog([&] { doc.addMat("p", points); }), ONE_CHANNEL_LINE);
    EXPECT_EQ(doc.toJson(),
              "{\n"
              "    \"p\": {\n"
              "        \"cols\": 1,\n"
              "        \"data\": [\n"
              "            10.0,\n"
              "            20.0,\n"
              "            30.5,\n"
              "            40.0\n"
              "        ],\n"
              "        \"depth\": 5,\n"
              "        \"rows\": 2,\n"
              "        \"type\": 13\n"
              "    }\n"
              "}");
    expectSameMat(doc.readMat("p"), points);
}

TEST(JsonMatrix, PointListOf44PointsThroughText) {
    cv::Mat points(44, 1, CV_32FC2);
    for (int i = 0; i < 44; ++i) points.at<cv::Point2f>(i) = {0.1f * i, 480.0f - 7.3f * i};
    JSON doc;
    EXPECT_EQ(captureLog([&] { doc.addMat("points0", points); }), ONE_CHANNEL_LINE);

    const json entry = json::parse(doc.toJson())["points0"];
    EXPECT_EQ(entry["type"], 13);
    EXPECT_EQ(entry["depth"], 5);
    // 44 points of two channels make 88 numbers. This is an ASSERT because the loop below indexes
    // up to 87.
    ASSERT_EQ(entry["data"].size(), 88u);
    for (int i = 0; i < 44; ++i) {
        // Exact equality is intended: each float widens to a double without rounding, and the text
        // carries enough digits to restore that double.
        EXPECT_EQ(entry["data"][2 * i].get<double>(), points.at<cv::Point2f>(i).x) << i;
        EXPECT_EQ(entry["data"][2 * i + 1].get<double>(), points.at<cv::Point2f>(i).y) << i;
    }

    JSON back;
    back.fromJson(doc.toJson());
    expectSameMat(back.readMat("points0"), points);
}

TEST(JsonMatrix, FloatIsWidenedExactly) {
    JSON doc;
    doc.addMat("m", cv::Mat(1, 1, CV_32F, cv::Scalar(0.1f)));
    // 0.1f is not 0.1: widened to double it is about 0.10000000149. Writing the short form "0.1"
    // would hide that the stored element is a float.
    EXPECT_NE(doc.toJson().find("\"data\": [\n            0.10000000149011612\n        ]"), std::string::npos)
        << doc.toJson();

    JSON back;
    back.fromJson(doc.toJson());
    EXPECT_EQ(back.readMat("m").at<float>(0), 0.1f);
}

TEST(JsonMatrix, EmptyMatrix) {
    JSON doc;
    // A matrix without elements still gets a complete entry with an empty "data" array, so the
    // reader finds the same members as for any other matrix.
    doc.addMat("m", cv::Mat());
    const std::string text =
        "{\n    \"m\": {\n        \"cols\": 0,\n        \"data\": [],\n        \"depth\": 0,\n"
        "        \"rows\": 0,\n        \"type\": 0\n    }\n}";
    EXPECT_EQ(doc.toJson(), text);

    JSON back;
    back.fromJson(text);
    EXPECT_TRUE(back.readMat("m").empty());
}

TEST(JsonMatrix, PaddedRowsAreWrittenRowByRow) {
    cv::Mat whole(4, 5, CV_16SC2);
    cv::randu(whole, -1000, 1000);
    // Both views skip part of each parent row: the rectangle takes columns 1 to 3 of 5 in two
    // rows, the column takes one element of 5 in four. Writing the memory as one block would pick
    // up elements outside the view.
    for (cv::Mat const& part : {whole(cv::Rect(1, 1, 3, 2)), whole.col(4)}) {
        ASSERT_FALSE(part.isContinuous());
        JSON doc;
        // The two-channel notice is caught only to keep it out of the test output; its text is
        // checked elsewhere.
        captureLog([&] { doc.addMat("m", part); });
        const json data = dataOf(doc, "m");
        ASSERT_EQ(data.size(), part.total() * 2);
        // The index i runs on across rows by two numbers per element, which is the packed order
        // expected of "data" whatever the step of the matrix is.
        for (int r = 0, i = 0; r < part.rows; ++r) {
            for (int c = 0; c < part.cols; ++c, i += 2) {
                EXPECT_EQ(data[i], part.at<cv::Vec2s>(r, c)[0]);
                EXPECT_EQ(data[i + 1], part.at<cv::Vec2s>(r, c)[1]);
            }
        }
        expectSameMat(doc.readMat("m"), part);
    }
}

TEST(JsonMatrix, UserDepthHasNoData) {
    JSON doc;
    doc.addMat("m", cv::Mat::ones(2, 2, CV_64F));  // replaced whole: its "data" must not survive
    const std::string log = captureLog([&] { doc.addMat("m", cv::Mat(2, 2, CV_16FC2)); });
    // Two lines in this order: the channel notice first, then the depth that cannot be written.
    // Type 15 below is depth 7 plus 8 for the second channel.
    EXPECT_EQ(log, ONE_CHANNEL_LINE + "ERROR : ERROR: '7' not supported depth.\n");
    EXPECT_EQ(doc.toJson(),
              "{\n    \"m\": {\n        \"cols\": 2,\n        \"depth\": 7,\n        \"rows\": 2,\n"
              "        \"type\": 15\n    }\n}");

    // Depth 7 is not read at all, so the missing "data" does not matter.
    const cv::Mat back = doc.readMat("m");
    EXPECT_EQ(back.type(), CV_16FC2);
    // Four elements of two 2-byte channels make 16 bytes, all of which must be zero rather than
    // left uninitialised.
    EXPECT_EQ(matBytes(back), std::vector<unsigned char>(2 * 2 * 4, 0));
}

// Every encodable depth, with the extremes of its element type.
struct DepthCase {
    char const* name;
    int type;
    // There is no column count: matrix() derives it from the number of values, so rows * channels
    // must divide values.size().
    int rows;
    std::vector<double> values;  // rows * cols * channels, all exact in the element type
};

class JsonMatrixDepth : public testing::TestWithParam<DepthCase> {
protected:
    cv::Mat matrix() const {
        DepthCase const& c = GetParam();
        // The vector becomes a 6 x 1 column of doubles, and reshape spreads it over the channels
        // and rows wanted. For three channels and 2 rows the 6 values give 2 x 1 elements. Passing
        // true copies the values, so the matrix does not point into the test parameter.
        cv::Mat source = cv::Mat(c.values, true).reshape(CV_MAT_CN(c.type), c.rows);
        cv::Mat mat;
        // Only the depth changes; the channels set by reshape are kept. convertTo saturates and
        // rounds, so a value not exact in the element type would silently make the expected values
        // wrong.
        source.convertTo(mat, CV_MAT_DEPTH(c.type));
        return mat;
    }
};

TEST_P(JsonMatrixDepth, RoundTripsThroughText) {
    const cv::Mat mat = matrix();
    ASSERT_EQ(mat.type(), GetParam().type);
    JSON doc;
    captureLog([&] { doc.addMat("m", mat); });

    const json data = dataOf(doc, "m");
    // Depths are numbered with the integer ones, 0 to 4, below CV_32F, so one comparison separates
    // them from the floating ones. Integers must be written without a fraction, floating elements
    // always with a floating form.
    bool const floating = CV_MAT_DEPTH(mat.type()) >= CV_32F;
    ASSERT_EQ(data.size(), GetParam().values.size());
    for (size_t i = 0; i < data.size(); ++i) {
        EXPECT_EQ(data[i].is_number_float(), floating) << i;
        // This comparison treats -0.0 and 0.0 as equal; the sign of zero is checked only by the
        // byte comparison at the end.
        EXPECT_EQ(data[i].get<double>(), GetParam().values[i]) << i;
    }

    JSON back;
    back.fromJson(doc.toJson());
    expectSameMat(back.readMat("m"), mat);
}

// Gives six values, computed in double so that one list type serves every integer width. For
// int8_t they are -128, 127, 0, 1, -64 and 126; for an unsigned type the lowest value and its half
// are both 0.
template <typename T>
std::vector<double> extremes() {
    using L = std::numeric_limits<T>;
    return {double(L::lowest()), double(L::max()), 0, 1, double(L::lowest()) / 2, double(L::max()) - 1};
}

std::vector<double> floatExtremes() {
    using L = std::numeric_limits<float>;
    // The smallest denormal and the negative zero are the values easily lost in text. 0.1f is
    // widened from float on purpose, as the double 0.1 would not survive the conversion to CV_32F
    // exactly.
    return {L::lowest(), L::max(), L::denorm_min(), double(0.1f), -0.0, 3.5};
}

// Unlike the float list, 0.1 and 1e-300 are taken as doubles, so the text must carry full double
// precision for the bytes to match.
std::vector<double> doubleExtremes() {
    using L = std::numeric_limits<double>;
    return {L::lowest(), L::max(), L::denorm_min(), 0.1, -0.0, 1e-300};
}

void PrintTo(DepthCase const& c, std::ostream* out) { *out << c.name; }  // readable test lists

// GoogleTest makes this part of the test's name, so each case needs a distinct name of letters,
// digits or underscores.
std::string depthCaseName(testing::TestParamInfo<DepthCase> const& info) { return info.param.name; }

// Each list holds six values, and the row counts vary the shape: 2 rows give 2 x 3, 6 rows a
// single column, 1 row a single row, and 2 rows with three channels 2 x 1.
INSTANTIATE_TEST_SUITE_P(
    Depths, JsonMatrixDepth,
    testing::Values(DepthCase{"U8", CV_8U, 2, extremes<uint8_t>()}, DepthCase{"S8", CV_8S, 2, extremes<int8_t>()},
                    DepthCase{"U16", CV_16U, 3, extremes<uint16_t>()}, DepthCase{"S16", CV_16S, 3, extremes<int16_t>()},
                    DepthCase{"S32", CV_32S, 6, extremes<int32_t>()}, DepthCase{"F32", CV_32F, 2, floatExtremes()},
                    DepthCase{"F64", CV_64F, 1, doubleExtremes()},
                    DepthCase{"U8ThreeChannels", CV_8UC3, 2, extremes<uint8_t>()}),
    depthCaseName);

// "[first, first + 1, ..., last]". The long lists overrun the matrix by more than the alignment
// slack of OpenCV's allocator, so a write past the matrix reaches memory AddressSanitizer guards.
std::string counting(int first, int last) {
    // The first number is written before the loop so that separators fall only between numbers;
    // counting(1, 3) gives "[1, 2, 3]".
    std::string list = "[" + std::to_string(first);
    for (int i = first + 1; i <= last; ++i) list += ", " + std::to_string(i);
    return list + "]";
}

// Entries that addMat never writes: whatever they hold, readMat writes only inside the matrix,
// zero-fills what "data" does not give, and clamps floating values into integer elements.
// Multi-byte expectations are little-endian.
struct BadEntry {
    char const* name;
    int rows, cols, type;  // the matrix expected
    // The whole content in row order without padding, as matBytes returns it. For 1.5 in a CV_32F
    // element that is 00 00 c0 3f.
    std::vector<unsigned char> bytes;
    // The JSON text of the entry alone; the test wraps it as member "m".
    std::string entry;
};

class JsonBadEntry : public testing::TestWithParam<BadEntry> {};

// "type" shapes the matrix while "depth" sets how wide each value is written. With type 0 and
// depth 4, 67305985 is 0x04030201, so its low three bytes 1, 2, 3 fill the 3-byte matrix and the
// rest is dropped. With type 4 and depth 0, five one-byte values fill 8 bytes as 1, 2, 3, 4, 5, 0,
// 0, 0.
TEST_P(JsonBadEntry, StaysInsideTheMatrix) {
    BadEntry const& c = GetParam();
    JSON doc;
    doc.fromJson("{\"m\": " + c.entry + "}");
    const cv::Mat mat = doc.readMat("m");
    EXPECT_EQ(mat.rows, c.rows);
    EXPECT_EQ(mat.cols, c.cols);
    EXPECT_EQ(mat.type(), c.type);
    EXPECT_EQ(matBytes(mat), c.bytes);
}

void PrintTo(BadEntry const& c, std::ostream* out) { *out << c.name; }

// The cases named below differ by the kind of number: floating ones are cut toward zero and held
// to the range, so 300.5 becomes 255 and -3.7 becomes 0xfd in a signed byte, while integers wrap,
// so 256 becomes 0 and -1 becomes 255. Of type 16389 only the low 12 bits count, which leaves 5.
std::string badEntryName(testing::TestParamInfo<BadEntry> const& info) { return info.param.name; }

// clang-format off
INSTANTIATE_TEST_SUITE_P(Entries, JsonBadEntry, testing::Values(
    BadEntry{"TooManyValues", 1, 2, CV_8U, {1, 2},
             R"({"rows": 1, "cols": 2, "type": 0, "depth": 0, "data": )" + counting(1, 300) + "}"},
    BadEntry{"DepthWiderThanType", 1, 3, CV_8U, {1, 2, 3},
             R"({"rows": 1, "cols": 3, "type": 0, "depth": 4, "data": [67305985, 5, 6]})"},
    BadEntry{"DepthWiderThanTypeManyValues", 1, 1, CV_8U, {0},
             R"({"rows": 1, "cols": 1, "type": 0, "depth": 6, "data": )" + counting(0, 100) + "}"},
    BadEntry{"DepthNarrowerThanType", 1, 2, CV_32S, {1, 2, 3, 4, 5, 0, 0, 0},
             R"({"rows": 1, "cols": 2, "type": 4, "depth": 0, "data": [1, 2, 3, 4, 5]})"},
    BadEntry{"DepthAboveSix", 1, 2, CV_8U, {0, 0},
             R"({"rows": 1, "cols": 2, "type": 0, "depth": 9, "data": [1, 2]})"},
    BadEntry{"UserDepth", 1, 2, CV_16F, {0, 0, 0, 0},
             R"({"rows": 1, "cols": 2, "type": 7, "depth": 7, "data": [1, 2]})"},
    BadEntry{"NegativeDepth", 1, 1, CV_8U, {0},
             R"({"rows": 1, "cols": 1, "type": 0, "depth": -1, "data": [1]})"},
    BadEntry{"TypeFlagBitsMasked", 1, 1, CV_32F, {0x00, 0x00, 0xc0, 0x3f},
             R"({"rows": 1, "cols": 1, "type": 16389, "depth": 5, "data": [1.5]})"},
    BadEntry{"FloatsIntoUnsignedBytes", 1, 5, CV_8U, {0, 2, 255, 255, 0},
             R"({"rows": 1, "cols": 5, "type": 0, "depth": 0, "data": [-3.7, 2.9, 300.5, 1e300, -1e300]})"},
    BadEntry{"FloatsIntoSignedBytes", 1, 4, CV_8S, {0xfd, 2, 0x80, 0x7f},
             R"({"rows": 1, "cols": 4, "type": 1, "depth": 1, "data": [-3.7, 2.9, -1e300, 127.9]})"},
    BadEntry{"FloatsIntoInt32", 1, 2, CV_32S, {0x00, 0x00, 0x00, 0x80, 0xff, 0xff, 0xff, 0x7f},
             R"({"rows": 1, "cols": 2, "type": 4, "depth": 4, "data": [-2147483649.5, 2147483647.5]})"},
    BadEntry{"IntegersOutOfRangeWrap", 1, 2, CV_8U, {0, 255},
             R"({"rows": 1, "cols": 2, "type": 0, "depth": 0, "data": [256, -1]})"}),
    badEntryName);
// clang-format on

// An entry with fewer values than its elements, or a huge one whose values are not read, is
// refused before anything is allocated: an error line and an empty matrix. The huge ones would
// take gigabytes. The read runs on a thread of its own behind an allocation gate, which would
// hold it at its first matrix: it must end without ever reaching the gate.
TEST(JsonMatrix, EntriesThatCannotBeFilledAreRefusedBeforeAllocation) {
    // Which message is due depends on "depth". From 0 to 6 the values are counted against rows *
    // cols * channels: type 16 has three channels, so 1 x 2 needs 6. Outside that range no values
    // are read and only the size counts: 1024 x 8193 doubles are 67117056 bytes, 8192 more than 64
    // MiB.
    const struct {
        char const* name;
        std::string entry;
        char const* line;
    } cases[] = {
        {"TooFewValues", R"({"rows": 2, "cols": 2, "type": 0, "depth": 0, "data": [1, 2, 3]})",
         "ERROR : ERROR: The matrix 'm' holds fewer values than its 2 x 2 elements need.\n"},
        {"NoValuesThreeChannels", R"({"rows": 1, "cols": 2, "type": 16, "depth": 0, "data": []})",
         "ERROR : ERROR: The matrix 'm' holds fewer values than its 1 x 2 elements need.\n"},
        {"OneValueShortOfTwoChannels", R"({"rows": 1, "cols": 2, "type": 13, "depth": 5, "data": [1, 2, 3]})",
         "ERROR : ERROR: The matrix 'm' holds fewer values than its 1 x 2 elements need.\n"},
        {"HugeWithoutValues", R"({"rows": 20000, "cols": 20000, "type": 6, "depth": 6, "data": []})",
         "ERROR : ERROR: The matrix 'm' holds fewer values than its 20000 x 20000 elements need.\n"},
        {"HugeManyChannels", R"({"rows": 40000, "cols": 40000, "type": 4094, "depth": 6, "data": [1]})",
         "ERROR : ERROR: The matrix 'm' holds fewer values than its 40000 x 40000 elements need.\n"},
        {"HundredThousandSquared", R"({"rows": 100000, "cols": 100000, "type": 6, "depth": 6, "data": [1.5, 2]})",
         "ERROR : ERROR: The matrix 'm' holds fewer values than its 100000 x 100000 elements need.\n"},
        {"HundredThousandSquaredUserDepth", R"({"rows": 100000, "cols": 100000, "type": 6, "depth": 7})",
         "ERROR : ERROR: The matrix 'm' of 100000 x 100000 elements has no values to read and is too large to "
         "allocate.\n"},
        {"HugeDepthAboveSix", R"({"rows": 100000, "cols": 100000, "type": 0, "depth": 9, "data": []})",
         "ERROR : ERROR: The matrix 'm' of 100000 x 100000 elements has no values to read and is too large to "
         "allocate.\n"},
        {"JustAbove64MiBWithoutValues", R"({"rows": 1024, "cols": 8193, "type": 6, "depth": 7})",
         "ERROR : ERROR: The matrix 'm' of 1024 x 8193 elements has no values to read and is too large to "
         "allocate.\n"},
        {"HugeOfNegativeDepth", R"({"rows": 10000, "cols": 10000, "type": 0, "depth": -1})",
         "ERROR : ERROR: The matrix 'm' of 10000 x 10000 elements has no values to read and is too large to "
         "allocate.\n"},
    };
    cv::setNumThreads(0);  // no OpenCV worker may meet the gate
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::AllocationGate gate;
        JSON doc;
        doc.fromJson("{\"m\": " + c.entry + "}");
        // Starts non-empty so that the last check proves the read returned an empty matrix. If the
        // read raised instead, this 1 x 1 matrix would remain and the check would fail.
        cv::Mat mat = cv::Mat::ones(1, 1, CV_8U);
        bool held = false;
        const std::string log = captureLog([&] {
            // The launch policy forces a real thread; a deferred task would run inside get() and
            // never report ready to the loop below.
            std::future<cv::Mat> read = std::async(std::launch::async, [&doc] { return doc.readMat("m"); });
            // The loop ends when the read is done, when the gate holds it, or at this limit. The
            // steady clock keeps the limit independent of changes to the system time.
            const auto bound = std::chrono::steady_clock::now() + std::chrono::minutes(2);
            while (read.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready &&
                   std::chrono::steady_clock::now() < bound) {
                if (gate.waitUntilHeld(std::chrono::milliseconds(1))) {
                    held = true;
                    break;
                }
            }
            // Must come before get() on every path out of the loop: a read still held at the gate
            // would never finish, and get() would wait for it forever.
            gate.open();  // a held read may finish, and fail on its own allocation
            // An OpenCV allocation failure must not leave the lambda, or captureLog would never
            // end its capture.
            try {
                mat = read.get();
            } catch (const cv::Exception&) {
            }
        });
        // Stands outside the lambda because an ASSERT only returns from the function it is in;
        // here it ends the test and skips the remaining cases.
        ASSERT_FALSE(held) << "the read allocated its matrix";
        EXPECT_EQ(log, c.line);
        EXPECT_TRUE(mat.empty());
    }
}

// The largest entry without values that is still read: 64 MiB, zero-filled.
TEST(JsonMatrix, EntryWithoutValuesUpTo64MiBIsRead) {
    JSON doc;
    // 1024 * 8192 elements of 8 bytes are exactly 67108864 bytes, so the limit itself is still
    // allowed; one more column is refused in the test above.
    doc.fromJson(R"({"m": {"rows": 1024, "cols": 8192, "type": 6, "depth": 7}})");
    const cv::Mat mat = doc.readMat("m");
    // cv::Size takes width before height, so the columns come first.
    EXPECT_EQ(mat.size(), cv::Size(8192, 1024));
    EXPECT_EQ(mat.type(), CV_64F);
    EXPECT_EQ(cv::countNonZero(mat), 0);
}

TEST(JsonMatrix, MalformedEntriesRaiseTheLibrarysErrors) {
    // Left without braces so that each entry below can append its own "data" member or none.
    const std::string members = R"("rows": 1, "cols": 1, "type": 0, "depth": 0)";
    const std::vector<std::string> entries = {
        "5",                                    // not an object
        "{" + members + "}",                    // no "data"
        "{" + members + R"(, "data": "abc"})",  // "data" not an array
        "{" + members + R"(, "data": ["x"]})",  // elements that are not numbers
        "{" + members + R"(, "data": [true]})",
        "{" + members + R"(, "data": [null]})",
        R"({"cols": 1, "type": 0, "depth": 0, "data": [1]})",               // no "rows"
        R"({"rows": "1", "cols": 1, "type": 0, "depth": 0, "data": [1]})",  // "rows" not a number
    };
    for (std::string const& entry : entries) {
        JSON doc;
        doc.fromJson("{\"m\": " + entry + "}");
        EXPECT_THROW(doc.readMat("m"), json::type_error) << entry;
    }

    JSON doc;
    // -1 is a valid number, so the conversions accept it and the error comes from OpenCV instead
    // of the JSON library.
    doc.fromJson(R"({"m": {"rows": -1, "cols": 1, "type": 0, "depth": 0, "data": []}})");
    EXPECT_THROW(doc.readMat("m"), cv::Exception);
}

// ---- Files ----

class JsonFile : public testing::Test {
protected:
    void SetUp() override {
        // The process id and the test name keep tests apart when several run at once, so each one
        // may create and remove its directory freely.
        dir = fs::temp_directory_path() / ("lensquire-json-" + std::to_string(getpid()) + "-" +
                                           testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::create_directories(dir);
    }
    void TearDown() override { fs::remove_all(dir); }

    std::string path(std::string const& name) const { return (dir / name).string(); }

    static void writeFile(std::string const& file, std::string const& content) {
        // The temporary stream is closed at the end of the statement, so the content is on disk
        // when the function returns. An existing file is replaced.
        std::ofstream(file, std::ios::binary) << content;
    }
    static std::string readFile(std::string const& file) {
        std::ifstream in(file, std::ios::binary);
        // The empty braces are the end-of-stream iterator. Binary mode keeps the bytes as they
        // are, which the exact comparison with toJson() needs.
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    static size_t openFiles() {
        // Linux lists a process's open descriptors here. The count includes the one used for the
        // listing itself, so only the difference between two calls means anything.
        return std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator());
    }

    fs::path dir;
};

TEST_F(JsonFile, SaveWritesTheTextFormAndLoadReadsItBack) {
    const std::string file = path("result.json");
    writeFile(file, std::string(4096, 'x'));  // an older, longer file is truncated
    JSON doc;
    doc.addInt("imgWidth", 640);
    doc.addMat("cameraMatrix", cv::Mat::eye(3, 3, CV_64F));
    ASSERT_TRUE(doc.save(file));
    // The file must equal the text form byte for byte, so not even a final newline may be added.
    EXPECT_EQ(readFile(file), doc.toJson());

    JSON back;
    ASSERT_TRUE(back.load(file));
    EXPECT_EQ(back.toJson(), doc.toJson());
    expectSameMat(back.readMat("cameraMatrix"), cv::Mat::eye(3, 3, CV_64F));
}

TEST_F(JsonFile, ByteOrderMarkIsSkipped) {
    const std::string text = "{\n    \"imgHeight\": 480\n}";
    writeFile(path("plain.json"), text);
    writeFile(path("bom.json"), "\xef\xbb\xbf" + text);
    JSON plain, bom;
    ASSERT_TRUE(plain.load(path("plain.json")));
    ASSERT_TRUE(bom.load(path("bom.json")));
    EXPECT_EQ(bom.toJson(), plain.toJson());
    EXPECT_EQ(bom.readInt("imgHeight"), 480);
}

TEST_F(JsonFile, SaveIntoMissingDirectoryFails) {
    JSON doc;
    doc.addInt("a", 1);
    const std::string file = path("missing/result.json");
    // The failure is reported by the return value alone; nothing may be logged, and the missing
    // directory is not created.
    EXPECT_TRUE(captureLog([&] { EXPECT_FALSE(doc.save(file)); }).empty());
    EXPECT_FALSE(fs::exists(file));
}

// A save whose writing fails reports it; a file it created is removed, one that was there stays.
TEST_F(JsonFile, SaveThatCannotBeWrittenFails) {
    JSON doc;
    doc.addMat("cameraMatrix", cv::Mat::eye(3, 3, CV_64F));
    EXPECT_FALSE(doc.save("/dev/full"));  // the write fails when the buffer is flushed on close
    // Removing a failed file must be limited to files the save created; a device node that was
    // there before has to survive.
    EXPECT_TRUE(fs::exists("/dev/full"));

    JSON large;
    // At 17 bytes a line the 10000 values make about 170 kB of text, whereas the 3 x 3 matrix is
    // small enough to fail only on close. Both paths must report the error.
    large.addMat("data", cv::Mat::ones(100, 100, CV_64F));  // fills the buffer, so fwrite itself fails
    const std::string created = path("created.json"), existing = path("existing.json");
    writeFile(existing, "old");
    auto const savedWithFileSizeLimit = [](const JSON& document, std::string const& file) {
        rlimit previous{};
        getrlimit(RLIMIT_FSIZE, &previous);
        // Lowers only the soft limit, to 16 bytes. The hard limit is kept because an unprivileged
        // process could not raise it again afterwards.
        const rlimit limited{16, previous.rlim_max};
        const auto previousHandler = std::signal(SIGXFSZ, SIG_IGN);  // the write then fails with EFBIG
        // The limit applies to the whole process, so it is set only around the save. The signal is
        // ignored first and its handler restored last, since SIGXFSZ would by default end the
        // process.
        setrlimit(RLIMIT_FSIZE, &limited);
        const bool saved = document.save(file);
        setrlimit(RLIMIT_FSIZE, &previous);
        std::signal(SIGXFSZ, previousHandler);
        return saved;
    };
    // The second document relies on the first one's failed file being gone, as "created.json" must
    // be new again for it. For the existing file only its presence is checked, not its content.
    for (const JSON* document : {&doc, &large}) {
        EXPECT_FALSE(savedWithFileSizeLimit(*document, created));
        EXPECT_FALSE(fs::exists(created));
        EXPECT_FALSE(savedWithFileSizeLimit(*document, existing));
        EXPECT_TRUE(fs::exists(existing));
    }
}

TEST_F(JsonFile, LoadOfMissingFileLeavesTheDocument) {
    JSON doc;
    doc.addInt("a", 1);
    const std::string before = doc.toJson();
    // A missing file is an ordinary false, without a log line, while unparsable content raises an
    // exception in the next test.
    EXPECT_TRUE(captureLog([&] { EXPECT_FALSE(doc.load(path("missing.json"))); }).empty());
    EXPECT_EQ(doc.toJson(), before);
}

TEST_F(JsonFile, LoadOfInvalidTextRaisesAndLeavesTheDocument) {
    writeFile(path("broken.json"), "{\"a\": [1, 2");
    JSON doc;
    doc.addInt("a", 1);
    const std::string before = doc.toJson();
    // Taken just before the load, so that a file handle left open when the parse error is raised
    // shows up as a higher count.
    const size_t filesBefore = openFiles();
    EXPECT_THROW(doc.load(path("broken.json")), json::parse_error);
    EXPECT_EQ(doc.toJson(), before);
    EXPECT_EQ(openFiles(), filesBefore);
}

TEST_F(JsonFile, InvalidUtf8RaisesOnSaveAndLeavesTheFileEmpty) {
    const std::string file = path("result.json");
    writeFile(file, "old content");
    JSON doc;
    // The bytes 0xff and 0xfe cannot occur in UTF-8. The string is accepted when added and is
    // rejected only when the document is turned into text.
    doc.addString("sensor", "cam\xff\xfe");
    const size_t filesBefore = openFiles();
    EXPECT_THROW(doc.save(file), json::type_error);
    EXPECT_EQ(openFiles(), filesBefore);  // closed on the way out
    ASSERT_TRUE(fs::exists(file));
    // The old content is already gone when the error is raised: a save that throws leaves an empty
    // file, and callers cannot count on the previous version.
    EXPECT_EQ(fs::file_size(file), 0u);
}

}  // namespace
