#pragma once

#include <opencv2/core.hpp>

#include <vector>

// The asymmetric grid search over blob centres that cv::findCirclesGrid runs with
// CALIB_CB_ASYMMETRIC_GRID and its default CirclesGridFinderParameters, ported step for step from
// OpenCV 4.6 (calib3d's circlesgrid.cpp and the search loop of calibinit.cpp, and the random-centre
// k-means of core's kmeans.cpp) so that it gives the same found flag and the same points to the
// bit, and draws from cv::theRNG() exactly as that search does, leaving it in the same state.
//
// What differs is the structure of the work, never an operation that decides a result:
//  - the neighbourhood graphs are adjacency matrices instead of maps of sets;
//  - the relative neighbourhood graph compares distances computed once a pair;
//  - the longest shortest path comes from a breadth-first search from every vertex (the same
//    distances as OpenCV's Floyd-Warshall on unit edges) and one row of predecessors;
//  - the density filter counts neighbours among the samples sorted by x;
//  - the k-means attempts, independent once each knows the random state it starts from (each draws
//    the same number of uniforms), run in parallel with OpenCV's arithmetic, and the first best
//    attempt wins as in OpenCV's sequential loop.
namespace circlesgrid {

// One search: true when the grid is found. centres are what cv::findCirclesGrid gives: the grid's
// points when found, else the partial grid it had (possibly none).
bool findAsymmetricGrid(std::vector<cv::Point2f> const& candidates, cv::Size patternSize,
                        std::vector<cv::Point2f>& centres);

// cv::kmeans(Mat(samples).reshape(1, 0), clusters, labels, TermCriteria(), attempts,
// KMEANS_RANDOM_CENTERS, centers): the same labels, centres (clusters x 2, CV_32F) and compactness,
// and the same draws from cv::theRNG(). Throws cv::Exception where cv::kmeans refuses the samples
// (fewer than the clusters).
double kmeans(std::vector<cv::Point2f> const& samples, int clusters, int attempts, std::vector<int>& labels,
              cv::Mat& centers);

// cv::pointPolygonTest(polygon, point, false) for a polygon of float points: 1 inside, 0 on its
// border, -1 outside.
double pointPolygonTest(std::vector<cv::Point2f> const& polygon, cv::Point2f point);

}  // namespace circlesgrid
