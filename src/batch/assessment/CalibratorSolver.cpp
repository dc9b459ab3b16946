/*
 * Wraps the library's Calibrator as the function that CrossValidation calls to solve one half of
 * the views.
 */
#include "assessment/CalibratorSolver.h"

#include "Calibrator.h"

namespace batch::assessment {

CrossValidation::HalfSolver calibratorHalfSolver(cv::Size pattern, double hdist, bool withTargetShape) {
    // Captured by value, so the function can outlive the arguments.
    return
        [pattern, hdist, withTargetShape](CameraModel const& start, int model, std::vector<AssessedView> const& half) {
            if (start.fisheye) CV_Error(cv::Error::StsBadArg, "the library's solver takes the pinhole models only");
            // Each call has its own Calibrator, since halves are solved on several threads. Of
            // `start` only the image size goes into it.
            Calibrator calibrator(pattern, static_cast<float>(hdist), Calibrator::MONOCULAR, start.size.width,
                                  start.size.height);
            for (AssessedView const& view : half) {
                // An 11 x 7 pattern needs 77 centres in each view.
                if (static_cast<int>(view.image.size()) != pattern.area())
                    CV_Error(cv::Error::StsBadArg, "a view does not hold the pattern's centres");
                calibrator.AddPoints(view.image);
            }
            float const rms = withTargetShape ? calibrator.ComputeCalibrationWithTargetShape(model)
                                              : calibrator.ComputeCalibration(model);
            // Throwing makes the cross-validation leave out this split.
            if (rms < 0 || calibrator.GetStatus() != Calibrator::STATUS_COMPLETED)
                CV_Error(cv::Error::StsError, "the solve of a half was refused");
            return CameraModel{calibrator.GetK().clone(), calibrator.GetDistCoefs().clone(), start.size};
        };
}

}  // namespace batch::assessment
