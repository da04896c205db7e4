// Current references from the power setpoints, their ramps, the two PI current
// controllers with their notch filter, and the stationary-frame voltage command.
#include <cmath>

#include "lanes.h"
#include "numeric.h"
#include "qm47_ctrl.h"

using qm47::clamp;
using qm47::clampSym;
using qm47::rateLimit;

namespace {
constexpr double kRatedAmplitude = 1.414213562373;      // pu, one rated current amplitude
constexpr double kErrorLimit = 1.414213562373;          // pu
constexpr double kIntegratorLimit = 0.82024386617634;   // 0.58 rated amplitudes
constexpr double kOutputLimit = 2.05060966544085;       // 1.45 rated amplitudes
constexpr double kReactiveStepCap = 0.00021213203435595; // one rated amplitude per second
constexpr double kCurrentFilterWeight = 0.4851936006509391; // 1000 Hz
} // namespace

void QM47Ctrl::ConvertSetpoints()
{
    // During ride-through, and before a prefault voltage exists, the setpoints hold.
    if (avg.prefaultVoltage > 0 && frt.lvActive == 0 && frt.hvActive == 0) {
        const double b = (rating.ratedPower * avg.prefaultVoltage) * 1.2247448714;
        cc.reactiveCurrentSetpoint = (in.reactivePowerSetpoint * kRatedAmplitude) / b;
        cc.activeCurrentSetpoint = (in.activePowerSetpoint * kRatedAmplitude) / b;
    }
    cc.reactiveCurrentSetpoint = clampSym(cc.reactiveCurrentSetpoint, meas.currentLimit);
    cc.activeCurrentSetpoint = clampSym(cc.activeCurrentSetpoint, meas.currentLimit);
}

void QM47Ctrl::UpdateCurrentReferences()
{
    cc.currentRefDTarget = clampSym(cc.activeCurrentSetpoint, meas.currentLimit);
    cc.currentRefDTarget = clampSym(cc.currentRefDTarget, std::fabs(frt.activeCurrentBoundLv));
    cc.currentRefDTarget = clampSym(cc.currentRefDTarget, std::fabs(frt.activeCurrentBoundHv));

    if (frt.lvActive == 1 || frt.hvActive == 1 || frt.lvRecoveryActive == 1 || frt.hvRecoveryActive == 1) {
        cc.activeRampStep = 0.5 * meas.currentLimit;
        cc.reactiveRampStep = 0.5 * meas.currentLimit;
    } else {
        cc.activeRampStep = (cc.activeRampRate * kRatedAmplitude) / (rating.ratedPower * 6666.666666666667);
        if (in.reactivePowerMode == 2) {
            cc.reactiveRampStep = 0.5 * meas.currentLimit;
        } else {
            cc.reactiveRampStep = clamp((cc.reactiveRampRate * kRatedAmplitude) / (rating.ratedPower * 6666.666666666667),
                                        kReactiveStepCap, 0);
        }
    }

    rateLimit(cc.currentRefDRamp, cc.currentRefDTarget, cc.activeRampStep);
    // The magnitude rises only as fast as the ramp; a smaller setpoint acts at once.
    cc.currentRefD = clampSym(cc.activeCurrentSetpoint, std::fabs(cc.currentRefDRamp));
    rateLimit(cc.reactiveRefRamped, cc.reactiveRefTarget, cc.reactiveRampStep);
    rateLimit(cc.perturbationRamped, island.islandingPerturbation, in.perturbationStep);
    cc.currentRefQ = cc.reactiveRefRamped + cc.perturbationRamped;
}

void QM47Ctrl::RunCurrentControllers()
{
    // Current of the shunt filter capacitor at the grid voltage and frequency.
    cc.reactiveFeedForward = seq.gridVoltagePu * 1.414213562373 * rating.ratedVoltage * 0.004860982294551476
                             * seq.gridFrequency * meas.currentBaseInverse;

    // Both axes' filters side by side, d in lane 0 and q in lane 1 (their limits stay
    // scalar: as branches they add no latency to the controller's chain).
    using qm47::Pair;
    const Pair filtered = qm47::lowPass(Pair{cc.currentDFiltered, cc.currentQFiltered},
                                        Pair{meas.currentD, meas.currentQ}, kCurrentFilterWeight);
    cc.currentDFiltered = filtered[0];
    cc.currentQFiltered = filtered[1];

    // d axis.
    cc.currentErrorD = qm47::clampSymMostlyInside(cc.currentRefD - cc.currentDFiltered, kErrorLimit);
    qm47::integrate(cc.currentIntegralD, cc.currentErrorD, cc.currentKi, kIntegratorLimit);
    cc.piOutputD = qm47::clampSymMostlyInside(cc.currentErrorD * cc.currentKp + cc.currentIntegralD, kOutputLimit);

    // q axis.
    cc.currentErrorQ = qm47::clampSymMostlyInside((cc.currentRefQ + cc.reactiveFeedForward) - cc.currentQFiltered, kErrorLimit);
    qm47::integrate(cc.currentIntegralQ, cc.currentErrorQ, cc.currentKi, kIntegratorLimit);
    cc.piOutputQ = qm47::clampSymMostlyInside(cc.currentErrorQ * cc.currentKp + cc.currentIntegralQ, kOutputLimit);

    // The notch filters, direct form I; the memory keeps the two previous inputs and
    // outputs as computed (unlimited).
    const Pair x = {cc.piOutputD, cc.piOutputQ};
    const Pair in1 = {cc.notchDIn1, cc.notchQIn1}, in2 = {cc.notchDIn2, cc.notchQIn2};
    const Pair out1 = {cc.notchDOut1, cc.notchQOut1}, out2 = {cc.notchDOut2, cc.notchQOut2};
    const Pair y = ((in.notchB0 * x + in.notchB1 * in1) + in.notchB2 * in2) - in.notchA1 * out1 - in.notchA2 * out2;
    cc.notchDIn2 = in1[0];
    cc.notchQIn2 = in1[1];
    cc.notchDIn1 = x[0];
    cc.notchQIn1 = x[1];
    cc.notchDOut2 = out1[0];
    cc.notchQOut2 = out1[1];
    cc.notchDOut1 = y[0];
    cc.notchQOut1 = y[1];

    cc.notchOutputD = qm47::clampSymMostlyInside(y[0], kOutputLimit);
    cc.voltageRefD = qm47::clampSymMostlyInside(cc.notchOutputD + step.voltageFeedForwardD, kOutputLimit);
    cc.notchOutputQ = qm47::clampSymMostlyInside(y[1], kOutputLimit);
    cc.voltageRefQ = qm47::clampSymMostlyInside(cc.notchOutputQ, kOutputLimit);

    // Voltage command in volts, stationary frame, with the negative-sequence voltage
    // fed forward, limited per component (a square) by the DC link.
    const double vd = rating.ratedVoltage * cc.voltageRefD;
    const double vq = rating.ratedVoltage * cc.voltageRefQ;
    cc.dcLinkVoltage = meas.dcVoltageKv * 1000;
    cc.dcVoltageInverse = 1 / cc.dcLinkVoltage; // infinite at 0 V; the modulator then never uses it
    const double alpha = vd * pll.cosGridAngle - vq * pll.sinGridAngle;
    const double beta = vq * pll.cosGridAngle + vd * pll.sinGridAngle;
    cc.voltageCmdAlpha = seq.negSeqPhaseAlpha * rating.ratedVoltage + alpha;
    cc.voltageCmdBeta = seq.negSeqPhaseBeta * rating.ratedVoltage + beta;
    const double limit = cc.dcLinkVoltage * 0.666666667;
    cc.voltageCmdAlpha = qm47::clampSymMostlyInside(cc.voltageCmdAlpha, limit);
    cc.voltageCmdBeta = qm47::clampSymMostlyInside(cc.voltageCmdBeta, limit);
}
