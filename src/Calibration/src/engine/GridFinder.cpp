// The grid finder: a walk along the blobs' lattice from each seed, then the grid's outline fitted
// onto the lattice points reached.
#include "engine/GridFinder.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numeric>
#include <unordered_map>

namespace {

// Blobs looked at around each blob: enough for its lattice neighbours among strays.
constexpr int NEIGHBOURS = 12;
// A blob is taken as the predicted lattice point when it lies this close to the prediction, as a
// share of the shorter step. Lattice points are at least one shorter step apart, so no two
// predictions can take the same blob.
constexpr double STEP_TOLERANCE = 0.4;
// Neighbouring circles of the grid look nearly alike; a blob this much larger or smaller than the
// one it is reached from is a stray.
constexpr double SIZE_RATIO = 1.6;
// The seed's two steps must not be nearly parallel: the sine of their angle at least this.
constexpr double MIN_SINE = 0.5;
// Along a row or a column of a found grid, a point lies off the middle of its two neighbours by at
// most this share of their distance: a lens bends and a tilt shrinks the grid only gradually.
constexpr double MAX_BEND = 0.125;

double length(cv::Point2d const& v) { return std::sqrt(v.x * v.x + v.y * v.y); }
double cross(cv::Point2d const& a, cv::Point2d const& b) { return a.x * b.y - a.y * b.x; }

// Lattice coordinates: the number of steps along the seed's first and second step.
using Site = cv::Point;

std::int64_t keyOf(Site const& site) {
    return (static_cast<std::int64_t>(site.x) << 32) ^ static_cast<std::uint32_t>(site.y);
}

// Each blob's nearest other blobs, nearest first.
std::vector<std::vector<int>> nearestNeighbours(std::vector<Blob> const& blobs) {
    int const count = static_cast<int>(blobs.size());
    int const kept = std::min(NEIGHBOURS, count - 1);
    std::vector<std::vector<int>> neighbours(blobs.size());
    std::vector<int> others(blobs.size());
    std::vector<double> distances(blobs.size());
    for (int b = 0; b < count; ++b) {
        for (int o = 0; o < count; ++o) distances[o] = o == b ? HUGE_VAL : length(blobs[o].centre - blobs[b].centre);
        std::iota(others.begin(), others.end(), 0);
        auto const nearer = [&](int x, int y) {
            return distances[x] < distances[y] || (distances[x] == distances[y] && x < y);
        };
        std::partial_sort(others.begin(), others.begin() + kept, others.end(), nearer);
        neighbours[b].assign(others.begin(), others.begin() + kept);
    }
    return neighbours;
}

// The lattice points reached from one seed: which blob is at which site.
class LatticeWalk {
public:
    LatticeWalk(std::vector<Blob> const& blobs, std::vector<std::vector<int>> const& neighbours)
        : blobs_(blobs), neighbours_(neighbours) {}

    // Walks from the seed; false when the seed has no two independent steps to start from.
    bool walk(int seed) {
        cv::Point2d first, second;
        if (!startingSteps(seed, first, second)) return false;
        reach(seed, Site(0, 0), first, second);
        for (size_t next = 0; next < reached_.size(); ++next) stepOnFrom(next);
        return true;
    }

    // Blob at each reached site, in the order reached.
    struct Point {
        int blob;
        Site site;
        cv::Point2d along[2];  // the steps to take from here, as last measured
    };
    std::vector<Point> const& reached() const { return reached_; }

private:
    bool compatible(int from, int to) const {
        double const a = blobs_[from].diameter, b = blobs_[to].diameter;
        return a <= SIZE_RATIO * b && b <= SIZE_RATIO * a;
    }

    // The step to the nearest neighbour, and to the nearest one not nearly in line with it.
    bool startingSteps(int seed, cv::Point2d& first, cv::Point2d& second) const {
        std::vector<int> const& around = neighbours_[seed];
        auto const start = std::find_if(around.begin(), around.end(), [&](int n) { return compatible(seed, n); });
        if (start == around.end()) return false;
        first = blobs_[*start].centre - blobs_[seed].centre;
        for (auto n = start + 1; n != around.end(); ++n) {
            if (!compatible(seed, *n)) continue;
            cv::Point2d const step = blobs_[*n].centre - blobs_[seed].centre;
            if (std::fabs(cross(first, step)) >= MIN_SINE * length(first) * length(step)) {
                second = step;
                return true;
            }
        }
        return false;
    }

    void reach(int blob, Site site, cv::Point2d first, cv::Point2d second) {
        blobSite_[blob] = static_cast<int>(reached_.size());
        siteIndex_[keyOf(site)] = static_cast<int>(reached_.size());
        reached_.push_back({blob, site, {first, second}});
    }

    Point const* at(Site site) const {
        auto const found = siteIndex_.find(keyOf(site));
        return found == siteIndex_.end() ? nullptr : &reached_[found->second];
    }

    // The steps at a point, measured where a neighbouring site on the same line has been reached.
    void measureSteps(Point& point) const {
        cv::Point2d const here = blobs_[point.blob].centre;
        for (int axis = 0; axis < 2; ++axis) {
            Site const unit = axis == 0 ? Site(1, 0) : Site(0, 1);
            if (Point const* ahead = at(point.site + unit)) {
                point.along[axis] = blobs_[ahead->blob].centre - here;
            } else if (Point const* behind = at(point.site - unit)) {
                point.along[axis] = here - blobs_[behind->blob].centre;
            }
        }
    }

    // Looks for the four sites around a reached point and reaches those a blob is at.
    void stepOnFrom(size_t index) {
        measureSteps(reached_[index]);
        Point const from = reached_[index];
        cv::Point2d const here = blobs_[from.blob].centre;
        double const tolerance = STEP_TOLERANCE * std::min(length(from.along[0]), length(from.along[1]));
        const Site directions[] = {Site(1, 0), Site(-1, 0), Site(0, 1), Site(0, -1)};
        for (Site const& direction : directions) {
            Site const site = from.site + direction;
            if (at(site)) continue;
            cv::Point2d const predicted = here + direction.x * from.along[0] + direction.y * from.along[1];
            int const blob = blobNear(from.blob, predicted, tolerance);
            if (blob < 0 || blobSite_.count(blob) || !compatible(from.blob, blob)) continue;
            reach(blob, site, from.along[0], from.along[1]);
        }
    }

    // The neighbour of `around` nearest the prediction, when within the tolerance; else -1.
    int blobNear(int around, cv::Point2d const& predicted, double tolerance) const {
        int best = -1;
        double bestDistance = tolerance;
        for (int n : neighbours_[around]) {
            double const distance = length(blobs_[n].centre - predicted);
            if (distance < bestDistance) {
                best = n;
                bestDistance = distance;
            }
        }
        return best;
    }

    std::vector<Blob> const& blobs_;
    std::vector<std::vector<int>> const& neighbours_;
    std::vector<Point> reached_;
    std::unordered_map<std::int64_t, int> siteIndex_;  // site -> index in reached_
    std::unordered_map<int, int> blobSite_;            // blob -> index in reached_
};

// The grid's lattice vectors (x + y even) short enough to be one of a walk's steps.
std::vector<cv::Point> const& shortLatticeVectors() {
    static const std::vector<cv::Point> vectors = [] {
        std::vector<cv::Point> all;
        for (int x = -4; x <= 4; ++x) {
            for (int y = -4; y <= 4; ++y) {
                if ((x + y) % 2 == 0 && (x != 0 || y != 0)) all.emplace_back(x, y);
            }
        }
        return all;
    }();
    return vectors;
}

// The grid's outline: where circle c of row r is on the lattice, row by row.
std::vector<cv::Point> outlineOf(cv::Size patternSize) {
    std::vector<cv::Point> outline;
    for (int r = 0; r < patternSize.height; ++r) {
        for (int c = 0; c < patternSize.width; ++c) outline.emplace_back(2 * c + r % 2, r);
    }
    return outline;
}

// Every way the outline fits onto the reached points: the blob of each of its points. The walk's
// two steps are some pair of lattice vectors that together span the lattice (a determinant of
// +-2); each such pair places the reached points on the lattice, and the outline is tried at
// every offset there.
std::vector<std::vector<int>> fits(std::vector<LatticeWalk::Point> const& reached, cv::Size patternSize) {
    std::vector<std::vector<int>> found;
    std::vector<cv::Point> const outline = outlineOf(patternSize);
    cv::Point extent(0, 0);
    for (cv::Point const& p : outline) extent = cv::Point(std::max(extent.x, p.x), std::max(extent.y, p.y));

    std::vector<cv::Point> placed(reached.size());
    for (cv::Point const& first : shortLatticeVectors()) {
        for (cv::Point const& second : shortLatticeVectors()) {
            if (std::abs(first.x * second.y - first.y * second.x) != 2) continue;
            cv::Point low(INT32_MAX, INT32_MAX), high(INT32_MIN, INT32_MIN);
            for (size_t i = 0; i < reached.size(); ++i) {
                placed[i] = reached[i].site.x * first + reached[i].site.y * second;
                low = cv::Point(std::min(low.x, placed[i].x), std::min(low.y, placed[i].y));
                high = cv::Point(std::max(high.x, placed[i].x), std::max(high.y, placed[i].y));
            }
            if (high.x - low.x < extent.x || high.y - low.y < extent.y) continue;

            const cv::Size span(high.x - low.x + 1, high.y - low.y + 1);
            std::vector<int> occupant(static_cast<size_t>(span.area()), -1);
            for (size_t i = 0; i < reached.size(); ++i) {
                occupant[(placed[i].y - low.y) * span.width + (placed[i].x - low.x)] = reached[i].blob;
            }
            for (int oy = low.y; oy + extent.y <= high.y; ++oy) {
                for (int ox = low.x; ox + extent.x <= high.x; ++ox) {
                    if ((ox + oy) % 2 != 0) continue;
                    std::vector<int> blobs;
                    for (cv::Point const& p : outline) {
                        int const blob = occupant[(p.y + oy - low.y) * span.width + (p.x + ox - low.x)];
                        if (blob < 0) break;
                        blobs.push_back(blob);
                    }
                    if (blobs.size() == outline.size()) found.push_back(std::move(blobs));
                }
            }
        }
    }
    return found;
}

bool sameBlobs(std::vector<int> a, std::vector<int> b) {
    std::sort(a.begin(), a.end());
    std::sort(b.begin(), b.end());
    return a == b;
}

// Every point of every row and column lies near the middle of its two neighbours there.
bool smooth(std::vector<cv::Point2d> const& points, cv::Size patternSize) {
    auto const straight = [](cv::Point2d const& before, cv::Point2d const& here, cv::Point2d const& after) {
        return length(before + after - 2 * here) <= MAX_BEND * length(after - before);
    };
    int const w = patternSize.width;
    for (int r = 0; r < patternSize.height; ++r) {
        for (int c = 0; c < w; ++c) {
            cv::Point2d const& here = points[r * w + c];
            if (c > 0 && c + 1 < w && !straight(points[r * w + c - 1], here, points[r * w + c + 1])) return false;
            if (r > 1 && r + 2 < patternSize.height &&
                !straight(points[(r - 2) * w + c], here, points[(r + 2) * w + c])) {
                return false;
            }
        }
    }
    return true;
}

// The turn from row 0 to the first column: positive for a right turn in the image (y down).
double turn(std::vector<cv::Point2d> const& points, cv::Size patternSize) {
    cv::Point2d const origin = points.front();
    cv::Point2d const rowEnd = points[patternSize.width - 1];
    cv::Point2d const columnEnd = points[(patternSize.height - 1) * patternSize.width];
    return cross(rowEnd - origin, columnEnd - origin);
}

}  // namespace

GridFinder::GridFinder(cv::Size patternSize) : patternSize_(patternSize) {}

bool GridFinder::find(std::vector<Blob> const& blobs, std::vector<cv::Point2d>& points) const {
    points.clear();
    size_t const needed = static_cast<size_t>(std::max(patternSize_.area(), 0));
    if (needed < 3 || blobs.size() < needed) return false;
    std::vector<std::vector<int>> const neighbours = nearestNeighbours(blobs);

    // A blob already part of a walk that reached a whole grid's worth of points is no new seed:
    // the walk from it would reach the same points.
    std::vector<bool> covered(blobs.size(), false);
    for (int seed = 0; seed < static_cast<int>(blobs.size()); ++seed) {
        if (covered[seed]) continue;
        LatticeWalk walk(blobs, neighbours);
        if (!walk.walk(seed) || walk.reached().size() < needed) continue;
        for (LatticeWalk::Point const& point : walk.reached()) covered[point.blob] = true;

        std::vector<std::vector<int>> const placements = fits(walk.reached(), patternSize_);
        if (placements.empty()) continue;
        for (std::vector<int> const& placement : placements) {
            if (!sameBlobs(placement, placements.front())) return false;  // more than one grid
        }
        for (std::vector<int> const& placement : placements) {
            std::vector<cv::Point2d> ordered;
            for (int blob : placement) ordered.push_back(blobs[blob].centre);
            if (turn(ordered, patternSize_) <= 0) continue;
            if (!smooth(ordered, patternSize_)) return false;
            points = std::move(ordered);
            return true;
        }
        return false;
    }
    return false;
}
