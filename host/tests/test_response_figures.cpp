// The response figures' fast forms against the plain one-candidate, one-sample-at-a-time
// arithmetic they replace: the same bits, not just close values.
#include "studies/response_figures.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

using namespace qm47host;
namespace fig = qm47host::figures;

namespace {

using Series = std::vector<double>;

bool sameBits(double a, double b) {
    if (std::isnan(a) && std::isnan(b)) return true;  // a NaN's payload is not a figure
    return std::memcmp(&a, &b, sizeof a) == 0;
}

// A reproducible stream of doubles in [-0.5, 0.5) (xorshift, exact arithmetic only).
struct Noise {
    uint64_t s = 0x9E3779B97F4A7C15ull;
    double operator()() {
        s ^= s << 13, s ^= s >> 7, s ^= s << 17;
        return static_cast<double>(s >> 11) * 0x1p-53 - 0.5;
    }
};

// The residual of one candidate, one sample at a time.
double oneResidual(const Series &e, double dt, double sigma, double w) {
    double aa = 0, ab = 0, bb = 0, ae = 0, be = 0, ee = 0;
    const double k = std::exp(-sigma * dt), sr = k * std::cos(w * dt), si = k * std::sin(w * dt);
    double x = 1.0, z = 0.0;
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

// The whole fit with that residual, candidate by candidate in the grid's order.
fig::Mode oneAtATimeMode(const Series &t, const Series &y, double from, double to, double final, double minAmplitude) {
    const fig::Mode none{std::nan(""), std::nan("")};
    auto firstAt = [&](double at) { return static_cast<size_t>(std::lower_bound(t.begin(), t.end(), at) - t.begin()); };
    auto valueAt = [&](double at) {
        const size_t i = firstAt(at);
        if (i == 0) return y.front();
        if (i >= t.size()) return y.back();
        return y[i - 1] + (at - t[i - 1]) / (t[i] - t[i - 1]) * (y[i] - y[i - 1]);
    };
    size_t i0 = firstAt(from), peak = i0, i1 = i0;
    for (size_t i = i0; i < t.size() && t[i] <= to; ++i) {
        if (std::fabs(y[i] - final) > std::fabs(y[peak] - final)) peak = i;
        i1 = i + 1;
    }
    if (peak >= i1 || i1 - peak < 8 || !(std::fabs(y[peak] - final) > minAmplitude)) return none;
    const size_t n = 400;
    const double span = t[i1 - 1] - t[peak], dt = span / static_cast<double>(n - 1);
    if (!(span > 0)) return none;
    Series e(n);
    for (size_t i = 0; i < n; ++i) e[i] = valueAt(t[peak] + dt * static_cast<double>(i)) - final;
    double energy = 0;
    for (double v : e) energy += v * v;
    double fLo = std::max(0.1, 1.5 / span), fHi = 25.0, zLo = -0.3, zHi = 0.95;
    double bestF = fLo, bestZ = 0.0, best = -1.0;
    for (int round = 0; round < 3; ++round) {
        const int nf = 60, nz = 40;
        for (int a = 0; a <= nf; ++a) {
            const double f = round == 0 ? fLo * std::pow(fHi / fLo, a / double(nf)) : fLo + (fHi - fLo) * a / nf;
            for (int b = 0; b <= nz; ++b) {
                const double z = zLo + (zHi - zLo) * b / nz;
                const double r = oneResidual(e, dt, 2 * M_PI * f * z, 2 * M_PI * f * std::sqrt(1 - z * z));
                if (best < 0 || r < best) best = r, bestF = f, bestZ = z;
            }
        }
        const double df = round == 0 ? bestF * (std::pow(fHi / fLo, 1.0 / 60) - 1) * 2 : (fHi - fLo) / 60 * 2;
        const double dz = (zHi - zLo) / 40 * 2;
        fLo = std::max(0.05, bestF - df), fHi = bestF + df;
        zLo = std::max(-0.3, bestZ - dz), zHi = std::min(0.99, bestZ + dz);
    }
    if (!(energy > 0) || best > 0.5 * energy) return none;
    return {bestZ, bestF * std::sqrt(1 - bestZ * bestZ)};
}

}  // namespace

// Many candidates at once, in batches of every size (full passes and a part-filled last
// one), give each candidate the residual it gets alone: random signals and modes, and the
// awkward ones (no frequency: a singular fit; a mode that dies at once or blows up; a NaN,
// an infinity or nothing but zeros in the signal; no samples at all).
TEST(ModeFit, ResidualsOfManyCandidatesAreThoseOfEachAlone) {
    Noise rnd;
    const double inf = std::numeric_limits<double>::infinity(), nan = std::nan("");
    std::vector<Series> signals;
    for (size_t n : {400u, 401u, 1u, 7u, 0u}) {
        Series e(n);
        for (double &v : e) v = 1e3 * rnd();
        signals.push_back(e);
    }
    signals.push_back(Series(400, 0.0));
    Series spoilt = signals[0];
    spoilt[17] = nan;
    signals.push_back(spoilt);
    spoilt[17] = inf;
    signals.push_back(spoilt);
    Series sigma, w;
    for (int j = 0; j < 2501; ++j) sigma.push_back(200.0 * rnd()), w.push_back(2 * M_PI * 30.0 * (rnd() + 0.5));
    const double odd[][2] = {{0.0, 0.0}, {5.0, 0.0}, {1e6, 10.0}, {-1e5, 10.0}, {0.0, 1e9}, {nan, 1.0}, {1.0, inf}};
    for (const auto &c : odd) sigma.push_back(c[0]), w.push_back(c[1]);
    for (const Series &e : signals) {
        const double dt = 2.5e-3;
        for (const auto lanes : {fig::detail::Lanes::Two, fig::detail::Lanes::Four})
            for (size_t count : {sigma.size(), size_t{1}, size_t{5}, size_t{6}, size_t{8}, size_t{13}}) {
                const size_t first = sigma.size() - count;  // the odd ones are always in
                Series out(count, -1.0);
                fig::detail::modeResiduals(e.data(), e.size(), dt, &sigma[first], &w[first], count, out.data(),
                                           lanes);
                for (size_t j = 0; j < count; ++j) {
                    const double ref = oneResidual(e, dt, sigma[first + j], w[first + j]);
                    ASSERT_TRUE(sameBits(out[j], ref))
                        << "n " << e.size() << ", candidate " << first + j << " of " << count << ", "
                        << (lanes == fig::detail::Lanes::Two ? 2 : 4) << " lanes: " << out[j] << " against " << ref;
                }
            }
    }
}

// The whole fit on damped signals: light and heavy damping, two modes in noise, uneven
// sampling, a ringing on an offset that starts late, and one with too little amplitude.
TEST(ModeFit, DominantModeIsThatOfTheSearchOneCandidateAtATime) {
    struct Signal {
        const char *what;
        Series t, y;
        double from, to, final, amp;
    };
    std::vector<Signal> signals;
    Noise rnd;
    auto add = [&](const char *what, size_t n, double dt, double from, double final, double amp, auto f) {
        Signal s{what, {}, {}, from, 0.0, final, amp};
        for (size_t i = 0; i < n; ++i) s.t.push_back(static_cast<double>(i) * dt), s.y.push_back(f(s.t.back()));
        s.to = s.t.back();
        signals.push_back(std::move(s));
    };
    for (double zeta : {0.02, 0.15, 0.6}) {
        const double wn = 2 * M_PI * 3.0, wd = wn * std::sqrt(1 - zeta * zeta);
        add("second-order step", 4001, 1e-3, 1.0, 1.0, 0.01, [=](double t) {
            const double x = t - 1.0;
            return t < 1.0 ? 0.0 : 1.0 - std::exp(-zeta * wn * x) * (std::cos(wd * x) + zeta / std::sqrt(1 - zeta * zeta) * std::sin(wd * x));
        });
    }
    add("two modes in noise", 6001, 5e-4, 0.0, 100.0, 1.0, [&](double t) {
        return 100.0 + 40.0 * std::exp(-0.9 * t) * std::cos(2 * M_PI * 1.3 * t + 0.4) +
               15.0 * std::exp(-3 * t) * std::sin(2 * M_PI * 7.0 * t) + 2.0 * rnd();
    });
    add("late ringing on an offset", 3001, 1e-3, 0.0, 5.0, 0.05, [](double t) {
        return 5.0 + (t < 1.0 ? 0.0 : 2.0 * std::exp(-0.2 * 2 * M_PI * 5 * (t - 1)) * std::cos(2 * M_PI * 5 * 0.98 * (t - 1)));
    });
    add("too small", 3001, 1e-3, 0.0, 1.0, 0.01, [](double t) { return 1.0 + 1e-3 * std::sin(10 * t); });
    {
        Signal s{"uneven sampling", {}, {}, 0.0, 0.0, 0.0, 0.05};
        double t = 0;
        for (int i = 0; i < 3000; ++i) {
            t += 1e-3 * (1.0 + 0.5 * (rnd() + 0.5));
            s.t.push_back(t), s.y.push_back(std::exp(-2.0 * t) * std::cos(2 * M_PI * 0.8 * t) * (1.0 + 0.05 * rnd()));
        }
        s.to = t;
        signals.push_back(std::move(s));
    }
    int found = 0;
    for (const Signal &s : signals) {
        const fig::Mode got = fig::dominantMode(s.t, s.y, s.from, s.to, s.final, s.amp);
        const fig::Mode ref = oneAtATimeMode(s.t, s.y, s.from, s.to, s.final, s.amp);
        EXPECT_TRUE(sameBits(got.zeta, ref.zeta) && sameBits(got.hz, ref.hz))
            << s.what << ": zeta " << got.zeta << " against " << ref.zeta << ", " << got.hz << " Hz against " << ref.hz;
        found += !std::isnan(ref.zeta);
    }
    EXPECT_EQ(found, static_cast<int>(signals.size()) - 1);  // all but the one too small
}

// Sequence phasors: each sample's rotation worked out once gives the phasors of the sliding
// DFT that works it out as the sample enters and again as it leaves the window, on unbalanced,
// noisy phases sampled unevenly.
TEST(SequencePhasors, SameBitsAsTheRotationWorkedOutTwice) {
    Noise rnd;
    Series t, a, b, c;
    double at = 0;
    for (int i = 0; i < 3000; ++i) {
        at += 2e-4 * (1.0 + 0.8 * (rnd() + 0.5));
        t.push_back(at);
        a.push_back(563.0 * std::cos(2 * M_PI * 50 * at) + 5 * rnd());
        b.push_back(400.0 * std::cos(2 * M_PI * 50 * at - 2.1) + 5 * rnd());
        c.push_back(500.0 * std::cos(2 * M_PI * 50 * at + 2.0) + 5 * rnd());
    }
    const size_t n = t.size();
    const double w = 2.0 * M_PI * 50.0, period = 1.0 / 50.0;
    fig::SequenceSeries ref{Series(n, std::nan("")), Series(n, std::nan("")), Series(n, std::nan("")), Series(n, std::nan(""))};
    double re[3] = {0, 0, 0}, im[3] = {0, 0, 0};
    const Series *ph[3] = {&a, &b, &c};
    size_t first = 0;
    const double c120 = -0.5, s120 = 0.86602540378443865;
    for (size_t i = 0; i < n; ++i) {
        for (int k = 0; k < 3; ++k) re[k] += (*ph[k])[i] * std::cos(w * t[i]), im[k] -= (*ph[k])[i] * std::sin(w * t[i]);
        while (first < i && t[first] <= t[i] - period + 1e-9 * period) {
            for (int k = 0; k < 3; ++k)
                re[k] -= (*ph[k])[first] * std::cos(w * t[first]), im[k] += (*ph[k])[first] * std::sin(w * t[first]);
            ++first;
        }
        const double m = static_cast<double>(i - first + 1);
        if (t[i] - t[first] < period * (1.0 - 1.5 / m)) continue;
        double xr[3], xi[3];
        for (int k = 0; k < 3; ++k) xr[k] = 2.0 * re[k] / m, xi[k] = 2.0 * im[k] / m;
        ref.pRe[i] = (xr[0] + (c120 * xr[1] - s120 * xi[1]) + (c120 * xr[2] + s120 * xi[2])) / 3.0;
        ref.pIm[i] = (xi[0] + (c120 * xi[1] + s120 * xr[1]) + (c120 * xi[2] - s120 * xr[2])) / 3.0;
        ref.nRe[i] = (xr[0] + (c120 * xr[1] + s120 * xi[1]) + (c120 * xr[2] - s120 * xi[2])) / 3.0;
        ref.nIm[i] = (xi[0] + (c120 * xi[1] - s120 * xr[1]) + (c120 * xi[2] + s120 * xr[2])) / 3.0;
    }
    const fig::SequenceSeries got = fig::sequencePhasors(t, a, b, c, 50.0);
    size_t measured = 0;
    for (size_t i = 0; i < n; ++i) {
        ASSERT_TRUE(sameBits(got.pRe[i], ref.pRe[i]) && sameBits(got.pIm[i], ref.pIm[i]) &&
                    sameBits(got.nRe[i], ref.nRe[i]) && sameBits(got.nIm[i], ref.nIm[i]))
            << "sample " << i << ": " << got.pRe[i] << " against " << ref.pRe[i];
        measured += !std::isnan(ref.pRe[i]);
    }
    EXPECT_GT(measured, n * 9 / 10);
}
