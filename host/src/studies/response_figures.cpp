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
// Two doubles operated on side by side: each operation is the IEEE operation on each half
// (no contraction, no reordering), whatever the target does with it.
#if defined(__GNUC__) || defined(__clang__)
typedef double Pair __attribute__((vector_size(2 * sizeof(double))));
#else
struct Pair {
    double v[2];
    double &operator[](int i) { return v[i]; }
    double operator[](int i) const { return v[i]; }
};
inline Pair operator*(Pair a, Pair b) { return {{a.v[0] * b.v[0], a.v[1] * b.v[1]}}; }
inline Pair operator-(Pair a, Pair b) { return {{a.v[0] - b.v[0], a.v[1] - b.v[1]}}; }
inline Pair operator+(Pair a, Pair b) { return {{a.v[0] + b.v[0], a.v[1] + b.v[1]}}; }
inline Pair &operator+=(Pair &a, Pair b) { return a = a + b; }
#endif

// One candidate's sums over the samples, with a = exp(-sigma t) cos(w t) and
// b = exp(-sigma t) sin(w t): aa = sum a a, ab = sum a b, bb = sum b b, ae = sum a e, be = sum b e.
struct ModeSums {
    double aa, ab, bb, ae, be;
};

// The sums of W P candidates (the phasor step of candidate j is sr[j] + i si[j]) in one pass
// over e: the candidates' recurrences are independent chains, run side by side in P vectors
// of W lanes (V: W doubles operated on lane by lane).
template <typename V, int W, int P>
inline void modeSums(const double *e, size_t n, const double *sr, const double *si, ModeSums *out) {
    V x[P], z[P], cr[P], ci[P], aa[P], ab[P], bb[P], ae[P], be[P];
    for (int p = 0; p < P; ++p) {
        for (int h = 0; h < W; ++h) {
            x[p][h] = 1.0, z[p][h] = 0.0;  // exp(-sigma t) cos(w t), exp(-sigma t) sin(w t)
            cr[p][h] = sr[W * p + h], ci[p][h] = si[W * p + h];
            aa[p][h] = ab[p][h] = bb[p][h] = ae[p][h] = be[p][h] = 0.0;
        }
    }
    for (size_t i = 0; i < n; ++i) {
        V v;
        for (int h = 0; h < W; ++h) v[h] = e[i];
        // Unrolled, so that the chains live in registers.
#if defined(__clang__)
#pragma unroll
#elif defined(__GNUC__)
#pragma GCC unroll 16
#endif
        for (int p = 0; p < P; ++p) {
            aa[p] += x[p] * x[p], ab[p] += x[p] * z[p], bb[p] += z[p] * z[p], ae[p] += x[p] * v, be[p] += z[p] * v;
            const V nx = x[p] * cr[p] - z[p] * ci[p];
            z[p] = x[p] * ci[p] + z[p] * cr[p];
            x[p] = nx;
        }
    }
    for (int p = 0; p < P; ++p)
        for (int h = 0; h < W; ++h) out[W * p + h] = {aa[p][h], ab[p][h], bb[p][h], ae[p][h], be[p][h]};
}

// The candidates of a pass: 2 x 3 in two-lane vectors (the most SSE2's 16 registers hold), or
// on processors with AVX 4 x 3 in four-lane vectors of the same operations.
constexpr int kPairs = 3, kQuads = 3;
constexpr size_t kMostLanes = 12;
static_assert(kMostLanes >= 4 * kQuads && kMostLanes >= 2 * kPairs, "a pass's candidates fit the buffers");
void modeSumsByPairs(const double *e, size_t n, const double *sr, const double *si, ModeSums *out) {
    modeSums<Pair, 2, kPairs>(e, n, sr, si, out);
}
#if defined(__GNUC__) && !defined(__clang__) && defined(__x86_64__) && defined(__linux__)
typedef double Quad __attribute__((vector_size(4 * sizeof(double))));
__attribute__((target("avx"), flatten)) void modeSumsByQuads(const double *e, size_t n, const double *sr,
                                                             const double *si, ModeSums *out) {
    modeSums<Quad, 4, kQuads>(e, n, sr, si, out);
}
const bool kHaveQuads = __builtin_cpu_supports("avx");
#else
void modeSumsByQuads(const double *e, size_t n, const double *sr, const double *si, ModeSums *out) {
    modeSumsByPairs(e, n, sr, si, out);
}
const bool kHaveQuads = false;
#endif

// The residual from a candidate's sums and the signal's energy ee.
double residualOf(const ModeSums &s, double ee) {
    const double aa = s.aa, ab = s.ab, bb = s.bb, ae = s.ae, be = s.be;
    const double det = aa * bb - ab * ab;
    if (!(std::fabs(det) > 1e-300 * (aa * bb + 1e-300))) return ee;
    const double c = (ae * bb - be * ab) / det, d = (be * aa - ae * ab) / det;
    return ee - c * ae - d * be;
}
}  // namespace

namespace detail {
void modeResiduals(const double *e, size_t n, double dt, const double *sigma, const double *w, size_t count,
                   double *out, Lanes lanes) {
    const bool quads = lanes == Lanes::Four || (lanes == Lanes::Best && kHaveQuads);
    const size_t kLanes = quads ? 4 * kQuads : 2 * kPairs;
    double ee = 0;
    for (size_t i = 0; i < n; ++i) ee += e[i] * e[i];
    for (size_t j0 = 0; j0 < count; j0 += kLanes) {
        const size_t m = std::min(kLanes, count - j0);
        double sr[kMostLanes] = {}, si[kMostLanes] = {};  // lanes beyond the candidates run idle
        for (size_t j = 0; j < m; ++j) {
            const double k = std::exp(-sigma[j0 + j] * dt);
            sr[j] = k * std::cos(w[j0 + j] * dt), si[j] = k * std::sin(w[j0 + j] * dt);
        }
        ModeSums sums[kMostLanes];
        (quads ? modeSumsByQuads : modeSumsByPairs)(e, n, sr, si, sums);
        for (size_t j = 0; j < m; ++j) out[j0 + j] = residualOf(sums[j], ee);
    }
}
}  // namespace detail

namespace {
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
    constexpr int nf = 60, nz = 40;
    constexpr size_t grid = (nf + 1) * (nz + 1);
    Series fs(grid), zs(grid), sigmas(grid), ws(grid), rs(grid);
    for (int round = 0; round < 3; ++round) {
        // The round's grid, every residual at once, then the first strict minimum in the
        // order of the grid (frequency by frequency, damping by damping).
        size_t j = 0;
        for (int a = 0; a <= nf; ++a) {
            const double f = round == 0 ? fLo * std::pow(fHi / fLo, a / double(nf)) : fLo + (fHi - fLo) * a / nf;
            for (int b = 0; b <= nz; ++b, ++j) {
                const double z = zLo + (zHi - zLo) * b / nz;
                fs[j] = f, zs[j] = z;
                ws[j] = 2 * M_PI * f * std::sqrt(1 - z * z);
                sigmas[j] = 2 * M_PI * f * z;
            }
        }
        detail::modeResiduals(e.data(), e.size(), dt, sigmas.data(), ws.data(), grid, rs.data());
        for (j = 0; j < grid; ++j)
            if (best < 0 || rs[j] < best) best = rs[j], bestF = fs[j], bestZ = zs[j];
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
    // cos(w t) and sin(w t) of every sample, worked out once for the sample entering the
    // window and for it leaving.
    Series cw(n), sw(n);
    for (size_t i = 0; i < n; ++i) cw[i] = std::cos(w * t[i]), sw[i] = std::sin(w * t[i]);
    // Running sums of x e^{-j w t} per phase over the window.
    double re[3] = {0, 0, 0}, im[3] = {0, 0, 0};
    const Series *ph[3] = {&a, &b, &c};
    size_t first = 0;
    constexpr double c120 = -0.5, s120 = 0.86602540378443865;  // a = e^{j 120 deg}
    for (size_t i = 0; i < n; ++i) {
        for (int k = 0; k < 3; ++k) re[k] += (*ph[k])[i] * cw[i], im[k] -= (*ph[k])[i] * sw[i];
        while (first < i && t[first] <= t[i] - period + 1e-9 * period) {
            for (int k = 0; k < 3; ++k) re[k] -= (*ph[k])[first] * cw[first], im[k] += (*ph[k])[first] * sw[first];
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
