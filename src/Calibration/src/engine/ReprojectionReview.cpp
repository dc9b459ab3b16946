/*
 * Puts a snapshot's error figures and reprojected target points on a copy of its frame; render
 * takes its text from lines and hands the picture back without showing or storing it.
 */
#include "engine/ReprojectionReview.h"

#include <opencv2/calib3d.hpp>
#include <opencv2/imgproc.hpp>

#include <sstream>

namespace ReprojectionReview {

namespace {

template <typename Value>
std::string labelled(char const* label, Value value) {
    std::ostringstream text;
    text << label << value;
    return text.str();
}

}  // namespace

std::vector<std::string> lines(int index, int count, double error, float rms) {
    std::ostringstream frame;
    frame << "Frame: " << index + 1 << " / " << count;
    return {frame.str(), labelled("Error: ", error), labelled("Total RMS: ", rms)};
}

cv::Mat render(View const& view, int index, int count, float rms, cv::Mat const& cameraMatrix, cv::Mat const& distCoefs,
               cv::Size patternSize) {
    cv::Mat picture = view.frame.clone();
    const std::vector<std::string> texts = lines(index, count, view.error, rms);
    for (size_t line = 0; line < texts.size(); ++line) {
        // Baselines fall at y = 20, 40 and 60, because putText's origin is the text's bottom-left
        // corner.
        const cv::Point origin(10, 20 + 20 * static_cast<int>(line));
        cv::putText(picture, texts[line], origin, cv::FONT_HERSHEY_SIMPLEX, 0.5, cv::Scalar(255, 255, 255, 0), 1,
                    cv::LINE_8, false);
    }

    std::vector<cv::Point2d> projected;
    cv::projectPoints(view.objectPoints, view.rvec, view.tvec, cameraMatrix, distCoefs, projected);
    cv::Mat centres;
    // drawChessboardCorners accepts only 32-bit float points; the projection is in double.
    cv::Mat(projected).convertTo(centres, CV_32F);
    // Passing true draws the connected grid, so the points must fill patternSize row by row.
    cv::drawChessboardCorners(picture, patternSize, centres, true);
    return picture;
}

}  // namespace ReprojectionReview
