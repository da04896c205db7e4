// Protection monitors: DC-link over- and under-voltage, three over- and three
// under-voltage stages on the line RMS voltages, three under- and three
// over-frequency stages. A line-voltage or frequency trip restarts the start-up delay.
#include <cmath>

#include "qm47_ctrl.h"

namespace {
constexpr double kPeriodsPerMs = 6.666666666666667;
constexpr double kDcOverVoltageTrip = 1.55;    // kV
constexpr double kDcOverVoltageRelease = 1.5;  // kV
constexpr double kDcOverVoltageDelay = 6666.666666666667; // 1 s
constexpr double kDcUnderVoltageDelay = 20000; // 3 s
constexpr double kDcUnderVoltageHysteresis = 20; // V
constexpr double kRestartCounter = 2500;

double stageLimit(double delayMs) { return delayMs * kPeriodsPerMs; }

enum class Floor { BelowZero, NotAboveZero };

// One stage of a staged monitor: counts up by 1 while its condition holds, held at its
// limit, and down by `decrement` otherwise, floored at 0. Returns whether the counter
// stands at its limit.
bool updateStage(double& counter, bool condition, double limit, double decrement, Floor floor)
{
    if (condition) {
        counter += 1;
        if (counter >= limit) counter = limit;
    } else {
        counter -= decrement;
        const bool floored = floor == Floor::BelowZero ? counter < 0 : !(counter > 0);
        if (floored) counter = 0;
    }
    return counter >= limit;
}
} // namespace

void QM47Ctrl::MonitorProtections()
{
    ProtectionState& p = prot;
    if (!(step.startupCounter >= kRestartCounter)) {
        for (int k = 0; k < 3; ++k) {
            p.overVoltageCounter[k] = 0;
            p.underVoltageCounter[k] = 0;
            p.underFrequencyCounter[k] = 0;
            p.overFrequencyCounter[k] = 0;
        }
        p.overVoltageTrip = 0;
        p.underVoltageTrip = 0;
        p.underFrequencyTrip = 0;
        p.overFrequencyTrip = 0;
        return;
    }

    // DC-link over-voltage.
    const double v = meas.dcVoltageKvSlow;
    if (v >= kDcOverVoltageTrip) {
        p.dcOverVoltageCounter += 1;
        if (p.dcOverVoltageCounter >= kDcOverVoltageDelay) {
            p.dcOverVoltageTrip = 1;
            p.dcOverVoltageCounter = kDcOverVoltageDelay;
        }
    } else if (v <= kDcOverVoltageRelease) {
        p.dcOverVoltageCounter -= 1;
        if (p.dcOverVoltageCounter <= 0) {
            p.dcOverVoltageTrip = 0;
            p.dcOverVoltageCounter = 0;
        }
    }

    // DC-link under-voltage against the peak of the grid's line voltage.
    const double limit = (rating.ratedVoltage * seq.posSeqMagnitudeSlow) * 1.732050807569; // V
    const double w = meas.dcVoltageKvSlow * 1000;
    if (limit >= w) {
        p.dcUnderVoltageCounter += 1;
        if (p.dcUnderVoltageCounter >= kDcUnderVoltageDelay) {
            p.dcUnderVoltageTrip = 1;
            p.dcUnderVoltageCounter = kDcUnderVoltageDelay;
        }
    } else if (w >= limit + kDcUnderVoltageHysteresis) {
        p.dcUnderVoltageCounter -= 1;
        if (p.dcUnderVoltageCounter <= 0) {
            p.dcUnderVoltageTrip = 0;
            p.dcUnderVoltageCounter = 0;
        }
    }

    const double* r = avg.lineVoltageRmsFiltered;
    // Some line at or above a level is the highest line at or above it, and some line at
    // or below a level the lowest; a NaN line, which compares with nothing, is left out
    // of both. (The levels are settings of this step's valid input array: finite.)
    double highest = -INFINITY, lowest = INFINITY;
    for (int k = 0; k < 3; ++k) {
        highest = r[k] > highest ? r[k] : highest;
        lowest = r[k] < lowest ? r[k] : lowest;
    }
    const double over[3] = {in.overVoltageDelay1, in.overVoltageDelay2, in.overVoltageDelay3};
    const double under[3] = {in.underVoltageDelay1, in.underVoltageDelay2, in.underVoltageDelay3};
    bool overTripped = false;
    bool underTripped = false;
    for (int k = 0; k < 3; ++k) {
        overTripped |= updateStage(p.overVoltageCounter[k], highest >= meas.voltageProtectionLevel[3 + k],
                                   stageLimit(over[k]), kPeriodsPerMs, Floor::BelowZero);
    }
    SetStageTrip(p.overVoltageTrip, overTripped);
    for (int k = 0; k < 3; ++k) {
        underTripped |= updateStage(p.underVoltageCounter[k], lowest <= meas.voltageProtectionLevel[k],
                                    stageLimit(under[k]), kPeriodsPerMs, Floor::BelowZero);
    }
    SetStageTrip(p.underVoltageTrip, underTripped);

    // Frequency stages run only while every line voltage is at least half its rating.
    if (!(r[0] >= 0.5 && r[1] >= 0.5 && r[2] >= 0.5)) {
        for (int k = 0; k < 3; ++k) {
            p.underFrequencyCounter[k] = 0;
            p.overFrequencyCounter[k] = 0;
        }
        p.underFrequencyTrip = 0;
        p.overFrequencyTrip = 0;
        return;
    }

    const double f = seq.gridFrequency;
    const double underMargin[3] = {in.underFrequencyMargin1, in.underFrequencyMargin2, in.underFrequencyMargin3};
    const double underDelay[3] = {in.underFrequencyDelay1, in.underFrequencyDelay2, in.underFrequencyDelay3};
    const double overMargin[3] = {in.overFrequencyMargin1, in.overFrequencyMargin2, in.overFrequencyMargin3};
    const double overDelay[3] = {in.overFrequencyDelay1, in.overFrequencyDelay2, in.overFrequencyDelay3};
    bool underFrequency = false;
    bool overFrequency = false;
    for (int k = 0; k < 3; ++k) {
        const double T = stageLimit(underDelay[k]);
        underFrequency |= updateStage(p.underFrequencyCounter[k], f <= in.nominalFrequency - underMargin[k], T,
                                      0.1 * T, Floor::NotAboveZero);
    }
    SetStageTrip(p.underFrequencyTrip, underFrequency);
    for (int k = 0; k < 3; ++k) {
        const double T = stageLimit(overDelay[k]);
        overFrequency |= updateStage(p.overFrequencyCounter[k], f >= overMargin[k] + in.nominalFrequency, T,
                                     0.1 * T, Floor::NotAboveZero);
    }
    SetStageTrip(p.overFrequencyTrip, overFrequency);
}

void QM47Ctrl::SetStageTrip(double& flag, bool tripped)
{
    if (tripped) {
        flag = 1;
        step.startupCounter = kRestartCounter;
    } else {
        flag = 0;
    }
}
