// Loading of the host's input array into the controller state, kV/kA into V/A, and
// the fixed parameters, re-established every control step.
#include <cstddef>
#include <cstring>

#include "qm47_ctrl.h"

namespace {
// The fixed parameters, in their order in SignalInputs.
struct FixedParameters {
    double nominalPhaseStep = 0.0075;
    double nominalFrequency = 50;
    double lvReactiveCurrentFactor = 1.15;
    double pllProportionalGain = 0.0002;
    double pllIntegralGain = 7e-7;
    double perturbationStep = 2.0;
    double droopIntegralGain = 0.004;
    double droopProportionalGain = 3.0;
    // Notch at 810 Hz in the current controllers (bilinear transform at 150 us).
    double notchB0 = 0.8000809146075734;
    double notchB1 = -1.177487110800074;
    double notchB2 = 0.779036800355739;
    double notchA1 = -1.177487110800074;
    double notchA2 = 0.5791177149633124;
};
static_assert(offsetof(SignalInputs, notchA2) - offsetof(SignalInputs, nominalPhaseStep)
                  == sizeof(FixedParameters) - sizeof(double),
              "the fixed parameters close SignalInputs in this order");
alignas(16) constexpr FixedParameters kFixedParameters{};
} // namespace

void QM47Ctrl::LoadInputs(const double* inputs)
{
    // Elements 0..22 read before the first write into the state, which the compiler
    // cannot tell from a write into the array (it would read some of them twice).
    double x[23];
    std::memcpy(x, inputs, sizeof x);

    // Line voltages: difference of two phase voltages, scaled afterwards.
    in.lineVoltageVolts[0] = (x[0] - x[1]) * 1000;
    in.lineVoltageVolts[1] = (x[1] - x[2]) * 1000;
    in.lineVoltageVolts[2] = (x[2] - x[0]) * 1000;
    in.dcVoltageVolts = x[3] * 1000;
    in.capacitorVoltage2Volts = x[4] * 1000;
    in.capacitorVoltage1Volts = (x[3] * 1000) - (x[4] * 1000);
    for (int k = 0; k < 3; ++k) {
        in.phaseCurrentAmps[k] = (x[5 + k] * 1000) + (x[8 + k] * 1000);
        in.meteringCurrentAmps[k] = x[11 + k] * 1000;
    }

    in.activePowerSetpoint = x[15];
    in.reactivePowerSetpoint = x[16];
    in.runCommand = x[17];
    rating.ratedVoltage = x[18];
    modes.droopVoltageSetpoint = x[18];
    rating.ratedPower = x[19];
    in.reactivePowerMode = x[20];
    in.powerFactorSetting = x[21];
    in.antiIslandingEnable = x[22];

    // The protection and ride-through settings, elements 25..50, are laid out in the
    // state as in the array: one block copy.
    static_assert(offsetof(SignalInputs, highVoltageThreshold) - offsetof(SignalInputs, underVoltageLevel1)
                      == (50 - 25) * sizeof(double),
                  "settings in element order");
    std::memcpy(&in.underVoltageLevel1, inputs + 25, 26 * sizeof(double));

    std::memcpy(&in.nominalPhaseStep, &kFixedParameters, sizeof kFixedParameters);
}
