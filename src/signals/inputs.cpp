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

// Block copy of n doubles, four at a time (one 256-bit move each way where the processor
// has them, two 128-bit moves elsewhere), the rest one at a time.
typedef double FourDoubles __attribute__((vector_size(32), aligned(8)));
inline void copyDoubles(double* to, const double* from, int n)
{
    int k = 0;
    for (; k + 4 <= n; k += 4) {
        FourDoubles v;
        std::memcpy(&v, from + k, sizeof v);
        std::memcpy(to + k, &v, sizeof v);
    }
    for (; k < n; ++k) to[k] = from[k];
}
} // namespace

void QM47Ctrl::LoadInputs(const double* x)
{
    // Each element read once, before the first write into the state (which the compiler
    // cannot tell from a write into the array).
    const double va = x[0], vb = x[1], vc = x[2], vdc = x[3], v2 = x[4];
    double i1[3], i2[3], im[3];
    for (int k = 0; k < 3; ++k) {
        i1[k] = x[5 + k];
        i2[k] = x[8 + k];
        im[k] = x[11 + k];
    }
    const double p = x[15], q = x[16], run = x[17], ratedVoltage = x[18], ratedPower = x[19];
    const double mode = x[20], pf = x[21], islanding = x[22];

    // Line voltages: difference of two phase voltages, scaled afterwards.
    in.lineVoltageVolts[0] = (va - vb) * 1000;
    in.lineVoltageVolts[1] = (vb - vc) * 1000;
    in.lineVoltageVolts[2] = (vc - va) * 1000;
    in.dcVoltageVolts = vdc * 1000;
    in.capacitorVoltage2Volts = v2 * 1000;
    in.capacitorVoltage1Volts = (vdc * 1000) - (v2 * 1000);
    for (int k = 0; k < 3; ++k) {
        in.phaseCurrentAmps[k] = (i1[k] * 1000) + (i2[k] * 1000);
        in.meteringCurrentAmps[k] = im[k] * 1000;
    }

    in.activePowerSetpoint = p;
    in.reactivePowerSetpoint = q;
    in.runCommand = run;
    rating.ratedVoltage = ratedVoltage;
    modes.droopVoltageSetpoint = ratedVoltage;
    rating.ratedPower = ratedPower;
    in.reactivePowerMode = mode;
    in.powerFactorSetting = pf;
    in.antiIslandingEnable = islanding;

    // The protection and ride-through settings, elements 25..50, are laid out in the
    // state as in the array: one block copy.
    static_assert(offsetof(SignalInputs, highVoltageThreshold) - offsetof(SignalInputs, underVoltageLevel1)
                      == (50 - 25) * sizeof(double),
                  "settings in element order");
    copyDoubles(&in.underVoltageLevel1, x + 25, 26);

    std::memcpy(&in.nominalPhaseStep, &kFixedParameters, sizeof kFixedParameters);
}
