#pragma once

#include <opencv2/core.hpp>

// Which Java exception the bridge raises for an OpenCV error: IllegalArgumentException for the
// codes that say an argument was bad, RuntimeException for every other.
namespace BridgeErrors {

// The JNI name of the class, as "java/lang/IllegalArgumentException".
char const* javaClassOf(cv::Exception const& error);

}  // namespace BridgeErrors
