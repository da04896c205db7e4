// Helpers for the measurement and synchronisation tests: what the angle-step
// estimators should read for a clean sinusoid, reference RMS values of a synthetic
// grid, presets of single measurement stages, and driving a harness into current
// control.
#pragma once

#include <cmath>

#include "harness.h"

namespace qm47test {

// Magnitude of the phase-voltage space vector at rated voltage, in pu of the rated
// line-to-line RMS voltage: sqrt(2) / sqrt(3).
inline const double kRatedPhaseVectorPu = std::sqrt(2.0 / 3.0);

// Weight of the 2000 Hz low-pass on the line voltages.
constexpr double kInputFilterWeight = 0.6533742138914221;

// Angle turned by a grid voltage at f Hz in one control period, rad.
inline double periodAngle(double f) { return 2.0 * M_PI * f * kControlPeriod; }

// The angle-step estimators measure the sine of the angle turned per period and scale
// it by 6666.67 / 6.28: for a clean sinusoid at f this is what they settle on (50 Hz
// reads 50.007 Hz).
inline double estimatorReading(double f) { return std::sin(periodAngle(f)) * 6666.666666666667 / 6.28; }

// Phase lag of the 2000 Hz input low-pass for a sinusoid at f, rad.
inline double inputFilterLag(double f)
{
    const double r = 1.0 - kInputFilterWeight;
    return std::atan2(r * std::sin(periodAngle(f)), 1.0 - r * std::cos(periodAngle(f)));
}

// Positive-sequence angle of phase a at the sample of the last step (the harness
// advances the generator after each step).
inline double sampledAngle(const Harness& h) { return h.grid.angle() - periodAngle(h.grid.frequencyHz); }

// Angle difference folded into (-pi, pi].
inline double angleDiff(double a, double b) { return std::remainder(a - b, 2.0 * M_PI); }

// True RMS of line voltage k (ab, bc, ca) of a generator state, in pu of its rated
// voltage, sampled finely over one grid period.
inline double lineRmsPu(GridWaveform g, int k)
{
    const int n = 20000;
    const double dt = 1.0 / (g.frequencyHz * n);
    double sum = 0;
    for (int i = 0; i < n; ++i) {
        double v[3];
        g.phaseVoltagesKv(v);
        const double line = (v[k] - v[(k + 1) % 3]) * 1000.0 / g.ratedVoltage;
        sum += line * line;
        g.advance(dt);
    }
    return std::sqrt(sum / n);
}

// Presets the frequency-estimate stage so that its next run sees a positive-sequence
// angle step of exactly `step` with both of its low-passes already settled on it:
// present unit vector (1, 0), previous unit vector (1, -step).
inline void presetAngleStep(QM47Ctrl& c, double step)
{
    c.seq.posSeqPhaseAlpha = 0.8;
    c.seq.posSeqPhaseBeta = 0;
    c.seq.posSeqMagnitude = 0.8;
    c.seq.posSeqUnitAlpha = 1;
    c.seq.posSeqUnitBeta = -step;
    c.seq.posSeqAngleStepFiltered = step;
    c.seq.posSeqAngleStepSlow = step;
}

// The settled angle step whose frequency reading is exactly f Hz, or NaN if no double
// within a few ulps of the nominal one gives f exactly.
inline double angleStepReading(double f)
{
    const double nominal = f * 6.28 / 6666.666666666667;
    double up = nominal, down = nominal;
    for (int i = 0; i < 64; ++i) {
        if (up * 6666.666666666667 / 6.28 == f) return up;
        if (down * 6666.666666666667 / 6.28 == f) return down;
        up = std::nextafter(up, INFINITY);
        down = std::nextafter(down, -INFINITY);
    }
    return NAN;
}

// Steps a harness with the run command given until current control runs. Returns
// false if it does not get there within the start-up delay and a full voltage ramp.
inline bool runToCurrentControl(Harness& h, long limit = 12000)
{
    h.in[17] = 1;
    while (h.c().step.currentControlRunning != 1) {
        if (h.steps >= limit) return false;
        h.step();
    }
    return true;
}

} // namespace qm47test
