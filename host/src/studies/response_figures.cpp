#include "studies/response_figures.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace qm47host::figures {

namespace {
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Index of the first sample at or after t.
size_t firstAt(const Series &t, double at) {
    return static_cast<size_t>(std::lower_bound(t.begin(), t.end(), at) - t.begin());
}

// Time at which the straight line between samples i-1 and i reaches `level`.
double interpolate(const Series &t, const Series &y, size_t i, double level) {
    if (i == 0 || y[i] == y[i - 1]) return t[i];
    return t[i - 1] + (level - y[i - 1]) / (y[i] - y[i - 1]) * (t[i] - t[i - 1]);
}

// Linear interpolation of (t, y) at `at`, clamped to the ends.
double valueAt(const Series &t, const Series &y, double at) {
    const size_t i = firstAt(t, at);
    if (i == 0) return y.front();
    if (i >= t.size()) return y.back();
    return y[i - 1] + (at - t[i - 1]) / (t[i] - t[i - 1]) * (y[i] - y[i - 1]);
}
}  // namespace

double crossingTime(const Series &t, const Series &y, double t0, double initial, double target, double fraction) {
    const double level = initial + fraction * (target - initial);
    const bool up = target >= initial;
    for (size_t i = firstAt(t, t0); i < t.size(); ++i) {
        if (up ? y[i] >= level : y[i] <= level) {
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
    for (size_t i = firstAt(t, t0); i < t.size() && t[i] <= tEnd; ++i)
        worst = std::max(worst, (y[i] - target) / step);
    return worst * 100.0;
}

double meanIn(const Series &t, const Series &y, double from, double to) {
    double sum = 0.0;
    size_t n = 0;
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
    for (size_t i = t.size() - 1; i-- > begin;) {
        if (std::fabs(y[i]) >= threshold) {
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
    for (size_t i = firstAt(ta, from); i < ta.size() && ta[i] <= to; ++i, ++n)
        sum += std::fabs(valueAt(tb, b, ta[i]) - a[i]);
    return n ? sum / static_cast<double>(n) : kNaN;
}

Series lineRms(const Series &t, const Series &va, const Series &vb, double period) {
    Series out(t.size(), kNaN);
    double sum = 0.0;
    size_t first = 0;
    for (size_t i = 0; i < t.size(); ++i) {
        const double d = va[i] - vb[i];
        sum += d * d;
        // The window holds the samples in (t - period, t].
        while (first < i && t[first] <= t[i] - period + 1e-9 * period) {
            const double e = va[first] - vb[first];
            sum -= e * e;
            ++first;
        }
        out[i] = std::sqrt(std::max(0.0, sum) / static_cast<double>(i - first + 1));
    }
    return out;
}

double longestBeyond(const Series &t, const Series &y, double from, double to, double level, bool above) {
    double best = 0.0, start = -1.0;
    for (size_t i = firstAt(t, from); i < t.size() && t[i] <= to; ++i) {
        const bool beyond = above ? y[i] >= level : y[i] <= level;
        if (beyond && start < 0) start = t[i];
        if (!beyond) start = -1.0;
        if (start >= 0) best = std::max(best, t[i] - start);
    }
    return best;
}

namespace {
// Residual sum of squares of e (sampled every dt from 0) against
// exp(-sigma t) (c cos(w t) + d sin(w t)), c and d by least squares. The damped phasor is
// advanced by one complex product per sample.
double modeResidual(const Series &e, double dt, double sigma, double w) {
    double aa = 0, ab = 0, bb = 0, ae = 0, be = 0, ee = 0;
    const double k = std::exp(-sigma * dt), sr = k * std::cos(w * dt), si = k * std::sin(w * dt);
    double x = 1.0, z = 0.0;  // exp(-sigma t) cos(w t), exp(-sigma t) sin(w t)
    for (double v : e) {
        aa += x * x, ab += x * z, bb += z * z, ae += x * v, be += z * v, ee += v * v;
        const double nx = x * sr - z * si;
        z = x * si + z * sr;
        x = nx;
    }
    const double det = aa * bb - ab * ab;
    if (!(std::fabs(det) > 1e-300 * (aa * bb + 1e-300))) return ee;
    const double c = (ae * bb - be * ab) / det, d = (be * aa - ae * ab) / det;
    return ee - c * ae - d * be;
}

// The dominant mode of y - final from its largest excursion after `from` to `to`: a damped
// sinusoid fitted by least squares (frequency and damping ratio searched on a grid, refined
// twice around the best point) on 400 points of the window, y interpolated linearly. False
// when the window holds no excursion beyond minAmplitude or the fit explains less than half
// of the signal's energy.
bool fitMode(const Series &t, const Series &y, double from, double to, double final, double minAmplitude,
             double &zeta, double &hz) {
    size_t i0 = firstAt(t, from), peak = i0;
    size_t i1 = i0;
    for (size_t i = i0; i < t.size() && t[i] <= to; ++i) {
        if (std::fabs(y[i] - final) > std::fabs(y[peak] - final)) peak = i;
        i1 = i + 1;
    }
    if (peak >= i1 || i1 - peak < 8 || !(std::fabs(y[peak] - final) > minAmplitude)) return false;
    const size_t n = 400;
    const double span = t[i1 - 1] - t[peak], dt = span / static_cast<double>(n - 1);
    if (!(span > 0)) return false;
    Series e(n);
    for (size_t i = 0; i < n; ++i) e[i] = valueAt(t, y, t[peak] + dt * static_cast<double>(i)) - final;
    double energy = 0;
    for (double v : e) energy += v * v;
    // The search: frequency from two periods in the window (at least 0.1 Hz) to 25 Hz.
    double fLo = std::max(0.1, 1.5 / span), fHi = 25.0, zLo = -0.3, zHi = 0.95;
    double bestF = fLo, bestZ = 0.0, best = -1.0;
    for (int round = 0; round < 3; ++round) {
        const int nf = 60, nz = 40;
        for (int a = 0; a <= nf; ++a) {
            const double f = round == 0 ? fLo * std::pow(fHi / fLo, a / double(nf)) : fLo + (fHi - fLo) * a / nf;
            for (int b = 0; b <= nz; ++b) {
                const double z = zLo + (zHi - zLo) * b / nz;
                const double w = 2 * M_PI * f * std::sqrt(1 - z * z);
                const double sigma = 2 * M_PI * f * z;
                const double r = modeResidual(e, dt, sigma, w);
                if (best < 0 || r < best) best = r, bestF = f, bestZ = z;
            }
        }
        const double df = round == 0 ? bestF * (std::pow(fHi / fLo, 1.0 / 60) - 1) * 2 : (fHi - fLo) / 60 * 2;
        const double dz = (zHi - zLo) / 40 * 2;
        fLo = std::max(0.05, bestF - df), fHi = bestF + df;
        zLo = std::max(-0.3, bestZ - dz), zHi = std::min(0.99, bestZ + dz);
    }
    if (!(energy > 0) || best > 0.5 * energy) return false;
    zeta = bestZ;
    hz = bestF * std::sqrt(1 - bestZ * bestZ);
    return true;
}
}  // namespace

Mode dominantMode(const Series &t, const Series &y, double from, double to, double final, double minAmplitude) {
    Mode m;
    if (!fitMode(t, y, from, to, final, minAmplitude, m.zeta, m.hz)) m.zeta = m.hz = kNaN;
    return m;
}

double dampingRatio(const Series &t, const Series &y, double from, double to, double final, double minAmplitude) {
    return dominantMode(t, y, from, to, final, minAmplitude).zeta;
}

double modeFrequency(const Series &t, const Series &y, double from, double to, double final, double minAmplitude) {
    return dominantMode(t, y, from, to, final, minAmplitude).hz;
}

double droopPower(double f, double p0, double rated, double fNom, double lowHz, double highHz, double droopPct) {
    const double slope = rated / (fNom * droopPct / 100.0);  // kW per Hz
    if (f > highHz) return std::max(0.0, p0 - slope * (f - highHz));
    if (f < lowHz) return std::min(rated, p0 + slope * (lowHz - f));
    return p0;
}

double voltageControlQ(double u, double rated, double deadBandPu, double slopePct, double maxQPu) {
    const double dev = u - 1.0;
    double beyond = 0.0;
    if (dev > deadBandPu) beyond = dev - deadBandPu;
    else if (dev < -deadBandPu) beyond = dev + deadBandPu;
    const double q = std::clamp(-beyond / (slopePct / 100.0), -maxQPu, maxQPu);
    return q * rated;
}

SequenceSeries sequencePhasors(const Series &t, const Series &a, const Series &b, const Series &c, double hz) {
    const size_t n = t.size();
    SequenceSeries out{Series(n, kNaN), Series(n, kNaN), Series(n, kNaN), Series(n, kNaN)};
    const double w = 2.0 * M_PI * hz, period = 1.0 / hz;
    // Running sums of x e^{-j w t} per phase over the window.
    double re[3] = {0, 0, 0}, im[3] = {0, 0, 0};
    const Series *ph[3] = {&a, &b, &c};
    size_t first = 0;
    constexpr double c120 = -0.5, s120 = 0.86602540378443865;  // a = e^{j 120 deg}
    for (size_t i = 0; i < n; ++i) {
        for (int k = 0; k < 3; ++k) re[k] += (*ph[k])[i] * std::cos(w * t[i]), im[k] -= (*ph[k])[i] * std::sin(w * t[i]);
        while (first < i && t[first] <= t[i] - period + 1e-9 * period) {
            for (int k = 0; k < 3; ++k)
                re[k] -= (*ph[k])[first] * std::cos(w * t[first]), im[k] += (*ph[k])[first] * std::sin(w * t[first]);
            ++first;
        }
        const double m = static_cast<double>(i - first + 1);
        if (t[i] - t[first] < period * (1.0 - 1.5 / m)) continue;  // less than a full period behind
        double xr[3], xi[3];
        for (int k = 0; k < 3; ++k) xr[k] = 2.0 * re[k] / m, xi[k] = 2.0 * im[k] / m;
        // Phasors of the phases referred to t = 0; the sequences: (A + a B + a^2 C) / 3 and
        // (A + a^2 B + a C) / 3.
        const double aBr = c120 * xr[1] - s120 * xi[1], aBi = c120 * xi[1] + s120 * xr[1];
        const double a2Br = c120 * xr[1] + s120 * xi[1], a2Bi = c120 * xi[1] - s120 * xr[1];
        const double aCr = c120 * xr[2] - s120 * xi[2], aCi = c120 * xi[2] + s120 * xr[2];
        const double a2Cr = c120 * xr[2] + s120 * xi[2], a2Ci = c120 * xi[2] - s120 * xr[2];
        out.pRe[i] = (xr[0] + aBr + a2Cr) / 3.0;
        out.pIm[i] = (xi[0] + aBi + a2Ci) / 3.0;
        out.nRe[i] = (xr[0] + a2Br + aCr) / 3.0;
        out.nIm[i] = (xi[0] + a2Bi + aCi) / 3.0;
    }
    return out;
}

}  // namespace qm47host::figures
