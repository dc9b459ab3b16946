/*
 * Turns a calibrated camera into text that OpenCV programs and ROS can load, and builds sibling
 * file names. Both writers report failure by returning false: the OpenCV one turns cv::Exception
 * into false, the ROS one checks its stream. The ROS writer formats its matrices through one
 * helper, which reads them as doubles.
 */
#include "Exports.h"

#include <filesystem>
#include <fstream>
#include <iomanip>
#include <sstream>

namespace batch {
namespace {

// Writes the first `count` values in row order. When that is the whole matrix its own shape is
// kept; otherwise the result is one row, so 8 values of a 1 x 14 matrix give rows 1, cols 8.
// `count` must not exceed the matrix's total.
std::string rosMatrix(std::string const& key, cv::Mat const& matrix, int count) {
    cv::Mat values;
    matrix.convertTo(values, CV_64F);
    std::ostringstream text;
    // 17 significant digits let a double be read back to exactly the same value.
    text << std::setprecision(17);
    text << key << ":\n  rows: " << (count == static_cast<int>(matrix.total()) ? matrix.rows : 1)
         << "\n  cols: " << (count == static_cast<int>(matrix.total()) ? matrix.cols : count) << "\n  data: [";
    for (int i = 0; i < count; ++i) text << (i ? ", " : "") << values.at<double>(i);
    text << "]\n";
    return text.str();
}

}  // namespace

bool writeOpencvExport(std::string const& path, ExportedCamera const& left, ExportedCamera const* right,
                       cv::Mat const& R, cv::Mat const& T) {
    try {
        cv::FileStorage storage(path, cv::FileStorage::WRITE | cv::FileStorage::FORMAT_AUTO);
        if (!storage.isOpened()) return false;
        storage << "image_width" << left.size.width << "image_height" << left.size.height;
        storage << "camera_matrix" << left.K << "distortion_coefficients" << left.dist << "rms" << left.rms;
        if (left.fisheye)
            storage << "distortion_model"
                    << "fisheye"
                    << "fisheye_model" << 1;
        if (right) {
            storage << "camera_matrix_right" << right->K << "distortion_coefficients_right" << right->dist;
            storage << "R" << R << "T" << T;
        }
        storage.release();
        return true;
    } catch (cv::Exception const&) {
        return false;
    }
}

bool writeRosExport(std::string const& path, ExportedCamera const& camera, int model) {
    int const coefficients = static_cast<int>(camera.dist.total());
    // For a 1 x 14 `dist`, model 30 writes all 14 numbers and another model the first 8; a `dist`
    // of 5 stays at 5.
    int const written = camera.fisheye ? 4 : coefficients <= 5 ? coefficients : model == 30 ? coefficients : 8;
    char const* const name = camera.fisheye ? "equidistant" : written == 5 ? "plumb_bob" : "rational_polynomial";
    std::ofstream file(path);
    if (!file) return false;
    file << "image_width: " << camera.size.width << "\n";
    file << "image_height: " << camera.size.height << "\n";
    file << "camera_name: " << camera.name << "\n";
    file << rosMatrix("camera_matrix", camera.K, 9);
    file << "distortion_model: " << name << "\n";
    file << rosMatrix("distortion_coefficients", camera.dist, written);
    file << rosMatrix("rectification_matrix", camera.rectification, 9);
    file << rosMatrix("projection_matrix", camera.projection, 12);
    // The stream buffers its output, so a full disk may show only at the flush.
    return static_cast<bool>(file.flush());
}

std::string withSuffix(std::string const& path, std::string const& suffix) {
    const std::filesystem::path p(path);
    return (p.parent_path() / (p.stem().string() + suffix + p.extension().string())).string();
}

}  // namespace batch
