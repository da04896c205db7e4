/*
 * Turns sampled signals into single response figures by scanning forward for a first crossing or
 * backward for the last sample outside a limit. The searches start from a binary search on the
 * time vector, so times must ascend, and the value vector is indexed in parallel with it. The
 * functions share no state and can be called in any order.
 */
#include "studies/response_figures.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace qm47host::figures {

namespace {
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Index of the first sample at or after t.
size_t firstAt(const Series &t, double at) {
    // Gives t.size() when every sample lies before `at`, so callers test the index before using
    // it.
    return static_cast<size_t>(std::lower_bound(t.begin(), t.end(), at) - t.begin());
}

// Time at which the straight line between samples i-1 and i reaches `level`.
double interpolate(const Series &t, const Series &y, size_t i, double level) {
    // A flat segment has no slope to divide by, so the later sample's time stands.
    if (i == 0 || y[i] == y[i - 1]) return t[i];
    return t[i - 1] + (level - y[i - 1]) / (y[i] - y[i - 1]) * (t[i] - t[i - 1]);
}

// Linear interpolation of (t, y) at `at`, clamped to the ends.
double valueAt(const Series &t, const Series &y, double at) {
    const size_t i = firstAt(t, at);
    // front() and back() need at least one sample; meanAbsoluteDifference checks that before it
    // calls.
    if (i == 0) return y.front();
    if (i >= t.size()) return y.back();
    return y[i - 1] + (at - t[i - 1]) / (t[i] - t[i - 1]) * (y[i] - y[i - 1]);
}
}  // namespace

double crossingTime(const Series &t, const Series &y, double t0, double initial, double target, double fraction) {
    // From 1.0 to 0.2 with fraction 0.1 the level is 0.92, and the search looks for the first y at
    // or below it.
    const double level = initial + fraction * (target - initial);
    const bool up = target >= initial;
    for (size_t i = firstAt(t, t0); i < t.size(); ++i) {
        if (up ? y[i] >= level : y[i] <= level) {
            // Interpolating over a segment that begins before t0 could date the crossing before
            // the event, so there the sample's own time counts.
            const double at = i > 0 && t[i - 1] >= t0 ? interpolate(t, y, i, level) : t[i];
            return std::max(0.0, at - t0);
        }
    }
    return -1.0;
}

double reactionTime(const Series &t, const Series &y, double t0, double initial, double target) {
    return crossingTime(t, y, t0, initial, target, 0.1);
}

double riseTime(const Series &t, const Series &y, double t0, double initial, double target) {
    return crossingTime(t, y, t0, initial, target, 0.9);
}

double settlingTime(const Series &t, const Series &y, double t0, double tEnd, double target, double band) {
    const size_t begin = firstAt(t, t0);
    size_t end = begin;
    while (end < t.size() && t[end] <= tEnd) ++end;
    if (end == begin) return -1.0;
    if (std::fabs(y[end - 1] - target) > band) return -1.0;
    // The window's last sample has passed the band test above, so i + 1 is still inside the window
    // when a sample outside the band turns up.
    for (size_t i = end; i-- > begin;) {
        if (std::fabs(y[i] - target) > band) {
            // Entered the band between sample i and i+1 for the last time.
            const double edge = y[i + 1] > target ? target + band : target - band;
            return interpolate(t, y, i + 1, edge) - t0;
        }
    }
    return 0.0;
}

double overshootPct(const Series &t, const Series &y, double t0, double tEnd, double initial, double target) {
    const double step = target - initial;
    if (step == 0.0) return kNaN;
    double worst = 0.0;
    // Dividing by the signed step makes an excursion beyond the target positive in both
    // directions: from 1.0 to 0.2, a sample of 0.12 gives -0.08 / -0.8 = 0.1, thus 10 %.
    for (size_t i = firstAt(t, t0); i < t.size() && t[i] <= tEnd; ++i)
        worst = std::max(worst, (y[i] - target) / step);
    return worst * 100.0;
}

double meanIn(const Series &t, const Series &y, double from, double to) {
    double sum = 0.0;
    size_t n = 0;
    // A plain average over samples; uneven spacing is not weighted.
    for (size_t i = firstAt(t, from); i < t.size() && t[i] <= to; ++i, ++n) sum += y[i];
    return n ? sum / static_cast<double>(n) : kNaN;
}

double recoveryTime(const Series &t, const Series &y, double t0, double level) {
    for (size_t i = firstAt(t, t0); i < t.size(); ++i)
        if (y[i] >= level) return std::max(0.0, (i > 0 && t[i - 1] >= t0 ? interpolate(t, y, i, level) : t[i]) - t0);
    return -1.0;
}

double runOnTime(const Series &t, const Series &y, double t0, double threshold) {
    const size_t begin = firstAt(t, t0);
    if (begin >= t.size()) return -1.0;
    if (std::fabs(y.back()) >= threshold) return -1.0;
    // Starts at the last sample but one, because the last has just been tested.
    for (size_t i = t.size() - 1; i-- > begin;) {
        if (std::fabs(y[i]) >= threshold) {
            // The limit takes the sign of the sample above it, so a negative signal is timed at
            // -threshold.
            const double level = y[i] >= 0 ? threshold : -threshold;
            return interpolate(t, y, i + 1, level) - t0;
        }
    }
    return 0.0;
}

double meanAbsoluteDifference(const Series &ta, const Series &a, const Series &tb, const Series &b, double from,
                              double to) {
    if (tb.empty()) return kNaN;
    double sum = 0.0;
    size_t n = 0;
    // Where a's samples lie outside b's time span, valueAt compares them with b's first or last
    // value.
    for (size_t i = firstAt(ta, from); i < ta.size() && ta[i] <= to; ++i, ++n)
        sum += std::fabs(valueAt(tb, b, ta[i]) - a[i]);
    return n ? sum / static_cast<double>(n) : kNaN;
}

}  // namespace qm47host::figures
