// Measurement front end: per-unit bases, line-voltage conditioning, the raw voltage
// vector with its angle-step frequency, the d-q currents, the DC link and the
// per-unit current limits. MeasureGrid runs all measurement stages in their order.
#include <cmath>

#include "lanes.h"
#include "numeric.h"
#include "qm47_ctrl.h"

using qm47::clamp;
using qm47::lowPass;

void QM47Ctrl::MeasureGrid()
{
    ScaleInputs();
    qm47::rereadStateAfterThis();
    ConditionLineVoltages();
    UpdateRawVoltageVector();
    DecoupleSequences();        // rotates with the previous step's angle pair
    UpdatePllError();
    UpdatePresenceIndicators();
    qm47::rereadStateAfterThis();
    FormAnglePair();            // this step's angle pair from the previous pllPhase
    ReconstructSequences();
    AverageActivePower();
    AveragePrefaultVoltage();
    EstimateFrequency();
    AverageLineVoltageRms();
    TransformCurrents();
    FilterDcLinkAndLimits();    // ends with the grid voltage in pu
}

void QM47Ctrl::ScaleInputs()
{
    meas.currentBase = ((rating.ratedPower * 1000) / rating.ratedVoltage) * 0.577350269;
    meas.currentBaseInverse = 1 / meas.currentBase;
    meas.dcVoltageKvRaw = in.dcVoltageVolts * 0.001;
    meas.capacitorVoltage1 = in.capacitorVoltage1Volts * 0.001;
    meas.capacitorVoltage2 = in.capacitorVoltage2Volts * 0.001;
    for (int k = 0; k < 3; ++k) meas.phaseCurrentPu[k] = in.phaseCurrentAmps[k] * meas.currentBaseInverse;
    meas.voltageProtectionLevel[0] = in.underVoltageLevel1;
    meas.voltageProtectionLevel[1] = in.underVoltageLevel2;
    meas.voltageProtectionLevel[2] = in.underVoltageLevel3;
    meas.voltageProtectionLevel[3] = in.overVoltageLevel1;
    meas.voltageProtectionLevel[4] = in.overVoltageLevel2;
    meas.voltageProtectionLevel[5] = in.overVoltageLevel3;
}

void QM47Ctrl::ConditionLineVoltages()
{
    const double inv = 1 / rating.ratedVoltage;
    double s[3];
    for (int k = 0; k < 3; ++k) s[k] = in.lineVoltageVolts[k] * inv;
    const double mean = (s[0] + s[1] + s[2]) / 3;
    for (int k = 0; k < 3; ++k) {
        meas.lineVoltagePu[k] = s[k] - mean;
        lowPass(meas.lineVoltageFiltered[k], meas.lineVoltagePu[k], 0.6533742138914221); // 2000 Hz
    }
}

void QM47Ctrl::UpdateRawVoltageVector()
{
    // Phase-voltage vector of a three-wire system from the ab and bc line voltages.
    const double* v = meas.lineVoltageFiltered;
    meas.rawVoltageBeta = v[1] * 0.577350269;
    meas.rawVoltageAlpha = (2 * v[0] + v[1]) * 0.333333333;
    double m = std::sqrt(meas.rawVoltageBeta * meas.rawVoltageBeta + meas.rawVoltageAlpha * meas.rawVoltageAlpha);
    if (0.001 >= m) m = 0.001;
    meas.rawVoltageMagnitude = m;

    const double pb = meas.rawUnitBeta;
    const double pa = meas.rawUnitAlpha;
    // Both components at once: alpha in lane 0, beta in lane 1.
    using qm47::Pair;
    const Pair unit = qm47::clamp(Pair{meas.rawVoltageAlpha, meas.rawVoltageBeta} / m, qm47::pairOf(1),
                                  qm47::pairOf(-1));
    meas.rawUnitAlpha = unit[0];
    meas.rawUnitBeta = unit[1];

    // Sine of the angle turned since the previous step, positive for positive sequence.
    meas.rawAngleStep = meas.rawUnitBeta * pa - pb * meas.rawUnitAlpha;
    lowPass(meas.rawAngleStepFiltered, meas.rawAngleStep, 0.027496877972992738); // 30 Hz
    lowPass(meas.rawAngleStepSlow, meas.rawAngleStepFiltered, 0.005);
    meas.rawFrequencySlow = meas.rawAngleStepSlow * 6666.666666666667 / 6.28;
}

void QM47Ctrl::TransformCurrents()
{
    const double* i = meas.phaseCurrentPu;
    meas.currentAlpha = (2 * i[0] - i[1] - i[2]) * 0.333333333;
    meas.currentBeta = (i[1] - i[2]) * 0.577350269;
    // The current frame lags the grid angle by half a control period's advance at
    // 50 Hz (0.0075 pi rad), the mean delay of a sampled current.
    meas.currentFrameSin = pll.sinGridAngle * 0.9997224302180006 - pll.cosGridAngle * 0.023559764833610154;
    meas.currentFrameCos = pll.sinGridAngle * 0.023559764833610154 + pll.cosGridAngle * 0.9997224302180006;
    meas.currentD = meas.currentFrameSin * meas.currentBeta + meas.currentFrameCos * meas.currentAlpha;
    meas.currentQ = meas.currentFrameCos * meas.currentBeta - meas.currentFrameSin * meas.currentAlpha;
}

void QM47Ctrl::FilterDcLinkAndLimits()
{
    lowPass(meas.dcVoltageKv, meas.dcVoltageKvRaw, 0.4851936006509391); // 1000 Hz
    lowPass(meas.dcVoltageKvSlow, meas.dcVoltageKvRaw, 0.0015);

    const double a = meas.currentBase * 1.414213562373;
    meas.lvReactiveCurrentMax = (in.lvReactiveCurrentFactor * a) * meas.currentBaseInverse;
    meas.frtCurrentLimit = ((meas.currentBase * 1.1) * 1.414213562373) * meas.currentBaseInverse;
    meas.currentLimit = ((meas.currentBase * 1.2) * 1.414213562373) * meas.currentBaseInverse;
    meas.ratedCurrentAmplitude = a * meas.currentBaseInverse;

    seq.gridVoltagePu = seq.posSeqMagnitudeSmooth * 1.2247448714;
}
