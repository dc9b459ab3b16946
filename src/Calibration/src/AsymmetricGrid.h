#pragma once

#include <opencv2/core.hpp>

#include <vector>

// The printed target: an asymmetric circle grid of 4 circles a row and 11 rows. The grid unit
// hdist is in metres: rows are hdist apart, circles of a row 2 * hdist apart, odd rows shifted by
// hdist. One definition for the library and the tools.
namespace AsymmetricGrid {

// Circles a row by rows.
inline cv::Size const PATTERN_SIZE(4, 11);

// Circle centres in metres, row by row, on the plane z = 0. Computed in single precision, so that
// every solve sees the same template whatever type the grid unit reached it in.
inline std::vector<cv::Point3d> objectPoints(cv::Size const& patternSize, float hdist) {
    std::vector<cv::Point3d> points;
    points.reserve(static_cast<size_t>(std::max(patternSize.area(), 0)));
    for (int row = 0; row < patternSize.height; ++row) {
        for (int column = 0; column < patternSize.width; ++column) {
            float const x = static_cast<float>(2 * column + row % 2) * hdist;
            float const y = static_cast<float>(row) * hdist;
            points.emplace_back(x, y, 0.0);
        }
    }
    return points;
}

}  // namespace AsymmetricGrid
