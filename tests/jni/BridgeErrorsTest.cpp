// The Java exception class the bridge raises for each OpenCV error code, on errors raised as
// OpenCV raises them.
#include "BridgeErrors.h"

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include <string>

namespace {

// Slash-separated names, the form JNI's FindClass takes; a dotted name would fail the comparison
// below.
constexpr char const* ARGUMENT = "java/lang/IllegalArgumentException";
constexpr char const* RUNTIME = "java/lang/RuntimeException";

// Throws through OpenCV's own macro and maps the caught exception. The fallback text equals
// neither class name, so a code that raised nothing would fail its row.
std::string classOfRaised(int code) {
    try {
        CV_Error(code, "raised by the test");
    } catch (cv::Exception const& error) {
        return BridgeErrors::javaClassOf(error);
    }
    return "nothing raised";
}

TEST(BridgeErrors, ArgumentErrorsBecomeIllegalArgumentExceptions) {
    struct Case {
        int code;
        char const* javaClass;
    };
    // Rows expecting RUNTIME matter as well: a mapping that answered ARGUMENT for every code would
    // fail at StsNoMem.
    const Case cases[] = {
        {cv::Error::StsBadArg, ARGUMENT},         {cv::Error::StsOutOfRange, ARGUMENT},
        {cv::Error::StsBadSize, ARGUMENT},        {cv::Error::BadImageSize, ARGUMENT},
        {cv::Error::StsUnmatchedSizes, ARGUMENT}, {cv::Error::StsBadFlag, ARGUMENT},
        {cv::Error::StsNullPtr, ARGUMENT},        {cv::Error::StsNoMem, RUNTIME},
        {cv::Error::StsAssert, RUNTIME},          {cv::Error::StsError, RUNTIME},
        {cv::Error::StsNotImplemented, RUNTIME},  {cv::Error::StsUnsupportedFormat, RUNTIME},
    };
    // The std::string operand makes this compare contents, not pointers; a failed row does not
    // stop the rest.
    for (Case const& c : cases) EXPECT_EQ(classOfRaised(c.code), c.javaClass) << "code " << c.code;
}

}  // namespace
