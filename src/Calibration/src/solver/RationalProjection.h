#pragma once

#include "ViewPoints.h"

namespace solver {

// The projection of a view's points through a camera with up to eight distortion terms (k1, k2,
// p1, p2, k3, k4, k5, k6; no thin prism, no tilt), the model of cv::projectPoints, with its
// derivatives in one pass.
//
// `intrinsics`: fx, fy, cx, cy, k1, k2, p1, p2, k3, k4, k5, k6. `pose`: rotation vector, then
// translation. `residuals` gets projected - observed, x and y of each point in turn (2n values).
// `jacobian`, when not null, gets the 2n x (6 + freeIntrinsics) derivatives of the residuals in
// column-major order: by the pose, then by the first `freeIntrinsics` (at most 12) intrinsics.
// Returns the sum of squared residuals.
double projectRational(ViewPoints const& view, double const* intrinsics, double const* pose, int freeIntrinsics,
                       double* residuals, double* jacobian);

}  // namespace solver
