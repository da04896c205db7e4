#include "studies/scan_analysis.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>

namespace qm47host {

namespace {
constexpr double kTwoPi = 6.283185307179586;
const Complex kJ(0.0, 1.0);

Matrix2 multiply(const Matrix2 &a, const Matrix2 &b) {
    return {a[0] * b[0] + a[1] * b[2], a[0] * b[1] + a[1] * b[3], a[2] * b[0] + a[3] * b[2],
            a[2] * b[1] + a[3] * b[3]};
}

// T maps (a, conj b) to the (d, q) phasors: d = a + conj b, q = -j (a - conj b).
const Matrix2 kT = {1.0, 1.0, -kJ, kJ};
const Matrix2 kTInv = {0.5, 0.5 * kJ, 0.5, -0.5 * kJ};

Matrix2 loopMatrix(const ScanPoint &p, const ScanAnalysisInput &in, const GridCase &g) {
    const auto z = [&](double f) {
        return gridImpedance(g.scr, g.xOverR, in.ratedPowerW, in.ratedVoltage, in.nominalFrequency, f);
    };
    const Matrix2 zdq = symmetricDq(z, p.dqFrequency, in.fundamental);
    const Matrix2 ydq = in.frame == ScanFrame::Dq ? p.y : sequenceToDq(p.y);
    return multiply(zdq, ydq);
}
}  // namespace

Matrix2 sequenceToDq(const Matrix2 &m) { return multiply(multiply(kT, m), kTInv); }
Matrix2 dqToSequence(const Matrix2 &m) { return multiply(multiply(kTInv, m), kT); }

Complex gridImpedance(double scr, double xOverR, double ratedPowerW, double ratedVoltage, double nominalFrequency,
                      double frequency) {
    const double z = ratedVoltage * ratedVoltage / ratedPowerW / scr;
    const double angle = std::atan(xOverR);
    const double r = z * std::cos(angle);
    const double l = z * std::sin(angle) / (kTwoPi * nominalFrequency);
    return Complex(r, kTwoPi * frequency * l);
}

std::array<Complex, 2> eigenvalues2(const Matrix2 &m) {
    const Complex half = 0.5 * (m[0] + m[3]);
    const Complex diff = 0.5 * (m[0] - m[3]);
    const Complex root = std::sqrt(diff * diff + m[1] * m[2]);
    return {half + root, half - root};
}

std::vector<double> hermitianMinEigenvalues(const std::vector<ScanPoint> &points) {
    std::vector<double> out;
    for (const auto &p : points) {
        // Hermitian part [[a, b], [conj b, d]] with a, d real.
        const double a = p.y[0].real(), d = p.y[3].real();
        const Complex b = 0.5 * (p.y[1] + std::conj(p.y[2]));
        out.push_back(0.5 * (a + d) - std::sqrt(0.25 * (a - d) * (a - d) + std::norm(b)));
    }
    return out;
}

std::vector<PassivityBand> passivityBands(const std::vector<ScanPoint> &points) {
    const auto lambda = hermitianMinEigenvalues(points);
    std::vector<PassivityBand> bands;
    bool open = false;
    for (size_t k = 0; k < points.size(); ++k) {
        if (lambda[k] < 0.0) {
            if (!open) bands.push_back({points[k].frequency, points[k].frequency, lambda[k]});
            open = true;
            bands.back().to = points[k].frequency;
            bands.back().minEigenvalue = std::min(bands.back().minEigenvalue, lambda[k]);
        } else {
            open = false;
        }
    }
    return bands;
}

std::vector<std::array<Complex, 2>> eigenloci(const std::vector<ScanPoint> &points, const ScanAnalysisInput &in,
                                              const GridCase &grid) {
    std::vector<std::array<Complex, 2>> loci;
    for (const auto &p : points) {
        auto lam = eigenvalues2(loopMatrix(p, in, grid));
        if (!loci.empty()) {
            const auto &prev = loci.back();
            if (std::abs(lam[0] - prev[1]) + std::abs(lam[1] - prev[0]) <
                std::abs(lam[0] - prev[0]) + std::abs(lam[1] - prev[1]))
                std::swap(lam[0], lam[1]);
        }
        loci.push_back(lam);
    }
    return loci;
}

StabilityVerdict nyquistVerdict(const std::vector<ScanPoint> &points, const ScanAnalysisInput &in,
                                const GridCase &grid) {
    StabilityVerdict v;
    v.grid = grid;
    v.minDistance = std::numeric_limits<double>::infinity();
    std::vector<double> dist;
    const auto loci = eigenloci(points, in, grid);
    for (size_t k = 0; k < points.size(); ++k) {
        const auto &lam = loci[k];
        double d = std::numeric_limits<double>::infinity();
        for (int e = 0; e < 2; ++e) {
            d = std::min(d, std::abs(lam[e] + 1.0));
            if (k == 0) continue;
            const Complex a = loci[k - 1][e], b = lam[e];
            if ((a.imag() < 0.0) == (b.imag() < 0.0) || a.imag() == b.imag()) continue;
            // Where the straight line between the two samples crosses the real axis.
            const double s = a.imag() / (a.imag() - b.imag());
            const double re = a.real() + s * (b.real() - a.real());
            if (re < -1.0) {
                // Upward left of -1 is clockwise around it.
                v.encirclements += a.imag() < 0.0 ? 1 : -1;
                if (v.crossingFrequency == 0.0) {
                    v.crossingFrequency = points[k - 1].frequency + s * (points[k].frequency - points[k - 1].frequency);
                    v.restsOnNonlinearPoints = v.restsOnNonlinearPoints || points[k - 1].nonlinear || points[k].nonlinear;
                }
            }
        }
        dist.push_back(d);
        if (d < v.minDistance) {
            v.minDistance = d;
            v.closestFrequency = points[k].frequency;
        }
    }
    for (size_t k = 0; k < dist.size(); ++k) {
        const bool localMin = (k == 0 || dist[k] <= dist[k - 1]) && (k + 1 == dist.size() || dist[k] <= dist[k + 1]);
        if (localMin && dist[k] <= 2.0 * v.minDistance) {
            v.closeFrequencies.push_back(points[k].frequency);
            v.restsOnNonlinearPoints = v.restsOnNonlinearPoints || points[k].nonlinear;
        }
    }
    v.stable = v.encirclements == 0;
    return v;
}

double minimumStableScr(const std::vector<ScanPoint> &points, const ScanAnalysisInput &in, double xOverR,
                        double lowest, double highest) {
    const auto stable = [&](double scr) { return nyquistVerdict(points, in, {scr, xOverR}).stable; };
    if (!stable(highest)) return -1.0;
    if (stable(lowest)) return lowest;
    double lo = lowest, hi = highest;  // lo unstable, hi stable
    while (hi / lo > 1.0 + 1e-4) {
        const double mid = std::sqrt(lo * hi);
        (stable(mid) ? hi : lo) = mid;
    }
    return hi;
}

OperatingPointCheck judgeOperatingPoint(const SteadyStats &st, const SteadyBand &band) {
    OperatingPointCheck c;
    c.stats = st;
    std::vector<std::string> why;
    const double span = st.to - st.from;
    if (st.tripFlag >= 0) why.push_back(fmt::format("tripped at {:.3f} s", st.tripTime));
    if (st.samples == 0) {
        why.push_back("no samples in the window");
    } else {
        const double n = static_cast<double>(st.samples);
        const double pMean = st.pSumKw / n;
        // A converter that does not run at all is a passive device, steady as such; one that
        // runs must run throughout and deliver its setpoint.
        const bool runs = st.currentControlSamples == st.samples;
        if (st.currentControlSamples > 0 && !runs)
            why.push_back(fmt::format("current control off {:.0f} % of the last {:g} s",
                                      100.0 * (1.0 - st.currentControlSamples / n), span));
        if (st.vMinPu < band.lvrtThresholdPu)
            why.push_back(fmt::format("voltage {:.3f} pu below the ride-through entry {:g} pu", st.vMinPu,
                                      band.lvrtThresholdPu));
        if (st.rideThroughSamples > 0 || st.modeChanges > 0)
            why.push_back(fmt::format("ride-through active {:.0f} % of the last {:g} s ({} entries and exits)",
                                      100.0 * st.rideThroughSamples / n, span, st.modeChanges));
        const double bandKw = band.bandPct * 0.01 * band.ratedPowerKw;
        if (!(st.pMaxKw - st.pMinKw <= bandKw)) why.push_back(fmt::format("P {:.0f}-{:.0f} kW", st.pMinKw, st.pMaxKw));
        else if (runs && !(std::fabs(pMean - st.setpointKw) <= band.setpointPct * 0.01 * band.ratedPowerKw))
            why.push_back(fmt::format("P {:.0f} kW against the setpoint {:.0f} kW", pMean, st.setpointKw));
        if (!(st.qMaxKvar - st.qMinKvar <= bandKw))
            why.push_back(fmt::format("Q {:.0f}-{:.0f} kvar", st.qMinKvar, st.qMaxKvar));
    }
    c.steady = why.empty();
    for (const auto &w : why) c.reason += (c.reason.empty() ? "" : "; ") + w;
    return c;
}

const char *verdictName(GridVerdictKind k) {
    switch (k) {
        case GridVerdictKind::Stable: return "stable";
        case GridVerdictKind::Unstable: return "unstable";
        case GridVerdictKind::NoSteadyPoint: break;
    }
    return "no steady operating point";
}

GridVerdict gridVerdict(const GridCase &grid, const OperatingPointCheck &op, const StabilityVerdict *nyquist) {
    GridVerdict g;
    g.grid = grid;
    g.operatingPoint = op;
    if (!op.steady || !nyquist) {
        g.kind = GridVerdictKind::NoSteadyPoint;
        g.text = fmt::format("no steady operating point ({})", op.reason.empty() ? "not judged" : op.reason);
        return g;
    }
    g.nyquist = *nyquist;
    g.kind = nyquist->stable ? GridVerdictKind::Stable : GridVerdictKind::Unstable;
    const auto &v = *nyquist;
    g.text = fmt::format("{} (distance to -1: {:.3g} at {:g} Hz{}){}", v.stable ? "stable" : "UNSTABLE", v.minDistance,
                         v.closestFrequency,
                         v.crossingFrequency > 0 ? fmt::format(", crossing left of -1 at {:.4g} Hz", v.crossingFrequency)
                                                 : "",
                         v.restsOnNonlinearPoints ? " - rests on points flagged as nonlinear" : "");
    return g;
}

}  // namespace qm47host
