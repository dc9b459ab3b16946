/*
 * Validates a calibration's point lists and converts them to the double matrices the solve works
 * on. toViewPoints checks nothing itself and indexes imagePoints by the size of objectPoints, so
 * the same lists must have passed checkViewLists first.
 */
#include "ViewPoints.h"

namespace solver {

void checkViewLists(std::vector<std::vector<cv::Point3f>> const& objectPoints,
                    std::vector<std::vector<cv::Point2f>> const& imagePoints,
                    std::vector<std::vector<cv::Point2f>> const* secondImagePoints) {
    int const views = static_cast<int>(objectPoints.size());
    CV_Assert(views > 0);
    // The view counts must agree before the loop, which indexes every list by the count of
    // objectPoints.
    CV_CheckEQ(views, static_cast<int>(imagePoints.size()), "");
    if (secondImagePoints != nullptr) CV_CheckEQ(views, static_cast<int>(secondImagePoints->size()), "");
    for (int i = 0; i < views; ++i) {
        if (objectPoints[i].empty())
            CV_Error(cv::Error::StsBadSize, "objectPoints should not contain empty vector of vectors of points");
        if (imagePoints[i].empty())
            CV_Error(cv::Error::StsBadSize, "imagePoints1 should not contain empty vector of vectors of points");
        CV_CheckEQ(static_cast<int>(objectPoints[i].size()), static_cast<int>(imagePoints[i].size()),
                   "Number of object and image points must be equal");
        if (secondImagePoints == nullptr) continue;
        // An empty second view counts as -1 points, so it fails this comparison (StsError), as
        // in the dense solver, not an emptiness check of its own.
        int const numberOfObjectPoints = static_cast<int>(objectPoints[i].size());
        // The object count is at least 1 here, so a plain 0 would fail too; -1 only changes the
        // number the message reports.
        int const numberOfImage2Points =
            (*secondImagePoints)[i].empty() ? -1 : static_cast<int>((*secondImagePoints)[i].size());
        CV_CheckEQ(numberOfObjectPoints, numberOfImage2Points, "Number of object and image(2) points must be equal");
    }
}

std::vector<ViewPoints> toViewPoints(std::vector<std::vector<cv::Point3f>> const& objectPoints,
                                     std::vector<std::vector<cv::Point2f>> const& imagePoints) {
    std::vector<ViewPoints> views(objectPoints.size());
    for (size_t i = 0; i < objectPoints.size(); ++i) {
        // The inner Mat is only a header over the vector's memory; convertTo allocates the n x 1
        // result and keeps the channels, so the views do not depend on the input lists afterwards.
        cv::Mat(objectPoints[i]).convertTo(views[i].object, CV_64F);
        cv::Mat(imagePoints[i]).convertTo(views[i].image, CV_64F);
    }
    return views;
}

}  // namespace solver
