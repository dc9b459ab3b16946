#pragma once

#include <opencv2/core.hpp>

#include <optional>
#include <string>
#include <vector>

// The fixed intrinsics a stereo solve starts from: the camera matrix and distortion row of each of
// two single-camera result documents, read and checked before the calibrator changes anything.
namespace StereoIntrinsics {

struct Matrices {
    cv::Mat leftCamera;
    cv::Mat leftDistortion;
    cv::Mat rightCamera;
    cv::Mat rightDistortion;
    // The target each result was solved on ("targetShape": bowX, bowY, scaleY); empty: flat.
    std::vector<double> leftShape;
    std::vector<double> rightShape;
};

// The sheet a stereo solve takes from its two results: the mean of their shapes, a result without
// one counting as flat; empty when both are flat.
std::vector<double> commonShape(Matrices const& matrices);

// The matrices when both results are usable; else the value the stereo solve returns for the
// refusal, which is logged: 0 when a file cannot be opened, -1 when a result was not solved with
// the rational or full model or holds a "targetShape" that is not three finite values.
struct Reading {
    std::optional<Matrices> matrices;
    float refusal = 0.0f;
};

// Reads the two results from files (left and right are paths) or from their texts. A parse error,
// a missing key or a value of the wrong kind raises the JSON library's error, as a matrix entry
// OpenCV cannot allocate raises OpenCV's.
Reading read(std::string const& left, std::string const& right, bool fromFiles);

}  // namespace StereoIntrinsics
