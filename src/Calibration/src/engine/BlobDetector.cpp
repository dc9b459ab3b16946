// The grid search's blob detector: sightings of dark round outlines at every grey level, tracked
// across the levels into blobs.
#include "engine/BlobDetector.h"

#include <opencv2/core/utility.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cfloat>
#include <cmath>

namespace {

// The limits of a sighting and of a blob. They are cv::SimpleBlobDetector's defaults, which are
// single-precision values, so they are kept as such: a shape right at a limit is judged alike.
constexpr int FIRST_LEVEL = 50;
constexpr int LEVEL_STEP = 10;
constexpr int LEVEL_END = 220;  // not itself a level
constexpr double MIN_AREA = 25.0f;
constexpr double MAX_AREA = 5000.0f;  // excluded
constexpr double MIN_ELONGATION_RATIO = 0.1f;
constexpr double MIN_SOLIDITY = 0.95f;
constexpr double MIN_TRACK_DISTANCE = 10.0f;
constexpr size_t MIN_SIGHTINGS = 2;

// Outlines too short to be sightings, told by their pixel count alone: a closed outline of n pixels,
// each a neighbour of the one before, is at most sqrt(2) n long and so encloses at most
// n^2 / (2 pi), which MIN_AREA bounds from below.
double const SHORTEST_OUTLINE = std::sqrt(2 * CV_PI * MIN_AREA);

// How elongated an outline is: the ratio of the smaller to the larger principal second moment,
// 1 for a circle, 0 for a segment. An outline whose principal moments differ by almost nothing is
// taken as a circle.
double elongationRatio(cv::Moments const& moments) {
    double const mean = 0.5 * (moments.mu20 + moments.mu02);
    double const halfDifference = 0.5 * (moments.mu20 - moments.mu02);
    double const spread = std::sqrt(halfDifference * halfDifference + moments.mu11 * moments.mu11);
    if (2 * spread <= 1e-2) return 1;
    return (mean - spread) / (mean + spread);
}

double medianOf(std::vector<double>& values) {
    size_t const half = values.size() / 2;
    std::nth_element(values.begin(), values.begin() + half, values.end());
    double const upper = values[half];
    if (values.size() % 2 == 1) return upper;
    return 0.5 * (*std::max_element(values.begin(), values.begin() + half) + upper);
}

}  // namespace

// One outline accepted at one level.
struct BlobDetector::Sighting {
    cv::Point2d centre;
    double radius = 0;  // the median distance of the outline from the centre
    double weight = 1;  // the elongation ratio squared: round sightings count more
};

// The sightings of one blob across the levels, kept in order of radius (a later one after those
// of the same radius). The middle one stands for the track when a new sighting is placed.
class BlobDetector::Track {
public:
    explicit Track(Sighting const& first) : sightings_{first} {}

    // A sighting belongs here when its centre is close to the middle sighting's: within the
    // smallest distance between blobs, or inside either of the two.
    bool claims(Sighting const& sighting) const {
        Sighting const& middle = this->middle();
        cv::Point2d const offset = middle.centre - sighting.centre;
        double const distance = std::sqrt(offset.x * offset.x + offset.y * offset.y);
        return distance < MIN_TRACK_DISTANCE || distance < middle.radius || distance < sighting.radius;
    }

    void add(Sighting const& sighting) {
        auto const after = std::upper_bound(sightings_.begin(), sightings_.end(), sighting.radius,
                                            [](double radius, Sighting const& kept) { return radius < kept.radius; });
        sightings_.insert(after, sighting);
    }

    bool confirmed() const { return sightings_.size() >= MIN_SIGHTINGS; }

    // The weighted mean centre, rounded to single precision, and the middle sighting's diameter.
    Blob blob() const {
        cv::Point2d sum(0, 0);
        double total = 0;
        for (Sighting const& sighting : sightings_) {
            sum += sighting.weight * sighting.centre;
            total += sighting.weight;
        }
        sum *= 1.0 / total;
        Blob blob;
        blob.centre = cv::Point2d(static_cast<float>(sum.x), static_cast<float>(sum.y));
        blob.diameter = 2.0f * static_cast<float>(middle().radius);
        return blob;
    }

private:
    Sighting const& middle() const { return sightings_[sightings_.size() / 2]; }

    std::vector<Sighting> sightings_;
};

BlobDetector::BlobDetector(cv::Rect region, int ring) : region_(region), ring_(ring) {
    for (int level = FIRST_LEVEL; level < LEVEL_END; level += LEVEL_STEP) levels_.push_back(level);
}

// The region serves a level when every grey value outside its inner part is above the level
// (light there) or every one is at or below it (dark there). The outline along the region's border,
// like the whole frame's, then encloses at least MAX_AREA and is no sighting.
std::vector<cv::Rect> BlobDetector::tracedAreas(cv::Mat const& grey) const {
    const cv::Rect frame(0, 0, grey.cols, grey.rows);
    std::vector<cv::Rect> areas(levels_.size(), frame);
    const cv::Rect region = region_ & frame;
    if (region.empty() || region == frame) return areas;
    const cv::Rect inner(region.x + ring_, region.y + ring_, region.width - 2 * ring_, region.height - 2 * ring_);
    if (inner.width <= 0 || inner.height <= 0) return areas;
    auto const enclosesMaxArea = [](cv::Rect const& r) { return (r.width - 1.0) * (r.height - 1.0) >= MAX_AREA; };
    if (!enclosesMaxArea(region) || !enclosesMaxArea(frame)) return areas;

    // The darkest and lightest grey outside the inner part: the four bands around it.
    const cv::Rect bands[] = {
        cv::Rect(0, 0, frame.width, inner.y),
        cv::Rect(0, inner.br().y, frame.width, frame.height - inner.br().y),
        cv::Rect(0, inner.y, inner.x, inner.height),
        cv::Rect(inner.br().x, inner.y, frame.width - inner.br().x, inner.height),
    };
    double darkest = 255, lightest = 0;
    for (cv::Rect const& band : bands) {
        if (band.empty()) continue;
        double low = 0, high = 0;
        cv::minMaxLoc(grey(band), &low, &high);
        darkest = std::min(darkest, low);
        lightest = std::max(lightest, high);
    }
    for (size_t i = 0; i < levels_.size(); ++i) {
        if (darkest > levels_[i] || lightest <= levels_[i]) areas[i] = region;
    }
    return areas;
}

// A level's cut keeps the grey values above it light. Outlines of an area are traced with the
// area's offset, so their pixels are the whole frame's. The checks run cheapest first.
void BlobDetector::sightingsAt(cv::Mat const& grey, int level, cv::Rect const& area,
                               std::vector<Sighting>& sightings) const {
    cv::Mat cut;
    cv::threshold(grey(area), cut, level, 255, cv::THRESH_BINARY);
    std::vector<std::vector<cv::Point>> outlines;
    cv::findContours(cut, outlines, cv::RETR_LIST, cv::CHAIN_APPROX_NONE, area.tl());

    std::vector<double> distances;
    for (std::vector<cv::Point> const& outline : outlines) {
        double const pixels = static_cast<double>(outline.size());
        if (pixels < SHORTEST_OUTLINE) continue;
        const cv::Moments moments = cv::moments(outline);
        double const enclosed = moments.m00;
        if (enclosed < MIN_AREA || enclosed >= MAX_AREA) continue;
        double const ratio = elongationRatio(moments);
        if (ratio < MIN_ELONGATION_RATIO) continue;

        Sighting sighting;
        sighting.centre = cv::Point2d(moments.m10 / enclosed, moments.m01 / enclosed);
        sighting.weight = ratio * ratio;
        const cv::Point middle(cvRound(sighting.centre.x), cvRound(sighting.centre.y));
        if (!cv::Rect(0, 0, grey.cols, grey.rows).contains(middle) || grey.at<uchar>(middle) > level) continue;

        std::vector<cv::Point> hull;
        cv::convexHull(outline, hull);
        double const hullArea = cv::contourArea(hull);
        if (std::fabs(hullArea) < DBL_EPSILON || enclosed / hullArea < MIN_SOLIDITY) continue;

        distances.clear();
        for (cv::Point const& pixel : outline) {
            cv::Point2d const offset = sighting.centre - cv::Point2d(pixel);
            distances.push_back(std::sqrt(offset.x * offset.x + offset.y * offset.y));
        }
        sighting.radius = medianOf(distances);
        sightings.push_back(sighting);
    }
}

std::vector<Blob> BlobDetector::detect(cv::Mat const& image) {
    regionThresholds_ = 0;
    cv::Mat grey;
    if (image.channels() == 3 || image.channels() == 4) {
        cv::cvtColor(image, grey, cv::COLOR_BGR2GRAY);
    } else {
        grey = image;
    }
    if (grey.type() != CV_8UC1) {
        CV_Error(cv::Error::StsUnsupportedFormat, "The blob search takes 8-bit images of 1, 3 or 4 channels.");
    }

    const std::vector<cv::Rect> areas = tracedAreas(grey);
    const cv::Rect frame(0, 0, grey.cols, grey.rows);
    regionThresholds_ = static_cast<int>(
        std::count_if(areas.begin(), areas.end(), [&](cv::Rect const& area) { return area != frame; }));

    // Each task writes only its own levels' sightings.
    int const count = thresholdCount();
    std::vector<std::vector<Sighting>> sightings(levels_.size());
    cv::parallel_for_(
        cv::Range(0, count),
        [&](cv::Range const& range) {
            for (int i = range.start; i < range.end; ++i) sightingsAt(grey, levels_[i], areas[i], sightings[i]);
        },
        count);

    // Level by level, each sighting joins the first track that claims it; the ones no track
    // claims start tracks of their own once the level is done, so a level's sightings never join
    // each other.
    std::vector<Track> tracks;
    for (std::vector<Sighting> const& level : sightings) {
        size_t const earlier = tracks.size();
        for (Sighting const& sighting : level) {
            auto const end = tracks.begin() + static_cast<std::ptrdiff_t>(earlier);
            auto const claimant =
                std::find_if(tracks.begin(), end, [&](Track const& track) { return track.claims(sighting); });
            if (claimant != end) {
                claimant->add(sighting);
            } else {
                tracks.emplace_back(sighting);
            }
        }
    }

    std::vector<Blob> blobs;
    for (Track const& track : tracks) {
        if (track.confirmed()) blobs.push_back(track.blob());
    }
    return blobs;
}
