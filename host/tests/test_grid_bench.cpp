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
        // Names must be unique because a case is found by its name, both in the verdicts and as
        // its scenario file under cases.
        EXPECT_TRUE(names.insert(c.name).second) << c.name;
        const Scenario s = loadScenarioText(c.toml, c.name);  // throws on a bad generated file
        EXPECT_EQ(s.name, c.name);
        // The protection settings have to come from the profile; one delay is compared as a
        // sample.
        EXPECT_EQ(s.controller.underVoltage[1].delayMs, p.protection.underVoltage[1].delayMs);
    }
    // These exact counts hold for the shipped profile only; 3 * 5 * 4 * 2 makes 120 fault cases.
    EXPECT_EQ(perFamily["fault"], 3 * 5 * 4 * 2);
    EXPECT_EQ(perFamily["anti_islanding"], 3);
    EXPECT_EQ(perFamily["self_check"], 5);
    // Looking up a family that produced no case inserts a count of 0, so a missing family fails
    // here too.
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
    // If the profile no longer contains this text, find returns npos and replace throws, so a
    // reworded profile cannot slip through unedited. The lengths 10 and 27 are those of the search
    // strings.
    text.replace(text.find("gain = 2.0"), 10, "gain = \"x\"");
    text.replace(text.find("under_voltage = [[0.0, 0.0]"), 27, "under_voltage = [[0.5, 0.0]");
    text += "\nsurprise = 1\n";
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // the loader opens it.
    std::ofstream(bad) << text;
    try {
        loadGridCodeProfile(bad.string());
        FAIL() << "a bad profile was accepted";
    } catch (const ScenarioError &e) {
        // One exception has to report all three mistakes, so the loader must not stop at the first
        // one. Substring searches leave room for other text around each message.
        const std::string all = e.what();
        EXPECT_NE(all.find("reactive_current.gain: expected a number"), std::string::npos) << all;
        EXPECT_NE(all.find("ride_through.under_voltage: expected"), std::string::npos) << all;
        EXPECT_NE(all.find("surprise: unknown key"), std::string::npos) << all;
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
    // Leftovers of an earlier failed run would otherwise be read as this run's results.
    fs::remove_all(dir);
    // The log lies beside the folder because the shell opens it before the program starts, when
    // the folder does not exist yet.
    const std::string cmd = std::string(QM47SIM_PATH) + " grid-bench " + QM47_SOURCE_DIR +
                            "/host/tests/data/grid_bench_reduced.toml -j 2 --lib " + CONTROLLER_LIBRARY_PATH +
                            " --out " + dir.string() + " > " + (dir.string() + ".log") + " 2>&1";
    const int rc = std::system(cmd.c_str());
    // std::system returns a wait status, so the exit code is valid only after a normal exit.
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
    // Comparing whole maps also catches a case that is missing or was added, not only a wrong
    // verdict.
    EXPECT_EQ(status, expected);
    for (const auto &c : v["cases"]) {
        if (c["name"] == "island-100pct") {
            // The figure function gives -1 for "never"; the file has to carry null, which cannot
            // be mistaken for a time.
            EXPECT_TRUE(c["figures"]["run_on_s"].is_null());  // never stops within the run
            EXPECT_NE(c["reasons"][0].get<std::string>().find("still above 5 %"), std::string::npos);
        }
        if (c["name"] == "frequency-48.0hz-stiff") {
            // An allowed verdict can go with a trip, and the figures then name which one.
            EXPECT_EQ(c["figures"]["trip"], "under_frequency_trip");
        }
    }
    EXPECT_TRUE(v["two_instances"]["held"].get<bool>());
    // One failed case is enough to clear this flag, in line with the exit code of 1.
    EXPECT_FALSE(v["all_held"].get<bool>());

    std::ifstream html(dir / "report.html");
    std::stringstream ss;
    ss << html.rdbuf();
    const std::string page = ss.str();
    EXPECT_NE(page.find("<h4>three_phase fault, stiff grid</h4>"), std::string::npos);
    // The version macro is joined to its neighbours at compile time, so it has to be a string
    // literal.
    EXPECT_NE(page.find("id=\"library-version\">" QM47TRX_VERSION_STRING "<"), std::string::npos);
    // A page without a matrix fails as well, since npos is the largest value.
    EXPECT_LT(page.find("class=\"matrix\""), page.find("<details"));  // the matrices come first
    // Each case reruns alone from its scenario file.
    EXPECT_TRUE(fs::exists(dir / "cases" / "island-100pct.toml"));
    // After a failure the scenario files and the report stay for inspection.
    if (!HasFailure()) fs::remove_all(dir);
}
