#include "ViewSelection.h"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <limits>

namespace batch {
namespace {

// Differences that make a view new: 5 % of the frame in position, 10 % in size, a length ratio
// that changes by about 6 % (a few degrees of tilt).
constexpr double CENTRE_STEP = 0.05;
constexpr double SIZE_STEP = 0.10;
constexpr double TILT_STEP = 0.06;

double length(cv::Point2d const& a, cv::Point2d const& b) { return std::hypot(a.x - b.x, a.y - b.y); }

// Takes a copy because nth_element reorders it. An even count gives the upper middle value: 3 for
// 1, 2, 3, 4.
double median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::nth_element(values.begin(), values.begin() + values.size() / 2, values.end());
    return values[values.size() / 2];
}

}  // namespace

PoseSignature signatureOf(std::vector<cv::Point2d> const& centres, cv::Size pattern, cv::Size frameSize) {
    PoseSignature signature;
    // A wrong number of centres or an empty frame leaves the signature at its zeros, and the
    // indexing further down relies on the full count.
    if (centres.size() != static_cast<size_t>(pattern.area()) || frameSize.area() == 0) return signature;
    cv::Point2d sum(0, 0);
    for (cv::Point2d const& p : centres) sum += p;
    signature.centre = {sum.x / centres.size() / frameSize.width, sum.y / centres.size() / frameSize.height};

    std::vector<cv::Point2f> points(centres.begin(), centres.end()), hull;
    cv::convexHull(points, hull);
    double const area = std::max(cv::contourArea(hull), 1.0);
    // Half the log of an area ratio is the log of a length ratio. A hull with 1.21 times the area
    // differs by 0.095, just under one SIZE_STEP. The floor of one pixel keeps the log finite for
    // centres on a line.
    signature.size = 0.5 * std::log(area / frameSize.area());

    auto const at = [&](int row, int column) { return centres[row * pattern.width + column]; };
    int const lastRow = pattern.height - 1, lastColumn = pattern.width - 1;
    // Rows of the same parity run parallel; compare the first row with the last even row, and the
    // first column with the last one of the even rows.
    int const lastEvenRow = lastRow - lastRow % 2;
    // With 11 rows the last even row is 10; with 10 rows it is 8, since row 9 is shifted sideways.
    double const firstRow = length(at(0, 0), at(0, lastColumn));
    double const lastEven = length(at(lastEvenRow, 0), at(lastEvenRow, lastColumn));
    double const firstColumn = length(at(0, 0), at(lastEvenRow, 0));
    double const lastColumnLength = length(at(0, lastColumn), at(lastEvenRow, lastColumn));
    if (firstRow > 0 && lastEven > 0 && firstColumn > 0 && lastColumnLength > 0) {
        // Logs make the ratio symmetric: 1.1 gives 0.095 and its inverse -0.095. Seen squarely,
        // both parts are near zero.
        signature.tilt = {std::log(firstRow / lastEven), std::log(firstColumn / lastColumnLength)};
    }
    return signature;
}

double poseDistance(PoseSignature const& a, PoseSignature const& b) {
    // The largest of the five differences decides, so one clear change is enough: a centre moved
    // by a tenth of the frame width gives 2 even if all else is equal.
    return std::max({std::abs(a.centre.x - b.centre.x) / CENTRE_STEP, std::abs(a.centre.y - b.centre.y) / CENTRE_STEP,
                     std::abs(a.size - b.size) / SIZE_STEP, std::abs(a.tilt.x - b.tilt.x) / TILT_STEP,
                     std::abs(a.tilt.y - b.tilt.y) / TILT_STEP});
}

double gridSharpness(cv::Mat const& frame, std::vector<cv::Point2d> const& centres) {
    if (frame.empty() || centres.size() < 3) return 0;

    // The hull of the centres, grown about its middle so that the outer circles lie inside.
    std::vector<cv::Point2f> points(centres.begin(), centres.end()), hull;
    cv::convexHull(points, hull);
    cv::Point2f middle(0, 0);
    for (cv::Point2f const& p : hull) middle += p;
    middle *= 1.0f / hull.size();
    std::vector<cv::Point> grown;
    for (cv::Point2f const& p : hull) grown.emplace_back(middle + 1.2f * (p - middle));

    // Only the pixels inside the grown hull count, so the work is done on their bounding box and a
    // pixel around it, which the Laplacian's aperture reads there as it would on the whole frame. Its
    // values are whole numbers and their sums exact: the figure is the whole frame's to the last bit.
    const cv::Rect whole(0, 0, frame.cols, frame.rows);
    const cv::Rect inside = cv::boundingRect(grown) & whole;
    if (inside.empty()) return 0;
    const cv::Rect around = cv::Rect(inside.x - 1, inside.y - 1, inside.width + 2, inside.height + 2) & whole;
    cv::Mat grey;
    if (frame.channels() == 3)
        cv::cvtColor(frame(around), grey, cv::COLOR_BGR2GRAY);
    else if (frame.channels() == 4)
        cv::cvtColor(frame(around), grey, cv::COLOR_BGRA2GRAY);
    else
        grey = frame(around);
    for (cv::Point& p : grown) p -= around.tl();
    cv::Mat mask = cv::Mat::zeros(grey.size(), CV_8U);
    cv::fillConvexPoly(mask, grown, cv::Scalar(255));

    cv::Mat laplacian;
    cv::Laplacian(grey, laplacian, CV_64F);
    cv::Scalar mean, deviation;
    cv::meanStdDev(laplacian, mean, deviation, mask);

    // Per unit of edge length, the Laplacian's energy falls with blur; the share of the hull near an
    // edge grows as the circles get smaller, and the energy grows with the contrast squared.
    double minimum = 0, maximum = 0;
    cv::minMaxLoc(grey, &minimum, &maximum, nullptr, nullptr, mask);
    double const contrast = std::max(maximum - minimum, 1.0);
    double const spacing = std::sqrt(std::max(cv::contourArea(hull), 1.0) / centres.size());
    return deviation[0] * deviation[0] * spacing / (contrast * contrast);
}

char const* verdictName(Verdict verdict) {
    switch (verdict) {
        case Verdict::Kept: return "kept";
        case Verdict::NoTarget: return "no target";
        case Verdict::Unreadable: return "unreadable";
        case Verdict::Blurred: return "blurred";
        case Verdict::Repeat: return "repeat";
        case Verdict::BeyondLimit: return "beyond the view limit";
        case Verdict::IllConditioned: return "ill-conditioned";
    }
    return "";
}

double largestCentreDistance(std::vector<cv::Point2d> const& a, std::vector<cv::Point2d> const& b) {
    // Infinity is below no repeat distance, so detections that cannot be matched circle by circle
    // do not count as repeats.
    if (a.empty() || a.size() != b.size()) return std::numeric_limits<double>::infinity();
    double largest = 0;
    for (size_t i = 0; i < a.size(); ++i) largest = std::max(largest, length(a[i], b[i]));
    return largest;
}

std::vector<VerdictDetail> chooseViews(std::vector<Candidate> const& candidates, Choosing const& how) {
    // Entries start as Kept; the steps below change the rejected ones and leave the rest alone.
    std::vector<VerdictDetail> verdicts(candidates.size());
    if (how.choice == Choice::All) return verdicts;

    double threshold = MIN_PHOTO_SHARPNESS;
    if (how.choice == Choice::Video) {
        std::vector<double> sharpness;
        for (Candidate const& c : candidates) sharpness.push_back(c.sharpness);
        // For sharpnesses 0.2, 1.0 and 1.4 the median is 1.0 and the threshold 0.5, so the first
        // is blurred.
        threshold = BLUR_SHARE * median(sharpness);
    }
    double const repeatDistance = REPEAT_SHARE * std::hypot(how.frameSize.width, how.frameSize.height);
    std::vector<size_t> kept;
    for (size_t i = 0; i < candidates.size(); ++i) {
        if (candidates[i].sharpness < threshold) {
            verdicts[i].verdict = Verdict::Blurred;
            verdicts[i].threshold = threshold;
            continue;
        }
        if (how.choice == Choice::Video) {
            // The comparison is with kept views, not with the previous frame, so a slow movement
            // adds up until a frame counts as new. The earliest match is the one reported.
            auto const repeated = std::find_if(kept.begin(), kept.end(), [&](size_t k) {
                return largestCentreDistance(candidates[i].centres, candidates[k].centres) < repeatDistance;
            });
            if (repeated != kept.end()) {
                verdicts[i].verdict = Verdict::Repeat;
                verdicts[i].repeats = static_cast<long>(*repeated);
                verdicts[i].distance = largestCentreDistance(candidates[i].centres, candidates[*repeated].centres);
                continue;
            }
        }
        kept.push_back(i);
    }
    // Past this point more views are kept than may be used, so the loop below still finds an
    // unchosen view after its last pass.
    if (static_cast<int>(kept.size()) <= how.maxViews) return verdicts;

    // Farthest-point choice: from the first view on, each next one is the view farthest from all
    // chosen so far, so the chosen set covers the poses evenly.
    std::vector<double> nearest(kept.size(), std::numeric_limits<double>::infinity());
    std::vector<bool> chosen(kept.size(), false);
    size_t next = 0;
    for (int count = 0; count < how.maxViews; ++count) {
        chosen[next] = true;
        size_t farthest = next;
        for (size_t j = 0; j < kept.size(); ++j) {
            if (chosen[j]) continue;
            // The stored distance already covers the views chosen earlier, so comparing with the
            // newest one is enough.
            nearest[j] =
                std::min(nearest[j], poseDistance(candidates[kept[j]].signature, candidates[kept[next]].signature));
            // While farthest equals next no unchosen view has been seen, so the first one is taken
            // whatever its distance. Ties keep the earlier view.
            if (farthest == next || nearest[j] > nearest[farthest]) farthest = j;
        }
        next = farthest;
    }
    for (size_t j = 0; j < kept.size(); ++j) {
        // Positions in kept are mapped back to positions in the candidates.
        if (!chosen[j]) verdicts[kept[j]].verdict = Verdict::BeyondLimit;
    }
    return verdicts;
}

}  // namespace batch
