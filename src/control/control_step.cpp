// One control step: measurement, start-up counter, protection, islanding detection
// and PLL in every step; then the disabled, voltage-ramp or current-control branch;
// last the output record. A step whose input array holds an invalid element runs none
// of this (HoldOnInvalidInputs).
//
// Two guards stop a value that is not finite inside the step (from a damaged state: valid
// inputs and a state the steps wrote never give one): one on the quantities the protection
// monitors compare, one on the modulator's inputs and compare values. A failed guard ends
// the step as an invalid-input step does: converter disabled and locked out for 2500 steps.
#include <cfloat>
#include <cmath>

#include "qm47_ctrl.h"
#include "signals/input_validity.h"

namespace {
constexpr double kStartupSteps = 5000;      // 0.75 s before the converter may run
constexpr double kTripStartupCounter = 2500; // start-up counter after a trip (0.375 s lockout)
constexpr double kVoltageRampStep = 0.0003; // pu per control period

// True when x is neither infinite nor NaN (the test the input check uses).
bool finite(double x) { return std::fabs(x) <= DBL_MAX; }

// The quantities the protection monitors compare against their levels: a NaN would fail
// every comparison and so never trip. One sum tests them all (it is NaN or infinite when
// any term is; the terms are voltages and a frequency, far below overflow).
bool protectedQuantitiesFinite(const ControllerState& s)
{
    return finite(s.meas.dcVoltageKvSlow + s.seq.posSeqMagnitudeSlow + s.seq.gridFrequency +
                  s.avg.lineVoltageRmsFiltered[0] + s.avg.lineVoltageRmsFiltered[1] +
                  s.avg.lineVoltageRmsFiltered[2]);
}

// The modulator's inputs and its compare values, and the current references behind the
// command. A NaN command selects no region and would leave the last compare values in
// force; a NaN compare value passes the clamp; a NaN current target freezes its ramp (and
// is held through the voltage ramp, where it does not reach the command yet). The DC-link
// inverse is left out: it is infinite at 0 V, where the modulator never uses it.
bool modulationFinite(const ControllerState& s)
{
    return finite(s.cc.voltageCmdAlpha + s.cc.voltageCmdBeta + s.cc.dcLinkVoltage + s.np.npOffset +
                  s.svm.compareUpper[0] + s.svm.compareUpper[1] + s.svm.compareUpper[2] + s.svm.compareLower[0] +
                  s.svm.compareLower[1] + s.svm.compareLower[2] + s.cc.activeCurrentSetpoint +
                  s.cc.currentRefDTarget + s.cc.currentRefD + s.cc.currentRefQ + s.frt.activeCurrentBoundLv);
}
} // namespace

// The step and its two separate stages. On x86-64 Linux each is compiled twice, for
// the baseline instruction set and for processors with AVX, and the loader picks one
// copy per stage once, by the processor. AVX has three-operand forms of the same
// instructions, which spare most register copies; both copies give the same bits (no
// fused multiply-add or other operation changes). Each copy has every operation it
// calls inlined into it, so that the AVX copy runs no baseline code. The copies are
// local to this file: a call from elsewhere enters through ControlStep.
#if defined(__GNUC__) && !defined(__clang__) && defined(__x86_64__) && defined(__linux__)
#define QM47_STEP_STAGE __attribute__((noinline, flatten, target_clones("avx", "default")))
#elif defined(__GNUC__)
#define QM47_STEP_STAGE __attribute__((noinline))
#else
#define QM47_STEP_STAGE
#endif

namespace {
QM47_STEP_STAGE void runControlStep(QM47Ctrl& c, const double* inputs, double* outputs)
{
    c.RunControlStep(inputs, outputs);
}
QM47_STEP_STAGE void measureGrid(QM47Ctrl& c) { c.MeasureGrid(); }
QM47_STEP_STAGE void runPll(QM47Ctrl& c) { c.RunPll(); }
} // namespace

void QM47Ctrl::ControlStep(const double* inputs, double* outputs) { runControlStep(*this, inputs, outputs); }

void QM47Ctrl::RunControlStep(const double* inputs, double* outputs)
{
    if (!qm47::inputsValid(inputs)) {
        HoldOnInvalidInputs();
        WriteOutputs(outputs);
        return;
    }

    LoadInputs(inputs);
    qm47::rereadStateAfterThis();
    SelectRating();
    measureGrid(*this);

    step.startupCounter = step.startupCounter + 1;
    if (step.startupCounter >= kStartupSteps) step.startupCounter = kStartupSteps;

    MonitorProtections();
    DetectIslanding();
    runPll(*this);

    if (!protectedQuantitiesFinite(*this)) {
        HoldOnInvalidInputs();
        WriteOutputs(outputs);
        return;
    }

    const bool enabled = in.runCommand == 1 && prot.overVoltageTrip == 0 && prot.underVoltageTrip == 0
                         && prot.overFrequencyTrip == 0 && prot.underFrequencyTrip == 0
                         && prot.dcOverVoltageTrip == 0 && prot.dcUnderVoltageTrip == 0
                         && island.islandingTrip == 0 && step.startupCounter >= kStartupSteps;

    if (enabled) {
        step.controlEnabled = 1;
        if (step.voltageRampDone != 1) {
            // Voltage ramp: bring the d-axis feed-forward up to the grid voltage with the
            // current controllers held at zero.
            const double d = step.voltageFeedForwardD - seq.posSeqMagnitudeFast;
            if (d != 0) {
                if (std::fabs(d) <= kVoltageRampStep) {
                    step.voltageFeedForwardD = seq.posSeqMagnitudeFast;
                    step.voltageRampDone = 1;
                } else if (d < 0) {
                    step.voltageFeedForwardD = step.voltageFeedForwardD + kVoltageRampStep;
                } else if (d > 0) {
                    step.voltageFeedForwardD = step.voltageFeedForwardD - kVoltageRampStep;
                }
            }
            cc.currentIntegralD = 0;
            cc.currentIntegralQ = 0;
            step.currentControlRunning = 0;
            cc.currentKp = 0;
            cc.currentKi = 0;
            cc.reactiveRefTarget = 0;
            cc.currentRefD = 0;
            cc.currentRefQ = 0;
            avg.prefaultAverageRestarted = 0;
        } else {
            DetectPhaseVoltages();
            // While a line voltage is coming back, feed forward the unfiltered
            // decoupled magnitude, which follows the return faster.
            if (presence.lineVoltageRecovering[0] == 1 || presence.lineVoltageRecovering[1] == 1
                || presence.lineVoltageRecovering[2] == 1) {
                step.voltageFeedForwardD = seq.decoupledMagnitudeFast;
            } else {
                step.voltageFeedForwardD = seq.posSeqMagnitudeFast;
            }
            step.currentControlRunning = 1;
            UpdateRideThrough();
            ConvertSetpoints();
            if (frt.lvActive == 1) {
                ApplyLowVoltageReferences();
            } else if (frt.hvActive == 1) {
                ApplyHighVoltageReferences();
            } else {
                ApplyReactivePowerMode();
            }
            UpdateCurrentReferences();
            cc.currentKp = 0.4;
            cc.currentKi = 0.01;
        }
        BalanceNeutralPoint();
        RunCurrentControllers();
        Modulate();
        if (!modulationFinite(*this)) HoldOnInvalidInputs();
    } else {
        ResetControllers();
    }

    WriteOutputs(outputs);
}

void QM47Ctrl::HoldOnInvalidInputs()
{
    // Nothing of the input array is loaded and no measurement, protection, islanding
    // or PLL stage runs, so every filter, average, counter, timer and the phase history
    // keep what they held. The converter is disabled as by a line-voltage trip: the
    // controllers are reset and the start-up counter, without its increment, goes back
    // to 2500 if it stood higher, so that 2500 valid steps pass before the next enable.
    if (step.startupCounter > kTripStartupCounter) step.startupCounter = kTripStartupCounter;
    ResetControllers();
}

void QM47Ctrl::ResetControllers()
{
    // Disabled: reset the controllers so the next enable starts from a defined state.
    step.voltageRampDone = 0;
    cc.currentRefD = 0;
    cc.currentRefQ = 0;
    cc.reactiveRefRamped = 0;
    cc.currentIntegralD = 0;
    cc.currentIntegralQ = 0;
    cc.currentRefDRamp = 0;
    step.voltageFeedForwardD = 0;
    step.currentControlRunning = 0;
    avg.prefaultAverageRestarted = 0;
    cc.notchDIn1 = 0;
    cc.notchDIn2 = 0;
    cc.notchDOut1 = 0;
    cc.notchDOut2 = 0;
    cc.notchQIn1 = 0;
    cc.notchQIn2 = 0;
    cc.notchQOut1 = 0;
    cc.notchQOut2 = 0;
    step.controlEnabled = 0;
}
