/*
 * Checks a solved camera and its views, runs each part of the assessment on them in the
 * constructor and turns the results into JSON. The constructor works in one direction: the camera
 * is normalised and the views checked first, the parts are computed from these, and the verdict is
 * built from the parts. Afterwards the members are only read. assessedViews comes before all this:
 * it pairs the points of each view with a pose, given or fitted, and leaves it to the constructor
 * to refuse an unusable view.
 */
#include "assessment/CalibrationAssessment.h"

#include <cmath>
#include <stdexcept>

namespace batch::assessment {
namespace {

// A figure for JSON: NaN and infinity (no value) as null, others to a hundredth of a thousandth.
nlohmann::ordered_json number(double value) {
    if (!std::isfinite(value)) return nullptr;
    // For example 0.1234567 becomes 12345.67, is rounded to 12346 and comes out as 0.12346.
    return std::round(value * 1e5) / 1e5;
}

// The camera in doubles, its distortion as one row; refused when it is not a camera.
CameraModel prepared(CameraModel camera) {
    // The shape must be known before the focal lengths are read by index below; the element type
    // may be any, as convertTo makes it double.
    if (camera.K.rows != 3 || camera.K.cols != 3 || camera.K.channels() != 1)
        throw std::invalid_argument("the camera matrix must be 3 x 3");
    if (camera.size.width <= 0 || camera.size.height <= 0)
        throw std::invalid_argument("the image size " + std::to_string(camera.size.width) + " x " +
                                    std::to_string(camera.size.height) + " is empty");
    // Counts values and not elements, so a row of five numbers and a single element of five
    // channels both have 5 terms.
    size_t const terms = camera.dist.total() * camera.dist.channels();
    // An empty distortion is refused here for a fisheye camera, so only a pinhole camera reaches
    // the zero fill below.
    if (camera.fisheye && terms != 4)
        throw std::invalid_argument("the fisheye distortion has " + std::to_string(terms) + " terms; it has 4");
    if (terms != 0 && terms != 4 && terms != 5 && terms != 8 && terms != 12 && terms != 14)
        throw std::invalid_argument("the distortion has " + std::to_string(terms) +
                                    " terms; 4, 5, 8, 12 or 14 are models");
    CameraModel out;
    out.fisheye = camera.fisheye;
    camera.K.convertTo(out.K, CV_64F);
    // No terms means no distortion; five zeros describe the same lens and give later code a row of
    // doubles to index.
    if (terms == 0)
        out.dist = cv::Mat::zeros(1, 5, CV_64F);
    else
        camera.dist.reshape(1, 1).convertTo(out.dist, CV_64F);
    out.size = camera.size;
    // Runs on the converted copies, since at<double> needs doubles. The comparisons are written as
    // !(f > 0) so that NaN is refused along with zero and negative focal lengths.
    if (!cv::checkRange(out.K) || !cv::checkRange(out.dist) || !(out.K.at<double>(0, 0) > 0) ||
        !(out.K.at<double>(1, 1) > 0))
        throw std::invalid_argument("the camera matrix or distortion holds a value that is not a camera's");
    return out;
}

// The views, checked before any part uses them.
std::vector<AssessedView> checked(std::vector<AssessedView> views) {
    for (size_t v = 0; v < views.size(); ++v) {
        AssessedView const& view = views[v];
        // Counted from one for the reader: index 2 with the label left gives view 3 ('left').
        std::string const name = "view " + std::to_string(v + 1) + " ('" + view.label + "')";
        // The equal sizes also let the loop below index the object points by the image points'
        // index.
        if (view.object.size() != view.image.size() || view.image.size() < 4)
            throw std::invalid_argument(name + " has " + std::to_string(view.object.size()) + " object points and " +
                                        std::to_string(view.image.size()) +
                                        " image points; it needs the same number, at least 4");
        bool finite = cv::checkRange(cv::Mat(view.rvec)) && cv::checkRange(cv::Mat(view.tvec));
        // Having `finite` in the condition ends the loop at the first bad value, and skips it when
        // the pose is already bad.
        for (size_t i = 0; finite && i < view.image.size(); ++i) {
            finite = std::isfinite(view.image[i].x) && std::isfinite(view.image[i].y) &&
                     std::isfinite(view.object[i].x) && std::isfinite(view.object[i].y) &&
                     std::isfinite(view.object[i].z);
        }
        if (!finite) throw std::invalid_argument(name + " holds a point or pose that is not a number");
    }
    return views;
}

// Works on a copy, so the caller's options stay as they are. Zero splits make CrossValidation
// return early with a skip reason, which the JSON then shows.
CrossValidation::Options withoutSplits(AssessmentOptions const& options) {
    CrossValidation::Options o = options.crossValidation;
    if (!options.crossValidate) o.splits = 0;
    return o;
}

}  // namespace

// Members are built in the order the class declares them, whatever the order of this list. The
// parts are given camera_, views_, validity_ and grid_, so those must stay declared before the
// parts that take them, and verdict_ last. An exception from prepared or checked comes before any
// part is computed. With compareFisheye off the lens fit receives an empty list of views and ends
// with a skip reason.
CalibrationAssessment::CalibrationAssessment(CameraModel camera, int model, std::vector<AssessedView> views,
                                             AssessmentOptions const& options)
    : camera_(prepared(std::move(camera))),
      model_(model),
      views_(checked(std::move(views))),
      grid_(camera_.size, options.gridColumns),
      validity_(camera_),
      uncertainty_(camera_, model_, views_, validity_, grid_),
      crossValidation_(camera_, model_, views_, grid_, withoutSplits(options)),
      coverage_(camera_.size, views_, options.coverageColumns),
      tilts_(tiltsOf(views_)),
      lensFit_(camera_, options.compareFisheye ? views_ : std::vector<AssessedView>(), validity_),
      verdict_(uncertainty_, crossValidation_, coverage_, validity_, tilts_, views_.size(), model_) {
    // The lens fit enters the verdict as a separate step once all members exist; the class does
    // not change the verdict after this.
    verdict_.addLensFit(lensFit_);
}

std::string CalibrationAssessment::highestUncertaintyRegion() const {
    // In a 1920 x 1080 frame the pixel (1900, 100) falls in the last third across and the first
    // third down: the top-right corner.
    return regionName(uncertainty_.worstPixel(), camera_.size);
}

// The ordered type keeps members in the order they are assigned, so moving a block changes the
// layout of the report. A part that was skipped keeps its member and says why.
nlohmann::ordered_json CalibrationAssessment::toJson() const {
    nlohmann::ordered_json out;
    out["verdict"] = {{"level", levelName(verdict_.level())}, {"reasons", verdict_.reasons()}};
    nlohmann::ordered_json uncertainty = {{"medianPx", number(uncertainty_.central().medianPx)},
                                          {"worstPx", number(uncertainty_.central().worstPx)},
                                          {"distanceM", number(uncertainty_.typicalDistance())},
                                          {"residualSigmaPx", number(uncertainty_.residualSigmaPx())}};
    // Written only for an unreliable uncertainty, so the presence of this member is itself a sign.
    if (!uncertainty_.reliable()) uncertainty["problem"] = uncertainty_.problem();
    out["uncertainty"] = uncertainty;
    if (crossValidation_.done()) {
        nlohmann::ordered_json medians = nlohmann::ordered_json::array();
        // One entry for each split that could be compared, the same number as "splits" below. If
        // six were asked for and one failed, both show five.
        for (double m : crossValidation_.splitMedians()) medians.push_back(number(m));
        out["crossValidation"] = {{"medianPx", number(crossValidation_.central().medianPx)},
                                  {"worstPx", number(crossValidation_.central().worstPx)},
                                  {"splits", crossValidation_.splits()},
                                  {"largestInASplitPx", number(crossValidation_.largestPx())},
                                  {"splitMediansPx", medians}};
    } else {
        out["crossValidation"] = {{"skipped", crossValidation_.skipReason()}};
    }
    out["coverage"] = {{"coveredShare", number(coverage_.coveredShare())}, {"uncovered", coverage_.uncoveredRegions()}};
    out["modelValidity"] = {{"validOverFrame", validity_.validOverFrame()},
                            {"breakdown", breakdownName(validity_.breakdown())},
                            {"breakdownRadiusPx", number(validity_.breakdownRadiusPx())},
                            {"invalidShare", number(validity_.invalidShare())}};
    out["tilt"] = {{"largestDeg", number(tilts_.largestDeg)}, {"medianDeg", number(tilts_.medianDeg)}};
    if (lensFit_.compared()) {
        // A band without points has NaN as its RMS, which number() writes as null.
        out["lensFit"] = {{"suggestsFisheye", lensFit_.suggestsFisheye()},
                          {"rmsPx", number(lensFit_.solvedRmsPx())},
                          {"fisheyeRmsPx", number(lensFit_.fisheyeRmsPx())},
                          {"cornerAngleDeg", number(lensFit_.cornerAngleDeg())},
                          {"fisheyeHoldsOverFrame", lensFit_.fisheyeHolds()},
                          {"reachPx", number(lensFit_.reachPx())},
                          {"innerRmsPx", number(lensFit_.solved().innerRmsPx)},
                          {"outerRmsPx", number(lensFit_.solved().outerRmsPx)},
                          {"fisheyeInnerRmsPx", number(lensFit_.fisheye().innerRmsPx)},
                          {"fisheyeOuterRmsPx", number(lensFit_.fisheye().outerRmsPx)}};
    } else {
        // suggestsFisheye is written here too, so a reader can use it without first testing for
        // "skipped".
        out["lensFit"] = {{"suggestsFisheye", false}, {"skipped", lensFit_.skipReason()}};
    }
    // Made an object from the start, so that an empty set of deviations gives {} and not null.
    nlohmann::ordered_json deviations = nlohmann::ordered_json::object();
    for (auto const& [name, value] : uncertainty_.deviations()) deviations[name] = number(value);
    out["deviations"] = deviations;
    return out;
}

std::vector<AssessedView> assessedViews(std::vector<std::vector<cv::Point3d>> const& object,
                                        std::vector<std::vector<cv::Point2d>> const& image, CameraModel const& camera,
                                        std::vector<std::string> const& labels, std::vector<ViewFit> const* poses) {
    std::vector<AssessedView> views;
    // Stops at the shorter list: five image lists and four object lists give four views.
    for (size_t v = 0; v < image.size() && v < object.size(); ++v) {
        AssessedView view;
        view.object = object[v];
        view.image = image[v];
        view.label = v < labels.size() ? labels[v] : "view " + std::to_string(v + 1);
        // A pose list shorter than the views is allowed; the views beyond its end are fitted.
        if (poses != nullptr && v < poses->size()) {
            view.rvec = (*poses)[v].rvec;
            view.tvec = (*poses)[v].tvec;
        } else if (view.object.size() >= 4 && view.object.size() == view.image.size()) {
            const ViewFit fit = fitView(view.object, view.image, camera);
            view.rvec = fit.rvec;
            view.tvec = fit.tvec;
        }
        // A view with too few or unequal points is kept, without a fitted pose, so that the
        // numbering holds and the constructor can refuse it by name.
        views.push_back(std::move(view));
    }
    return views;
}

}  // namespace batch::assessment
