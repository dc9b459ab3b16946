#pragma once

#include <opencv2/core.hpp>

#include <string>
#include <vector>

// Automatic choice of views from a sequence: sharp ones, each new against those kept before it,
// and a spread of poses when more qualify than may be used.
namespace batch {

// Where the grid lies in the frame and how it is turned, in units that compare across frames.
struct PoseSignature {
    cv::Point2d centre;  // grid centre, as fractions of the frame width and height
    double size = 0;     // log of the grid's extent against the frame's
    cv::Point2d tilt;    // log length ratios of the grid's first to last row and column
};

// The grid's signature in a frame of `frameSize`; the centres in the detector's order.
PoseSignature signatureOf(std::vector<cv::Point2d> const& centres, cv::Size pattern, cv::Size frameSize);

// How far apart two signatures are, in thresholds: below 1 the views are repeats of each other.
double poseDistance(PoseSignature const& a, PoseSignature const& b);

// Sharpness of the grid: the variance of the Laplacian inside the grid's hull, made independent
// of the grid's scale and contrast. Blur lowers it steeply.
double gridSharpness(cv::Mat const& frame, std::vector<cv::Point2d> const& centres);

enum class Verdict { Kept, NoTarget, Unreadable, Blurred, Repeat, BeyondLimit, IllConditioned };
char const* verdictName(Verdict verdict);

struct Candidate {
    double sharpness = 0;
    PoseSignature signature;
    std::vector<cv::Point2d> centres;  // detected, in the detector's order
};

// How views are chosen: photos are each taken on purpose, a video's consecutive frames are mostly
// near copies of each other.
enum class Choice {
    Photos,  // every sharp photo on the absolute measure; no repeat test
    Video,   // blurred against the sequence's median, repeats by grid positions
    All,     // every candidate (--keep_all)
};

// A sharpness below this share of the sequence's median marks a video frame as blurred.
constexpr double BLUR_SHARE = 0.5;
// A photo whose sharpness is below this is blurred, whatever the other photos are: about the
// measure of a Gaussian blur of 1.4 pixels (a sharp grid measures about 1.5, 1 pixel of blur 0.11,
// 2 pixels 0.02, whatever the grid's size in the frame).
constexpr double MIN_PHOTO_SHARPNESS = 0.05;
// A video frame each of whose circle centres lies closer than this share of the frame diagonal to
// its place in a view kept before repeats that view: 2 % is 16 pixels in 640 x 480. (The largest
// distance, not the mean: a turn of the sheet about its centre moves the outer circles only.)
constexpr double REPEAT_SHARE = 0.02;

// The largest distance between corresponding centres of two detections, in pixels.
double largestCentreDistance(std::vector<cv::Point2d> const& a, std::vector<cv::Point2d> const& b);

struct Choosing {
    Choice choice = Choice::Video;
    int maxViews = 40;
    cv::Size frameSize;  // working size, for the repeat distance
};

// What decided a verdict: the sharpness and the threshold it missed, or the view it repeats.
struct VerdictDetail {
    Verdict verdict = Verdict::Kept;
    double threshold = 0;  // Blurred: the sharpness needed
    long repeats = -1;     // Repeat: the candidate it repeats
    double distance = 0;   // Repeat: largest centre distance to it, pixels
};

// The verdict of every candidate (all frames with a detected grid, in order): blurred, then (for a
// video) repeats against the views kept before, then at most maxViews of the rest, spread over the
// poses.
std::vector<VerdictDetail> chooseViews(std::vector<Candidate> const& candidates, Choosing const& how);

}  // namespace batch
