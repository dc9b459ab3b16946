// The grid search's blob detector: the default blob detector's steps, its thresholds on tasks of
// their own and, where the frame around the last grid allows it, on that region alone.
#include "engine/BlobDetector.h"

#include <opencv2/core/utility.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cfloat>
#include <cmath>

BlobDetector::BlobDetector(cv::Rect region, int ring) : region_(region), ring_(ring) {
    for (double threshold = params_.minThreshold; threshold < params_.maxThreshold;
         threshold += params_.thresholdStep) {
        thresholds_.push_back(threshold);
    }
}

cv::String BlobDetector::getDefaultName() const { return cv::Feature2D::getDefaultName() + ".GridBlobDetector"; }

// The region serves a threshold when the grey levels outside its inner part are all above the
// threshold (white there) or all at or below it (black there). Both the whole frame's border
// contour and the region's then enclose at least maxArea, which the area filter drops.
std::vector<cv::Rect> BlobDetector::searchAreas(cv::Mat const& grey) const {
    const cv::Rect whole(0, 0, grey.cols, grey.rows);
    std::vector<cv::Rect> areas(thresholds_.size(), whole);
    const cv::Rect crop = region_ & whole;
    if (crop.empty() || crop == whole) return areas;
    const cv::Rect inner(crop.x + ring_, crop.y + ring_, crop.width - 2 * ring_, crop.height - 2 * ring_);
    if (inner.width <= 0 || inner.height <= 0) return areas;
    double const largest = params_.maxArea;
    if ((crop.width - 1.0) * (crop.height - 1.0) < largest || (whole.width - 1.0) * (whole.height - 1.0) < largest) {
        return areas;
    }

    double lowest = 255, highest = 0;
    auto const include = [&](cv::Rect const& part) {
        if (part.empty()) return;
        double low = 0, high = 0;
        cv::minMaxLoc(grey(part), &low, &high);
        lowest = std::min(lowest, low);
        highest = std::max(highest, high);
    };
    include(cv::Rect(0, 0, whole.width, inner.y));
    include(cv::Rect(0, inner.br().y, whole.width, whole.height - inner.br().y));
    include(cv::Rect(0, inner.y, inner.x, inner.height));
    include(cv::Rect(inner.br().x, inner.y, whole.width - inner.br().x, inner.height));

    for (size_t i = 0; i < thresholds_.size(); ++i) {
        // cv::threshold of 8-bit levels keeps those above the floor of the threshold.
        int const level = cvFloor(thresholds_[i]);
        if (lowest > level || highest <= level) areas[i] = crop;
    }
    return areas;
}

// The default detector's blob search of one binarised frame, its filters in its order. Contours of
// an area are traced with the area's offset, so their points are those of the whole frame.
void BlobDetector::findCentres(cv::Mat const& grey, double threshold, cv::Rect const& area,
                               std::vector<Centre>& centres) const {
    cv::Mat binary;
    cv::threshold(grey(area), binary, threshold, 255, cv::THRESH_BINARY);
    std::vector<std::vector<cv::Point>> contours;
    cv::findContours(binary, contours, cv::RETR_LIST, cv::CHAIN_APPROX_NONE, area.tl());
    int const level = cvFloor(threshold);

    // A contour of n points, each a neighbour of the one before, is at most n * sqrt(2) long and so
    // encloses at most n^2 / (2 pi): one too short for the smallest blob is dropped unmeasured.
    double const shortest = params_.filterByArea ? 2 * CV_PI * params_.minArea : 0;
    for (std::vector<cv::Point> const& contour : contours) {
        if (static_cast<double>(contour.size()) * static_cast<double>(contour.size()) < shortest) continue;
        Centre centre;
        const cv::Moments moms = cv::moments(contour);
        if (params_.filterByArea) {
            double const area = moms.m00;
            if (area < params_.minArea || area >= params_.maxArea) continue;
        }
        if (params_.filterByCircularity) {
            double const perimeter = cv::arcLength(contour, true);
            double const ratio = 4 * CV_PI * moms.m00 / (perimeter * perimeter);
            if (ratio < params_.minCircularity || ratio >= params_.maxCircularity) continue;
        }
        if (params_.filterByInertia) {
            double const denominator = std::sqrt(std::pow(2 * moms.mu11, 2) + std::pow(moms.mu20 - moms.mu02, 2));
            double const eps = 1e-2;
            double ratio = 1;
            if (denominator > eps) {
                double const cosmin = (moms.mu20 - moms.mu02) / denominator;
                double const sinmin = 2 * moms.mu11 / denominator;
                double const cosmax = -cosmin;
                double const sinmax = -sinmin;
                double const imin =
                    0.5 * (moms.mu20 + moms.mu02) - 0.5 * (moms.mu20 - moms.mu02) * cosmin - moms.mu11 * sinmin;
                double const imax =
                    0.5 * (moms.mu20 + moms.mu02) - 0.5 * (moms.mu20 - moms.mu02) * cosmax - moms.mu11 * sinmax;
                ratio = imin / imax;
            }
            if (ratio < params_.minInertiaRatio || ratio >= params_.maxInertiaRatio) continue;
            centre.confidence = ratio * ratio;
        }
        if (params_.filterByConvexity) {
            std::vector<cv::Point> hull;
            cv::convexHull(contour, hull);
            double const hullArea = cv::contourArea(hull);
            if (std::fabs(hullArea) < DBL_EPSILON) continue;
            double const ratio = moms.m00 / hullArea;
            if (ratio < params_.minConvexity || ratio >= params_.maxConvexity) continue;
        }
        if (moms.m00 == 0.0) continue;
        centre.location = cv::Point2d(moms.m10 / moms.m00, moms.m01 / moms.m00);

        if (params_.filterByColor) {
            const cv::Point pixel(cvRound(centre.location.x), cvRound(centre.location.y));
            uchar const value = area.contains(pixel) ? binary.at<uchar>(pixel - area.tl())
                                                     : static_cast<uchar>(grey.at<uchar>(pixel) > level ? 255 : 0);
            if (value != params_.blobColor) continue;
        }

        std::vector<double> distances(contour.size());
        for (size_t i = 0; i < contour.size(); ++i) {
            distances[i] = cv::norm(centre.location - cv::Point2d(contour[i]));
        }
        // The two middle values of the sorted distances, as the default detector takes them.
        size_t const upper = distances.size() / 2;
        std::nth_element(distances.begin(), distances.begin() + upper, distances.end());
        double const upperValue = distances[upper];
        double const lowerValue = upper == (distances.size() - 1) / 2
                                      ? upperValue
                                      : *std::max_element(distances.begin(), distances.begin() + upper);
        centre.radius = (lowerValue + upperValue) / 2.;
        centres.push_back(centre);
    }
}

void BlobDetector::detect(cv::InputArray image, std::vector<cv::KeyPoint>& keypoints, cv::InputArray mask) {
    keypoints.clear();
    regionThresholds_ = 0;
    cv::Mat grey;
    if (image.channels() == 3 || image.channels() == 4) {
        cv::cvtColor(image, grey, cv::COLOR_BGR2GRAY);
    } else {
        grey = image.getMat();
    }
    if (grey.type() != CV_8UC1) CV_Error(cv::Error::StsUnsupportedFormat, "Blob detector only supports 8-bit images!");

    const std::vector<cv::Rect> areas = searchAreas(grey);
    const cv::Rect whole(0, 0, grey.cols, grey.rows);
    regionThresholds_ = static_cast<int>(
        std::count_if(areas.begin(), areas.end(), [&](cv::Rect const& area) { return area != whole; }));

    // Each task writes only its own thresholds' centres.
    int const count = static_cast<int>(thresholds_.size());
    std::vector<std::vector<Centre>> found(thresholds_.size());
    cv::parallel_for_(
        cv::Range(0, count),
        [&](cv::Range const& range) {
            for (int i = range.start; i < range.end; ++i) findCentres(grey, thresholds_[i], areas[i], found[i]);
        },
        count);

    // The grouping across thresholds, in threshold order: a centre joins the first group whose
    // middle centre (by radius) is near, and is kept there in radius order.
    std::vector<std::vector<Centre>> groups;
    for (std::vector<Centre> const& current : found) {
        std::vector<std::vector<Centre>> started;
        for (Centre const& centre : current) {
            bool isNew = true;
            for (std::vector<Centre>& group : groups) {
                Centre const& middle = group[group.size() / 2];
                double const dist = cv::norm(middle.location - centre.location);
                isNew = dist >= params_.minDistBetweenBlobs && dist >= middle.radius && dist >= centre.radius;
                if (!isNew) {
                    group.push_back(centre);
                    size_t k = group.size() - 1;
                    while (k > 0 && centre.radius < group[k - 1].radius) {
                        group[k] = group[k - 1];
                        k--;
                    }
                    group[k] = centre;
                    break;
                }
            }
            if (isNew) started.emplace_back(1, centre);
        }
        groups.insert(groups.end(), started.begin(), started.end());
    }

    for (std::vector<Centre> const& group : groups) {
        if (group.size() < params_.minRepeatability) continue;
        cv::Point2d sum(0, 0);
        double normaliser = 0;
        for (Centre const& centre : group) {
            sum += centre.confidence * centre.location;
            normaliser += centre.confidence;
        }
        sum *= (1. / normaliser);
        keypoints.emplace_back(sum, static_cast<float>(group[group.size() / 2].radius) * 2.0f);
    }

    if (!mask.empty()) cv::KeyPointsFilter::runByPixelsMask(keypoints, mask.getMat());
}
