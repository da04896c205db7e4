// The controller's description as an IEEE/Cigre model: model information, signals and
// parameters (taken from the controller's signal table), the layout of the state kept in
// the instance's DoubleStates, and the checks of a parameter set.
#pragma once

#include <cstdint>

#include "qm47_ctrl.h"
#include "qm47trx/ieee_cigre_interface.h"

namespace qm47::cigre {

constexpr double kControlPeriod = 0.00015; // s, one Model_Outputs call

// DoubleStates[0] holds the layout of the block that follows it (the controller state),
// the last element the checksum of that block (state_checksum.h).
// The layout number changes with the size of the state; kStateRevision is raised by hand
// when the state changes in any other way, so that a saved state never meets a build
// that reads it differently.
constexpr double kStateRevision = 2;
constexpr double kStateLayout = kStateRevision * 100000 + kControllerStateDoubles;
constexpr int kChecksumElement = 1 + kControllerStateDoubles;
constexpr int kDoubleStates = kChecksumElement + 1;

// The model's static description, built once from the signal table and never changed.
const CigreModelInfo& ModelInfo();

// Result of a parameter check: the interface's return code and a message ("" when the
// code is 0) that stays valid until the next check on the same thread.
struct CheckResult {
    int32_t code;
    const char* message;
};

// Checks a parameter block in ParametersInfo order (kParameterCount doubles).
CheckResult CheckParameterValues(const double* parameters);

} // namespace qm47::cigre
