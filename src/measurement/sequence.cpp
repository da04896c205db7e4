// Positive/negative sequence decomposition in a decoupled double synchronous frame,
// the voltage magnitudes and the frequency estimate.
#include <cmath>

#include "numeric.h"
#include "qm47_ctrl.h"

using qm47::clamp;
using qm47::lowPass;

// Splits the measured line voltages into positive and negative sequence and derives from them the
// voltage magnitudes, the grid frequency and the length of a grid period. The data runs through
// filtered state in seq: decoupling leaves d/q values in two counter-rotating frames,
// reconstruction turns them back into phase vectors and magnitudes, and the frequency estimate
// divides by that magnitude. The three methods therefore have to run in this order, once per
// control step, with the pll sines and cosines already set.
void QM47Ctrl::DecoupleSequences()
{
    const double* v = meas.lineVoltageFiltered;
    const double s = pll.sinTheta, c = pll.cosTheta;
    const double s2 = pll.sin2Theta, c2 = pll.cos2Theta;

    seq.lineSetBeta = (v[1] - v[2]) * 0.577350269;
    seq.lineSetAlpha = (2 * v[0] - v[1] - v[2]) * 0.333333333;

    // The positive frame turns with +theta and the negative one with -theta, so the two pairs
    // differ only in the sign of s.
    seq.vdPos = s * seq.lineSetBeta + seq.lineSetAlpha * c;
    seq.vqPos = seq.lineSetBeta * c - s * seq.lineSetAlpha;
    seq.vdNeg = -s * seq.lineSetBeta + seq.lineSetAlpha * c;
    seq.vqNeg = seq.lineSetBeta * c + s * seq.lineSetAlpha;

    // Each frame is cleaned of the other sequence's double-frequency ripple with the
    // other frame's filtered values of the previous step.
    seq.vdPosDecoupled = seq.vdPos - seq.vdNegFiltered * c2 - seq.vqNegFiltered * s2;
    seq.vqPosDecoupled = seq.vqPos + s2 * seq.vdNegFiltered - seq.vqNegFiltered * c2;
    // The vqPosFiltered terms are left out, which is exact only while the frame is aligned with
    // the positive sequence and that value is zero.
    seq.vdNegDecoupled = seq.vdNeg - seq.vdPosFiltered * c2;
    seq.vqNegDecoupled = seq.vqNeg - seq.vdPosFiltered * s2;

    // Filtering comes after all four decoupled values, so that both frames are corrected with
    // values of the same step.
    lowPass(seq.vdPosFiltered, seq.vdPosDecoupled, 0.03);
    lowPass(seq.vdNegFiltered, seq.vdNegDecoupled, 0.03);
    lowPass(seq.vqPosFiltered, seq.vqPosDecoupled, 0.03);
    lowPass(seq.vqNegFiltered, seq.vqNegDecoupled, 0.03);
}

void QM47Ctrl::ReconstructSequences()
{
    const double s = pll.sinTheta, c = pll.cosTheta;

    seq.posSeqAlpha = seq.vdPosFiltered * c - s * seq.vqPosFiltered;
    seq.posSeqBeta = seq.vqPosFiltered * c + s * seq.vdPosFiltered;
    seq.posSeqLineVoltage[0] = seq.posSeqAlpha;
    seq.posSeqLineVoltage[1] = -0.5 * seq.posSeqAlpha + 0.866025404 * seq.posSeqBeta;
    seq.posSeqLineVoltage[2] = -0.5 * seq.posSeqAlpha - 0.866025404 * seq.posSeqBeta;

    // The same way back for the unfiltered decoupled values, giving a magnitude without the lag of
    // the 0.03 filters.
    seq.decoupledAlpha = c * seq.vdPosDecoupled - s * seq.vqPosDecoupled;
    seq.decoupledBeta = seq.vqPosDecoupled * c + s * seq.vdPosDecoupled;
    seq.decoupledLineVoltage[0] = seq.decoupledAlpha;
    seq.decoupledLineVoltage[1] = -0.5 * seq.decoupledAlpha + 0.866025404 * seq.decoupledBeta;

    seq.negSeqAlpha = c * seq.vdNegFiltered + s * seq.vqNegFiltered;
    seq.negSeqBeta = -s * seq.vdNegFiltered + seq.vqNegFiltered * c;
    seq.negSeqLineVoltage[0] = seq.negSeqAlpha;
    seq.negSeqLineVoltage[1] = -0.5 * seq.negSeqAlpha + 0.866025404 * seq.negSeqBeta;

    // Line-voltage set to the phase-voltage vector of phase a.
    seq.negSeqPhaseAlpha = (2 * seq.negSeqLineVoltage[0] + seq.negSeqLineVoltage[1]) * 0.333333333;
    seq.negSeqPhaseBeta = seq.negSeqLineVoltage[1] * 0.577350269;
    // A line amplitude of 1.4142 gives a phase amplitude of 0.8165, smaller by the square root of
    // 3.
    seq.posSeqPhaseAlpha = (2 * seq.posSeqLineVoltage[0] + seq.posSeqLineVoltage[1]) * 0.333333333;
    seq.posSeqPhaseBeta = seq.posSeqLineVoltage[1] * 0.577350269;

    double m = std::sqrt(seq.posSeqPhaseAlpha * seq.posSeqPhaseAlpha + seq.posSeqPhaseBeta * seq.posSeqPhaseBeta);
    // The floor keeps the divisions in EstimateFrequency away from zero when the voltage is gone.
    if (0.001 >= m) m = 0.001;
    seq.posSeqMagnitude = m;
    lowPass(seq.posSeqMagnitudeFast, seq.posSeqMagnitude, 0.4851936006509391);     // 1000 Hz
    lowPass(seq.posSeqMagnitudeMedium, seq.posSeqMagnitudeFast, 0.03);
    lowPass(seq.posSeqMagnitudeSmooth, seq.posSeqMagnitudeMedium, 0.5857011709556799); // 1500 Hz
    lowPass(seq.posSeqMagnitudeSlow, seq.posSeqMagnitude, 0.004690286525712019);    // 5 Hz

    seq.decoupledPhaseAlpha = (2 * seq.decoupledLineVoltage[0] + seq.decoupledLineVoltage[1]) * 0.333333333;
    seq.decoupledPhaseBeta = seq.decoupledLineVoltage[1] * 0.577350269;
    double md = std::sqrt(seq.decoupledPhaseBeta * seq.decoupledPhaseBeta + seq.decoupledPhaseAlpha * seq.decoupledPhaseAlpha);
    if (0.001 >= md) md = 0.001;
    seq.decoupledMagnitude = md;
    lowPass(seq.decoupledMagnitudeFast, seq.decoupledMagnitude, 0.4851936006509391); // 1000 Hz
}

void QM47Ctrl::EstimateFrequency()
{
    // The previous unit vector must be read before it is overwritten below.
    const double pb = seq.posSeqUnitBeta;
    const double pa = seq.posSeqUnitAlpha;
    seq.posSeqUnitBeta = clamp(seq.posSeqPhaseBeta / seq.posSeqMagnitude, 1, -1);
    seq.posSeqUnitAlpha = clamp(seq.posSeqPhaseAlpha / seq.posSeqMagnitude, 1, -1);
    // Cross product of successive unit vectors, the sine of the angle advanced: at 50 Hz 0.04711
    // for 0.04712 rad, which reads as about 50.007 Hz.
    seq.posSeqAngleStep = seq.posSeqUnitBeta * pa - pb * seq.posSeqUnitAlpha;
    lowPass(seq.posSeqAngleStepFiltered, seq.posSeqAngleStep, 0.027496877972992738); // 30 Hz
    lowPass(seq.posSeqAngleStepSlow, seq.posSeqAngleStepFiltered, 0.005);
    seq.gridFrequency = seq.posSeqAngleStepSlow * 6666.666666666667 / 6.28;

    // Whole control periods per grid period; outside 40..70 Hz (or NaN) the 40 Hz-ish
    // fallback keeps the RMS window bounded.
    const double f = seq.gridFrequency;
    if (f >= 40 && f <= 70) {
        // Adding 0.5 rounds to nearest: 50 Hz gives 133, and the range limits give 167 and 95.
        seq.samplesPerPeriod = qm47::truncate(6666.666666666667 / f + 0.5);
    } else {
        seq.samplesPerPeriod = 166;
    }
}
