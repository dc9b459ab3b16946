/*
 * Narrows double-precision point lists to float once, at construction, and supplies the stopping
 * rule for the solves.
 */
#include "engine/SolveInput.h"

#include <cfloat>

namespace {

template <typename To, typename From>
std::vector<std::vector<To>> toSinglePrecision(std::vector<std::vector<From>> const& lists) {
    std::vector<std::vector<To>> converted;
    converted.reserve(lists.size());
    // An empty list still adds an empty entry, so outer indices keep matching across the lists.
    for (auto const& list : lists) converted.emplace_back(list.begin(), list.end());
    return converted;
}

}  // namespace

SolveInput::SolveInput(std::vector<std::vector<cv::Point3d>> const& objectPointsD,
                       std::vector<std::vector<cv::Point2d>> const& imagePointsLeftD,
                       std::vector<std::vector<cv::Point2d>> const* imagePointsRightD)
    : objectPoints(toSinglePrecision<cv::Point3f>(objectPointsD)),
      imagePointsLeft(toSinglePrecision<cv::Point2f>(imagePointsLeftD)) {
    // A null pointer leaves imagePointsRight with no entries at all, not one empty list per
    // snapshot.
    if (imagePointsRightD != nullptr) imagePointsRight = toSinglePrecision<cv::Point2f>(*imagePointsRightD);
}

cv::TermCriteria SolveInput::criteria() {
    return cv::TermCriteria(cv::TermCriteria::COUNT + cv::TermCriteria::EPS, 200, DBL_EPSILON);
}
