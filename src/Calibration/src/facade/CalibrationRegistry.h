#pragma once

#include "Calibrator.h"

#include <memory>
#include <string>
#include <vector>

namespace Calibration {

// One facade call's hold on a registered calibrator: while it exists, a deletion waits and the
// calibrator stays alive. An identifier that is not registered logs "Element %d does not exist."
// and gives an empty lease.
class Lease {
public:
    explicit Lease(int id);
    Lease(int id, bool quiet);  // quiet: an unknown identifier is not logged
    ~Lease();
    Lease(Lease const&) = delete;
    Lease& operator=(Lease const&) = delete;

    explicit operator bool() const { return calibrator != nullptr; }
    Calibrator* operator->() const { return calibrator.get(); }
    Calibrator& operator*() const { return *calibrator; }

private:
    std::shared_ptr<Calibrator> calibrator;
};

// The refusal of NewCalibrator's arguments, as its error line without the level ("Cannot create a
// calibrator: ..."), or an empty text when they are usable.
std::string creationRefusal(int patternWidth, int patternHeight, float hdist, int mode, int imgWidth, int imgHeight);

// The refusal of a calibrate call's model code (one of MODEL_CLASSIC, MODEL_RATIONAL, MODEL_FULL),
// as its error line without the level, or an empty text for a known model.
std::string modelRefusal(int model);

// Sets the quality of the Base64 DetectPattern's output, in force until the next call sets another,
// and returns the encoding parameters with it.
std::vector<int> storeJpegQuality(int quality);

}  // namespace Calibration
