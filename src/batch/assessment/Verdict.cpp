/*
 * Turns the measurements of a calibration into one level and a list of reasons in plain words. The
 * constructor runs through the checks in a fixed order; each may mark the result poor or no longer
 * good and append a reason, and the level is settled only after the last. Since headline() quotes
 * the first reason, the order of the checks decides what the user reads first. addLensFit() may
 * then replace one reason, and leaves the level alone.
 */
#include "assessment/Verdict.h"

#include "Calibrator.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace batch::assessment {
namespace {

// Two decimals below 10 and none from there on: 0.304 gives "0.30 px", 12.6 gives "13 px".
std::string px(double value) {
    char text[32];
    std::snprintf(text, sizeof text, value < 10 ? "%.2f px" : "%.0f px", value);
    return text;
}

// Joins with commas and a final "and": three parts give "a, b and c", two give "a and b", and one
// stands alone.
std::string listed(std::vector<std::string> const& parts) {
    std::string text;
    for (size_t i = 0; i < parts.size(); ++i) {
        if (i > 0) text += i + 1 == parts.size() ? " and " : ", ";
        text += parts[i];
    }
    return text;
}

}  // namespace

char const* levelName(Verdict::Level level) {
    switch (level) {
        case Verdict::Level::Good: return "good";
        case Verdict::Level::Poor: return "poor";
        default: return "usable";
    }
}

Verdict::Verdict(ProjectionUncertainty const& uncertainty, CrossValidation const& crossValidation,
                 CoverageMap const& coverage, ModelValidity const& validity, TiltStatistics const& tilts, size_t views,
                 int model) {
    // `poor` is only ever set and `good` only ever cleared, so no later check can undo an earlier
    // finding.
    bool poor = false, good = true;

    // A breakdown sets `poor` but leaves `good` standing until the end, so by itself it does not
    // bring in the remark on the number of views further down.
    if (!validity.validOverFrame()) {
        poor = true;
        std::string advice = model == Calibrator::MODEL_CLASSIC || validity.camera().fisheye
                                 ? "add views with the target near the edges and corners of the image"
                                 : "use the classic model, or add views with the target near the edges and corners "
                                   "of the image";
        char share[32];
        std::snprintf(share, sizeof share, "%.0f %%", 100 * validity.invalidShare());
        // addLensFit() finds this reason by its opening words, so the two texts must change
        // together.
        reasons_.push_back("the distortion model breaks down " + px(validity.breakdownRadiusPx()) +
                           " from the image centre (" + breakdownName(validity.breakdown()) + "; " + share +
                           " of the frame lies beyond): " + advice);
    }

    if (!uncertainty.reliable()) {
        poor = true, good = false;
        reasons_.push_back("the solve is unreliable (" + uncertainty.problem() +
                           "): add views with the target tilted and in other parts of the image");
    } else {
        Spread const& u = uncertainty.central();
        // The comparisons are negated so that a NaN median, which fails every comparison, counts
        // as poor and gets its reason. A median of 0.5 px passes the first and fails the second:
        // not poor, but no longer good.
        if (!(u.medianPx <= POOR_PX)) poor = true;
        if (!(u.medianPx <= GOOD_PX)) {
            good = false;
            reasons_.push_back("the projection may be off by " + px(u.medianPx) + " (median over the central image, " +
                               px(u.worstPx) + " at worst, most near " +
                               regionName(uncertainty.worstPixel(), coverage.image()) +
                               "): add views, tilted and with the target there");
        }
    }

    if (crossValidation.done()) {
        Spread const& cv = crossValidation.central();
        if (cv.medianPx > POOR_PX) poor = true;
        if (!(cv.medianPx <= GOOD_PX)) {
            good = false;
            reasons_.push_back("the two halves of the views disagree by " + px(cv.medianPx) + " (median over " +
                               std::to_string(crossValidation.splits()) + " splits, up to " + px(cv.worstPx) +
                               "): add views over the whole image with more tilt, and keep focus and zoom fixed");
        }
    } else {
        // Without cross-validation the level is "usable" at best. This also means that a good
        // verdict has halves whose agreement it can quote.
        good = false;
        reasons_.push_back("no cross-validation (" + crossValidation.skipReason() + "): add views, " +
                           std::to_string(VIEWS_AIM) + " or more");
    }

    if (!coverage.uncoveredRegions().empty()) {
        good = false;
        auto const& regions = coverage.uncoveredRegions();
        reasons_.push_back("no points in " + listed(regions) + ": add views with the target " +
                           (regions.size() == 1 ? "in " + regions.front() : std::string("in those parts")));
    }

    // Little tilt adds advice but does not touch the level, so even a good verdict can carry this
    // reason.
    if (tilts.largestDeg < TILT_AIM_DEG) {
        char text[160];
        std::snprintf(text, sizeof text,
                      "little tilt: the largest tilt of the target is %.0f degrees; add views with the target turned "
                      "%.0f to 45 degrees, in different directions",
                      tilts.largestDeg, TILT_AIM_DEG);
        reasons_.push_back(text);
    }

    // Left out when cross-validation was skipped, because that reason already names the aim, and
    // when nothing else was wrong: 12 views that pass every check are not complained about.
    if (views < VIEWS_AIM && crossValidation.done() && !good)
        reasons_.push_back("only " + std::to_string(views) + " views were kept: aim for " + std::to_string(VIEWS_AIM) +
                           " or more");

    if (!validity.validOverFrame()) good = false;
    // `poor` outranks `good`; "usable" is what remains when neither holds.
    level_ = poor ? Level::Poor : good ? Level::Good : Level::Usable;
    if (level_ == Level::Good) {
        // Goes in front of any tilt advice, so that the headline of a good verdict opens with the
        // agreement. Both medians exist here, since an unreliable solve or a skipped
        // cross-validation would have cleared `good`.
        reasons_.insert(reasons_.begin(), "the halves of the views agree to " + px(crossValidation.central().medianPx) +
                                              " and the projection uncertainty is " +
                                              px(uncertainty.central().medianPx) + " over the central image");
    }
}

void Verdict::addLensFit(LensFit const& fit) {
    // The pinhole model breaks down inside the frame, so the verdict is "poor" already; this reason
    // takes the place of the breakdown's, whose advice (the classic model) does not suit the lens.
    if (!fit.suggestsFisheye()) return;
    // rfind with position 0 matches only at the start of the text, so a reason that merely
    // mentions the breakdown further on would stay.
    reasons_.erase(
        std::remove_if(reasons_.begin(), reasons_.end(),
                       [](std::string const& r) { return r.rfind("the distortion model breaks down", 0) == 0; }),
        reasons_.end());
    // Placed first so that headline() shows the fisheye advice.
    reasons_.insert(reasons_.begin(), "the pinhole model fits this lens poorly toward the edge (it breaks down " +
                                          px(fit.breakdownRadiusPx()) +
                                          " from the image centre, where a fisheye solve of the same views fits them "
                                          "as well, RMS " +
                                          px(fit.fisheyeRmsPx()) + " against " + px(fit.solvedRmsPx()) +
                                          ", and holds over the whole frame): try --model fisheye");
}

std::string Verdict::headline() const {
    std::string line = std::string("Calibration verdict: ") + levelName(level_);
    if (!reasons_.empty()) line += " - " + reasons_.front();
    return line;
}

}  // namespace batch::assessment
