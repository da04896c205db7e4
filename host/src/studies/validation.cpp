#include "studies/validation.h"

#include "formats/output_file.h"
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <complex>
#include <fstream>
#include <stdexcept>

namespace qm47host {

namespace {

constexpr double kPi = 3.141592653589793;
constexpr double kSqrt2 = 1.4142135623730951;
constexpr double kSqrt3 = 1.7320508075688772;

// Values of a column at the times `at`, by linear interpolation.
std::vector<double> columnAt(const SignalTable &table, size_t col, double scale, const std::vector<double> &at) {
    std::vector<double> x(table.columns[col].size());
    for (size_t i = 0; i < x.size(); ++i) {
        x[i] = table.columns[col][i] * scale;
        if (!std::isfinite(x[i]))
            throw FormatError(fmt::format("{}: channel \"{}\": sample {} ({:g} times the scale {:g}) is not a finite "
                                          "number",
                                          table.file, table.names[col], i + 1, table.columns[col][i], scale));
    }
    return interpolate(table.time, x, at);
}

// The samples of a uniform grid from t0 to t1, refused beyond kMaxValidationSamples before
// anything is allocated.
size_t gridSamples(double t0, double t1, double dt, const std::string &file, const char *what) {
    const double n = std::floor((t1 - t0) / dt + 1e-9) + 1;
    if (!(n >= 1 && n <= kMaxValidationSamples))
        throw FormatError(fmt::format("{}: time: {:g} ... {:g} s at {:g} s steps ({}) is {:.4g} samples; at most {:.0f} "
                                      "can be compared",
                                      file, t0, t1, dt, what, n, kMaxValidationSamples));
    return static_cast<size_t>(n);
}

std::vector<double> uniformGrid(double t0, double t1, double dt, const std::string &file, const char *what) {
    const size_t n = gridSamples(t0, t1, dt, file, what);
    std::vector<double> t(n);
    for (size_t k = 0; k < n; ++k) t[k] = t0 + static_cast<double>(k) * dt;
    return t;
}

// Refuses a record whose samples lie further apart than `longest` somewhere: interpolated, a
// gap becomes data the record does not have (a sine through a gap becomes a straight line, a
// dip the grid never saw).
void checkGaps(const SignalTable &table, double longest, const std::string &why) {
    for (size_t i = 1; i < table.time.size(); ++i) {
        const double dt = table.time[i] - table.time[i - 1];
        if (!(dt > 0.0))
            throw FormatError(fmt::format("{}: time: sample {} ({:g} s) does not come after the one before ({:g} s)",
                                          table.file, i + 1, table.time[i], table.time[i - 1]));
        if (dt > longest)
            throw FormatError(fmt::format("{}: time: samples {} and {} ({:.6f} s and {:.6f} s) are {:g} s apart; {} "
                                          "allows at most {:g} s between samples",
                                          table.file, i, i + 1, table.time[i - 1], table.time[i], dt, why, longest));
    }
}

// Refuses quantities that came out non-finite from finite samples (values so large that the
// arithmetic overflowed) and per-unit values no converter's measurement has, which only a
// wrong scale or a damaged record gives.
constexpr double kLargestPu = 1e6;

void checkQuantities(const Quantities &q, bool withVoltage) {
    for (size_t k = 0; k < q.t.size(); ++k) {
        for (int j = 0; j < Quantities::kCount; ++j) {
            if (!std::isfinite(q.x[j][k]))
                throw FormatError(fmt::format("{}: {} at {:.6f} s is not a finite number: the samples near it are too "
                                              "large to compute with",
                                              q.file, Quantities::kNames[j], q.t[k]));
            if (std::fabs(q.x[j][k]) > kLargestPu)
                throw FormatError(fmt::format("{}: {} at {:.6f} s is {:g} pu, beyond +-{:g} pu: not a measurement of "
                                              "the unit (is the scale or the base right?)",
                                              q.file, Quantities::kNames[j], q.t[k], q.x[j][k], kLargestPu));
        }
        if (withVoltage && !std::isfinite(q.u[k]))
            throw FormatError(fmt::format("{}: the voltage at {:.6f} s is not a finite number: the samples near it "
                                          "are too large to compute with",
                                          q.file, q.t[k]));
    }
}

void checkFinite(const SignalTable &table, size_t col) {
    const auto &c = table.columns[col];
    for (size_t i = 0; i < c.size(); ++i)
        if (!std::isfinite(c[i]))
            throw FormatError(fmt::format("{}: channel \"{}\": sample {} is missing (not a number)", table.file,
                                          table.names[col], i + 1));
}

}  // namespace

SignalMap parseSignalMap(const std::string &text) {
    SignalMap m;
    static const char *kQuantityKeys[5] = {"p", "q", "id", "iq", "u"};
    size_t start = 0;
    while (start <= text.size()) {
        size_t comma = text.find(',', start);
        if (comma == std::string::npos) comma = text.size();
        const std::string item = text.substr(start, comma - start);
        start = comma + 1;
        if (item.empty()) continue;
        const size_t eq = item.find('=');
        if (eq == std::string::npos || eq == 0 || eq + 1 == item.size())
            throw std::invalid_argument(fmt::format("signal map: \"{}\": expected KEY=VALUE", item));
        const std::string key = item.substr(0, eq), value = item.substr(eq + 1);
        auto number = [&]() {
            char *end = nullptr;
            const double v = std::strtod(value.c_str(), &end);
            if (*end != '\0' || !std::isfinite(v) || v == 0.0)
                throw std::invalid_argument(
                    fmt::format("signal map: {}: expected a finite non-zero number, found \"{}\"", key, value));
            return v;
        };
        bool known = true;
        if (key.size() == 2 && (key[0] == 'v' || key[0] == 'i') && key[1] >= 'a' && key[1] <= 'c')
            (key[0] == 'v' ? m.v : m.i)[key[1] - 'a'] = value;
        else if (key == "v_scale") m.vScale = number();
        else if (key == "i_scale") m.iScale = number();
        else {
            known = false;
            for (int q = 0; q < 5; ++q) {
                if (key == kQuantityKeys[q]) {
                    m.quantity[q] = value;
                    m.given = true;
                    known = true;
                } else if (key == std::string(kQuantityKeys[q]) + "_scale") {
                    m.quantityScale[q] = number();
                    known = true;
                }
            }
        }
        if (!known)
            throw std::invalid_argument(fmt::format(
                "signal map: unknown key \"{}\" (va, vb, vc, ia, ib, ic, v_scale, i_scale, or p, q, id, iq, u "
                "and their _scale)",
                key));
    }
    if (m.given)
        for (int q = 0; q < 4; ++q)
            if (m.quantity[q].empty())
                throw std::invalid_argument(fmt::format(
                    "signal map: the quantities are given, but \"{}\" is missing (p, q, id and iq are needed)",
                    kQuantityKeys[q]));
    return m;
}

std::vector<double> interpolate(const std::vector<double> &t, const std::vector<double> &x,
                                const std::vector<double> &at) {
    std::vector<double> y(at.size());
    size_t i = 1;
    for (size_t k = 0; k < at.size(); ++k) {
        while (i + 1 < t.size() && t[i] < at[k]) ++i;
        while (i > 1 && t[i - 1] > at[k]) --i;
        const double w = (at[k] - t[i - 1]) / (t[i] - t[i - 1]);
        y[k] = w == 0.0 ? x[i - 1] : w == 1.0 ? x[i] : x[i - 1] + w * (x[i] - x[i - 1]);
    }
    return y;
}

namespace {

Quantities quantitiesOf(const SignalTable &table, const SignalMap &map, const ValidationBase &base) {
    Quantities out;
    out.file = table.file;
    const size_t n = table.time.size();
    if (n < 2) throw FormatError(fmt::format("{}: fewer than two samples", table.file));
    for (const auto &c : table.columns)
        if (c.size() != n) throw FormatError(fmt::format("{}: the channels do not all have {} samples", table.file, n));
    if (!std::isfinite(table.time.front()) || !std::isfinite(table.time.back()))
        throw FormatError(fmt::format("{}: time: not a finite number", table.file));
    const double span = table.time.back() - table.time.front();
    const double f0 = base.nominalFrequency;
    if (!(f0 > 0) || !std::isfinite(f0)) throw std::invalid_argument("the nominal frequency must be above 0");
    if (map.given) {
        std::array<size_t, 5> col{};
        for (int q = 0; q < 5; ++q)
            if (!map.quantity[q].empty()) {
                col[q] = table.require(map.quantity[q]);
                checkFinite(table, col[q]);
            }
        std::vector<double> intervals(n - 1);
        for (size_t i = 1; i < n; ++i) intervals[i - 1] = table.time[i] - table.time[i - 1];
        std::nth_element(intervals.begin(), intervals.begin() + intervals.size() / 2, intervals.end());
        const double median = intervals[intervals.size() / 2];
        intervals = {};
        checkGaps(table, 10.0 * median, fmt::format("a record of quantities sampled every {:g} s (median)", median));
        out.t = uniformGrid(table.time.front(), table.time.back(), span / static_cast<double>(n - 1), table.file,
                            "the record's mean interval");
        for (int q = 0; q < 4; ++q) out.x[q] = columnAt(table, col[q], map.quantityScale[q], out.t);
        out.u = map.quantity[4].empty() ? std::vector<double>(out.t.size(), std::nan(""))
                                        : columnAt(table, col[4], map.quantityScale[4], out.t);
        checkQuantities(out, !map.quantity[4].empty());
        return out;
    }
    std::array<size_t, 6> col{};
    for (int k = 0; k < 3; ++k) {
        col[k] = table.require(map.v[k]);
        col[3 + k] = table.require(map.i[k]);
    }
    for (size_t c : col) checkFinite(table, c);
    if (!(span >= 2.0 / f0)) throw FormatError(fmt::format("{}: the record is shorter than two periods", table.file));
    checkGaps(table, 0.125 / f0, fmt::format("a record of phase voltages and currents at {:g} Hz", f0));
    // A whole number of samples per nominal period, about the record's own rate (at least 8, as
    // the gaps were checked above); counted in floating point so that no rate overflows it.
    const double rate = static_cast<double>(n - 1) / span;
    const double perPeriodD = std::max(8.0, std::round(rate / f0));
    gridSamples(table.time.front(), table.time.back(), 1.0 / (f0 * perPeriodD), table.file,
                "a whole number of samples per period");
    const int perPeriod = static_cast<int>(perPeriodD);
    const double dt = 1.0 / (f0 * perPeriod);
    const std::vector<double> grid =
        uniformGrid(table.time.front(), table.time.back(), dt, table.file, "a whole number of samples per period");
    std::array<std::vector<double>, 3> v, i;
    for (int k = 0; k < 3; ++k) {
        v[k] = columnAt(table, col[k], map.vScale, grid);
        i[k] = columnAt(table, col[3 + k], map.iScale, grid);
    }
    const double vPeakBase = base.ratedVoltage * kSqrt2 / kSqrt3;
    const double iPeakBase = base.ratedPowerW / (kSqrt3 * base.ratedVoltage) * kSqrt2;
    const double sBase = base.ratedPowerW;
    const double w = 2.0 * kPi * f0;
    using C = std::complex<double>;
    // Clarke vector demodulated at the nominal frequency, averaged over one period.
    auto clarke = [](const std::array<std::vector<double>, 3> &x, size_t k) {
        return C((2.0 * x[0][k] - x[1][k] - x[2][k]) / 3.0, (x[1][k] - x[2][k]) / kSqrt3);
    };
    std::vector<C> dv(grid.size()), di(grid.size());
    for (size_t k = 0; k < grid.size(); ++k) {
        const C rot = std::polar(1.0, -w * (grid[k] - grid[0]));
        dv[k] = clarke(v, k) * rot;
        di[k] = clarke(i, k) * rot;
    }
    C sv = 0, si = 0;
    const auto np = static_cast<size_t>(perPeriod);
    for (size_t k = 0; k < grid.size(); ++k) {
        sv += dv[k];
        si += di[k];
        if (k >= np) {
            sv -= dv[k - np];
            si -= di[k - np];
        }
        if (k + 1 < np) continue;
        // Re-summing once per period keeps rounding from piling up.
        if ((k + 1) % np == 0) {
            sv = si = 0;
            for (size_t j = k + 1 - np; j <= k; ++j) {
                sv += dv[j];
                si += di[j];
            }
        }
        const C v1 = sv / static_cast<double>(np), i1 = si / static_cast<double>(np);  // peak phasors
        const C s = 1.5 * v1 * std::conj(i1);
        const double vm = std::abs(v1);
        const double vmGuard = std::max(vm, 1e-3 * vPeakBase);
        out.t.push_back(grid[k]);
        out.x[0].push_back(s.real() / sBase);
        out.x[1].push_back(s.imag() / sBase);
        out.x[2].push_back((i1 * std::conj(v1)).real() / vmGuard / iPeakBase);
        out.x[3].push_back((v1 * std::conj(i1)).imag() / vmGuard / iPeakBase);
        out.u.push_back(vm / vPeakBase);
    }
    checkQuantities(out, true);
    return out;
}

}  // namespace

Quantities computeQuantities(const SignalTable &table, const SignalMap &map, const ValidationBase &base) {
    try {
        return quantitiesOf(table, map, base);
    } catch (const std::bad_alloc &) {
        throw FormatError(fmt::format("{}: out of memory computing the quantities of {} samples of {} channels",
                                      table.file, table.time.size(), table.columns.size()));
    }
}

std::vector<double> lowPass(const std::vector<double> &x, double sampleRate, double cutoffHz) {
    const double c = 1.0 / std::tan(kPi * cutoffHz / sampleRate);
    const double b0 = 1.0 / (1.0 + kSqrt2 * c + c * c);
    const double b1 = 2.0 * b0, b2 = b0;
    const double a1 = 2.0 * (1.0 - c * c) * b0;
    const double a2 = (1.0 - kSqrt2 * c + c * c) * b0;
    std::vector<double> y(x.size());
    if (x.empty()) return y;
    double x1 = x[0], x2 = x[0], y1 = x[0], y2 = x[0];
    for (size_t n = 0; n < x.size(); ++n) {
        const double v = b0 * x[n] + b1 * x1 + b2 * x2 - a1 * y1 - a2 * y2;
        x2 = x1;
        x1 = x[n];
        y2 = y1;
        y1 = v;
        y[n] = v;
    }
    return y;
}

const char *limitSetName(LimitSet s) { return s == LimitSet::Field ? "field" : "simulation"; }

std::array<std::array<double, 3>, 2> limitValues(LimitSet s) {
    if (s == LimitSet::Field) return {{{0.08, 0.04, 0.07}, {0.10, 0.05, 0.08}}};
    return {{{0.05, 0.02, 0.03}, {0.08, 0.05, 0.07}}};
}

namespace {

// Time at which y first crosses `level` (in the direction of `sign`) at or after index k0,
// interpolated between samples; -1 if never.
double crossing(const std::vector<double> &t, const std::vector<double> &y, size_t k0, size_t k1, double level,
                double sign) {
    for (size_t k = k0; k < k1; ++k) {
        if ((y[k] - level) * sign >= 0.0) {
            if (k == k0) return t[k];
            const double w = (level - y[k - 1]) / (y[k] - y[k - 1]);
            return t[k - 1] + w * (t[k] - t[k - 1]);
        }
    }
    return -1.0;
}

StepFigures figuresIn(const std::vector<double> &t, const std::vector<double> &y, double at, double end) {
    StepFigures f;
    size_t k0 = 0;
    while (k0 + 1 < t.size() && t[k0 + 1] <= at) ++k0;
    size_t k1 = k0;
    while (k1 < t.size() && t[k1] <= end) ++k1;
    if (k1 <= k0 + 5) return f;
    const size_t finalFrom = k1 - std::max<size_t>(1, (k1 - k0) / 5);
    double yf = 0;
    for (size_t k = finalFrom; k < k1; ++k) yf += y[k];
    yf /= static_cast<double>(k1 - finalFrom);
    const double y0 = y[k0];
    const double step = yf - y0;
    if (std::fabs(step) < 1e-6) return f;
    const double sign = step > 0 ? 1.0 : -1.0;
    const double t10 = crossing(t, y, k0, k1, y0 + 0.1 * step, sign);
    const double t90 = crossing(t, y, k0, k1, y0 + 0.9 * step, sign);
    if (t10 >= 0) f.reaction = t10 - at;
    if (t10 >= 0 && t90 >= 0) f.rise = t90 - t10;
    size_t lastOut = k0;
    double over = 0;
    for (size_t k = k0; k < k1; ++k) {
        if (std::fabs(y[k] - yf) > 0.05 * std::fabs(step)) lastOut = k;
        over = std::max(over, (y[k] - yf) * sign);
    }
    f.settling = (lastOut + 1 < k1 ? t[lastOut + 1] : t[k1 - 1]) - at;
    f.overshootPct = over / std::fabs(step) * 100.0;
    return f;
}

}  // namespace

StepFigures stepFigures(const std::vector<double> &t, const std::vector<double> &y, double at) {
    return figuresIn(t, y, at, t.empty() ? at : t.back());
}

ValidationResult validate(const Quantities &ref, const Quantities &sim, const ValidationOptions &o) {
    if (o.excludeAfterOnsetS < 0 || o.excludeAfterOnsetS > 0.140)
        throw std::invalid_argument("the exclusion after fault onset is 0 ... 140 ms");
    if (o.excludeAfterClearanceS < 0 || o.excludeAfterClearanceS > 0.500)
        throw std::invalid_argument("the exclusion after clearance is 0 ... 500 ms");
    if (!std::isfinite(o.simShift)) throw std::invalid_argument("the simulation's time shift is not a finite number");
    if (!(o.resampleS > 0) || !std::isfinite(o.resampleS) || !(o.filterHz >= 0) || !std::isfinite(o.filterHz))
        throw std::invalid_argument("the resampling step must be above 0 and the filter's cutoff finite");
    if (o.faultTimes) {
        const auto [on, off] = *o.faultTimes;
        if (!std::isfinite(on) || !std::isfinite(off))
            throw std::invalid_argument(fmt::format("--fault {:g},{:g}: expected finite times", on, off));
        if (!(off > on))
            throw std::invalid_argument(fmt::format("--fault {:g},{:g}: expected the clearance after the onset", on, off));
    }
    for (const Quantities *q : {&ref, &sim}) {
        const char *which = q == &ref ? "reference" : "simulation";
        bool sizes = q->t.size() >= 2 && q->u.size() == q->t.size();
        for (const auto &x : q->x) sizes = sizes && x.size() == q->t.size();
        if (!sizes) throw std::invalid_argument(fmt::format("the {} ({}) has fewer than two samples", which, q->file));
        for (size_t k = 0; k < q->t.size(); ++k)
            if (!std::isfinite(q->t[k]) || (k > 0 && !(q->t[k] > q->t[k - 1])))
                throw std::invalid_argument(
                    fmt::format("the {} ({}): time: sample {} is not a finite time after the one before", which,
                                q->file, k + 1));
    }
    ValidationResult r;
    r.limits = o.limits;
    std::vector<double> simT = sim.t;
    for (double &t : simT) t -= o.simShift;
    const double start = std::max(ref.t.front(), simT.front());
    const double end = std::min(ref.t.back(), simT.back());
    if (!(end - start >= 10 * o.resampleS))
        throw std::invalid_argument(fmt::format(
            "the reference ({:.4f} ... {:.4f} s) and the simulation ({:.4f} ... {:.4f} s) have too little time in "
            "common",
            ref.t.front(), ref.t.back(), simT.front(), simT.back()));
    // Bounded before anything is allocated: the span in common, not the records' sizes, sets
    // the grid's length.
    const double n0 = std::ceil(start / o.resampleS - 1e-9), n1 = std::floor(end / o.resampleS + 1e-9);
    if (!(std::fabs(n0) < 1e15 && std::fabs(n1) < 1e15 && n1 - n0 + 1 <= kMaxValidationSamples))
        throw std::invalid_argument(fmt::format(
            "{:.6g} ... {:.6g} s in common is {:.4g} samples at {:g} s; at most {:.0f} can be compared (the reference "
            "{}, the simulation {})",
            start, end, n1 - n0 + 1, o.resampleS, kMaxValidationSamples, ref.file, sim.file));
    const auto k0 = static_cast<long long>(n0);
    const auto k1 = static_cast<long long>(n1);
    r.t.reserve(static_cast<size_t>(k1 - k0 + 1));
    for (long long k = k0; k <= k1; ++k) r.t.push_back(static_cast<double>(k) * o.resampleS);
    auto rateOf = [](const std::vector<double> &t) {
        return static_cast<double>(t.size() - 1) / (t.back() - t.front());
    };
    auto filtered = [&](const std::vector<double> &t, const std::vector<double> &x) {
        return o.filterHz > 0 ? lowPass(x, rateOf(t), o.filterHz) : x;
    };
    for (int q = 0; q < Quantities::kCount; ++q) {
        r.ref[q] = interpolate(ref.t, filtered(ref.t, ref.x[q]), r.t);
        r.sim[q] = interpolate(simT, filtered(simT, sim.x[q]), r.t);
    }
    r.uRef = interpolate(ref.t, ref.u, r.t);
    // Values so large that the filter overflowed would otherwise be judged as "nan pu".
    for (int q = 0; q < Quantities::kCount; ++q)
        for (const auto *series : {&r.ref[q], &r.sim[q]})
            for (size_t k = 0; k < r.t.size(); ++k)
                if (!std::isfinite((*series)[k]))
                    throw std::invalid_argument(fmt::format(
                        "the {} ({}): {} at {:.6f} s is not a finite number after filtering: the values near it are "
                        "too large to compare",
                        series == &r.ref[q] ? "reference" : "simulation", series == &r.ref[q] ? ref.file : sim.file,
                        Quantities::kNames[q], r.t[k]));

    // Windows: from the given times, else from the reference voltage. Either way each window
    // needs data: a reference that starts or ends inside the fault has no pre- or post-fault
    // window, and is refused rather than judged on what it lacks.
    const size_t n = r.t.size();
    if (o.faultTimes) {
        r.faultFound = true;
        r.faultOnset = (*o.faultTimes)[0];
        r.faultClearance = (*o.faultTimes)[1];
        if (!(r.faultOnset > r.t.front() && r.faultClearance < r.t.back()))
            throw std::invalid_argument(fmt::format(
                "--fault {:g},{:g}: expected the fault inside the time the records have in common ({:.4f} ... {:.4f} "
                "s), with data before and after it",
                r.faultOnset, r.faultClearance, r.t.front(), r.t.back()));
    } else {
        for (size_t k = 0; k < n; ++k) {
            if (std::isnan(r.uRef[k]))
                throw std::invalid_argument(
                    "the reference gives no voltage (map u or the phase voltages), so the fault times must be given");
            if (!std::isfinite(r.uRef[k]))
                throw std::invalid_argument(fmt::format(
                    "the reference ({}): the voltage at {:.6f} s is not a finite number", ref.file, r.t[k]));
            const bool faulted = r.uRef[k] < o.faultLow || r.uRef[k] > o.faultHigh;
            if (!r.faultFound && faulted) {
                if (k == 0)
                    throw std::invalid_argument(fmt::format(
                        "the reference ({}) starts inside the fault: its voltage is {:.3f} pu at {:.4f} s, the first "
                        "time in common with the simulation, so the pre-fault window has no data; give --fault "
                        "ONSET,CLEARANCE or a record that starts before the fault",
                        ref.file, r.uRef[k], r.t[k]));
                r.faultFound = true;
                r.faultOnset = r.t[k];
            } else if (r.faultFound && !faulted) {
                r.faultClearance = r.t[k];
                break;
            }
        }
        if (r.faultFound && r.faultClearance < 0)
            throw std::invalid_argument(fmt::format(
                "the reference ({}) ends inside the fault: its voltage is {:.3f} pu at {:.4f} s, the last time in "
                "common with the simulation, so the post-fault window has no data; give --fault ONSET,CLEARANCE or a "
                "record that goes on after the fault",
                ref.file, r.uRef.back(), r.t.back()));
    }
    auto addWindow = [&](const char *name, double from, double excludeUntil, double to) {
        ValidationWindow w;
        w.name = name;
        w.excludedFrom = from;
        w.excludedTo = std::min(excludeUntil, to);
        w.from = w.excludedTo;
        w.to = to;
        r.windows.push_back(w);
    };
    const double tEnd = r.t.back() + 0.5 * o.resampleS;
    if (r.faultFound) {
        addWindow("pre_fault", r.t.front(), r.t.front(), r.faultOnset);
        addWindow("fault", r.faultOnset, r.faultOnset + o.excludeAfterOnsetS, r.faultClearance);
        addWindow("post_fault", r.faultClearance, r.faultClearance + o.excludeAfterClearanceS, tEnd);
    } else {
        addWindow("whole_record", r.t.front(), r.t.front(), tEnd);
    }
    const auto limits = limitValues(o.limits);
    static const char *kMetricNames[3] = {"max", "mean", "mean_abs"};
    for (ValidationWindow &w : r.windows) {
        const auto &lim = limits[w.name == "fault" ? 1 : 0];
        std::vector<size_t> idx;
        for (size_t k = 0; k < n; ++k)
            if (r.t[k] >= w.from && r.t[k] < w.to) idx.push_back(k);
        w.samples = idx.size();
        if (idx.empty())
            throw std::invalid_argument(fmt::format(
                "the {} window ({:.4f} ... {:.4f} s{}) has no samples on the {:g} s grid, so it cannot be judged{}",
                w.name, w.from, w.to,
                w.excludedTo > w.excludedFrom ? fmt::format(", after {:.0f} ms excluded", (w.excludedTo - w.excludedFrom) * 1e3)
                                              : "",
                o.resampleS,
                w.excludedTo > w.excludedFrom ? "; shorten the exclusion or give --fault" : ""));
        for (int q = 0; q < Quantities::kCount; ++q) {
            WindowMetrics &m = w.metrics[q];
            m.limit = lim;
            double sum = 0, sumAbs = 0;
            for (size_t k : idx) {
                const double e = r.sim[q][k] - r.ref[q][k];
                m.maxError = std::max(m.maxError, std::fabs(e));
                sum += e;
                sumAbs += std::fabs(e);
            }
            m.meanError = std::fabs(sum / static_cast<double>(idx.size()));
            m.meanAbsError = sumAbs / static_cast<double>(idx.size());
            const double values[3] = {m.maxError, m.meanError, m.meanAbsError};
            for (int k = 0; k < 3; ++k)
                if (!(values[k] <= lim[k])) {
                    m.held = false;
                    r.failures.push_back(
                        fmt::format("{} {} {}: {:.4f} pu > {:.2f}", w.name, Quantities::kNames[q], kMetricNames[k],
                                    values[k], lim[k]));
                }
            r.held = r.held && m.held;
        }
    }

    // Setpoint steps: each until the next step or the end.
    std::vector<std::pair<std::string, double>> steps = o.steps;
    std::sort(steps.begin(), steps.end(), [](const auto &a, const auto &b) { return a.second < b.second; });
    for (size_t s = 0; s < steps.size(); ++s) {
        StepComparison c;
        c.quantity = steps[s].first;
        c.at = steps[s].second;
        int q = -1;
        auto lower = [](std::string x) {
            for (char &ch : x) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
            return x;
        };
        for (int k = 0; k < Quantities::kCount; ++k)
            if (lower(Quantities::kNames[k]) == lower(c.quantity)) q = k;
        if (q < 0) throw std::invalid_argument(fmt::format("step: unknown quantity \"{}\" (p, q, id, iq)", c.quantity));
        c.quantity = Quantities::kNames[q];
        double until = r.t.back();
        for (size_t later = s + 1; later < steps.size() && until == r.t.back(); ++later)
            if (steps[later].second > c.at) until = steps[later].second;
        c.ref = figuresIn(r.t, r.ref[q], c.at, until);
        c.sim = figuresIn(r.t, r.sim[q], c.at, until);
        auto relative = [&](const char *name, double refV, double simV, double tol) {
            if (refV < 0 || simV < 0) {
                c.failures.push_back(fmt::format("{}: not found in the {}", name, refV < 0 ? "reference" : "simulation"));
                return;
            }
            const double err = refV > 0 ? std::fabs(simV - refV) / refV : std::fabs(simV - refV);
            if (!(err <= tol))
                c.failures.push_back(fmt::format("{}: {:.4f} s against {:.4f} s ({:.1f} % > {:.0f} %)", name, simV,
                                                 refV, err * 100, tol * 100));
        };
        relative("reaction time", c.ref.reaction, c.sim.reaction, 0.10);
        relative("rise time", c.ref.rise, c.sim.rise, 0.10);
        relative("settling time", c.ref.settling, c.sim.settling, 0.10);
        const double osTol = 0.15 * std::max(c.ref.overshootPct, 1.0);
        if (!(std::fabs(c.sim.overshootPct - c.ref.overshootPct) <= osTol))
            c.failures.push_back(fmt::format("overshoot: {:.2f} % against {:.2f} % (allowed difference {:.2f} %)",
                                             c.sim.overshootPct, c.ref.overshootPct, osTol));
        size_t kA = 0, kB = 0;
        while (kA < n && r.t[kA] <= c.at) ++kA;
        while (kB < n && r.t[kB] <= until) ++kB;
        const size_t from = kB - std::max<size_t>(1, (kB - std::min(kA, kB)) / 5);
        double sumAbs = 0;
        for (size_t k = from; k < kB; ++k) sumAbs += std::fabs(r.sim[q][k] - r.ref[q][k]);
        c.finalMae = kB > from ? sumAbs / static_cast<double>(kB - from) : 0.0;
        if (!(c.finalMae <= 0.01))
            c.failures.push_back(fmt::format("final mean absolute error: {:.4f} pu > 0.01", c.finalMae));
        c.held = c.failures.empty();
        for (const auto &f : c.failures) r.failures.push_back(fmt::format("step {} at {:g} s {}", c.quantity, c.at, f));
        r.held = r.held && c.held;
        r.steps.push_back(c);
    }
    return r;
}

void printValidation(const ValidationResult &r, const std::string &refName, const std::string &simName) {
    fmt::print("\nvalidation of {}\n      against {}\n", simName, refName);
    fmt::print("limits     {} (max / mean / mean absolute error, pu)\n", limitSetName(r.limits) == std::string("field")
                                                                           ? "field test"
                                                                           : "another simulation");
    if (r.faultFound)
        fmt::print("fault      onset {:.3f} s, clearance {:.3f} s\n", r.faultOnset, r.faultClearance);
    else
        fmt::print("fault      none found: one window over the whole record\n");
    fmt::print("\n  {:<13}{:<20}{:<6}{:>9}{:>9}{:>10}   {}\n", "window", "time (s)", "", "max", "mean", "mean abs",
               "limits");
    for (const auto &w : r.windows) {
        for (int q = 0; q < Quantities::kCount; ++q) {
            const auto &m = w.metrics[q];
            fmt::print("  {:<13}{:<20}{:<6}{:>9.4f}{:>9.4f}{:>10.4f}   {:.2f}/{:.2f}/{:.2f}  {}\n",
                       q == 0 ? w.name : "", q == 0 ? fmt::format("{:.3f}-{:.3f}", w.from, w.to) : "",
                       Quantities::kNames[q], m.maxError, m.meanError, m.meanAbsError, m.limit[0], m.limit[1],
                       m.limit[2], w.samples == 0 ? "empty" : m.held ? "held" : "FAILED");
        }
    }
    for (const auto &s : r.steps) {
        fmt::print("\n  step of {} at {:g} s: reaction {:.4f}/{:.4f} s, rise {:.4f}/{:.4f} s, settling {:.4f}/{:.4f} "
                   "s, overshoot {:.2f}/{:.2f} % (simulation/reference), final MAE {:.4f} pu  {}\n",
                   s.quantity, s.at, s.sim.reaction, s.ref.reaction, s.sim.rise, s.ref.rise, s.sim.settling,
                   s.ref.settling, s.sim.overshootPct, s.ref.overshootPct, s.finalMae, s.held ? "held" : "FAILED");
    }
    fmt::print("\n{}\n", r.held ? "every limit held" : "FAILED:");
    for (const auto &f : r.failures) fmt::print("  {}\n", f);
}

void writeValidationJson(const std::string &path, const ValidationResult &r, const std::string &refName,
                         const std::string &simName) {
    using nlohmann::json;
    json j;
    j["reference"] = refName;
    j["simulation"] = simName;
    j["limit_set"] = limitSetName(r.limits);
    j["held"] = r.held;
    j["fault"] = r.faultFound ? json{{"onset_s", r.faultOnset}, {"clearance_s", r.faultClearance}} : json(nullptr);
    j["windows"] = json::array();
    for (const auto &w : r.windows) {
        json jw{{"name", w.name}, {"from_s", w.from}, {"to_s", w.to}, {"excluded_from_s", w.excludedFrom},
                {"excluded_to_s", w.excludedTo}, {"samples", w.samples}};
        for (int q = 0; q < Quantities::kCount; ++q) {
            const auto &m = w.metrics[q];
            jw["quantities"][Quantities::kNames[q]] = {
                {"max_error", m.maxError}, {"mean_error", m.meanError}, {"mean_abs_error", m.meanAbsError},
                {"limits", {m.limit[0], m.limit[1], m.limit[2]}}, {"held", m.held}};
        }
        j["windows"].push_back(jw);
    }
    j["steps"] = json::array();
    for (const auto &s : r.steps) {
        auto fig = [](const StepFigures &f) {
            return json{{"reaction_s", f.reaction}, {"rise_s", f.rise}, {"settling_s", f.settling},
                        {"overshoot_pct", f.overshootPct}};
        };
        j["steps"].push_back({{"quantity", s.quantity}, {"at_s", s.at}, {"reference", fig(s.ref)},
                              {"simulation", fig(s.sim)}, {"final_mae", s.finalMae}, {"held", s.held},
                              {"failures", s.failures}});
    }
    j["failures"] = r.failures;
    writeFileAtomically(path, j.dump(2) + "\n");
}

void writeValidationSeries(const std::string &path, const ValidationResult &r) {
    OutputStream out(path);
    out << "t,u_ref";
    for (int q = 0; q < Quantities::kCount; ++q) out << ',' << Quantities::kNames[q] << "_ref," << Quantities::kNames[q] << "_sim";
    out << '\n';
    for (size_t k = 0; k < r.t.size(); ++k) {
        out << fmt::format("{:.6f},{:.6g}", r.t[k], r.uRef[k]);
        for (int q = 0; q < Quantities::kCount; ++q) out << fmt::format(",{:.8g},{:.8g}", r.ref[q][k], r.sim[q][k]);
        out << '\n';
    }
    out.commit();
}

}  // namespace qm47host
