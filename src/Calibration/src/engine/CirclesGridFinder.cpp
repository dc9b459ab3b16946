// The asymmetric circles grid search, ported from OpenCV 4.6 with the same arithmetic and a faster
// structure (see CirclesGridFinder.h).
//
// Ported from OpenCV (modules/calib3d/src/circlesgrid.cpp, modules/calib3d/src/calibinit.cpp,
// modules/core/src/kmeans.cpp, modules/imgproc/src/geometry.cpp), whose licence follows.
//
//                           License Agreement
//                For Open Source Computer Vision Library
//
// Copyright (C) 2000-2018, Intel Corporation, all rights reserved.
// Copyright (C) 2009, Willow Garage Inc., all rights reserved.
// Copyright (C) 2013, OpenCV Foundation, all rights reserved.
// Third party copyrights are property of their respective owners.
//
// Redistribution and use in source and binary forms, with or without modification,
// are permitted provided that the following conditions are met:
//
//   * Redistribution's of source code must retain the above copyright notice,
//     this list of conditions and the following disclaimer.
//
//   * Redistribution's in binary form must reproduce the above copyright notice,
//     this list of conditions and the following disclaimer in the documentation
//     and/or other materials provided with the distribution.
//
//   * The name of the copyright holders may not be used to endorse or promote products
//     derived from this software without specific prior written permission.
//
// This software is provided by the copyright holders and contributors "as is" and
// any express or implied warranties, including, but not limited to, the implied
// warranties of merchantability and fitness for a particular purpose are disclaimed.
// In no event shall the Intel Corporation or contributors be liable for any direct,
// indirect, incidental, special, exemplary, or consequential damages
// (including, but not limited to, procurement of substitute goods or services;
// loss of use, data, or profits; or business interruption) however caused
// and on any theory of liability, whether in contract, strict liability,
// or tort (including negligence or otherwise) arising in any way out of
// the use of this software, even if advised of the possibility of such damage.
#include "engine/CirclesGridFinder.h"

#include <opencv2/calib3d.hpp>
#include <opencv2/core/utility.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numeric>

namespace circlesgrid {

namespace {

// Where OpenCV's search raises an error (and its caller catches it), this one throws this.
struct SearchFailure {};

// SearchFailure stays inside this source: findAsymmetricGrid catches it and goes on to its next
// attempt. It ends the attempt wherever it is raised, so the holes found up to then are what
// getHoles gives back afterwards.
[[noreturn]] void fail() { throw SearchFailure(); }

// An undirected graph on the vertices 0..n-1 without loops.
class Graph {
public:
    // Memory grows with the square of n: one byte per ordered pair. The vertex count is fixed
    // here, so keypoints appended later by addPoint are not vertices of a graph built before them.
    explicit Graph(size_t n) : n_(n), adjacent_(n * n, 0), degree_(n, 0) {}

    size_t count() const { return n_; }

    // a and b must differ: a loop is not rejected and would raise degree_[a] twice.
    void addEdge(size_t a, size_t b) {
        if (a >= n_ || b >= n_) fail();
        // An edge already present returns before the degrees change. findBasis offers a pair in
        // both orders, and without this test such a pair could count twice.
        if (adjacent_[a * n_ + b]) return;
        adjacent_[a * n_ + b] = adjacent_[b * n_ + a] = 1;
        ++degree_[a];
        ++degree_[b];
    }

    void removeEdge(size_t a, size_t b) {
        if (a >= n_ || b >= n_) fail();
        if (!adjacent_[a * n_ + b]) return;
        adjacent_[a * n_ + b] = adjacent_[b * n_ + a] = 0;
        --degree_[a];
        --degree_[b];
    }

    // As OpenCV's: a must be a vertex, b need not be.
    bool adjacent(size_t a, size_t b) const {
        if (a >= n_) fail();
        return b < n_ && adjacent_[a * n_ + b] != 0;
    }

    size_t degree(size_t v) const {
        if (v >= n_) fail();
        return degree_[v];
    }

    // The neighbours of every vertex in ascending order.
    std::vector<std::vector<int>> neighbourLists() const {
        // The ascending order is part of the result: predecessor takes the first neighbour that
        // fits, so another order could choose a different path of the same length.
        std::vector<std::vector<int>> lists(n_);
        for (size_t a = 0; a < n_; ++a) {
            lists[a].reserve(degree_[a]);
            uint8_t const* row = &adjacent_[a * n_];
            for (size_t b = 0; b < n_; ++b) {
                if (row[b]) lists[a].push_back(static_cast<int>(b));
            }
        }
        return lists;
    }

private:
    size_t n_;
    // Cell a * n_ + b holds the edge from a to b. Both cells of a pair are written together, which
    // keeps the matrix symmetric and degree_ equal to the row sums.
    std::vector<uint8_t> adjacent_;
    std::vector<size_t> degree_;
};

// A shortest path between two vertices of one graph. length counts edges, so a filled path has
// length + 1 vertices, listed from firstVertex to lastVertex. The default length of -1 is below
// that of a real path, even one of a single vertex with length 0.
struct Path {
    int firstVertex;
    int lastVertex;
    int length;
    std::vector<size_t> vertices;

    explicit Path(int first = -1, int last = -1, int len = -1) : firstVertex(first), lastVertex(last), length(len) {}
};

struct Segment {
    cv::Point2f s;
    cv::Point2f e;
};

// The cross product of p3 - p1 and p2 - p1; its sign tells on which side of the line p1-p2 the
// point p3 lies, and 0 means collinear. For (0,0), (1,0), (1,1) it is 1 * 0 - 1 * 1 = -1, a
// clockwise turn in an image, where y grows downwards.
double getDirection(cv::Point2f p1, cv::Point2f p2, cv::Point2f p3) {
    cv::Point2f a = p3 - p1;
    cv::Point2f b = p2 - p1;
    return a.x * b.y - a.y * b.x;
}

// Each segment must have its ends strictly on opposite sides of the other. Segments that merely
// touch at an end, or lie on one line, give a product of 0 and do not count as crossing.
bool areSegmentsIntersecting(Segment const& seg1, Segment const& seg2) {
    bool const doesStraddle1 = (getDirection(seg2.s, seg2.e, seg1.s) * getDirection(seg2.s, seg2.e, seg1.e)) < 0;
    bool const doesStraddle2 = (getDirection(seg1.s, seg1.e, seg2.s) * getDirection(seg1.s, seg1.e, seg2.e)) < 0;
    return doesStraddle1 && doesStraddle2;
}

bool doesIntersectionExist(std::vector<Segment> const& corner, std::vector<std::vector<Segment>> const& segments) {
    for (Segment const& c : corner) {
        for (std::vector<Segment> const& group : segments) {
            for (Segment const& s : group) {
                if (areSegmentsIntersecting(c, s)) return true;
            }
        }
    }
    return false;
}

// The point-in-polygon test of a float polygon without the distance. A point above, below or to
// the right of every vertex crosses no edge and lies on none, so it is outside without the loop.
class Polygon {
public:
    explicit Polygon(std::vector<cv::Point2f> const& points) : points_(points) {
        if (points_.empty()) return;
        // There is no minimum for x because the crossings are counted towards larger x: a point
        // left of the whole polygon can still meet edges, and the parity settles it.
        minY_ = maxY_ = points_[0].y;
        maxX_ = points_[0].x;
        for (cv::Point2f const& p : points_) {
            minY_ = std::min(minY_, p.y);
            maxY_ = std::max(maxY_, p.y);
            maxX_ = std::max(maxX_, p.x);
        }
    }

    // Returns 1 inside, 0 on an edge or vertex and -1 outside, by counting the edges that a ray
    // from pt towards larger x crosses. For the square (0,0), (2,0), (2,2), (0,2) and pt (1,1),
    // only the edge at x = 2 counts, so the counter is 1, which is odd and means inside.
    double test(cv::Point2f pt) const {
        int const total = static_cast<int>(points_.size());
        if (total == 0) return -1;
        if (pt.y < minY_ || pt.y > maxY_ || pt.x > maxX_) return -1;
        int counter = 0;
        cv::Point2f v0, v = points_[total - 1];
        for (int i = 0; i < total; i++) {
            v0 = v;
            v = points_[i];
            // An edge with both ends on one side of the ray, or wholly to the left, cannot be
            // crossed. A height equal to pt.y belongs to the upper side in both tests, so a vertex
            // exactly on the ray is not counted for both edges that pass through it.
            if ((v0.y <= pt.y && v.y <= pt.y) || (v0.y > pt.y && v.y > pt.y) || (v0.x < pt.x && v.x < pt.x)) {
                // A skipped edge can still contain the point: at its end v, or anywhere along it
                // when it is horizontal at the height of pt.
                if (pt.y == v.y && (pt.x == v.x || (pt.y == v0.y && ((v0.x <= pt.x && pt.x <= v.x) ||
                                                                     (v.x <= pt.x && pt.x <= v0.x))))) {
                    return 0;
                }
                continue;
            }
            double dist =
                static_cast<double>(pt.y - v0.y) * (v.x - v0.x) - static_cast<double>(pt.x - v0.x) * (v.y - v0.y);
            // The edge spans the height of pt here, so a zero cross product means that pt is on
            // the edge itself and not merely on its extension.
            if (dist == 0) return 0;
            // The sign depends on the direction in which the edge is walked. Turning it for edges
            // with falling y makes a positive value mean that the edge lies to the right of pt in
            // both cases.
            if (v.y < v0.y) dist = -dist;
            counter += dist > 0;
        }
        return counter % 2 == 0 ? -1 : 1;
    }

private:
    // A reference and not a copy: the vector has to outlive the Polygon and keep its contents, or
    // the bounds no longer fit. In findBasis the hulls are complete before the polygons are made.
    std::vector<cv::Point2f> const& points_;
    float minY_ = 0, maxY_ = 0, maxX_ = 0;
};

// ---- k-means with random centres ----

constexpr int KMEANS_DIMS = 2;

// The sum is kept in float and widened only by the callers. Adding in double would round
// differently and could change which centre is nearest or which attempt wins.
inline float normL2Sqr(float const* a, float const* b) {
    float d = 0.f;
    for (int j = 0; j < KMEANS_DIMS; j++) {
        float const t = a[j] - b[j];
        d += t * t;
    }
    return d;
}

// The result slot of one attempt. Attempts run in parallel and write to their own slot, so they
// need no lock.
struct KmeansAttempt {
    std::vector<int> labels;
    std::vector<float> centers;
    double compactness = DBL_MAX;
    // A flag instead of an exception from a worker: kmeans reads the flags in attempt order after
    // the parallel loop, so the error raised and the random state left behind do not depend on
    // thread timing.
    bool failed = false;
};

// One attempt of cv::kmeans from the random state `state`, with OpenCV's operations in its order.
void kmeansAttempt(float const* data, int N, int K, cv::Vec2f const* box, uint64_t state, double epsilon, int maxCount,
                   KmeansAttempt& out) {
    int const dims = KMEANS_DIMS;
    cv::RNG rng(state);
    // The RNG constructor replaces a state of 0 by another value; the assignment makes sure that
    // the attempt starts from exactly the state it was given.
    rng.state = state;
    std::vector<float> centersA(static_cast<size_t>(K) * dims), centersB(static_cast<size_t>(K) * dims);
    float* centers = centersA.data();
    float* oldCenters = centersB.data();
    std::vector<int> counters(K);
    std::vector<double> dists(N);
    std::vector<int>& labels = out.labels;
    labels.assign(N, 0);
    float temp[KMEANS_DIMS];

    double compactness = 0;
    for (int iter = 0;;) {
        // The first pass has no earlier centres to compare with. DBL_MAX keeps the epsilon test
        // from ending the loop before the samples have been assigned to the random centres once.
        double maxCenterShift = iter == 0 ? DBL_MAX : 0.0;
        // The buffers change roles on each pass: oldCenters now holds the centres of the previous
        // pass, and centers is overwritten below.
        std::swap(centers, oldCenters);
        if (iter == 0) {
            float const margin = 1.f / dims;
            for (int k = 0; k < K; k++) {
                float* center = centers + k * dims;
                for (int j = 0; j < dims; j++) {
                    // With two dimensions the margin is 0.5, so a centre may start up to half a
                    // box width outside the samples. For a box from 10 to 20, a draw of 0 gives
                    // -0.5 * 10 + 10 = 5 and a draw of 0.5 gives 15. One number is drawn per
                    // coordinate, which kmeans relies on when it computes the starting states.
                    center[j] = ((float)rng * (1.f + margin * 2.f) - margin) * (box[j][1] - box[j][0]) + box[j][0];
                }
            }
        } else {
            // From here until the scaling further down, centers holds coordinate sums and not
            // means, so a sample can be moved between clusters by a subtraction and an addition.
            std::fill(centers, centers + K * dims, 0.f);
            std::fill(counters.begin(), counters.end(), 0);
            for (int i = 0; i < N; i++) {
                float const* sample = data + i * dims;
                int const k = labels[i];
                float* center = centers + k * dims;
                for (int j = 0; j < dims; j++) center[j] += sample[j];
                counters[k]++;
            }
            // A cluster without samples has no mean. It receives the sample farthest from the mean
            // of the largest cluster, the first of the largest when several have the same size.
            for (int k = 0; k < K; k++) {
                if (counters[k] != 0) continue;
                int maxK = 0;
                for (int k1 = 1; k1 < K; k1++) {
                    if (counters[maxK] < counters[k1]) maxK = k1;
                }
                double maxDist = 0;
                int farthest = -1;
                float* baseCenter = centers + maxK * dims;
                float const scale = 1.f / counters[maxK];
                for (int j = 0; j < dims; j++) temp[j] = baseCenter[j] * scale;
                for (int i = 0; i < N; i++) {
                    if (labels[i] != maxK) continue;
                    double const dist = normL2Sqr(data + i * dims, temp);
                    // With <= the last of several equally distant samples is taken, and a distance
                    // of 0 is accepted too, so a cluster of identical points still gives one up.
                    if (maxDist <= dist) {
                        maxDist = dist;
                        farthest = i;
                    }
                }
                // Reached when no comparison succeeded, as with distances that are NaN.
                if (farthest < 0) {
                    out.failed = true;
                    return;
                }
                // The counts, the label and both sums change together, so a further empty cluster
                // in this loop sees the new sizes. As kmeans requires N >= K, an empty cluster
                // implies that the largest has at least two samples, and giving one away does not
                // empty it.
                counters[maxK]--;
                counters[k]++;
                labels[farthest] = k;
                float const* sample = data + farthest * dims;
                float* curCenter = centers + k * dims;
                for (int j = 0; j < dims; j++) {
                    baseCenter[j] -= sample[j];
                    curCenter[j] += sample[j];
                }
            }
            for (int k = 0; k < K; k++) {
                float* center = centers + k * dims;
                if (counters[k] == 0) {
                    out.failed = true;
                    return;
                }
                float const scale = 1.f / counters[k];
                for (int j = 0; j < dims; j++) center[j] *= scale;
                if (iter > 0) {
                    double dist = 0;
                    float const* oldCenter = oldCenters + k * dims;
                    for (int j = 0; j < dims; j++) {
                        double const t = center[j] - oldCenter[j];
                        dist += t * t;
                    }
                    // The largest squared shift of a centre in this pass. It is compared with an
                    // epsilon that kmeans has squared as well, so no root is needed.
                    maxCenterShift = std::max(maxCenterShift, dist);
                }
            }
        }

        // The first pass makes iter 1 and cannot be the last, because the limit is at least 2. The
        // attempt therefore ends after a pass that computed means from labels, never with the
        // random centres.
        bool const isLastIter = (++iter == std::max(maxCount, 2) || maxCenterShift <= epsilon);
        if (isLastIter) {
            // The last pass does not assign the samples again: the distances are measured from the
            // labels already held to the means just computed from them, so labels, centres and
            // compactness describe the same clustering.
            for (int i = 0; i < N; ++i) dists[i] = normL2Sqr(data + i * dims, centers + labels[i] * dims);
            // The sum is left to cv::sum, since a plain loop may add in another order and round to
            // a slightly different compactness, and the attempts are ranked by this value.
            compactness = cv::sum(cv::Mat(cv::Size(N, 1), CV_64F, dists.data()))[0];
            break;
        }
        for (int i = 0; i < N; ++i) {
            float const* sample = data + i * dims;
            int kBest = 0;
            double minDist = DBL_MAX;
            for (int k = 0; k < K; k++) {
                double const dist = normL2Sqr(sample, centers + k * dims);
                // Strictly smaller, so a sample equally far from two centres goes to the one with
                // the lower index.
                if (minDist > dist) {
                    minDist = dist;
                    kBest = k;
                }
            }
            dists[i] = minDist;
            labels[i] = kBest;
        }
    }
    out.compactness = compactness;
    // After the swaps the current centres may be in either buffer, so they are copied through the
    // pointer.
    out.centers.assign(centers, centers + K * dims);
}

// ---- The grid finder ----

class Finder {
public:
    // The keypoints and the parameters are copied because the search changes both: addPoint
    // appends guessed points, and findMCS sets minGraphConfidence anew for the lines it adds. A
    // Finder serves one search.
    Finder(cv::Size patternSize, std::vector<cv::Point2f> const& keypoints, cv::CirclesGridFinderParameters const& p)
        : keypoints_(keypoints),
          patternSize_(static_cast<size_t>(patternSize.width), static_cast<size_t>(patternSize.height)),
          parameters_(p) {
        CV_Assert(patternSize.height >= 0 && patternSize.width >= 0);
    }

    // Treats the asymmetric grid as two interleaved rectangular grids. Neighbouring keypoints give
    // step vectors, their clusters give two basis directions with one graph each, and findMCS
    // grows a grid from the longest path in these graphs. Erasing the edges of that grid lets the
    // second findMCS find the other one. True when the two together make up the whole pattern.
    bool findHoles() {
        Graph rng = computeRNG();
        std::vector<cv::Point2f> vectors, filteredVectors, basis;
        rng2gridGraph(rng, vectors);
        filterOutliersByDensity(vectors, filteredVectors);
        std::vector<Graph> basisGraphs;
        findBasis(filteredVectors, basis, basisGraphs);
        findMCS(basis, basisGraphs);
        // Must come before holes_ is cleared, as it reads the grid from there. Without it the
        // second search would start from the same longest path and find the same grid again.
        eraseUsedGraph(basisGraphs);
        holes2_ = holes_;
        holes_.clear();
        findMCS(basis, basisGraphs);
        return isDetectionCorrect();
    }

    // Describes holes_, the grid found last, with the columns as width. It matches the order of
    // getHoles, where the centre of row r and column c is at r * width + c.
    cv::Size getDetectedGridSize() const {
        if (holes_.empty()) return cv::Size(0, 0);
        return cv::Size(static_cast<int>(holes_[0].size()), static_cast<int>(holes_.size()));
    }

    void getHoles(std::vector<cv::Point2f>& outHoles) const {
        outHoles.clear();
        for (std::vector<size_t> const& row : holes_) {
            for (size_t const h : row) outHoles.push_back(keypoints_[h]);
        }
    }

    // Lists the centres line by line, a line of the large grid and then one of the small, starting
    // at a matching corner of both. Valid after findHoles has returned true, which sets the two
    // grid pointers and checks the sizes.
    void getAsymmetricHoles(std::vector<cv::Point2f>& outHoles) const {
        outHoles.clear();
        std::vector<cv::Point> largeCornerIndices, smallCornerIndices;
        std::vector<cv::Point> firstSteps, secondSteps;
        size_t const cornerIdx = getFirstCorner(largeCornerIndices, smallCornerIndices, firstSteps, secondSteps);
        CV_Assert(largeHoles_ != nullptr && smallHoles_ != nullptr);

        cv::Point srcLargePos = largeCornerIndices[cornerIdx];
        cv::Point srcSmallPos = smallCornerIndices[cornerIdx];
        // The large grid has one line more when the pattern height is odd. For a 4 x 11 pattern
        // the grids have 6 and 5 lines; on the last turn the small position is already outside, so
        // just the large line is added, and 24 + 20 = 44 centres result.
        while (areIndicesCorrect(srcLargePos, largeHoles_) || areIndicesCorrect(srcSmallPos, smallHoles_)) {
            cv::Point largePos = srcLargePos;
            while (areIndicesCorrect(largePos, largeHoles_)) {
                outHoles.push_back(keypoints_[largeHoles_->at(largePos.y)[largePos.x]]);
                largePos += firstSteps[cornerIdx];
            }
            srcLargePos += secondSteps[cornerIdx];

            cv::Point smallPos = srcSmallPos;
            while (areIndicesCorrect(smallPos, smallHoles_)) {
                outHoles.push_back(keypoints_[smallHoles_->at(smallPos.y)[smallPos.x]]);
                smallPos += firstSteps[cornerIdx];
            }
            srcSmallPos += secondSteps[cornerIdx];
        }
    }

    // Finds the homography that takes the centres to an upright grid with a spacing of 30 from
    // (150, 150), and applies it to the keypoints. This removes perspective for the next attempt.
    // The centres must be row by row, as getHoles gives them, and number at least four.
    static cv::Mat rectifyGrid(cv::Size detectedGridSize, std::vector<cv::Point2f> const& centers,
                               std::vector<cv::Point2f> const& keypoints, std::vector<cv::Point2f>& warpedKeypoints) {
        CV_Assert(!centers.empty());
        float const edgeLength = 30;
        cv::Point2f const offset(150, 150);

        std::vector<cv::Point2f> dstPoints;
        bool const isClockwiseBefore =
            getDirection(centers[0], centers[detectedGridSize.width - 1], centers[centers.size() - 1]) < 0;
        // A grid that runs anticlockwise gets its rows laid out from the bottom up, so that the
        // mapping need not mirror the image. With 6 rows the first one then goes to y = 150 + 30 *
        // 5 = 300 and the last to y = 150.
        int const iStart = isClockwiseBefore ? 0 : detectedGridSize.height - 1;
        int const iEnd = isClockwiseBefore ? detectedGridSize.height : -1;
        int const iStep = isClockwiseBefore ? 1 : -1;
        for (int i = iStart; i != iEnd; i += iStep) {
            for (int j = 0; j < detectedGridSize.width; j++) {
                dstPoints.push_back(offset + cv::Point2f(edgeLength * j, edgeLength * i));
            }
        }

        cv::Mat H = cv::findHomography(cv::Mat(centers), cv::Mat(dstPoints), cv::RANSAC);
        // The zero matrix returned here is not empty, so the caller cannot tell the failure from
        // H.empty(). The cleared keypoints do the work: the next attempt has no points, finds no
        // centres, and nothing is mapped back through the zero matrix.
        if (H.empty()) {
            H = cv::Mat::zeros(3, 3, CV_64FC1);
            warpedKeypoints.clear();
            return H;
        }

        // findAsymmetricGrid passes one vector as both keypoints and warpedKeypoints, so the input
        // is copied and the output is assigned after all of it has been used.
        std::vector<cv::Point2f> const srcKeypoints(keypoints);
        cv::Mat dstKeypointsMat;
        // A 3 x 3 matrix turns each two-value point into three homogeneous values; the conversion
        // below divides by the third.
        cv::transform(cv::Mat(srcKeypoints), dstKeypointsMat, H);
        std::vector<cv::Point2f> dstKeypoints;
        cv::convertPointsFromHomogeneous(dstKeypointsMat, dstKeypoints);
        warpedKeypoints = dstKeypoints;
        return H;
    }

private:
    // The relative neighbourhood graph: i and j are neighbours unless some k is nearer to both.
    // The test is symmetric in i and j and OpenCV's distances are too (a - b is -(b - a) exactly),
    // so each pair is decided once, from distances computed once.
    Graph computeRNG() const {
        size_t const n = keypoints_.size();
        Graph rng(n);
        std::vector<double> distances(n * n, 0.0);
        for (size_t i = 0; i < n; i++) {
            for (size_t j = i + 1; j < n; j++) {
                double const d = cv::norm(keypoints_[i] - keypoints_[j]);
                distances[i * n + j] = d;
                distances[j * n + i] = d;
            }
        }
        for (size_t i = 0; i < n; i++) {
            double const* fromI = &distances[i * n];
            for (size_t j = i + 1; j < n; j++) {
                double const* fromJ = &distances[j * n];
                double const dist = fromI[j];
                bool isNeighbors = true;
                for (size_t k = 0; k < n; k++) {
                    if (k == i || k == j) continue;
                    // Strict comparisons: a point as far away as the pair itself does not part
                    // them. In a square lattice (0,0) and (1,1) are 1.41 apart while (1,0) is 1
                    // from both, so diagonals get no edge and the sides of the squares do.
                    if (fromI[k] < dist && fromJ[k] < dist) {
                        isNeighbors = false;
                        break;
                    }
                }
                if (isNeighbors) rng.addEdge(i, j);
            }
        }
        return rng;
    }

    // Collects the displacement over two edges, from i through n1 to n2. In an asymmetric grid one
    // edge leads to the other interleaved grid and the second leads back: steps of (1,1) and
    // (1,-1) add up to (2,0), a step within one grid.
    void rng2gridGraph(Graph const& rng, std::vector<cv::Point2f>& vectors) const {
        std::vector<std::vector<int>> const neighbours = rng.neighbourLists();
        for (size_t i = 0; i < rng.count(); i++) {
            for (int const n1 : neighbours[i]) {
                for (int const n2 : neighbours[n1]) {
                    size_t const it1 = static_cast<size_t>(n1), it2 = static_cast<size_t>(n2);
                    // Takes each two-edge path from its lower end only and rules out the way back
                    // to i itself.
                    if (i < it2) {
                        cv::Point2f const vec1 = keypoints_[i] - keypoints_[it1];
                        cv::Point2f const vec2 = keypoints_[it1] - keypoints_[it2];
                        // Two nearly equal steps go straight on along a diagonal, and two nearly
                        // opposite ones end close to i. Neither gives a step along a row or a
                        // column, so both are left out.
                        if (cv::norm(vec1 - vec2) < parameters_.minRNGEdgeSwitchDist ||
                            cv::norm(vec1 + vec2) < parameters_.minRNGEdgeSwitchDist) {
                            continue;
                        }
                        // Both signs are stored, so the vectors form clusters in opposite pairs:
                        // two grid directions make the four clusters that findBasis looks for.
                        vectors.push_back(keypoints_[i] - keypoints_[it2]);
                        vectors.push_back(keypoints_[it2] - keypoints_[i]);
                    }
                }
            }
        }
    }

    // Counts, for each sample, the samples in the rectangle around it; only those whose x lies in
    // the rectangle's x range are tested, found among the samples sorted by x with the same
    // comparisons the rectangle makes.
    void filterOutliersByDensity(std::vector<cv::Point2f> const& samples, std::vector<cv::Point2f>& filtered) const {
        // No vectors means that no two neighbouring edges formed a turn, and there is nothing to
        // cluster.
        if (samples.empty()) fail();
        filtered.clear();
        // The sorted copy serves the range search alone. The samples are visited in their own
        // order, and that order is kept in filtered, on which the clustering depends.
        std::vector<cv::Point2f> byX(samples);
        std::sort(byX.begin(), byX.end(), [](cv::Point2f const& a, cv::Point2f const& b) { return a.x < b.x; });
        for (cv::Point2f const& sample : samples) {
            cv::Rect_<float> const rect(sample - cv::Point2f(parameters_.densityNeighborhoodSize) * 0.5,
                                        parameters_.densityNeighborhoodSize);
            float const right = rect.x + rect.width;
            float const bottom = rect.y + rect.height;
            auto first = std::lower_bound(byX.begin(), byX.end(), rect.x,
                                          [](cv::Point2f const& p, float x) { return !(x <= p.x); });
            int neighborsCount = 0;
            // The left and top sides belong to the rectangle, the right and bottom ones do not. A
            // sample normally counts itself, so minDensity includes it.
            for (auto it = first; it != byX.end() && it->x < right; ++it) {
                if (rect.y <= it->y && it->y < bottom) neighborsCount++;
            }
            if (neighborsCount >= parameters_.minDensity) filtered.push_back(sample);
        }
        if (filtered.empty()) fail();
    }

    // Clusters the step vectors, keeps one direction of each opposite pair as basis, and links two
    // keypoints in graph k when their difference falls into the hull of cluster k. Index 0 is the
    // direction along a row and index 1 the one along a column, both in basis and in basisGraphs;
    // findMCS and computeGraphConfidence rely on this.
    void findBasis(std::vector<cv::Point2f> const& samples, std::vector<cv::Point2f>& basis,
                   std::vector<Graph>& basisGraphs) const {
        basis.clear();
        std::vector<int> bestLabels;
        cv::Mat centers;
        int const clustersCount = 4;
        kmeans(samples, clustersCount, parameters_.kmeansAttempts, bestLabels, centers);

        std::vector<int> basisIndices;
        for (int i = 0; i < clustersCount; i++) {
            // maxIdx is the coordinate with the larger magnitude, and the cluster is kept when
            // that one is positive. Of (40,-3) and (-40,3) the first stays; of (2,-38) and (-2,38)
            // the second stays.
            int const maxIdx = (std::fabs(centers.at<float>(i, 0)) < std::fabs(centers.at<float>(i, 1)));
            if (centers.at<float>(i, maxIdx) > 0) {
                basis.push_back(cv::Point2f(centers.at<float>(i, 0), centers.at<float>(i, 1)));
                basisIndices.push_back(i);
            }
        }
        if (basis.size() != 2) fail();
        if (basis[1].x > basis[0].x) {
            std::swap(basis[0], basis[1]);
            // The cluster labels have to follow their vectors, or the samples below would go to
            // the hull of the other direction.
            std::swap(basisIndices[0], basisIndices[1]);
        }
        float const minBasisDif = 2;
        // Two directions that nearly coincide do not span a grid.
        if (cv::norm(basis[0] - basis[1]) < minBasisDif) fail();

        std::vector<std::vector<cv::Point2f>> clusters(2), hulls(2);
        for (int k = 0; k < static_cast<int>(samples.size()); k++) {
            int const label = bestLabels[k];
            int idx = -1;
            if (label == basisIndices[0]) idx = 0;
            if (label == basisIndices[1]) idx = 1;
            if (idx >= 0) {
                // Moves the sample away from its cluster centre by the factor, so a factor above 1
                // leaves a margin around the vectors seen. With 1.1, a vector 10 from the centre
                // is placed 11 from it.
                clusters[idx].push_back(basis[idx] + parameters_.convexHullFactor * (samples[k] - basis[idx]));
            }
        }
        for (size_t i = 0; i < basis.size(); i++) cv::convexHull(cv::Mat(clusters[i]), hulls[i]);

        size_t const n = keypoints_.size();
        basisGraphs.assign(basis.size(), Graph(n));
        Polygon const polygons[2] = {Polygon(hulls[0]), Polygon(hulls[1])};
        // Both orders of a pair are tested, since a hull covers one sign of its direction: when i
        // - j points the wrong way, j - i is the one that may fall inside.
        for (size_t i = 0; i < n; i++) {
            for (size_t j = 0; j < n; j++) {
                if (i == j) continue;
                cv::Point2f const vec = keypoints_[i] - keypoints_[j];
                for (size_t k = 0; k < hulls.size(); k++) {
                    if (polygons[k].test(vec) >= 0) basisGraphs[k].addEdge(i, j);
                }
            }
        }
    }

    // The all-pairs distances of unit edges (-1 where no path), as Floyd-Warshall gives them, from
    // a breadth-first search from every vertex.
    static cv::Mat distances(Graph const& g, std::vector<std::vector<int>> const& neighbours) {
        int const n = static_cast<int>(g.count());
        cv::Mat dm(n, n, CV_32SC1, cv::Scalar(-1));
        // A vertex is queued when its distance changes from -1, which happens once per source, so
        // n entries are enough.
        std::vector<int> queue(n);
        for (int source = 0; source < n; ++source) {
            int* row = dm.ptr<int>(source);
            row[source] = 0;
            int head = 0, tail = 0;
            queue[tail++] = source;
            while (head < tail) {
                int const v = queue[head++];
                for (int const w : neighbours[v]) {
                    if (row[w] < 0) {
                        row[w] = row[v] + 1;
                        queue[tail++] = w;
                    }
                }
            }
        }
        return dm;
    }

    // OpenCV's predecessor of v on the way from `from`: the first vertex k (in ascending order)
    // at one step less from `from` with a unit distance to v, that is, the first such neighbour.
    static int predecessor(cv::Mat const& dm, std::vector<std::vector<int>> const& neighbours, int from, int v) {
        // For v equal to from the distance is 0 and no neighbour has -1, because the neighbours of
        // the source are reached by the search. The result of -1 therefore marks the start of the
        // path.
        int const dist = dm.at<int>(from, v);
        int const* row = dm.ptr<int>(from);
        for (int const k : neighbours[v]) {
            if (row[k] == dist - 1) return k;
        }
        return -1;
    }

    // The longest of the shortest paths follows a full line of the grid, and findMCS uses it as
    // its seed. Returns the index of the graph it lies in: 0 for a row, 1 for a column.
    size_t findLongestPath(std::vector<Graph>& basisGraphs, Path& bestPath) const {
        // A placeholder with length -1, which the first graph replaces, since its largest distance
        // is at least 0.
        std::vector<Path> longestPaths(1);
        std::vector<int> confidences;

        size_t bestGraphIdx = 0;
        for (size_t graphIdx = 0; graphIdx < basisGraphs.size(); graphIdx++) {
            Graph const& g = basisGraphs[graphIdx];
            std::vector<std::vector<int>> const neighbours = g.neighbourLists();
            cv::Mat const distanceMatrix = distances(g, neighbours);

            double maxVal;
            cv::Point maxLoc;
            cv::minMaxLoc(distanceMatrix, nullptr, &maxVal, nullptr, &maxLoc);

            // Strictly longer, so when both graphs have paths of the same length graph 0 keeps its
            // place, and the test below then skips the path of graph 1.
            if (maxVal > longestPaths[0].length) {
                longestPaths.clear();
                confidences.clear();
                bestGraphIdx = graphIdx;
            }
            if (longestPaths.empty() || (maxVal == longestPaths[0].length && graphIdx == bestGraphIdx)) {
                // maxLoc.x is a column of the matrix and maxLoc.y a row. The distances are
                // symmetric, so either may serve as the start; the predecessors are followed in
                // the row of maxLoc.x.
                Path path(maxLoc.x, maxLoc.y, cvRound(maxVal));
                CV_Assert(maxLoc.x >= 0 && maxLoc.y >= 0);
                // OpenCV's computeShortestPath: the predecessors back from the last vertex, the
                // first vertex in place of the one without a predecessor.
                int const from = maxLoc.x;
                std::vector<size_t> reversed;
                int v = maxLoc.y;
                for (;;) {
                    int const p = predecessor(distanceMatrix, neighbours, from, v);
                    if (p < 0) {
                        reversed.push_back(static_cast<size_t>(from));
                        break;
                    }
                    reversed.push_back(static_cast<size_t>(v));
                    v = p;
                }
                // The vertices were collected from the last to the first.
                path.vertices.assign(reversed.rbegin(), reversed.rend());
                longestPaths.push_back(path);

                int conf = 0;
                for (int v2 = 0; v2 < static_cast<int>(path.vertices.size()); v2++) {
                    conf += static_cast<int>(basisGraphs[1 - static_cast<int>(graphIdx)].degree(v2));
                }
                confidences.push_back(conf);
            }
        }

        int maxConf = -1;
        int bestPathIdx = -1;
        for (int i = 0; i < static_cast<int>(confidences.size()); i++) {
            if (confidences[i] > maxConf) {
                maxConf = confidences[i];
                bestPathIdx = i;
            }
        }
        bestPath = longestPaths.at(bestPathIdx);
        // Rows must run towards larger x and columns towards larger y, the directions of the basis
        // vectors. findCandidateHoles subtracts the vector at index 0 and adds it at the last
        // index, which works only with this order.
        bool const needReverse =
            (bestGraphIdx == 0 && keypoints_[bestPath.lastVertex].x < keypoints_[bestPath.firstVertex].x) ||
            (bestGraphIdx == 1 && keypoints_[bestPath.lastVertex].y < keypoints_[bestPath.firstVertex].y);
        if (needReverse) {
            std::swap(bestPath.lastVertex, bestPath.firstVertex);
            std::reverse(bestPath.vertices.begin(), bestPath.vertices.end());
        }
        return bestGraphIdx;
    }

    // Grows a rectangular grid in holes_ from the longest path, one line at a time.
    // minGraphConfidence is set before each series of lines because it depends on the length of
    // the line being added. A refused line leaves the grid smaller than asked for, and
    // isDetectionCorrect judges the outcome.
    void findMCS(std::vector<cv::Point2f> const& basis, std::vector<Graph>& basisGraphs) {
        holes_.clear();
        Path longestPath;
        size_t const bestGraphIdx = findLongestPath(basisGraphs, longestPath);
        std::vector<size_t> holesRow = longestPath.vertices;

        // Drops one vertex at each end, so the row can finish one below the limit: with a limit of
        // 11, a path of 13 becomes 11 and a path of 12 becomes 10. The growing of lines below can
        // make up for the difference.
        while (holesRow.size() > std::max(patternSize_.width, patternSize_.height)) {
            holesRow.pop_back();
            holesRow.erase(holesRow.begin());
        }

        // A path in graph 0 is the first row, and rows are added before columns. Otherwise the
        // path is the first column, each vertex starts its own row, and the order is reversed.
        if (bestGraphIdx == 0) {
            holes_.push_back(holesRow);
            size_t const w = holes_[0].size();
            size_t const h = holes_.size();

            // A new row is accepted from the score it would have if all its points were detected
            // keypoints and the gains and penalties of its links cancelled out.
            parameters_.minGraphConfidence = holes_[0].size() * parameters_.existingVertexGain;
            for (size_t i = h; i < patternSize_.height; i++) addHolesByGraph(basisGraphs, true, basis[1]);

            // New columns have as many points as there are rows by now, so the threshold is
            // computed again after the rows have been added.
            parameters_.minGraphConfidence = holes_.size() * parameters_.existingVertexGain;
            for (size_t i = w; i < patternSize_.width; i++) addHolesByGraph(basisGraphs, false, basis[0]);
        } else {
            holes_.resize(holesRow.size());
            for (size_t i = 0; i < holesRow.size(); i++) holes_[i].push_back(holesRow[i]);

            size_t const w = holes_[0].size();
            size_t const h = holes_.size();

            parameters_.minGraphConfidence = holes_.size() * parameters_.existingVertexGain;
            for (size_t i = w; i < patternSize_.width; i++) addHolesByGraph(basisGraphs, false, basis[0]);

            parameters_.minGraphConfidence = holes_[0].size() * parameters_.existingVertexGain;
            for (size_t i = h; i < patternSize_.height; i++) addHolesByGraph(basisGraphs, true, basis[1]);
        }
    }

    // The points appended by addPoint take part in the search too. Of several at the same distance
    // the lowest index is returned.
    size_t findNearestKeypoint(cv::Point2f pt) const {
        size_t bestIdx = 0;
        double minDist = std::numeric_limits<double>::max();
        for (size_t i = 0; i < keypoints_.size(); i++) {
            double const dist = cv::norm(pt - keypoints_[i]);
            if (dist < minDist) {
                minDist = dist;
                bestIdx = i;
            }
        }
        return bestIdx;
    }

    // Uses the detected point when one is near enough to the expected position, and otherwise
    // appends the position as a guess. A guess has an index at or above the vertex count of the
    // graphs, by which computeGraphConfidence recognises it. Guesses stay in keypoints_ even when
    // their line is not inserted.
    void addPoint(cv::Point2f pt, std::vector<size_t>& points) {
        size_t const ptIdx = findNearestKeypoint(pt);
        if (cv::norm(keypoints_[ptIdx] - pt) > parameters_.minDistanceToAddKeypoint) {
            keypoints_.push_back(pt);
            points.push_back(keypoints_.size() - 1);
        } else {
            points.push_back(ptIdx);
        }
    }

    // Shifts the given row or column by basisVec to predict the next one. line[i] and seeds[i]
    // belong to the same place along the line, so each new point can be checked against the hole
    // it was derived from.
    void findCandidateLine(std::vector<size_t>& line, size_t seedLineIdx, bool addRow, cv::Point2f basisVec,
                           std::vector<size_t>& seeds) {
        line.clear();
        seeds.clear();
        if (addRow) {
            for (size_t i = 0; i < holes_[seedLineIdx].size(); i++) {
                // The sum is a separate value, so it stays valid when addPoint makes keypoints_
                // reallocate.
                cv::Point2f const pt = keypoints_[holes_[seedLineIdx][i]] + basisVec;
                addPoint(pt, line);
                seeds.push_back(holes_[seedLineIdx][i]);
            }
        } else {
            for (size_t i = 0; i < holes_.size(); i++) {
                cv::Point2f const pt = keypoints_[holes_[i][seedLineIdx]] + basisVec;
                addPoint(pt, line);
                seeds.push_back(holes_[i][seedLineIdx]);
            }
        }
        CV_Assert(line.size() == seeds.size());
    }

    // Above is the line before index 0 and below the one after the last; for columns that means
    // left and right.
    void findCandidateHoles(std::vector<size_t>& above, std::vector<size_t>& below, bool addRow, cv::Point2f basisVec,
                            std::vector<size_t>& aboveSeeds, std::vector<size_t>& belowSeeds) {
        above.clear();
        below.clear();
        aboveSeeds.clear();
        belowSeeds.clear();
        findCandidateLine(above, 0, addRow, -basisVec, aboveSeeds);
        size_t const lastIdx = addRow ? holes_.size() - 1 : holes_[0].size() - 1;
        findCandidateLine(below, lastIdx, addRow, basisVec, belowSeeds);
        CV_Assert(below.size() == above.size());
        CV_Assert(belowSeeds.size() == aboveSeeds.size());
        CV_Assert(below.size() == belowSeeds.size());
    }

    // Looks for vertices already placed in the grid. Repeats within newCenters are not looked for
    // here; the count of distinct vertices in isDetectionCorrect covers them.
    static bool areCentersNew(std::vector<size_t> const& newCenters, std::vector<std::vector<size_t>> const& holes) {
        for (size_t const c : newCenters) {
            for (std::vector<size_t> const& row : holes) {
                if (row.end() != std::find(row.begin(), row.end(), c)) return false;
            }
        }
        return true;
    }

    // Adds the better of the two candidate lines when at least one reaches the minimum: with a
    // minimum of 4, scores of 5 and 7 insert below. Equal scores favour above. The line has one
    // point per column or per row, so the grid stays rectangular.
    static void insertWinner(float aboveConfidence, float belowConfidence, float minConfidence, bool addRow,
                             std::vector<size_t> const& above, std::vector<size_t> const& below,
                             std::vector<std::vector<size_t>>& holes) {
        // Returns quietly, without an error: the grid simply stops growing on this call.
        if (aboveConfidence < minConfidence && belowConfidence < minConfidence) return;
        if (addRow) {
            if (aboveConfidence >= belowConfidence) {
                // A line that reuses a vertex of the grid has folded back onto it, so the whole
                // attempt is given up.
                if (!areCentersNew(above, holes)) fail();
                holes.insert(holes.begin(), above);
            } else {
                if (!areCentersNew(below, holes)) fail();
                holes.insert(holes.end(), below);
            }
        } else {
            if (aboveConfidence >= belowConfidence) {
                if (!areCentersNew(above, holes)) fail();
                for (size_t i = 0; i < holes.size(); i++) holes[i].insert(holes[i].begin(), above[i]);
            } else {
                if (!areCentersNew(below, holes)) fail();
                for (size_t i = 0; i < holes.size(); i++) holes[i].insert(holes[i].end(), below[i]);
            }
        }
    }

    // Scores a candidate line by how well the graphs support it; guessed points add nothing. For a
    // row of 4 from detected seeds whose last point is a guess, three seed links, three existing
    // points and two links along the row are counted.
    float computeGraphConfidence(std::vector<Graph> const& basisGraphs, bool addRow, std::vector<size_t> const& points,
                                 std::vector<size_t> const& seeds) const {
        CV_Assert(points.size() == seeds.size());
        float confidence = 0;
        size_t const vCount = basisGraphs[0].count();
        CV_Assert(basisGraphs[0].count() == basisGraphs[1].count());

        for (size_t i = 0; i < seeds.size(); i++) {
            if (seeds[i] < vCount && points[i] < vCount) {
                // addRow serves as the index: a new row is linked to its seeds by graph 1, the
                // column direction, and a new column by graph 0. The links along the new line
                // below use the other graph.
                if (!basisGraphs[addRow].adjacent(seeds[i], points[i])) {
                    confidence += parameters_.vertexPenalty;
                } else {
                    confidence += parameters_.vertexGain;
                }
            }
            if (points[i] < vCount) confidence += parameters_.existingVertexGain;
        }
        for (size_t i = 1; i < points.size(); i++) {
            if (points[i - 1] < vCount && points[i] < vCount) {
                if (!basisGraphs[!addRow].adjacent(points[i - 1], points[i])) {
                    confidence += parameters_.edgePenalty;
                } else {
                    confidence += parameters_.edgeGain;
                }
            }
        }
        return confidence;
    }

    // Adds at most one line. Both sides are scored before either is inserted, so they compete on
    // the same state of the grid.
    void addHolesByGraph(std::vector<Graph> const& basisGraphs, bool addRow, cv::Point2f basisVec) {
        std::vector<size_t> above, below, aboveSeeds, belowSeeds;
        findCandidateHoles(above, below, addRow, basisVec, aboveSeeds, belowSeeds);
        float const aboveConfidence = computeGraphConfidence(basisGraphs, addRow, above, aboveSeeds);
        float const belowConfidence = computeGraphConfidence(basisGraphs, addRow, below, belowSeeds);
        insertWinner(aboveConfidence, belowConfidence, parameters_.minGraphConfidence, addRow, above, below, holes_);
    }

    // Removes the links between neighbouring holes from both graphs and leaves their vertices in
    // place, so vertex indices stay valid for the second search.
    void eraseUsedGraph(std::vector<Graph>& basisGraphs) const {
        for (size_t i = 0; i < holes_.size(); i++) {
            for (size_t j = 0; j < holes_[i].size(); j++) {
                for (size_t k = 0; k < basisGraphs.size(); k++) {
                    // The comparison with the last row must come first, as it guards the access to
                    // row i + 1. A guessed hole in the first argument makes adjacent fail the
                    // attempt; holes_ then still contains this first grid, which
                    // findAsymmetricGrid uses to rectify the points.
                    if (i != holes_.size() - 1 && basisGraphs[k].adjacent(holes_[i][j], holes_[i + 1][j])) {
                        basisGraphs[k].removeEdge(holes_[i][j], holes_[i + 1][j]);
                    }
                    if (j != holes_[i].size() - 1 && basisGraphs[k].adjacent(holes_[i][j], holes_[i][j + 1])) {
                        basisGraphs[k].removeEdge(holes_[i][j], holes_[i][j + 1]);
                    }
                }
            }
        }
    }

    // Compares the two grids with the pattern: one takes every other line, so a height of 11
    // splits into 6 and 5 lines. It also sets largeHoles_ and smallHoles_, which
    // getAsymmetricHoles needs.
    bool isDetectionCorrect() {
        if (holes_.size() < holes2_.size() || holes_[0].size() < holes2_[0].size()) {
            largeHoles_ = &holes2_;
            smallHoles_ = &holes_;
        } else {
            largeHoles_ = &holes_;
            smallHoles_ = &holes2_;
        }

        size_t const largeWidth = patternSize_.width;
        size_t const largeHeight = static_cast<size_t>(std::ceil(patternSize_.height / 2.));
        size_t const smallWidth = patternSize_.width;
        size_t const smallHeight = static_cast<size_t>(std::floor(patternSize_.height / 2.));

        // A grid may have been found with rows and columns exchanged. For 4 x 11 the large grid is
        // accepted as 6 rows of 4 or as 4 rows of 6; when the row count does not fit the first
        // form, the expected sizes are exchanged.
        size_t sw = smallWidth, sh = smallHeight, lw = largeWidth, lh = largeHeight;
        if (largeHoles_->size() != largeHeight) std::swap(lh, lw);
        if (smallHoles_->size() != smallHeight) std::swap(sh, sw);
        if (largeHoles_->size() != lh || smallHoles_->size() != sh) return false;

        std::vector<size_t> vertices;
        for (size_t i = 0; i < largeHoles_->size(); i++) {
            if (largeHoles_->at(i).size() != lw) return false;
            vertices.insert(vertices.end(), largeHoles_->at(i).begin(), largeHoles_->at(i).end());
            if (i < smallHoles_->size()) {
                if (smallHoles_->at(i).size() != sw) return false;
                vertices.insert(vertices.end(), smallHoles_->at(i).begin(), smallHoles_->at(i).end());
            }
        }
        // The sizes alone do not show whether the grids share a vertex. For 4 x 11 there must be
        // 24 + 20 = 44 distinct ones.
        std::sort(vertices.begin(), vertices.end());
        size_t const distinct = static_cast<size_t>(std::unique(vertices.begin(), vertices.end()) - vertices.begin());
        return distinct == largeHeight * largeWidth + smallHeight * smallWidth;
    }

    static bool areIndicesCorrect(cv::Point pos, std::vector<std::vector<size_t>> const* points) {
        // Tested before the casts, because the corner walks step by -1 and a negative position
        // would turn into a huge index.
        if (pos.y < 0 || pos.x < 0) return false;
        return static_cast<size_t>(pos.y) < points->size() && static_cast<size_t>(pos.x) < points->at(pos.y).size();
    }

    // Describes the four corners in turn: the two border segments that meet there, its position
    // with x as column and y as row, the step along a line and the step to the next line. A given
    // index then stands for the same sense of rotation in both grids.
    void getCornerSegments(std::vector<std::vector<size_t>> const& points, std::vector<std::vector<Segment>>& segments,
                           std::vector<cv::Point>& cornerIndices, std::vector<cv::Point>& firstSteps,
                           std::vector<cv::Point>& secondSteps) const {
        segments.clear();
        cornerIndices.clear();
        firstSteps.clear();
        secondSteps.clear();
        int const h = static_cast<int>(points.size());
        int const w = static_cast<int>(points[0].size());
        // A corner needs a neighbour in both directions.
        if (!(h >= 2 && w >= 2)) fail();

        auto const kp = [&](int row, int col) { return keypoints_[points[row][col]]; };
        segments.push_back({{kp(1, 0), kp(0, 0)}, {kp(0, 0), kp(0, 1)}});
        cornerIndices.push_back(cv::Point(0, 0));
        firstSteps.push_back(cv::Point(1, 0));
        secondSteps.push_back(cv::Point(0, 1));

        segments.push_back({{kp(0, w - 2), kp(0, w - 1)}, {kp(0, w - 1), kp(1, w - 1)}});
        cornerIndices.push_back(cv::Point(w - 1, 0));
        firstSteps.push_back(cv::Point(0, 1));
        secondSteps.push_back(cv::Point(-1, 0));

        segments.push_back({{kp(h - 2, w - 1), kp(h - 1, w - 1)}, {kp(h - 1, w - 1), kp(h - 1, w - 2)}});
        cornerIndices.push_back(cv::Point(w - 1, h - 1));
        firstSteps.push_back(cv::Point(-1, 0));
        secondSteps.push_back(cv::Point(0, -1));

        segments.push_back({{kp(h - 1, 1), kp(h - 1, 0)}, {kp(h - 1, 0), kp(h - 2, 0)}});
        cornerIndices.push_back(cv::Point(0, h - 1));
        firstSteps.push_back(cv::Point(0, -1));
        secondSteps.push_back(cv::Point(1, 0));

        bool const isClockwise = getDirection(kp(0, 0), kp(0, w - 1), kp(h - 1, w - 1)) < 0;
        // For an anticlockwise grid the corner order is reversed and the two steps are exchanged,
        // so the walk turns the same way in the image. The first entry is then the corner (0, h -
        // 1) with steps (1, 0) along the row and (0, -1) to the next.
        if (!isClockwise) {
            std::reverse(segments.begin(), segments.end());
            std::reverse(cornerIndices.begin(), cornerIndices.end());
            std::reverse(firstSteps.begin(), firstSteps.end());
            std::reverse(secondSteps.begin(), secondSteps.end());
            std::swap(firstSteps, secondSteps);
        }
    }

    // Chooses the corner of the large grid at which the listing begins. A corner is an insider
    // when a corner segment of the small grid crosses one of its own segments; the choice is an
    // outsider followed by an insider.
    size_t getFirstCorner(std::vector<cv::Point>& largeCornerIndices, std::vector<cv::Point>& smallCornerIndices,
                          std::vector<cv::Point>& firstSteps, std::vector<cv::Point>& secondSteps) const {
        std::vector<std::vector<Segment>> largeSegments;
        std::vector<std::vector<Segment>> smallSegments;
        getCornerSegments(*largeHoles_, largeSegments, largeCornerIndices, firstSteps, secondSteps);
        // Overwrites the steps of the call before, so getAsymmetricHoles walks both grids with the
        // steps of the small one.
        getCornerSegments(*smallHoles_, smallSegments, smallCornerIndices, firstSteps, secondSteps);

        size_t const cornersCount = 4;
        CV_Assert(largeSegments.size() == cornersCount);

        bool isInsider[cornersCount];
        for (size_t i = 0; i < cornersCount; i++) isInsider[i] = doesIntersectionExist(largeSegments[i], smallSegments);

        int cornerIdx = 0;
        bool waitOutsider = true;
        // First moves on until the next corner is an outsider, then until the next one is an
        // insider. With insiders at 0 and 3, the index goes 0, 1, 2 and stops there, because
        // corner 3 is an insider.
        for (;;) {
            if (waitOutsider) {
                if (!isInsider[(cornerIdx + 1) % cornersCount]) waitOutsider = false;
            } else {
                if (isInsider[(cornerIdx + 1) % cornersCount]) break;
            }
            cornerIdx = (cornerIdx + 1) % cornersCount;
        }
        return cornerIdx;
    }

    // The candidates come first, at the same indices as the graph vertices, and guesses are
    // appended behind them. Nothing is removed, so indices stored in the holes remain valid.
    std::vector<cv::Point2f> keypoints_;
    // Indices into keypoints_ by row and column. After findHoles has run to its end, this is the
    // second grid found and holes2_ the first.
    std::vector<std::vector<size_t>> holes_;
    std::vector<std::vector<size_t>> holes2_;
    // Points at holes_ or holes2_ of this same object, so a copied Finder would refer to the grids
    // of the original.
    std::vector<std::vector<size_t>>* largeHoles_ = nullptr;
    std::vector<std::vector<size_t>>* smallHoles_ = nullptr;
    cv::Size_<size_t> const patternSize_;
    cv::CirclesGridFinderParameters parameters_;
};

}  // namespace

double pointPolygonTest(std::vector<cv::Point2f> const& polygon, cv::Point2f point) {
    return Polygon(polygon).test(point);
}

// Runs the attempts in parallel with the results of a serial run: the random state at the start of
// each is computed beforehand, and the winner is chosen in attempt order. Fills labels and centers
// from the best attempt and returns its compactness, the sum of squared distances.
double kmeans(std::vector<cv::Point2f> const& samples, int clusters, int attempts, std::vector<int>& labels,
              cv::Mat& centers) {
    int const K = clusters;
    // Mat(samples).reshape(1, 0) is one row of two values for a single sample.
    int const N = samples.size() == 1 ? 2 : static_cast<int>(samples.size());
    attempts = std::max(attempts, 1);
    CV_Assert(K > 0);
    CV_CheckGE(N, K, "There can't be more clusters than elements");
    // A single sample counts as N = 2 and may pass the check before this one; it is stopped here,
    // before the loops read a second point that does not exist.
    CV_Assert(samples.size() > 1);

    // A Point2f is two floats in sequence, so the samples can be read as one array with two values
    // each.
    float const* data = reinterpret_cast<float const*>(samples.data());
    double epsilon = FLT_EPSILON;
    epsilon *= epsilon;
    int maxCount = 100;
    // With a single cluster the random start has no influence: the second pass computes the mean
    // of all samples, and more attempts would repeat it.
    if (K == 1) {
        attempts = 1;
        maxCount = 2;
    }

    cv::Vec2f box[KMEANS_DIMS];
    for (int j = 0; j < KMEANS_DIMS; j++) box[j] = cv::Vec2f(data[j], data[j]);
    for (int i = 1; i < N; i++) {
        float const* sample = data + i * KMEANS_DIMS;
        for (int j = 0; j < KMEANS_DIMS; j++) {
            float const v = sample[j];
            box[j][0] = std::min(box[j][0], v);
            box[j][1] = std::max(box[j][1], v);
        }
    }

    // Each attempt draws K * dims uniforms, all at its start.
    cv::RNG& shared = cv::theRNG();
    // A copy is stepped ahead while the shared generator keeps its state; that one is set after
    // the attempts, to the value a serial run would leave.
    cv::RNG advance = shared;
    std::vector<uint64_t> states(attempts + 1);
    for (int a = 0; a < attempts; a++) {
        states[a] = advance.state;
        // One step per number that the attempt draws. With 4 clusters of two coordinates, each
        // attempt starts 8 steps after the one before.
        for (int d = 0; d < K * KMEANS_DIMS; d++) advance.next();
    }
    states[attempts] = advance.state;

    std::vector<KmeansAttempt> results(attempts);
    cv::parallel_for_(cv::Range(0, attempts), [&](cv::Range const& range) {
        for (int a = range.start; a < range.end; a++) {
            kmeansAttempt(data, N, K, box, states[a], epsilon, maxCount, results[a]);
        }
    });

    double bestCompactness = DBL_MAX;
    int best = -1;
    for (int a = 0; a < attempts; a++) {
        if (results[a].failed) {
            // A serial run would have stopped after this attempt, so the shared generator is left
            // where that attempt's draws end.
            shared.state = states[a + 1];
            CV_Error(cv::Error::StsAssert, "kmeans: empty cluster");
        }
        // Strictly smaller, so the earliest of equally good attempts wins. A compactness of NaN
        // never wins, which is how best can still be -1 below.
        if (results[a].compactness < bestCompactness) {
            bestCompactness = results[a].compactness;
            best = a;
        }
    }
    shared.state = states[attempts];
    if (best < 0) CV_Error(cv::Error::StsNoConv, "kmeans: no attempt converged");
    labels = results[best].labels;
    centers.create(K, KMEANS_DIMS, CV_32F);
    std::copy(results[best].centers.begin(), results[best].centers.end(), centers.ptr<float>());
    return bestCompactness;
}

// Tries the candidates as they are and, if that fails, once more after straightening them with the
// partial grid found. True means a complete pattern; on false, centres holds whatever partial grid
// the last attempt left, possibly none.
bool findAsymmetricGrid(std::vector<cv::Point2f> const& candidates, cv::Size patternSize,
                        std::vector<cv::Point2f>& centres) {
    cv::CirclesGridFinderParameters parameters;
    parameters.gridType = cv::CirclesGridFinderParameters::ASYMMETRIC_GRID;

    std::vector<cv::Point2f> points(candidates);
    std::vector<cv::Point2f> centers;
    bool isValid = false;
    int const attempts = 2;
    size_t const minHomographyPoints = 4;
    cv::Mat H;
    for (int i = 0; i < attempts; i++) {
        centers.clear();
        // A new Finder for each attempt, because the search leaves guessed points and changed
        // parameters behind.
        Finder boxFinder(patternSize, points, parameters);
        try {
            if (boxFinder.findHoles()) {
                boxFinder.getAsymmetricHoles(centers);
                isValid = true;
                break;
            }
        } catch (SearchFailure const&) {
            // as OpenCV's: the next attempt
        } catch (cv::Exception const&) {
        }
        // Reached after a failed attempt of either kind, an incomplete grid or an error. The
        // partial grid is the base for the rectification or, after the last attempt, the result.
        boxFinder.getHoles(centers);
        if (i != attempts - 1) {
            // A homography needs at least four point pairs, so with fewer centres a second attempt
            // is not possible.
            if (centers.size() < minHomographyPoints) break;
            // Replaces points by their rectified positions, and from then on the centres found are
            // in rectified coordinates too.
            H = Finder::rectifyGrid(boxFinder.getDetectedGridSize(), centers, points, points);
        }
    }

    // H is set only when a second attempt was prepared; its centres go back to image coordinates
    // through the inverse. After success on the first attempt H is empty, and the centres are in
    // the image already.
    if (!centers.empty() && !H.empty()) {
        cv::Mat orgPointsMat;
        cv::transform(centers, orgPointsMat, H.inv());
        cv::convertPointsFromHomogeneous(orgPointsMat, centers);
    }
    centres = centers;
    return isValid;
}

}  // namespace circlesgrid
