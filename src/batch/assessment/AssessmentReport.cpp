/*
 * Turns a camera and its assessment into text for the report: JSON, plain summary lines and HTML
 * blocks, each returned or streamed without any shared state. The parameter outputs all walk the
 * list from valuesOf and look up deviations by name through deviationOf, so their order and names
 * agree. A parameter without a finite deviation becomes null in the JSON, "not solved" in the
 * table, and is left out of the one-line form. Numbers pass through number or px, which print "-"
 * for NaN and infinity.
 */
#include "assessment/AssessmentReport.h"

#include "assessment/LensModel.h"

#include <cmath>
#include <cstdio>
#include <limits>
#include <sstream>

namespace batch::assessment {
namespace {

// `format` must consume exactly one double. Output longer than 63 characters is cut by snprintf
// rather than overrunning the buffer.
std::string number(double value, char const* format = "%.6g") {
    if (!std::isfinite(value)) return "-";
    char text[64];
    std::snprintf(text, sizeof text, format, value);
    return text;
}

// Every parameter of the camera in the solver's order: fx, fy, cx, cy, then its distortion row.
std::vector<std::pair<std::string, double>> valuesOf(CameraModel const& camera) {
    // at<double> does no conversion, so K must already hold doubles.
    std::vector<std::pair<std::string, double>> values = {{"fx", camera.K.at<double>(0, 0)},
                                                          {"fy", camera.K.at<double>(1, 1)},
                                                          {"cx", camera.K.at<double>(0, 2)},
                                                          {"cy", camera.K.at<double>(1, 2)}};
    cv::Mat row;
    // Flattens the coefficients to one row, whether they are stored as a row or a column, and
    // converts them so that at<double> below is valid for float input too. The result goes to
    // `row`, leaving the camera unchanged.
    camera.dist.reshape(1, 1).convertTo(row, CV_64F);
    // The first four indices belong to the matrix entries above, so coefficient 0 takes the name
    // of parameter 4.
    for (int i = 0; i < row.cols; ++i) values.emplace_back(parameterName(4 + i, camera.fisheye), row.at<double>(0, i));
    return values;
}

// Linear search by exact name, where the first match wins. NaN stands for "no deviation", so
// callers test with isfinite, which also covers a stored value that is not finite.
double deviationOf(std::string const& name, std::vector<std::pair<std::string, double>> const& deviations) {
    for (auto const& [n, d] : deviations) {
        if (n == name) return d;
    }
    return std::numeric_limits<double>::quiet_NaN();
}

// The unit is added only to a real number: 0.12345 gives "0.123 px", NaN gives a bare "-".
std::string px(double value) { return std::isfinite(value) ? number(value, "%.3f") + " px" : "-"; }

}  // namespace

// Works in one pass, so the ampersands it writes are not escaped again. Single quotes pass
// unchanged, so an attribute holding the result must be in double quotes, as in figureHtml.
std::string htmlEscaped(std::string const& text) {
    std::string out;
    for (char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            default: out += c;
        }
    }
    return out;
}

nlohmann::ordered_json parametersJson(CameraModel const& camera,
                                      std::vector<std::pair<std::string, double>> const& deviations) {
    // Starting from an explicit array makes an empty result [] instead of null.
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (auto const& [name, value] : valuesOf(camera)) {
        double const deviation = deviationOf(name, deviations);
        list.push_back({{"name", name},
                        {"value", value},
                        {"deviation", std::isfinite(deviation) ? nlohmann::ordered_json(deviation) : nullptr}});
    }
    return list;
}

// Values get six significant digits and deviations two: 600.1234 with 0.2134 gives "fx 600.123 +/-
// 0.21". The result is empty when no parameter has a finite deviation.
std::string parametersLine(CameraModel const& camera, std::vector<std::pair<std::string, double>> const& deviations) {
    std::string line;
    for (auto const& [name, value] : valuesOf(camera)) {
        double const deviation = deviationOf(name, deviations);
        if (!std::isfinite(deviation)) continue;
        if (!line.empty()) line += "  ";
        line += name + " " + number(value, "%.6g") + " +/- " + number(deviation, "%.2g");
    }
    return line;
}

void writeAssessmentSummary(std::ostream& out, CalibrationAssessment const& assessment) {
    Verdict const& verdict = assessment.verdict();
    out << verdict.headline() << "\n";

    // Starts at 1, so the first reason is not listed here; with one reason or none nothing is
    // printed.
    for (size_t i = 1; i < verdict.reasons().size(); ++i) out << "  also: " << verdict.reasons()[i] << "\n";
    ProjectionUncertainty const& u = assessment.uncertainty();
    if (u.reliable())
        out << "Projection uncertainty: median " << px(u.central().medianPx) << ", worst " << px(u.central().worstPx)
            << " over the central 80 % (from noise alone)\n";
    else
        out << "Projection uncertainty: none (" << u.problem() << ")\n";
    CrossValidation const& cv = assessment.crossValidation();
    if (cv.done())
        out << "Cross-validation: halves differ by " << px(cv.central().medianPx) << " (median of " << cv.splits()
            << " splits), worst " << px(cv.central().worstPx) << "\n";
    else
        out << "Cross-validation: not done (" << cv.skipReason() << ")\n";
}

// Lists every reason, the first included, unlike the text summary. The level's name is also the
// section's CSS class, so renaming a level changes what a style sheet must match.
std::string verdictHtml(Verdict const& verdict) {
    std::ostringstream html;
    html << "<section class=\"verdict " << levelName(verdict.level())
         << "\"><h2>Verdict: " << levelName(verdict.level()) << "</h2>\n<ul>\n";
    for (std::string const& reason : verdict.reasons()) html << "<li>" << htmlEscaped(reason) << "</li>\n";
    html << "</ul></section>\n";
    return html.str();
}

std::string parameterTableHtml(CameraModel const& camera,
                               std::vector<std::pair<std::string, double>> const& deviations) {
    std::ostringstream html;
    html << "<table class=\"parameters\"><tr><th>parameter</th><th>value</th><th>standard deviation</th></tr>\n";
    for (auto const& [name, value] : valuesOf(camera)) {
        double const deviation = deviationOf(name, deviations);
        html << "<tr><td>" << htmlEscaped(name) << "</td><td>" << number(value, "%.8g") << "</td><td>"
             << (std::isfinite(deviation) ? number(deviation, "%.3g") : "not solved") << "</td></tr>\n";
    }
    html << "</table>\n";
    return html.str();
}

std::string assessmentTableHtml(CalibrationAssessment const& assessment) {
    std::ostringstream html;
    ProjectionUncertainty const& u = assessment.uncertainty();
    CrossValidation const& cv = assessment.crossValidation();
    ModelValidity const& validity = assessment.validity();
    html << "<table class=\"assessment\"><tr><th></th><th>median</th><th>worst</th><th>note</th></tr>\n";
    // The numbers are printed even when the uncertainty is not reliable, with the problem as the
    // note; the text summary leaves them out in that case.
    html << "<tr><td>projection uncertainty (central 80 %)</td><td>" << px(u.central().medianPx) << "</td><td>"
         << px(u.central().worstPx) << "</td><td>"
         << htmlEscaped(u.reliable() ? "from the noise of the views; not a systematic error" : u.problem())
         << "</td></tr>\n";
    // Figures and split count are read only after done(); otherwise both cells hold "-" and the
    // note gives the reason.
    html << "<tr><td>cross-validation (central 80 %)</td><td>" << (cv.done() ? px(cv.central().medianPx) : "-")
         << "</td><td>" << (cv.done() ? px(cv.central().worstPx) : "-") << "</td><td>"
         << htmlEscaped(cv.done() ? std::to_string(cv.splits()) + " splits into two halves"
                                  : "not done: " + cv.skipReason())
         << "</td></tr>\n";
    // The share is a fraction, so 0.873 prints as 87. Its cell spans two columns to keep the note
    // under the fourth heading.
    html << "<tr><td>coverage</td><td colspan=\"2\">" << number(100 * assessment.coverage().coveredShare(), "%.0f")
         << " % of the cells</td><td>";
    // The lead-in comes with the first region and a comma before each later one; with no uncovered
    // regions the note stays empty.
    for (size_t i = 0; i < assessment.coverage().uncoveredRegions().size(); ++i)
        html << (i ? ", " : "no points in ") << htmlEscaped(assessment.coverage().uncoveredRegions()[i]);
    html << "</td></tr>\n";
    html << "<tr><td>tilt</td><td>" << number(assessment.tilts().medianDeg, "%.0f") << " degrees</td><td>"
         << number(assessment.tilts().largestDeg, "%.0f")
         << " degrees (largest)</td><td>of the sheet against the camera; 30 to 45 degrees in several directions help "
            "most</td></tr>\n";
    // The radius and kind of breakdown are read only when the model does not hold over the frame.
    html << "<tr><td>lens model</td><td colspan=\"3\">"
         << (validity.validOverFrame()
                 ? std::string("holds over the whole frame")
                 : htmlEscaped("breaks down " + number(validity.breakdownRadiusPx(), "%.0f") +
                               " px from the image centre (" + breakdownName(validity.breakdown()) + ")"))
         << "</td></tr>\n</table>\n";
    return html.str();
}

// The caption serves as both alternative text and visible text, and is escaped for each.
std::string figureHtml(std::string const& file, std::string const& caption) {
    return "<figure><img src=\"" + htmlEscaped(file) + "\" alt=\"" + htmlEscaped(caption) +
           "\" style=\"max-width:100%\"><figcaption>" + htmlEscaped(caption) + "</figcaption></figure>\n";
}

}  // namespace batch::assessment
