#pragma once

#include "CalibAssistant.h"

#include <opencv2/core.hpp>

// Read access to an assistant's private state. Callers must not use the assistant on other
// threads at the same time.
class CalibAssistantTestPeer {
public:
    static cv::Mat goal(CalibAssistant const& assistant) { return assistant.goal; }
    static std::vector<cv::Mat> const& poses(CalibAssistant const& assistant) { return assistant.poses; }
    static float scale(CalibAssistant const& assistant) { return assistant.scale; }
    static float score(CalibAssistant const& assistant) { return assistant.score; }
    static int poseIndex(CalibAssistant const& assistant) { return assistant.poseIndex; }
    static cv::Mat homography(CalibAssistant const& assistant) { return assistant.homography; }
    static std::vector<cv::Point2f> const& patternPoints(CalibAssistant const& assistant) {
        return assistant.patternPoints;
    }
    static std::vector<cv::Point2f> const& patternOutline(CalibAssistant const& assistant) {
        return assistant.patternOutline;
    }
};
