/*
 * Maps an OpenCV error to a Java class name by its code alone, returning string literals, so
 * callers never free the pointer or outlive it.
 */
#include "BridgeErrors.h"

namespace BridgeErrors {

char const* javaClassOf(cv::Exception const& error) {
    switch (error.code) {
        case cv::Error::StsBadArg:
        case cv::Error::StsOutOfRange:
        case cv::Error::StsBadSize:
        case cv::Error::BadImageSize:
        case cv::Error::StsUnmatchedSizes:
        case cv::Error::StsBadFlag:
        case cv::Error::StsNullPtr: return "java/lang/IllegalArgumentException";
        default: return "java/lang/RuntimeException";
    }
}

}  // namespace BridgeErrors
