// Protection monitors: DC-link over- and under-voltage, three over- and three
// under-voltage stages on the line RMS voltages, three under- and three
// over-frequency stages. A line-voltage or frequency trip restarts the start-up delay.
#include <cmath>

#include "lanes.h"
#include "qm47_ctrl.h"

namespace {
constexpr double kPeriodsPerMs = 6.666666666666667;
constexpr double kDcOverVoltageTrip = 1.55;    // kV
constexpr double kDcOverVoltageRelease = 1.5;  // kV
constexpr double kDcOverVoltageDelay = 6666.666666666667; // 1 s
constexpr double kDcUnderVoltageDelay = 20000; // 3 s
constexpr double kDcUnderVoltageHysteresis = 20; // V
constexpr double kRestartCounter = 2500;

enum class Floor { BelowZero, NotAboveZero };

using qm47::Pair;
using qm47::PairMask;

// Two stages of the staged monitors side by side, one per lane. Each lane takes exactly
// the steps of one stage: it counts up by 1 while its condition holds, held at its limit,
// and down by its decrement otherwise, floored at 0 (below 0, or not above 0). Both ways
// are computed and the lane's condition selects one: the same operations on the same
// values as a branch per stage, with fewer comparisons and branches. Returns all bits set
// in the lanes that stand at their limit.
template <Floor F>
inline __attribute__((always_inline)) PairMask updateStages(double& counter0, double& counter1, PairMask condition,
                                                            Pair limit, Pair decrement)
{
    const Pair zero = {0, 0};
    const Pair counter = {counter0, counter1};
    Pair up = counter + 1;
    up = up >= limit ? limit : up;
    Pair down = counter - decrement;
    const PairMask floored = F == Floor::BelowZero ? down < zero : ~(down > zero);
    down = floored ? zero : down;
    const Pair next = condition ? up : down;
    counter0 = next[0];
    counter1 = next[1];
    return next >= limit;
}

// Stage limits in control periods from delays in ms.
inline __attribute__((always_inline)) Pair stageLimits(double delay0Ms, double delay1Ms)
{
    return Pair{delay0Ms, delay1Ms} * kPeriodsPerMs;
}

// Which of two staged monitors has a stage at its limit, lane 0 for the first and lane 1
// for the second, from their six stages in three pairs: the first monitor's stages are
// both lanes of `first` and lane 0 of `mixed`, the second's lane 1 of `mixed` and both
// lanes of `second`.
inline __attribute__((always_inline)) PairMask monitorsAtLimit(PairMask first, PairMask mixed, PairMask second)
{
    const PairMask lanes0 = __builtin_shuffle(first, second, PairMask{0, 2}); // first[0], second[0]
    const PairMask lanes1 = __builtin_shuffle(first, second, PairMask{1, 3}); // first[1], second[1]
    return mixed | lanes0 | lanes1;
}

// Sets the trips of two monitors, lane 0 and lane 1 (1 where a stage stands at its limit,
// else 0), and a trip restarts the start-up delay.
inline __attribute__((always_inline)) void setTrips(double& trip0, double& trip1, PairMask atLimit,
                                                    double& startupCounter)
{
    const Pair flags = reinterpret_cast<Pair>(atLimit & reinterpret_cast<PairMask>(qm47::pairOf(1)));
    trip0 = flags[0];
    trip1 = flags[1];
    if ((atLimit[0] | atLimit[1]) != 0) startupCounter = kRestartCounter;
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
    // Lanes: over 1 and 2 | over 3 and under 1 | under 2 and 3 ("lowest <= level" is
    // written "level >= lowest", the same comparison).
    const double* level = meas.voltageProtectionLevel; // under 1..3, over 1..3
    const Pair perMs = {kPeriodsPerMs, kPeriodsPerMs};
    const PairMask over12 = updateStages<Floor::BelowZero>(
        p.overVoltageCounter[0], p.overVoltageCounter[1], Pair{highest, highest} >= Pair{level[3], level[4]},
        stageLimits(in.overVoltageDelay1, in.overVoltageDelay2), perMs);
    const PairMask over3under1 = updateStages<Floor::BelowZero>(
        p.overVoltageCounter[2], p.underVoltageCounter[0], Pair{highest, level[0]} >= Pair{level[5], lowest},
        stageLimits(in.overVoltageDelay3, in.underVoltageDelay1), perMs);
    const PairMask under23 = updateStages<Floor::BelowZero>(
        p.underVoltageCounter[1], p.underVoltageCounter[2], Pair{level[1], level[2]} >= Pair{lowest, lowest},
        stageLimits(in.underVoltageDelay2, in.underVoltageDelay3), perMs);
    setTrips(p.overVoltageTrip, p.underVoltageTrip, monitorsAtLimit(over12, over3under1, under23),
             step.startupCounter);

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

    // Lanes: under 1 and 2 | under 3 and over 1 | over 2 and 3 ("f <= threshold" is
    // written "threshold >= f"). A stage counts down by a tenth of its limit.
    const double f = seq.gridFrequency;
    const double n = in.nominalFrequency;
    const Pair underThreshold12 = Pair{n, n} - Pair{in.underFrequencyMargin1, in.underFrequencyMargin2};
    const double underThreshold3 = n - in.underFrequencyMargin3;
    const double overThreshold1 = in.overFrequencyMargin1 + n;
    const Pair overThreshold23 = Pair{in.overFrequencyMargin2, in.overFrequencyMargin3} + n;
    const Pair limit12 = stageLimits(in.underFrequencyDelay1, in.underFrequencyDelay2);
    const Pair limit3x1 = stageLimits(in.underFrequencyDelay3, in.overFrequencyDelay1);
    const Pair limitx23 = stageLimits(in.overFrequencyDelay2, in.overFrequencyDelay3);
    const PairMask under12 = updateStages<Floor::NotAboveZero>(
        p.underFrequencyCounter[0], p.underFrequencyCounter[1], underThreshold12 >= Pair{f, f}, limit12,
        0.1 * limit12);
    const PairMask under3over1 = updateStages<Floor::NotAboveZero>(
        p.underFrequencyCounter[2], p.overFrequencyCounter[0], Pair{underThreshold3, f} >= Pair{f, overThreshold1},
        limit3x1, 0.1 * limit3x1);
    const PairMask over23 = updateStages<Floor::NotAboveZero>(
        p.overFrequencyCounter[1], p.overFrequencyCounter[2], Pair{f, f} >= overThreshold23, limitx23,
        0.1 * limitx23);
    setTrips(p.underFrequencyTrip, p.overFrequencyTrip, monitorsAtLimit(under12, under3over1, over23),
             step.startupCounter);
}
