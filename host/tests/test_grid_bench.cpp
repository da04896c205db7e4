// The grid bench: its response figures on synthetic signals with known answers, the
// ride-through curve classification, the profile reader, the generated cases, the
// grid-strength event, and a reduced bench run end to end as a user runs it.
#include "scenario/scenario.h"
#include "sim/plant.h"
#include "studies/grid_bench.h"
#include "studies/grid_code_profile.h"
#include "studies/response_figures.h"

#include <gtest/gtest.h>
#include <qm47trx/qm47trx.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <sys/wait.h>

namespace fs = std::filesystem;
using namespace qm47host;
namespace fig = qm47host::figures;

namespace {

// The tests below count on this profile's own curve points, case counts and wording, so an edit
// there can call for new numbers or search strings here.
const std::string kProfile = std::string(QM47_SOURCE_DIR) + "/grid-codes/example_operator.toml";

// The two vectors have equal length and belong together index by index.
struct Sampled {
    std::vector<double> t, y;
};

Sampled sample(double from, double to, double dt, const std::function<double(double)> &f) {
    Sampled s;
    // Each time is computed from the index instead of summed up, so rounding does not build up
    // over thousands of steps. The slack of 1e-12 keeps the end point: 0 to 2 s at 1e-4 s gives
    // 20001 samples.
    for (long i = 0; from + i * dt <= to + 1e-12; ++i) {
        s.t.push_back(from + i * dt);
        s.y.push_back(f(s.t.back()));
    }
    return s;
}

// First-order step from 0 to 1 at t = 1 s with time constant tau; a second-order one with
// damping zeta and natural frequency wn; a current that holds 1 pu until 2.5 s and falls
// linearly to 0 at 3 s; a power that ramps from 0 at 1 s to 1 at 2 s.
constexpr double kTau = 0.05, kZeta = 0.3, kWn = 40.0, kDt = 1e-4;
// A level y is crossed -tau ln(1 - y) after the step: 10 % at 5.27 ms, 90 % at 115 ms and 95 % at
// 150 ms. The expected values below come from this.
double firstOrder(double t) { return t < 1.0 ? 0.0 : 1.0 - std::exp(-(t - 1.0) / kTau); }
double secondOrder(double t) {
    if (t < 1.0) return 0.0;
    // The damped frequency is real only for zeta below 1; here it is about 38.2 rad/s, which puts
    // the first peak about 82 ms after the step.
    const double wd = kWn * std::sqrt(1 - kZeta * kZeta), x = t - 1.0;
    return 1.0 - std::exp(-kZeta * kWn * x) * (std::cos(wd * x) + kZeta / std::sqrt(1 - kZeta * kZeta) * std::sin(wd * x));
}
double fallingCurrent(double t) { return t < 2.5 ? 1.0 : t < 3.0 ? 1.0 - (t - 2.5) / 0.5 : 0.0; }
double rampingPower(double t) { return std::clamp(t - 1.0, 0.0, 1.0); }

}  // namespace

TEST(GridBenchFigures, SyntheticSignalsWithKnownAnswers) {
    const Sampled a = sample(0.0, 2.0, kDt, firstOrder);
    const Sampled b = sample(0.0, 3.0, kDt, secondOrder);
    const Sampled c = sample(0.0, 4.0, kDt, fallingCurrent);
    const Sampled d = sample(0.0, 3.0, kDt, rampingPower);
    const Sampled flat = sample(0.0, 3.0, kDt, [](double) { return 0.0; });
    // At the first peak the decaying term has shrunk to exp(-zeta pi / sqrt(1 - zeta^2)), which is
    // about 37.2 % for zeta 0.3.
    const double overshoot = 100.0 * std::exp(-kZeta * M_PI / std::sqrt(1 - kZeta * kZeta));
    struct Case {
        const char *what;
        // A tolerance of 0 asks for the exact value, as for the -1 that stands for "never". The
        // 1e-5 s is a tenth of the sample step, so a figure has to interpolate: the reaction at
        // 5.268 ms lies 32 us before the nearest sample and would miss if rounded to it.
        double got, expected, tolerance;
    } cases[] = {
        {"reaction, first order", fig::reactionTime(a.t, a.y, 1.0, 0.0, 1.0), -kTau * std::log(0.9), 1e-5},
        {"rise, first order", fig::riseTime(a.t, a.y, 1.0, 0.0, 1.0), -kTau * std::log(0.1), 1e-5},
        {"settling into 5 %, first order", fig::settlingTime(a.t, a.y, 1.0, 2.0, 1.0, 0.05), -kTau * std::log(0.05), 1e-5},
        {"overshoot, first order", fig::overshootPct(a.t, a.y, 1.0, 2.0, 0.0, 1.0), 0.0, 0.0},
        {"overshoot, second order", fig::overshootPct(b.t, b.y, 1.0, 3.0, 0.0, 1.0), overshoot, 1e-3},
        {"downward step (mirrored)", fig::riseTime(a.t, std::vector<double>(a.y.rbegin(), a.y.rend()), 0.0, 1.0, 0.0),
         1.0 - (-kTau * std::log(0.9)), 1e-5},
        {"reaction never", fig::reactionTime(flat.t, flat.y, 1.0, 0.0, 1.0), -1.0, 0.0},
        {"settling never: outside the band at the end", fig::settlingTime(a.t, a.y, 1.0, 1.05, 1.0, 0.05), -1.0, 0.0},
        {"settling: inside the band all along", fig::settlingTime(flat.t, flat.y, 1.0, 3.0, 0.0, 0.05), 0.0, 0.0},
        {"recovery to 90 %", fig::recoveryTime(d.t, d.y, 1.0, 0.9), 0.9, 1e-9},
        {"recovery never", fig::recoveryTime(flat.t, flat.y, 1.0, 0.9), -1.0, 0.0},
        {"run-on below 5 %", fig::runOnTime(c.t, c.y, 2.0, 0.05), 0.5 + 0.95 * 0.5, 1e-9},
        {"run-on: still above at the end", fig::runOnTime(c.t, c.y, 2.0, -1.0), -1.0, 0.0},
        {"run-on: below from the start", fig::runOnTime(flat.t, flat.y, 1.0, 0.05), 0.0, 0.0},
        {"mean in a window", fig::meanIn(d.t, d.y, 1.0, 2.0), 0.5, 1e-9},
    };
    // Two expected values need a second look. The reversed first-order signal mirrors time about 1
    // s, so it comes within 10 % of zero 5.27 ms before 1 s. The falling current reaches 5 % at
    // 2.975 s, which is 0.975 s after the start at 2 s.
    for (const auto &k : cases) {
        EXPECT_NEAR(k.got, k.expected, k.tolerance) << k.what;
    }
    // Series of different sampling: b is interpolated at a's times.
    const Sampled coarse = sample(0.0, 3.0, 3e-3, [](double t) { return rampingPower(t) + 0.1; });
    // The window stays clear of the ramp's corners at 1 s and 2 s. Between them the signal is
    // straight, so linear interpolation over the 3 ms steps is exact and only the offset of 0.1
    // remains.
    EXPECT_NEAR(fig::meanAbsoluteDifference(d.t, d.y, coarse.t, coarse.y, 1.2, 1.8), 0.1, 1e-9);
}

// The figures of the newer requirement kinds: line-to-line RMS voltage, the longest time
// beyond a level, the damping ratio and frequency of a fitted mode, the droop line.
TEST(GridBenchFigures, NewerFiguresOnSyntheticSignals) {
    // Balanced phases of 400 V peak at 50 Hz sampled at 1 kHz, stepping to 500 V at t = 0.5 s.
    const double w = 2 * M_PI * 50.0;
    auto amp = [](double t) { return t < 0.5 - 1e-9 ? 400.0 : 500.0; };
    const Sampled va = sample(0.0, 1.0, 1e-3, [&](double t) { return amp(t) * std::sin(w * t); });
    const Sampled vb = sample(0.0, 1.0, 1e-3, [&](double t) { return amp(t) * std::sin(w * t - 2 * M_PI / 3); });
    const auto ll = fig::lineRms(va.t, va.y, vb.y, 0.02);
    for (size_t i = 0; i < ll.size(); ++i) {
        if (va.t[i] > 0.02 && va.t[i] < 0.5) {
            ASSERT_NEAR(ll[i], 400.0 * std::sqrt(1.5), 1e-6) << va.t[i];
        } else if (va.t[i] > 0.52) {
            ASSERT_NEAR(ll[i], 500.0 * std::sqrt(1.5), 1e-6) << va.t[i];
        }
    }
    // Above 1.1 from 1.0 to 1.5 s and from 2.0 to 2.2 s (a dip below in between).
    const Sampled u = sample(0.0, 3.0, 1e-3, [](double t) {
        return (t >= 1.0 - 1e-9 && t <= 1.5 + 1e-9) || (t >= 2.0 - 1e-9 && t <= 2.2 + 1e-9) ? 1.15 : 1.0;
    });
    EXPECT_NEAR(fig::longestBeyond(u.t, u.y, 0.0, 3.0, 1.1, true), 0.5, 1e-9);
    EXPECT_NEAR(fig::longestBeyond(u.t, u.y, 1.8, 3.0, 1.1, true), 0.2, 1e-9);
    EXPECT_NEAR(fig::longestBeyond(u.t, u.y, 0.0, 3.0, 1.0, false), 1.0 - 1e-3, 1e-9);  // 0 .. 0.999 s

    // Step responses of second-order systems: the fitted mode is the system's.
    for (double zeta : {0.05, 0.15, 0.3, 0.6}) {
        const double wn = 2 * M_PI * 3.0, wd = wn * std::sqrt(1 - zeta * zeta);
        const Sampled y = sample(0.0, 4.0, 1e-3, [&](double t) {
            if (t < 1.0) return 0.0;
            const double x = t - 1.0;
            return 1.0 - std::exp(-zeta * wn * x) * (std::cos(wd * x) + zeta / std::sqrt(1 - zeta * zeta) * std::sin(wd * x));
        });
        EXPECT_NEAR(fig::dampingRatio(y.t, y.y, 1.0, 4.0, 1.0, 0.01), zeta, 0.01) << zeta;
        EXPECT_NEAR(fig::modeFrequency(y.t, y.y, 1.0, 4.0, 1.0, 0.01), wd / (2 * M_PI), 0.03) << zeta;
    }
    // A ringing that starts later in the window, on an offset: fitted from its largest swing.
    const Sampled ring = sample(0.0, 3.0, 1e-3, [](double t) {
        return 5.0 + (t < 1.0 ? 0.0 : 2.0 * std::exp(-0.2 * 2 * M_PI * 5 * (t - 1)) * std::cos(2 * M_PI * 5 * std::sqrt(1 - 0.04) * (t - 1)));
    });
    EXPECT_NEAR(fig::dampingRatio(ring.t, ring.y, 0.0, 3.0, 5.0, 0.05), 0.2, 0.01);
    // Nothing beyond the amplitude: no mode.
    const Sampled flat = sample(0.0, 3.0, 1e-3, [](double t) { return 1.0 + 1e-3 * std::sin(10 * t); });
    EXPECT_TRUE(std::isnan(fig::dampingRatio(flat.t, flat.y, 0.0, 3.0, 1.0, 0.01)));

    // Sequence phasors: 1.0 pu positive at 30 deg plus 0.3 pu negative at -60 deg, sampled at
    // 1 kHz, give those phasors exactly once a period lies behind.
    {
        const double p1 = 30.0 * M_PI / 180, n1 = -60.0 * M_PI / 180;
        auto phase = [&](int k) {
            return [=](double t) {
                return std::cos(w * t + p1 - k * 2 * M_PI / 3) + 0.3 * std::cos(w * t + n1 + k * 2 * M_PI / 3);
            };
        };
        const Sampled a = sample(0.0, 0.1, 1e-3, phase(0)), b = sample(0.0, 0.1, 1e-3, phase(1)),
                      c = sample(0.0, 0.1, 1e-3, phase(2));
        const auto seq = fig::sequencePhasors(a.t, a.y, b.y, c.y, 50.0);
        for (size_t i = 0; i < a.t.size(); ++i) {
            if (a.t[i] < 0.02) continue;
            ASSERT_NEAR(seq.pRe[i], std::cos(p1), 1e-9) << a.t[i];
            ASSERT_NEAR(seq.pIm[i], std::sin(p1), 1e-9) << a.t[i];
            ASSERT_NEAR(seq.nRe[i], 0.3 * std::cos(n1), 1e-9) << a.t[i];
            ASSERT_NEAR(seq.nIm[i], 0.3 * std::sin(n1), 1e-9) << a.t[i];
        }
        EXPECT_TRUE(std::isnan(seq.pRe[5]));  // less than a period behind
    }

    // The droop line: 5 % droop, no response in 49.8 .. 50.2 Hz, rated 3450 kW.
    struct Droop {
        double f, p0, expected;
    } droops[] = {
        {50.8, 3450.0, 3450.0 - 3450.0 * 0.6 / 2.5}, {50.1, 3450.0, 3450.0}, {49.9, 1725.0, 1725.0},
        {49.2, 1725.0, 1725.0 + 3450.0 * 0.6 / 2.5}, {55.0, 3450.0, 0.0},  {47.0, 3000.0, 3450.0},
    };
    for (const auto &d : droops)
        EXPECT_NEAR(fig::droopPower(d.f, d.p0, 3450.0, 50.0, 49.8, 50.2, 5.0), d.expected, 1e-9) << d.f;

    // The voltage-control characteristic: dead band 0.01 pu, rated Q per 4 % of voltage beyond
    // it, at most 0.33 pu; supplied below, absorbed above, symmetric.
    struct Char {
        double u, expected;
    } chars[] = {
        {1.0, 0.0},           {1.01, 0.0},           {0.99, 0.0},           {1.02, -3450.0 * 0.25},
        {0.98, 3450.0 * 0.25}, {0.985, 3450.0 * 0.125}, {0.97, 3450.0 * 0.33}, {1.2, -3450.0 * 0.33},
    };
    for (const auto &c : chars)
        EXPECT_NEAR(fig::voltageControlQ(c.u, 3450.0, 0.01, 4.0, 0.33), c.expected, 1e-6) << c.u;
}

TEST(GridBenchCurve, PointsJustAboveAndBelowAreClassed) {
    const GridCodeProfile p = loadGridCodeProfile(kProfile);
    const auto &uv = p.underVoltageCurve;  // 0 pu until 0.15 s, then straight to 0.85 pu at 1.5 s
    const double eps = 1e-6;
    // A point exactly on the curve counts as above it. On the slope the limit is 0.85 * (duration
    // - 0.15) / 1.35, so 0.45 s gives about 0.189 pu and 1.35 s about 0.756 pu.
    struct Case {
        double residual, duration;
        bool above;
    } cases[] = {
        {0.0, 0.15, true},                          // on the flat part's end
        {0.0, 0.15 + 1e-3, false},                  // just into the slope
        {0.85 * 0.3 / 1.35 + eps, 0.45, true},      // the slope at 0.45 s
        {0.85 * 0.3 / 1.35 - eps, 0.45, false},
        {0.85 * 1.2 / 1.35 + eps, 1.35, true},      // the slope at 1.35 s
        {0.85 * 1.2 / 1.35 - eps, 1.35, false},
        {0.85, 3.0, true},                          // the last level holds beyond the last point
        {0.85 - eps, 3.0, false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(dipAboveCurve(uv, c.residual, c.duration), c.above) << c.residual << " pu for " << c.duration << " s";
    // Over-voltage: 1.3 pu for 0.1 s, then 1.2 pu; a jump at 0.1 s.
    EXPECT_TRUE(swellBelowCurve(p.overVoltageCurve, {{1.3, 0.1}, {1.2, 0.5}}));
    // One millisecond past the jump, the limit is already 1.2 pu.
    EXPECT_FALSE(swellBelowCurve(p.overVoltageCurve, {{1.3, 0.1 + 1e-3}}));
    // The first stage alone is within the limit, as the accepted swell above shows, so the excess
    // of 1e-6 pu in the second stage has to be what refuses it.
    EXPECT_FALSE(swellBelowCurve(p.overVoltageCurve, {{1.3, 0.1}, {1.2 + eps, 0.2}}));
}

TEST(GridBenchProfile, ShippedProfileGeneratesRunnableCasesAndBadOnesAreRefused) {
    const GridCodeProfile p = loadGridCodeProfile(kProfile);
    const auto cases = generateBenchCases(p);
    std::map<std::string, int> perFamily;
    std::set<std::string> names;
    for (const auto &c : cases) {
        ++perFamily[c.family];
        EXPECT_TRUE(names.insert(c.name).second) << c.name;
        const Scenario s = loadScenarioText(c.toml, c.name);  // throws on a bad generated file
        EXPECT_EQ(s.name, c.name);
        EXPECT_EQ(s.controller.underVoltage[1].delayMs, p.protection.underVoltage[1].delayMs);
    }
    EXPECT_EQ(perFamily["fault"], 4 * 5 * 4 * 2);
    EXPECT_EQ(perFamily["anti_islanding"], 3);
    // Fault, frequency response, protection, voltage control and unbalanced fault at each step.
    EXPECT_EQ(perFamily["self_check"], 5 * 5);
    EXPECT_EQ(perFamily["scr_sweep"], 5);
    EXPECT_EQ(perFamily["frequency_response"], 3);
    EXPECT_EQ(perFamily["protection"], 12 * 2);
    EXPECT_EQ(perFamily["operating_point"], 4);
    EXPECT_EQ(perFamily["partial_load_fault"], 2 * 2);
    EXPECT_EQ(perFamily["grid_change"], 2);
    EXPECT_EQ(perFamily["voltage_control"], 3 * 2);  // three voltage steps in the Q(U) and the droop mode
    EXPECT_EQ(static_cast<double>(cases.size()), benchCaseCount(p));
    for (const char *f : {"double_fault", "strength_step", "phase_jump", "rocof", "frequency", "over_voltage", "step"})
        EXPECT_GT(perFamily[f], 0) << f;

    const fs::path bad = fs::temp_directory_path() / "qm47_bad_profile.toml";
    std::string text;
    {
        std::ifstream in(kProfile);
        std::stringstream ss;
        ss << in.rdbuf();
        text = ss.str();
    }
    text.replace(text.find("gain = 2.0"), 10, "gain = \"x\"");
    text.replace(text.find("under_voltage = [[0.0, 0.0]"), 27, "under_voltage = [[0.5, 0.0]");
    text.replace(text.find("voltage_control_modes = [2, 4]"), 30, "voltage_control_modes = [2, 3]");
    text += "\nsurprise = 1\n";
    std::ofstream(bad) << text;
    try {
        loadGridCodeProfile(bad.string());
        FAIL() << "a bad profile was accepted";
    } catch (const ScenarioError &e) {
        const std::string all = e.what();
        EXPECT_NE(all.find("reactive_current.gain: expected a number"), std::string::npos) << all;
        EXPECT_NE(all.find("ride_through.under_voltage: expected"), std::string::npos) << all;
        EXPECT_NE(all.find("surprise: unknown key"), std::string::npos) << all;
        EXPECT_NE(all.find("cases.voltage_control_modes: expected 2 (Q(U)) or 4 (voltage droop)"), std::string::npos) << all;
    }
    fs::remove(bad);
}

TEST(GridStrengthEvent, ChangesTheTheveninImpedanceAsAFreshPlantWouldHaveIt) {
    const Scenario s = loadScenarioText(
        "name = \"g\"\n[[event]]\nkind = \"grid_strength\"\nat_s = 1.0\nscr = 2\nx_over_r = 3\n"
        "[[event]]\nkind = \"grid_strength\"\nat_s = 2.0\nscr = 5\n", "g");
    // An assertion that ends the test, because the lines below index both events.
    ASSERT_EQ(s.events.size(), 2u);
    EXPECT_EQ(s.events[0].kind, EventKind::GridStrength);
    EXPECT_EQ(*s.events[0].gridScr, 2.0);
    EXPECT_EQ(*s.events[0].gridXOverR, 3.0);
    // An omitted x_over_r stays empty and is not filled with a default, whereas the next check
    // shows that scr is mandatory.
    EXPECT_FALSE(s.events[1].gridXOverR.has_value());
    EXPECT_THROW(loadScenarioText("name = \"g\"\n[[event]]\nkind = \"grid_strength\"\nat_s = 1.0\n", "g"),
                 ScenarioError);

    PlantParameters weak;
    weak.scr = 2.0;
    weak.xOverR = 3.0;
    Plant fresh(weak), changed(PlantParameters{});
    changed.setGridStrength(2.0, 3.0);
    // The comparison is exact: changing the strength of a default plant must leave no trace of its
    // earlier values, not even in the last bit.
    EXPECT_EQ(changed.gridResistance(), fresh.gridResistance());
    EXPECT_EQ(changed.gridInductance(), fresh.gridInductance());
}

// The reduced bench as a user runs it: exit code 1 (the anti-islanding case must fail), the
// expected verdict of every case, the report with the matrix and the library version.
TEST(GridBenchEndToEnd, ReducedBenchGivesTheExpectedMatrixAndExitCode) {
    const fs::path dir = fs::temp_directory_path() / "qm47_grid_bench_reduced";
    fs::remove_all(dir);
    const std::string cmd = std::string(QM47SIM_PATH) + " grid-bench " + QM47_SOURCE_DIR +
                            "/host/tests/data/grid_bench_reduced.toml -j 2 --lib " + CONTROLLER_LIBRARY_PATH +
                            " --out " + dir.string() + " > " + (dir.string() + ".log") + " 2>&1";
    const int rc = std::system(cmd.c_str());
    ASSERT_TRUE(WIFEXITED(rc));
    EXPECT_EQ(WEXITSTATUS(rc), 1) << "see " << dir.string() << ".log";

    std::ifstream in(dir / "grid_bench_verdicts.json");
    const auto v = nlohmann::json::parse(in);
    std::map<std::string, std::string> status;
    for (const auto &c : v["cases"]) status[c["name"]] = c["status"];
    const std::map<std::string, std::string> expected{
        {"fault-3ph-stiff-u0.85-d0.45", "held"},   {"fault-3ph-stiff-u0.20-d0.45", "held"},
        {"fault-3ph-stiff-u0.00-d0.45", "allowed"}, {"phase-jump-p20-stiff", "held"},
        {"frequency-48.0hz-stiff", "allowed"},      {"step-p-0.50-to-1.00", "held"},
        {"island-100pct", "failed"},                {"selfcheck-step25us", "held"},
        {"selfcheck-step50us", "held"},
    };
    EXPECT_EQ(status, expected);
    for (const auto &c : v["cases"]) {
        if (c["name"] == "island-100pct") {
            EXPECT_TRUE(c["figures"]["run_on_s"].is_null());  // never stops within the run
            EXPECT_NE(c["reasons"][0].get<std::string>().find("still above 5 %"), std::string::npos);
        }
        if (c["name"] == "frequency-48.0hz-stiff") {
            EXPECT_EQ(c["figures"]["trip"], "under_frequency_trip");
        }
        // The current required is drawn where the case judges it, at the level judged.
        if (c["name"] == "fault-3ph-stiff-u0.20-d0.45") {
            const auto &need = c["figures"]["plot"]["iq_required"];
            ASSERT_EQ(need.size(), 2u);
            EXPECT_EQ(need[0][1], c["figures"]["iq_required_pu"]);
            EXPECT_DOUBLE_EQ(need[1][0].get<double>(), 0.45);
        }
        if (c["name"] == "fault-3ph-stiff-u0.00-d0.45") {
            EXPECT_FALSE(c["figures"]["plot"].contains("iq_required"));
        }
    }
    EXPECT_TRUE(v["two_instances"]["held"].get<bool>());
    EXPECT_FALSE(v["all_held"].get<bool>());

    std::ifstream html(dir / "report.html");
    std::stringstream ss;
    ss << html.rdbuf();
    const std::string page = ss.str();
    EXPECT_NE(page.find("<h4>three_phase fault, stiff grid</h4>"), std::string::npos);
    EXPECT_NE(page.find("id=\"library-version\">" QM47TRX_VERSION_STRING "<"), std::string::npos);
    EXPECT_LT(page.find("class=\"matrix\""), page.find("<details"));  // the matrices come first
    // Fault charts: time ticks, the required reactive current (static and interactive).
    EXPECT_NE(page.find("<polyline class=\"required\""), std::string::npos);
    EXPECT_NE(page.find("<line class=\"tick\""), std::string::npos);
    EXPECT_NE(page.find("time after fault inception (s)"), std::string::npos);
    if (page.find("uPlot") != std::string::npos) {
        EXPECT_NE(page.find("reactive current required"), std::string::npos);
    }
    // Each case reruns alone from its scenario file.
    EXPECT_TRUE(fs::exists(dir / "cases" / "island-100pct.toml"));
    if (!HasFailure()) fs::remove_all(dir);
}

// The newer requirement kinds end to end: of each one case that holds and one that fails, the
// figures behind them, and the self-checks of each kind agreeing with their smallest step.
TEST(GridBenchEndToEnd, NewerKindsHoldAndFailAsTheUnitDoes) {
    const fs::path dir = fs::temp_directory_path() / "qm47_grid_bench_kinds";
    fs::remove_all(dir);
    const std::string cmd = std::string(QM47SIM_PATH) + " grid-bench " + QM47_SOURCE_DIR +
                            "/host/tests/data/grid_bench_kinds.toml -j 2 --lib " + CONTROLLER_LIBRARY_PATH +
                            " --out " + dir.string() + " > " + (dir.string() + ".log") + " 2>&1";
    const int rc = std::system(cmd.c_str());
    ASSERT_TRUE(WIFEXITED(rc));
    EXPECT_EQ(WEXITSTATUS(rc), 1) << "see " << dir.string() << ".log";
    std::ifstream in(dir / "grid_bench_verdicts.json");
    const auto v = nlohmann::json::parse(in);
    std::map<std::string, std::string> status;
    for (const auto &c : v["cases"]) status[c["name"]] = c["status"];
    const std::map<std::string, std::string> expected{
        {"fault-3ph-stiff-u0.20-d0.45", "held"},
        {"fault-3ph-weak-u0.20-d0.45", "failed"},
        {"fault-3ph-stiff-u0.95-d0.45", "held"},
        {"fault-3ph-weak-u0.95-d0.45", "held"},
        {"fault-2ph-stiff-u0.20-d0.45", "failed"},  // no negative-sequence current
        {"fault-2ph-weak-u0.20-d0.45", "failed"},
        {"fault-2ph-stiff-u0.95-d0.45", "held"},    // hardly any negative-sequence voltage to answer
        {"fault-2ph-weak-u0.95-d0.45", "held"},
        {"double-1-stiff", "held"},
        {"double-1-weak", "failed"},
        {"op-p1.00-q0.33", "failed"},  // still ramping at 2.0 s: not flat
        {"op-p0.10-q-0.33", "held"},
        {"fault-3ph-stiff-u0.20-d0.45-p0.30", "held"},
        {"fault-3ph-weak-u0.20-d0.45-p0.30", "failed"},
        {"grid-change-stiff-to-weak", "failed"},  // rings with a damping ratio of 0.30 < 0.35
        {"grid-change-weak-to-stiff", "held"},
        {"reconnection", "held"},  // no delay asked of it here; judged again below with 60 s
        {"freq-response-50.1hz-p1.00", "held"},    // inside the band: P stays, as the line asks
        {"freq-response-50.8hz-p1.00", "failed"},  // the unit has no frequency response
        {"protection-over_voltage-1-beyond", "failed"},   // trips 82 ms after the delay, 50 ms allowed
        {"protection-over_voltage-1-inside", "held"},
        {"protection-over_frequency-2-beyond", "failed"}, // trips about 0.35 s late
        {"protection-over_frequency-2-inside", "held"},
        {"step-p-0.50-to-1.00", "held"},
        {"step-pf100-to-95", "held"},                // to the reactive power of power factor 0.95
        {"voltage-control-u1.005-mode2", "held"},    // inside the dead band: Q stays, as asked
        {"voltage-control-u0.95-mode2", "failed"},   // the unit's Q(U) mode does not answer
        {"selfcheck-step25us", "held"},
        {"selfcheck-step50us", "held"},
        {"selfcheck-freq-response-step25us", "held"},
        {"selfcheck-freq-response-step50us", "held"},
        {"selfcheck-protection-step25us", "held"},
        {"selfcheck-protection-step50us", "held"},
        {"selfcheck-voltage-control-step25us", "held"},
        {"selfcheck-voltage-control-step50us", "held"},
        {"selfcheck-unbalanced-step25us", "held"},
        {"selfcheck-unbalanced-step50us", "held"},
        {"scr-sweep-scr5", "held"},
        {"scr-sweep-scr1.2", "failed"},  // below the unit's stable range: P and Q swing, off their setpoints
    };
    EXPECT_EQ(status, expected);
    for (const auto &c : v["cases"]) {
        const auto reasons = c["reasons"].dump();
        const auto &f = c["figures"];
        if (c["name"] == "freq-response-50.8hz-p1.00") {
            EXPECT_NE(reasons.find("not provided by the unit"), std::string::npos) << reasons;
            EXPECT_FALSE(f["provided"].get<bool>());
            EXPECT_NEAR(f["p_required_kw"].get<double>(), 3450.0 * (1 - 0.6 / 2.5) + (f["p_before_kw"].get<double>() - 3450.0), 5.0);
        }
        if (c["name"] == "voltage-control-u0.95-mode2") {
            EXPECT_NE(reasons.find("not provided by the unit"), std::string::npos) << reasons;
            EXPECT_FALSE(f["provided"].get<bool>());
            // Beyond the band by more than 0.0132 pu: the characteristic's limit, 0.33 pu.
            EXPECT_NEAR(f["q_required_kvar"].get<double>() - f["q_before_kvar"].get<double>(), 0.33 * 3450.0, 1.0);
            EXPECT_LT(f["u_after_pu"].get<double>(), 0.97);
        }
        if (c["name"] == "step-pf100-to-95") {
            EXPECT_NEAR(f["target"].get<double>(), 3450.0 * std::sqrt(1.0 - 0.95 * 0.95) / 0.95, 40.0);
            EXPECT_LT(f["rise_s"].get<double>(), 1.0);
        }
        if (c["name"] == "protection-over_frequency-2-beyond") {
            EXPECT_EQ(f["trip"], "over_frequency_trip");
            EXPECT_EQ(f["expected_stage"], 2);
            EXPECT_GT(f["time_error_ms"].get<double>(), 50.0);
        }
        if (c["name"] == "protection-over_voltage-1-inside") {
            EXPECT_TRUE(f["trip"].is_null());
        }
        if (c["name"] == "grid-change-stiff-to-weak") {
            EXPECT_NE(reasons.find("damping ratio"), std::string::npos) << reasons;
            EXPECT_LT(f["damping_ratio"].get<double>(), 0.35);
        }
        if (c["name"] == "double-1-stiff" || c["name"] == "step-p-0.50-to-1.00" || c["name"] == "grid-change-weak-to-stiff") {
            EXPECT_GE(f["damping_ratio"].get<double>(), 0.35) << c["name"];
            EXPECT_EQ(reasons.find("damping ratio"), std::string::npos) << reasons;
        }
        if (c["name"] == "fault-2ph-stiff-u0.20-d0.45") {
            EXPECT_NE(reasons.find("negative-sequence reactive current"), std::string::npos) << reasons;
            EXPECT_EQ(reasons.find("positive-sequence"), std::string::npos) << reasons;
            // A bolted b-c fault to 0.2 pu line voltage: about (1 - 0.2) / 2 negative sequence at
            // the point of connection; the unit's positive-sequence reactive current matches the
            // loop's own reactive-current channel.
            EXPECT_NEAR(f["u2_dip_pu"].get<double>(), 0.4, 0.05);
            EXPECT_NEAR(f["iq1_pu"].get<double>(), f["iq_level_pu"].get<double>(), 0.03);
        }
        if (c["name"] == "op-p1.00-q0.33") {
            EXPECT_NE(reasons.find("not flat: P swings"), std::string::npos) << reasons;
        }
        if (c["name"] == "op-p0.10-q-0.33") {
            EXPECT_LT(f["p_flat_dev_pct"].get<double>(), 1.0);
        }
        if (c["name"] == "fault-3ph-stiff-u0.20-d0.45") {
            // The largest line-to-line voltage after clearance, and the margin it leaves to
            // the first over-voltage stage.
            EXPECT_GT(f["u_ll_max_pu"].get<double>(), 1.0);
            EXPECT_GT(f["ov_margin_ms"].get<double>(), 200.0);
        }
        if (c["name"] == "selfcheck-unbalanced-step50us") {
            // The unbalanced fault fails (no negative-sequence current) at every host step, and
            // its P, Q and reactive current agree with the smallest step's.
            EXPECT_EQ(f["kind_verdict"], "failed");
            EXPECT_EQ(f["kind_verdict_at_smallest_step"], "failed");
            EXPECT_LE(f["mae_p_kw"].get<double>(), 0.02);
            EXPECT_TRUE(f.contains("iq2_pu"));
        }
        if (c["name"] == "scr-sweep-scr1.2") {
            EXPECT_NE(reasons.find("not flat: P swings"), std::string::npos) << reasons;
            EXPECT_EQ(f["scr"], 1.2);
        }
        if (c["name"] == "scr-sweep-scr5") {
            EXPECT_LT(f["p_flat_dev_pct"].get<double>(), 1.0);
            EXPECT_LT(std::fabs(f["p_final_error_pct"].get<double>()), 2.0);
        }
        if (c["name"] == "selfcheck-protection-step50us") {
            EXPECT_EQ(f["kind_verdict"], "failed");  // as the case, at every host step
            EXPECT_EQ(f["kind_verdict_at_smallest_step"], "failed");
        }
    }
    // The same run judged against a profile asking 60 s before reconnecting: the unit
    // reconnects within about a second, so the case fails; nothing else changes.
    {
        std::ifstream pin(dir / "profile.toml");
        std::stringstream ps;
        ps << pin.rdbuf();
        std::string text = ps.str();
        const size_t at = text.find("min_delay_s = 0.0");
        ASSERT_NE(at, std::string::npos);
        text.replace(at, std::strlen("min_delay_s = 0.0"), "min_delay_s = 60.0");
        std::ofstream(dir / "profile.toml") << text;
    }
    const std::string again = std::string(QM47SIM_PATH) + " report " + dir.string() + " > " + dir.string() + ".log2 2>&1";
    const int rc2 = std::system(again.c_str());
    ASSERT_TRUE(WIFEXITED(rc2));
    EXPECT_EQ(WEXITSTATUS(rc2), 1);
    std::ifstream in2(dir / "grid_bench_verdicts.json");
    const auto v2 = nlohmann::json::parse(in2);
    std::map<std::string, std::string> status2;
    for (const auto &c : v2["cases"]) {
        status2[c["name"]] = c["status"];
        if (c["name"] == "reconnection") {
            EXPECT_NE(c["reasons"].dump().find("at least 60 s required"), std::string::npos) << c["reasons"].dump();
            EXPECT_LT(c["figures"]["reconnect_delay_s"].get<double>(), 5.0);
        }
    }
    auto changed = expected;
    changed["reconnection"] = "failed";
    EXPECT_EQ(status2, changed);
    if (!HasFailure()) fs::remove_all(dir);
}

// The second shipped profile reproduces a published list of compliance simulations at 50 Hz:
// only the kinds that list names (ride-through with the fault current, LFSM-O above and LFSM-U
// below the nominal frequency) and the model's self-check; each case list cites its clause.
// End to end, the unit rides through the faults above the curve and has no frequency response.
TEST(GridBenchEndToEnd, SecondShippedProfileRunsItsPublishedListAtFiftyHertz) {
    const std::string profile = std::string(QM47_SOURCE_DIR) + "/grid-codes/rfg_ppm_simulations.toml";
    const GridCodeProfile p = loadGridCodeProfile(profile);
    std::set<std::string> families;
    int above = 0, below = 0;
    for (const auto &c : generateBenchCases(p)) {
        families.insert(c.family);
        loadScenarioText(c.toml, c.name);
    }
    for (double f : p.frequencyResponseHz) (f > 50.0 ? above : below)++;
    EXPECT_EQ(families, (std::set<std::string>{"fault", "frequency_response", "self_check"}));
    EXPECT_GT(above, 0);
    EXPECT_GT(below, 0);
    {
        // Every case list under [cases] carries, or follows, a comment block citing its source
        // (a block holds for the keys below it until the next one).
        std::ifstream in(profile);
        std::string line, block;
        bool inCases = false, afterKey = false;
        while (std::getline(in, line)) {
            if (!line.empty() && line[0] == '[') inCases = line == "[cases]";
            if (!inCases || line.empty() || line[0] == '[') continue;
            if (line[0] == '#') {
                if (afterKey) block.clear();
                block += line;
                afterKey = false;
                continue;
            }
            afterKey = true;
            const std::string said = block + line;
            EXPECT_TRUE(said.find("Art. ") != std::string::npos || said.find("not in the list") != std::string::npos)
                << line;
        }
    }
    const fs::path dir = fs::temp_directory_path() / "qm47_grid_bench_rfg";
    fs::remove_all(dir);
    const std::string cmd = std::string(QM47SIM_PATH) + " grid-bench " + profile + " -j 2 --lib " +
                            CONTROLLER_LIBRARY_PATH + " --out " + dir.string() + " > " + (dir.string() + ".log") + " 2>&1";
    const int rc = std::system(cmd.c_str());
    ASSERT_TRUE(WIFEXITED(rc));
    EXPECT_EQ(WEXITSTATUS(rc), 1) << "see " << dir.string() << ".log";
    std::ifstream in(dir / "grid_bench_verdicts.json");
    const auto v = nlohmann::json::parse(in);
    for (const auto &c : v["cases"]) {
        const std::string family = c["family"], reasons = c["reasons"].dump();
        if (family == "frequency_response") {
            EXPECT_EQ(c["status"], "failed") << c["name"];
            EXPECT_NE(reasons.find("not provided by the unit"), std::string::npos) << reasons;
        }
        if (family == "fault" && c["figures"]["trip"].is_null()) {
            EXPECT_EQ(reasons.find("trip"), std::string::npos) << c["name"] << reasons;
        }
        if (family == "self_check") {
            EXPECT_EQ(c["status"], "held") << c["name"] << reasons;
        }
    }
    if (!HasFailure()) fs::remove_all(dir);
}
