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

enum class Verdict { Kept, NoTarget, Unreadable, Blurred, Repeat, BeyondLimit };
char const* verdictName(Verdict verdict);

struct Candidate {
    double sharpness = 0;
    PoseSignature signature;
};

// A sharpness below this share of the sequence's median marks a frame as blurred.
constexpr double BLUR_SHARE = 0.5;

// The verdict of every candidate (all frames with a detected grid, in order): blurred against the
// median, then repeats against the views kept before, then at most maxViews of the rest, spread
// over the poses.
std::vector<Verdict> chooseViews(std::vector<Candidate> const& candidates, int maxViews);

}  // namespace batch
