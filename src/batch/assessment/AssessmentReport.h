#pragma once

#include "ViewGeometry.h"
#include "assessment/CalibrationAssessment.h"

#include <nlohmann/json.hpp>

#include <ostream>
#include <string>
#include <utility>
#include <vector>

// The assessment as the report shows it: JSON members, lines of the summary, blocks of the page.
namespace batch::assessment {

// Each solved parameter with its standard deviation beside it:
// [{"name": "fx", "value": 600.12, "deviation": 0.21}, ...], then the distortion terms the model
// does not solve, with "deviation": null.
nlohmann::ordered_json parametersJson(CameraModel const& camera,
                                      std::vector<std::pair<std::string, double>> const& deviations);

// The summary's lines: the verdict first ("Calibration verdict: usable - ..."), its other reasons,
// then the uncertainty and the cross-validation in one line each.
void writeAssessmentSummary(std::ostream& out, CalibrationAssessment const& assessment);

// "fx 600.12 ± 0.21  fy ..." on one line.
std::string parametersLine(CameraModel const& camera, std::vector<std::pair<std::string, double>> const& deviations);

// Page blocks (HTML, escaped): the verdict with its reasons; the parameter table with deviations
// and every distortion coefficient; the assessment's figures as a table of numbers.
std::string verdictHtml(Verdict const& verdict);
std::string parameterTableHtml(CameraModel const& camera,
                               std::vector<std::pair<std::string, double>> const& deviations);
std::string assessmentTableHtml(CalibrationAssessment const& assessment);
// A figure from a file beside the page, shown at its own width (never wider than the page).
std::string figureHtml(std::string const& file, std::string const& caption);

std::string htmlEscaped(std::string const& text);

}  // namespace batch::assessment
