#pragma once

#include "LensquireExport.h"

#include <opencv2/core.hpp>

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

// Guided capture: leads the operator through the poses of a pose-model file. It draws the current
// pose on each frame, scores detections against it and moves on when one matches.
//
// A pose is the list of 44 centres that the target's circles had in one snapshot of an earlier
// calibration, in the detector's order. Poses are drawn through the homography that maps the
// reference layout of the target sheet onto the current pose.
//
// Every public operation holds the mutex, so an assistant can be started, drawn, scored and
// advanced from different threads. States: inactive and stopped (poseIndex -1: nothing drawn,
// nothing valid), running (0 .. poseCount - 1), finished (poseCount: the last pose still shown).
class LENSQUIRE_EXPORT CalibAssistant {
public:
    static constexpr int SCORE_TH = 150;  // a detection scoring below this matches the pose

    // Lifecycle
    CalibAssistant(int const& width, int const& height, int const& patternWidth, int const& patternHeight);
    ~CalibAssistant();
    CalibAssistant(CalibAssistant const&) = delete;
    CalibAssistant& operator=(CalibAssistant const&) = delete;

    // Pose model. Start leaves the assistant inactive when the file cannot be loaded or holds no
    // poses. A parse error, a missing key or a value of the wrong kind raises the JSON library's
    // error, and a pose whose centre count differs from the target's raises OpenCV's; the
    // assistant is then inactive too.
    void Start(std::string const& path);
    // False, with nothing changed, when the file cannot be opened or a pose is not a column of
    // two-channel float points.
    bool LoadModel(std::string const& path);

    // Sequence
    bool Next();  // true when no pose is left
    void Reset();
    void Stop();
    int GetRemainingPoseCount();
    int GetGoal();

    // Scoring: true when the detected centres match the current pose (score below SCORE_TH).
    bool CheckValidity(std::vector<cv::Point2d> const& points);

    // Draws the current pose, the sheet and the score bar onto a frame of the assistant's size.
    void DrawPose(cv::Mat& frame);

private:
    friend class CalibAssistantTestPeer;  // lets the tests check the pose and the drawing's geometry

    void InitDefaultPattern();  // the reference layout of the target sheet

    // Callers hold the mutex.
    bool loadModelLocked(std::string const& path);
    void startLocked(std::string const& path);
    void showPoseLocked(int index);  // makes pose index the goal and fits the homography
    void deactivateLocked();
    void DrawPattern(cv::Mat& frame);
    void drawScoreBar(cv::Mat& frame) const;

    std::mutex mutex;                                 // held by every public operation
    std::chrono::steady_clock::time_point startTime;  // phase origin of the overlay's pulsation
    float score = 10000.0f;                           // last validity score; 10000 stands for no match
    float scale = 1.0f;                               // model-to-frame scale of the last LoadModel
    int poseIndex = -1;
    int poseCount = -2;
    int const imgWidth;
    int const imgHeight;
    cv::Mat goal;                             // current pose: N x 1, CV_32FC2
    std::vector<cv::Mat> poses;               // the loaded poses, rescaled to the frame size
    cv::Mat homography;                       // 3 x 3 CV_64F, reference layout to goal
    std::vector<cv::Point2f> patternPoints;   // the 44 circle centres of the reference layout
    std::vector<cv::Point2f> patternOutline;  // sheet corners, then the two ends of the corner cut
    int const patternWidth;                   // circles a row: groups the rings' colours
    int const patternHeight;
};
