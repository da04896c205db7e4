// Figures of a measured response, each computed by one function from sampled signals (time
// and value vectors of equal length, time increasing). Crossing times are interpolated
// linearly between samples. A figure that cannot be measured (the signal never gets there,
// the window holds no sample) is -1 (times) or NaN (levels).
#pragma once

#include <vector>

namespace qm47host::figures {

using Series = std::vector<double>;

// Time from `t0` until y first has moved `fraction` of the way from `initial` to `target`.
double crossingTime(const Series &t, const Series &y, double t0, double initial, double target, double fraction);

// Reaction time: 10 % of the change.
double reactionTime(const Series &t, const Series &y, double t0, double initial, double target);

// Rise time: 90 % of the change (measured from t0, as grid codes count it).
double riseTime(const Series &t, const Series &y, double t0, double initial, double target);

// Settling time: from t0 until y enters the band target +- band for good (up to tEnd); 0 if it
// never leaves it, -1 if it is outside the band at tEnd.
double settlingTime(const Series &t, const Series &y, double t0, double tEnd, double target, double band);

// Overshoot: the largest excursion beyond `target` away from `initial` in [t0, tEnd], in % of
// |target - initial|; 0 when it never goes beyond.
double overshootPct(const Series &t, const Series &y, double t0, double tEnd, double initial, double target);

// Mean of y in [from, to] (NaN when no sample lies in it).
double meanIn(const Series &t, const Series &y, double from, double to);

// Recovery time: from t0 until y first reaches `level` (-1 if never).
double recoveryTime(const Series &t, const Series &y, double t0, double level);

// Run-on time: from t0 until |y| falls below `threshold` and stays below to the end of the
// signal; 0 if it is below from t0 on, -1 if it is still above at the last sample.
double runOnTime(const Series &t, const Series &y, double t0, double threshold);

// Mean absolute difference of b against a over [from, to], b interpolated linearly at a's
// sample times (NaN when the window holds no sample of a).
double meanAbsoluteDifference(const Series &ta, const Series &a, const Series &tb, const Series &b, double from,
                              double to);

}  // namespace qm47host::figures
