#pragma once

#include <opencv2/core.hpp>

#include <string>

// The result in the formats other tools read.
namespace batch {

struct ExportedCamera {
    std::string name;  // camera_name of the ROS file
    cv::Mat K;         // 3 x 3
    cv::Mat dist;      // 1 x 5 or 1 x 14; fisheye: 1 x 4
    cv::Size size;
    bool fisheye = false;  // the equidistant model of cv::fisheye
    double rms = 0;
    cv::Mat rectification;  // 3 x 3; identity for a single camera
    cv::Mat projection;     // 3 x 4; [K | 0] for a single camera
};

// cv::FileStorage (YAML or XML by the file's extension): camera_matrix, distortion_coefficients,
// image_width, image_height, rms; a stereo pair adds the right camera and R, T. A fisheye camera
// adds distortion_model "fisheye" and fisheye_model 1, the member OpenCV's calibration sample
// writes and reads for its fisheye results.
bool writeOpencvExport(std::string const& path, ExportedCamera const& left, ExportedCamera const* right,
                       cv::Mat const& R, cv::Mat const& T);

// The camera_info YAML of ROS: plumb_bob for 5 coefficients, else rational_polynomial (8, or all 14
// when the thin-prism and tilt terms are used); a fisheye camera: equidistant, its 4 coefficients.
bool writeRosExport(std::string const& path, ExportedCamera const& camera, int model);

// `path` with `suffix` before its extension: ("cam.yaml", "_right") gives "cam_right.yaml".
std::string withSuffix(std::string const& path, std::string const& suffix);

}  // namespace batch
