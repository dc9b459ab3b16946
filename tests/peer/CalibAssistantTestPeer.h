#pragma once

#include "CalibAssistant.h"

#include <opencv2/core.hpp>

// Read access to an assistant's private state. Callers must not use the assistant on other
// threads at the same time.
class CalibAssistantTestPeer {
public:
    static cv::Mat goal(const CalibAssistant& assistant) { return assistant.goal; }
    static const std::vector<cv::Mat>& poses(const CalibAssistant& assistant) { return assistant.poses; }
    static float scale(const CalibAssistant& assistant) { return assistant.scale; }
    static float score(const CalibAssistant& assistant) { return assistant.score; }
    static int poseIndex(const CalibAssistant& assistant) { return assistant.poseIndex; }
    static cv::Mat homography(const CalibAssistant& assistant) { return assistant.homography; }
    static const std::vector<cv::Point2f>& patternPoints(const CalibAssistant& assistant) {
        return assistant.patternPoints;
    }
    static const std::vector<cv::Point2f>& patternOutline(const CalibAssistant& assistant) {
        return assistant.patternOutline;
    }
};
