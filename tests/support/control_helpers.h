// Helpers for the converter-control and modulation tests: a controller whose per-unit
// bases and fixed parameters hold their running values, and a view of the six compare
// channels of the modulator.
#pragma once

#include <cmath>

#include "harness.h"

namespace qm47test {

constexpr double kCounts = 4688; // compare counts per modulation period

// Runs one disabled control step on the reference settings, so that the rating, the
// current limits, the per-unit bases and the fixed parameters (notch coefficients,
// ramp rates) are those of a running controller. Single operations can then be
// called on h.c() with the state arranged by the test.
inline void prepareOperations(Harness& h)
{
    h.step();
}

// The six compare values of the modulator, phase by phase.
struct Channels {
    double upper[3];
    double lower[3];

    static Channels results(const QM47Ctrl& c)
    {
        return {{c.svm.compareUpper[0], c.svm.compareUpper[1], c.svm.compareUpper[2]},
                {c.svm.compareLower[0], c.svm.compareLower[1], c.svm.compareLower[2]}};
    }
    static Channels raw(const QM47Ctrl& c)
    {
        return {{c.svm.rawCompareUpper[0], c.svm.rawCompareUpper[1], c.svm.rawCompareUpper[2]},
                {c.svm.rawCompareLower[0], c.svm.rawCompareLower[1], c.svm.rawCompareLower[2]}};
    }

    // Mean phase voltage against the midpoint in units of half the DC link, formed as
    // the output record forms the duty value.
    double duty(int ph) const { return (1 - upper[ph] / kCounts) - lower[ph] / kCounts; }
};

// Which channel each sector modulates: true for the upper channel, false for the lower.
// Sector k is centred on the small vector at 60k degrees.
constexpr bool kSectorModulatesUpper[6][3] = {
    {true, false, false}, // 0: A upper, B and C lower
    {true, true, false},  // 1
    {false, true, false}, // 2
    {false, true, true},  // 3
    {false, false, true}, // 4
    {true, false, true},  // 5
};

// Modulated channel value of phase ph in sector k.
inline double modulated(const Channels& ch, int k, int ph)
{
    return kSectorModulatesUpper[k][ph] ? ch.upper[ph] : ch.lower[ph];
}

// True when every channel that sector k does not modulate holds its fixed value
// (upper 4688, lower 0).
inline bool fixedChannelsOf(const Channels& ch, int k)
{
    for (int ph = 0; ph < 3; ++ph) {
        if (kSectorModulatesUpper[k][ph] ? ch.lower[ph] != 0 : ch.upper[ph] != kCounts) return false;
    }
    return true;
}

// Sector that the last Modulate call worked in, told by the raw values it rewrote (the
// three channels the sector modulates); -1 when the rewritten set is no sector's. Call
// markRawValues before Modulate.
constexpr double kRawSentinel = -12345;

inline void markRawValues(QM47Ctrl& c)
{
    c.svm.rawCompareUpper[0] = c.svm.rawCompareUpper[1] = c.svm.rawCompareUpper[2] = kRawSentinel;
    c.svm.rawCompareLower[0] = c.svm.rawCompareLower[1] = c.svm.rawCompareLower[2] = kRawSentinel;
}

inline int sectorWritten(const QM47Ctrl& c)
{
    const Channels raw = Channels::raw(c);
    for (int k = 0; k < 6; ++k) {
        bool match = true;
        for (int ph = 0; ph < 3; ++ph) {
            const bool upperWritten = raw.upper[ph] != kRawSentinel;
            const bool lowerWritten = raw.lower[ph] != kRawSentinel;
            if (upperWritten == lowerWritten || upperWritten != kSectorModulatesUpper[k][ph]) match = false;
        }
        if (match) return k;
    }
    return -1;
}

// Sets the voltage command and the DC link (with its reciprocal, as the voltage command
// stage forms it) and the neutral-point offset, then modulates.
inline void modulate(QM47Ctrl& c, double dcLink, double alpha, double beta, double offset)
{
    c.cc.dcLinkVoltage = dcLink;
    c.cc.dcVoltageInverse = 1 / dcLink;
    c.cc.voltageCmdAlpha = alpha;
    c.cc.voltageCmdBeta = beta;
    c.np.npOffset = offset;
    c.Modulate();
}

} // namespace qm47test
