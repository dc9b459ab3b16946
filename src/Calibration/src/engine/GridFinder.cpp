// The grid finder: a walk along the blobs' lattice from each seed, then the grid's outline fitted
// onto the lattice points reached.
#include "engine/GridFinder.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <map>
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
// The farthest a found grid's point may lie off the place its neighbours give it, in grid units
// (see largestOffset()): a blob's centre may be measured that far off, a stray lies farther.
constexpr double MAX_OFFSET = 0.25;

cv::Point2d centreOf(Blob const& blob) { return cv::Point2d(blob.centre.x, blob.centre.y); }
double length(cv::Point2d const& v) { return std::sqrt(v.x * v.x + v.y * v.y); }
double cross(cv::Point2d const& a, cv::Point2d const& b) { return a.x * b.y - a.y * b.x; }

// Lattice coordinates: the number of steps along the seed's first and second step.
using Site = cv::Point;

std::uint64_t keyOf(Site const& site) {
    return static_cast<std::uint64_t>(static_cast<std::uint32_t>(site.x)) << 32 | static_cast<std::uint32_t>(site.y);
}

// Each blob's nearest other blobs, nearest first.
std::vector<std::vector<int>> nearestNeighbours(std::vector<Blob> const& blobs) {
    int const count = static_cast<int>(blobs.size());
    int const kept = std::min(NEIGHBOURS, count - 1);
    std::vector<std::vector<int>> neighbours(blobs.size());
    std::vector<int> others(blobs.size());
    std::vector<double> distances(blobs.size());
    for (int b = 0; b < count; ++b) {
        for (int o = 0; o < count; ++o)
            distances[o] = o == b ? HUGE_VAL : length(centreOf(blobs[o]) - centreOf(blobs[b]));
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
        first = centreOf(blobs_[*start]) - centreOf(blobs_[seed]);
        for (auto n = start + 1; n != around.end(); ++n) {
            if (!compatible(seed, *n)) continue;
            cv::Point2d const step = centreOf(blobs_[*n]) - centreOf(blobs_[seed]);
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
        cv::Point2d const here = centreOf(blobs_[point.blob]);
        for (int axis = 0; axis < 2; ++axis) {
            Site const unit = axis == 0 ? Site(1, 0) : Site(0, 1);
            if (Point const* ahead = at(point.site + unit)) {
                point.along[axis] = centreOf(blobs_[ahead->blob]) - here;
            } else if (Point const* behind = at(point.site - unit)) {
                point.along[axis] = here - centreOf(blobs_[behind->blob]);
            }
        }
    }

    // Looks for the four sites around a reached point and reaches those a blob is at.
    void stepOnFrom(size_t index) {
        measureSteps(reached_[index]);
        Point const from = reached_[index];
        cv::Point2d const here = centreOf(blobs_[from.blob]);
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
            double const distance = length(centreOf(blobs_[n]) - predicted);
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
    std::unordered_map<std::uint64_t, int> siteIndex_;  // site -> index in reached_
    std::unordered_map<int, int> blobSite_;             // blob -> index in reached_
};

// The pairs of the grid's lattice vectors (x + y even) that span the whole lattice (a determinant
// of +-2) and are short enough to be a walk's two steps: under a tilt to 70 degrees and a lens's
// bending, the two nearest independent neighbours of a circle are never farther than three units
// along either axis.
std::vector<std::pair<cv::Point, cv::Point>> const& spanningPairs() {
    static const std::vector<std::pair<cv::Point, cv::Point>> pairs = [] {
        std::vector<cv::Point> vectors;
        for (int x = -3; x <= 3; ++x) {
            for (int y = -3; y <= 3; ++y) {
                if ((x + y) % 2 == 0 && (x != 0 || y != 0)) vectors.emplace_back(x, y);
            }
        }
        std::vector<std::pair<cv::Point, cv::Point>> spanning;
        for (cv::Point const& first : vectors) {
            for (cv::Point const& second : vectors) {
                if (std::abs(first.x * second.y - first.y * second.x) == 2) spanning.emplace_back(first, second);
            }
        }
        return spanning;
    }();
    return pairs;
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
// two steps are some spanning pair of lattice vectors; each pair places the reached points on the
// lattice, and the outline is tried at every offset there.
class OutlineFits {
public:
    OutlineFits(std::vector<LatticeWalk::Point> const& reached, cv::Size patternSize)
        : reached_(reached), outline_(outlineOf(patternSize)), placed_(reached.size()) {
        for (cv::Point const& p : outline_) extent_ = cv::Point(std::max(extent_.x, p.x), std::max(extent_.y, p.y));
    }

    std::vector<std::vector<int>> all() {
        std::vector<std::vector<int>> found;
        for (auto const& [first, second] : spanningPairs()) {
            if (place(first, second)) addFits(found);
        }
        return found;
    }

private:
    // Places the reached points with these steps; false when they span too little for the outline.
    bool place(cv::Point first, cv::Point second) {
        low_ = cv::Point(INT32_MAX, INT32_MAX);
        high_ = cv::Point(INT32_MIN, INT32_MIN);
        for (size_t i = 0; i < reached_.size(); ++i) {
            placed_[i] = reached_[i].site.x * first + reached_[i].site.y * second;
            low_ = cv::Point(std::min(low_.x, placed_[i].x), std::min(low_.y, placed_[i].y));
            high_ = cv::Point(std::max(high_.x, placed_[i].x), std::max(high_.y, placed_[i].y));
        }
        return high_.x - low_.x >= extent_.x && high_.y - low_.y >= extent_.y;
    }

    void addFits(std::vector<std::vector<int>>& found) {
        int const width = high_.x - low_.x + 1;
        occupant_.assign(static_cast<size_t>(width) * (high_.y - low_.y + 1), -1);
        auto const cell = [&](cv::Point const& p) { return (p.y - low_.y) * width + (p.x - low_.x); };
        for (size_t i = 0; i < reached_.size(); ++i) occupant_[cell(placed_[i])] = reached_[i].blob;
        for (int oy = low_.y; oy + extent_.y <= high_.y; ++oy) {
            for (int ox = low_.x; ox + extent_.x <= high_.x; ++ox) {
                if ((ox + oy) % 2 != 0) continue;
                std::vector<int> blobs;
                for (cv::Point const& p : outline_) {
                    int const blob = occupant_[cell(p + cv::Point(ox, oy))];
                    if (blob < 0) break;
                    blobs.push_back(blob);
                }
                if (blobs.size() == outline_.size()) found.push_back(std::move(blobs));
            }
        }
    }

    std::vector<LatticeWalk::Point> const& reached_;
    const std::vector<cv::Point> outline_;
    cv::Point extent_{0, 0};  // the outline's far corner; its near one is (0, 0)
    std::vector<cv::Point> placed_;
    cv::Point low_, high_;       // the placed points' bounds
    std::vector<int> occupant_;  // blob at each lattice point within the bounds, -1 for none
};

bool sameBlobs(std::vector<int> a, std::vector<int> b) {
    std::sort(a.begin(), a.end());
    std::sort(b.begin(), b.end());
    return a == b;
}

// How far, in grid units, a point lies off the place its neighbours give it. Along a line of the
// lattice (a row, a column, a diagonal) a lens bends the grid and a tilt shrinks its steps only
// gradually, so four points in a row step on with a change of step that hardly changes (their
// third difference is nearly nought); a point that ends such a four and lies off its place by d
// makes that difference d. Of all the fours a point ends, the smallest difference is its offset:
// a neighbour off its own place shows in some of them, never in all.
double largestOffset(std::vector<cv::Point2d> const& points, cv::Size patternSize) {
    std::vector<cv::Point> const outline = outlineOf(patternSize);
    std::map<std::pair<int, int>, int> indexAt;
    for (size_t i = 0; i < outline.size(); ++i) indexAt[{outline[i].x, outline[i].y}] = static_cast<int>(i);
    auto const pointAt = [&](cv::Point const& site) -> cv::Point2d const* {
        auto const found = indexAt.find({site.x, site.y});
        return found == indexAt.end() ? nullptr : &points[found->second];
    };
    const cv::Point lines[] = {cv::Point(1, 1),   cv::Point(1, -1), cv::Point(2, 0),  cv::Point(0, 2),
                               cv::Point(-1, -1), cv::Point(-1, 1), cv::Point(-2, 0), cv::Point(0, -2)};
    double largest = 0;
    for (size_t i = 0; i < outline.size(); ++i) {
        double offset = HUGE_VAL;
        for (cv::Point const& line : lines) {
            cv::Point2d const* run[4] = {&points[i], pointAt(outline[i] + line), pointAt(outline[i] + 2 * line),
                                         pointAt(outline[i] + 3 * line)};
            if (!run[1] || !run[2] || !run[3]) continue;
            cv::Point2d const jerk = *run[3] - 3 * *run[2] + 3 * *run[1] - *run[0];
            double const unit = length(*run[3] - *run[0]) / (3 * std::hypot(line.x, line.y));
            offset = std::min(offset, length(jerk) / unit);
        }
        if (offset != HUGE_VAL) largest = std::max(largest, offset);
    }
    return largest;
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

        std::vector<std::vector<int>> const placements = OutlineFits(walk.reached(), patternSize_).all();
        if (placements.empty()) continue;
        for (std::vector<int> const& placement : placements) {
            if (!sameBlobs(placement, placements.front())) return false;  // more than one grid
        }
        for (std::vector<int> const& placement : placements) {
            std::vector<cv::Point2d> ordered;
            for (int blob : placement) ordered.push_back(centreOf(blobs[blob]));
            if (turn(ordered, patternSize_) <= 0) continue;
            if (largestOffset(ordered, patternSize_) > MAX_OFFSET) return false;
            points = std::move(ordered);
            return true;
        }
        return false;
    }
    return false;
}
