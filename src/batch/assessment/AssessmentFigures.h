#pragma once

#include "ViewGeometry.h"
#include "assessment/CalibrationAssessment.h"
#include "assessment/StereoAssessment.h"

#include <opencv2/core.hpp>

#include <string>
#include <vector>

// The figures of the assessment, as BGR images ready for PNG. Maps are drawn at least
// MIN_FIGURE_WIDTH pixels wide, and their text is sized to the figure, so that they stay readable
// on a page.
namespace batch::assessment {

constexpr int MIN_FIGURE_WIDTH = 960;

// Text sized to a figure of that width.
struct FigureText {
    double scale = 0.5;
    int thickness = 1;
    int lineHeight = 20;

    static FigureText forWidth(int width);
};

// The projection uncertainty over the frame: colour, contour lines at round values, a scale, and
// the part where the model gives no ray hatched.
cv::Mat uncertaintyFigure(CalibrationAssessment const& assessment);

// The difference between the cameras of the two halves (the median over the splits) over the
// frame; when there was no cross-validation, a panel that says why.
cv::Mat crossValidationFigure(CalibrationAssessment const& assessment);

// Circle centres per cell of the frame as a heat map with each cell's count, uncovered cells
// marked, and every view's grid outline on top; over the dimmed `background` when one is given.
cv::Mat coverageHeatFigure(CalibrationAssessment const& assessment, cv::Mat const& background = cv::Mat());

// How far each pixel of the image lies from where a pinhole camera of the same matrix would put its
// ray, with contours and a scale; the part where the model breaks down is hatched and the scale
// ends at the largest value outside it.
cv::Mat distortionMapFigure(CameraModel const& camera, ModelValidity const& validity);

// The residual of every circle as an arrow from its detected position, magnified, with a key.
cv::Mat residualArrowFigure(CalibrationAssessment const& assessment);

// The RMS of each view as a bar labelled with the view's name, the overall RMS as a line.
cv::Mat viewBarsFigure(std::vector<double> const& rms, std::vector<std::string> const& labels, double overall);

// A stereo pair: every matched centre at its place in the left image, coloured by the size of its
// vertical disparity after rectification, with a scale; the pair's RMS and baseline in the title.
cv::Mat verticalDisparityFigure(RectifiedDisparity const& disparity, cv::Size image, double rms, double baseline);

// A stereo pair's two figures, the left camera's above the right camera's, each under its name.
cv::Mat pairFigure(cv::Mat const& left, cv::Mat const& right);

// A panel of a map's size that says, in words, why the map is not there.
cv::Mat textPanel(cv::Size image, std::string const& title, std::string const& text);

// A small picture of a view with its detected grid drawn on it and its name below.
cv::Mat viewThumbnail(cv::Mat const& frame, std::vector<cv::Point2d> const& centres, cv::Size pattern,
                      std::string const& label, int width = 240);

// Thumbnails in rows of `columns`.
cv::Mat thumbnailSheet(std::vector<cv::Mat> const& thumbnails, int columns = 4);

}  // namespace batch::assessment
