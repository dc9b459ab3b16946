#pragma once

#include <opencv2/core.hpp>

#include <vector>

// The snapshot store in the single precision the solvers take: entry k of each list of a
// snapshot comes from index k of the stored lists, so object point and centres stay paired.
struct SolveInput {
    // imagePointsRight is null for a single-camera solve.
    SolveInput(std::vector<std::vector<cv::Point3d>> const& objectPointsD,
               std::vector<std::vector<cv::Point2d>> const& imagePointsLeftD,
               std::vector<std::vector<cv::Point2d>> const* imagePointsRightD);

    // Both solvers stop after 200 iterations or when the change falls below DBL_EPSILON.
    static cv::TermCriteria criteria();

    std::vector<std::vector<cv::Point3f>> objectPoints;
    std::vector<std::vector<cv::Point2f>> imagePointsLeft;
    std::vector<std::vector<cv::Point2f>> imagePointsRight;
};
