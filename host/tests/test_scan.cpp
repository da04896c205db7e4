// Frequency scans: passive networks against their closed-form impedance as the trapezoidal
// integrator realises it, the linearity check at the default operating point, the stability
// verdict against the time domain, determinism over process counts, and bad input.
#include "formats/touchstone.h"
#include "scenario/scenario.h"
#include "sim/controller_library.h"
#include "sim/simulation.h"
#include "output/scan_report.h"
#include "studies/scan.h"
#include "studies/scan_analysis.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/wait.h>

#include <cmath>
#include <complex>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

namespace fs = std::filesystem;
using namespace qm47host;

namespace {
constexpr double kTwoPi = 6.283185307179586;

double relError(const Matrix2 &a, const Matrix2 &ref) {
    double num = 0, den = 0;
    for (int k = 0; k < 4; ++k) {
        num += std::norm(a[k] - ref[k]);
        den += std::norm(ref[k]);
    }
    return std::sqrt(num / den);
}

// s of the trapezoidal rule at step h (bilinear transform), or the continuous j*omega.
Complex laplace(double f, double h, bool bilinear) {
    if (!bilinear) return Complex(0, kTwoPi * f);
    const Complex z = std::polar(1.0, kTwoPi * f * h);
    return 2.0 / h * (z - 1.0) / (z + 1.0);
}

constexpr double kNodeLeak = 1e-6;  // the plant's conductance from every node to ground

struct PassiveCase {
    const char *name;
    const char *library;
    const char *scenario;
    ScanFrame frame;
    bool series;
    std::function<Complex(const PlantParameters &, Complex s)> admittance;  // device at the point of connection
    double settle;  // s; the load's inductor and the grid's form a loop with only Rg in it (L/R 0.7 s)
};

Complex rlcLoad(const PlantParameters &p, Complex s) {
    const double w0 = kTwoPi * p.loadResonanceHz;
    const double r = p.ratedVoltage * p.ratedVoltage / p.loadPowerW;
    const double l = r / (w0 * p.loadQualityFactor), c = p.loadQualityFactor / (w0 * r);
    return 1.0 / r + 1.0 / (s * l) + s * c + kNodeLeak;
}

Complex heldLcl(const PlantParameters &p, Complex s) {
    const Complex y1 = 1.0 / (p.r1 + s * p.l1) + 1.0 / (p.rd + 1.0 / (s * p.c)) + kNodeLeak;
    return 1.0 / (p.r2 + s * p.l2 + 1.0 / y1) + kNodeLeak;
}

ScanSettings passiveSettings(ScanFrame frame, bool series) {
    ScanSettings st;
    st.frame = frame;
    st.seriesVoltage = series;
    st.from = 1.0;
    st.to = 2000.0;
    st.points = 24;
    st.linearity = false;
    st.at = 0.5;
    return st;
}
}  // namespace

// The plant's RLC load with the converter blocked, and the LCL filter seen from the grid with
// the bridge voltage held at zero: the scan must give the impedance of the same network
// under the bilinear transform at the host step to 0.1 %, in both frames and with both
// injections. Against the continuous formula the error is larger at high frequencies
// (frequency warping of the trapezoidal rule, not a fault of the scan).
TEST(Scan, PassiveNetworksMatchTheirBilinearImpedance) {
    const PassiveCase cases[] = {
        {"rlc_load_blocked", BLOCKED_CONTROLLER_PATH,
         "name = \"rlc\"\nduration_s = 1\n[local_load]\nenabled = true\npower_kw = 3450\n", ScanFrame::Dq, false,
         rlcLoad, 6.0},
        {"rlc_load_blocked_sequence", BLOCKED_CONTROLLER_PATH,
         "name = \"rlc\"\nduration_s = 1\n[local_load]\nenabled = true\npower_kw = 1000\nquality_factor = 2\n",
         ScanFrame::Sequence, true, rlcLoad, 6.0},
        {"lcl_held_bridge", HELD_CONTROLLER_PATH, "name = \"lcl\"\nduration_s = 1\n", ScanFrame::Dq, true, heldLcl, 0.5},
        {"lcl_held_bridge_sequence", HELD_CONTROLLER_PATH, "name = \"lcl\"\nduration_s = 1\n", ScanFrame::Sequence,
         false, heldLcl, 0.5},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const Scenario s = loadScenarioText(c.scenario, c.name);
        ScanSettings st = passiveSettings(c.frame, c.series);
        st.settle = c.settle;
        const auto plan = planScan(st, s);
        ControllerLibrary lib(c.library, false);
        const ScanResult r = measureScan(s, lib, st, plan, 2);
        ASSERT_EQ(r.points.size(), plan.size());
        double worst = 0, worstContinuous = 0;
        for (const auto &pt : r.points) {
            Matrix2 ref[2];
            for (int b = 0; b < 2; ++b) {
                const auto y = [&](double f) { return c.admittance(s.plant, laplace(f, s.step, b == 0)); };
                ref[b] = symmetricDq(y, pt.dqFrequency, r.fundamental);
                if (c.frame == ScanFrame::Sequence) ref[b] = dqToSequence(ref[b]);
            }
            const double e = relError(pt.y, ref[0]);
            EXPECT_LE(e, 1e-3) << "at " << pt.frequency << " Hz";
            worst = std::max(worst, e);
            worstContinuous = std::max(worstContinuous, relError(pt.y, ref[1]));
        }
        std::printf("%s: largest relative error %.2e against the bilinear transform, %.2e against the continuous "
                    "formula\n",
                    c.name, worst, worstContinuous);
        EXPECT_GT(worstContinuous, 10 * worst);
        // A passive network is stable against any passive grid and has no negative damping.
        ScanAnalysisInput in;
        in.frame = c.frame;
        for (double scr : {1.0, 20.0}) EXPECT_TRUE(nyquistVerdict(r.points, in, {scr, 10.0}).stable);
        EXPECT_TRUE(passivityBands(r.points).empty());
        // The Touchstone file carries the admittance to the last bit (11, 21, 12, 22 order).
        const std::string ts = (fs::temp_directory_path() / ("qm47_scan_" + std::to_string(getpid()) + ".s2p")).string();
        std::vector<TwoPortPoint> tp;
        for (const auto &pt : r.points) tp.push_back({pt.frequency, pt.y});
        writeTouchstoneY(ts, tp, {"test"});
        const auto back = readTouchstoneY(ts);
        fs::remove(ts);
        ASSERT_EQ(back.size(), tp.size());
        for (size_t k = 0; k < tp.size(); ++k) {
            EXPECT_EQ(back[k].frequency, tp[k].frequency);
            for (int e = 0; e < 4; ++e) EXPECT_EQ(back[k].m[e], tp[k].m[e]);
        }
    }
}

TEST(Scan, FrameConversionsAreInverse) {
    const Matrix2 m = {Complex(1, 2), Complex(-3, 0.5), Complex(0.25, -1), Complex(4, 4)};
    const Matrix2 back = sequenceToDq(dqToSequence(m));
    for (int k = 0; k < 4; ++k) EXPECT_NEAR(std::abs(back[k] - m[k]), 0.0, 1e-12);
}

// The active-power setpoint reaches the d current through a voltage average updated in steps
// and a ramp that limits rises only: below about 80 Hz the response depends on the amplitude,
// above 100 Hz it does not.
TEST(Scan, LinearityIsCheckedPerPoint) {
    Scenario s = loadScenarioFile(QM47_SOURCE_DIR "/scenarios/startup_rated_power.toml");
    ScanSettings st;
    st.frequencies = {20.0, 150.0, 600.0};
    st.linearityFactor = 2.0;
    const auto plan = planScan(st, s);
    ControllerLibrary lib(CONTROLLER_LIBRARY_PATH, false);
    const ScanResult r = measureScan(s, lib, st, plan, 2);
    ASSERT_EQ(r.points.size(), 3u);
    EXPECT_TRUE(r.points[0].nonlinear) << r.points[0].linearityDeviation;
    for (size_t k = 1; k < 3; ++k) {
        EXPECT_LT(r.points[k].linearityDeviation, 0.01) << r.points[k].frequency;
        EXPECT_FALSE(r.points[k].nonlinear);
    }
}

namespace {
int run(const std::string &args, std::string *output = nullptr) {
    const std::string cmd = std::string(QM47SIM_PATH) + " " + args + " 2>&1";
    FILE *p = popen(cmd.c_str(), "r");
    std::string out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    const int status = pclose(p);
    if (output) *output = out;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string slurp(const fs::path &p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

const std::string kScenario = QM47_SOURCE_DIR "/scenarios/startup_rated_power.toml";

std::string scanArgs(const fs::path &out, int jobs) {
    return "scan " + kScenario + " --out " + out.string() + " -j " + std::to_string(jobs) +
           " --frequencies 7.3,30,300,1500 --no-linearity --plots off --settle 0.2";
}
}  // namespace

// Every run starts from the same settled state, whatever the number of processes or the
// controller's interface, and parts (also through the Slurm job scripts)
// run as separate processes that each settle by themselves (as Slurm array tasks do) merge
// into the same results.
TEST(Scan, ResultsDoNotDependOnTheProcessCount) {
    const fs::path dir = fs::temp_directory_path() / ("qm47_scan_det_" + std::to_string(getpid()));
    std::string first;
    for (int jobs : {1, 2, 4}) {
        const fs::path out = dir / std::to_string(jobs);
        std::string log;
        ASSERT_EQ(run(scanArgs(out, jobs), &log), 0) << log;
        const std::string csv = slurp(out / "scan.csv");
        ASSERT_FALSE(csv.empty());
        if (first.empty()) first = csv;
        EXPECT_EQ(csv, first) << "with -j " << jobs;
        ASSERT_TRUE(fs::exists(out / "scan.s2p"));
        ASSERT_TRUE(fs::exists(out / "report.html"));
        const auto j = nlohmann::json::parse(slurp(out / "summary.json"));
        EXPECT_EQ(j["verdicts"].size(), 1u);
    }
    const fs::path merged = dir / "parts";
    for (int k = 0; k < 2; ++k) {
        std::string log;
        ASSERT_EQ(run(scanArgs(merged, 1) + " --shard " + std::to_string(k) + "/2", &log), 0) << log;
    }
    std::string log;
    // Parts measured with other settings are refused, naming the setting.
    EXPECT_EQ(run(scanArgs(merged, 1) + " --merge 2 --amplitude 0.02", &log), 2) << log;
    EXPECT_NE(log.find("amplitude_pu"), std::string::npos) << log;
    EXPECT_FALSE(fs::exists(merged / "scan.csv"));
    // 7.3 Hz needs a longer window than the others: both parts still take the d axis over the
    // same stretch as one run, so the merge has the same bits.
    ASSERT_EQ(run(scanArgs(merged, 1) + " --merge 2", &log), 0) << log;
    EXPECT_EQ(slurp(merged / "scan.csv"), first);
    // The Slurm job scripts, run as the array's tasks and the merge job would run them.
    const fs::path sl = dir / "slurm";
    ASSERT_EQ(run(scanArgs(sl, 2) + " --slurm --dry-run", &log), 0) << log;
    for (int k = 0; k < 2; ++k)
        ASSERT_EQ(std::system(("SLURM_ARRAY_TASK_ID=" + std::to_string(k) + " bash " + (sl / "slurm" / "parts.sbatch").string()).c_str()), 0);
    ASSERT_EQ(std::system(("bash " + (sl / "slurm" / "merge.sbatch").string()).c_str()), 0);
    EXPECT_EQ(slurp(sl / "scan.csv"), first);
    // The IEEE/Cigre model (its state in the host's memory) forks alike and gives the same bits.
    ASSERT_EQ(run(scanArgs(dir / "cigre", 2) + " --interface ieee-cigre", &log), 0) << log;
    EXPECT_EQ(slurp(dir / "cigre" / "scan.csv"), first);
    fs::remove_all(dir);
}

// Each bad value is refused with the option's name before anything runs (no output folder).
TEST(Scan, BadInputIsRefusedBeforeAnythingRuns) {
    const struct {
        const char *args, *option;
    } cases[] = {
        {"--to 3400", "--to"},                          // above the controller's sampling limit
        {"--frequencies 10,3300", "--frequencies"},     // the same in a list
        {"--from 0.5 --window 1", "--window"},          // window shorter than one period
        {"--amplitude 0", "--amplitude"},
        {"--amplitude nan", "--amplitude"},
        {"--amplitude 0.01,0.5", "--amplitude"},        // far beyond small signal
        {"--grid 0.5,10", "--grid"},
        {"--at 1e12", "--at"},                          // would settle for ever
    };
    const fs::path out = fs::temp_directory_path() / ("qm47_scan_bad_" + std::to_string(getpid()));
    for (const auto &c : cases) {
        SCOPED_TRACE(c.args);
        std::string log;
        EXPECT_EQ(run("scan " + kScenario + " --out " + out.string() + " " + c.args, &log), 2) << log;
        EXPECT_NE(log.find(c.option), std::string::npos) << log;
        EXPECT_NE(log.find("nothing was run"), std::string::npos) << log;
        EXPECT_FALSE(fs::exists(out));
    }
    // The same bound from the scenario's [scan] table.
    const fs::path file = fs::temp_directory_path() / ("qm47_scan_at_" + std::to_string(getpid()) + ".toml");
    std::ofstream(file) << "name = \"at\"\n[scan]\nat_s = 1e12\n";
    std::string log;
    EXPECT_EQ(run("scan " + file.string() + " --out " + out.string(), &log), 2) << log;
    EXPECT_NE(log.find("--at"), std::string::npos) << log;
    EXPECT_FALSE(fs::exists(out));
    fs::remove(file);
}

namespace {
// Instantaneous active power at the point of connection (W) over a window of a run.
class PowerWindow : public RecordSink {
public:
    PowerWindow(double from, double to) : from_(from), to_(to) {}
    void add(const double *row) override {
        const double t = row[kTime];
        if (t < from_ || t >= to_) return;
        double p = 0;
        for (int k = 0; k < 3; ++k) p += row[kPccVoltageA + k] * row[kGridCurrentA + k];
        samples.push_back(p);
    }
    std::vector<double> samples;

private:
    double from_, to_;
};

// Strongest component of x (sampled at step h) between f0 and f1 in a Hann window: frequency
// (Hz, to 0.25 Hz) and amplitude (of the windowed DFT, for comparing windows of equal length).
std::pair<double, double> spectralPeak(const std::vector<double> &x, size_t begin, size_t n, double h, double f0,
                                       double f1) {
    double mean = 0;
    for (size_t k = 0; k < n; ++k) mean += x[begin + k];
    mean /= n;
    std::pair<double, double> best{0, 0};
    for (double f = f0; f <= f1; f += 0.25) {
        Complex acc = 0;
        for (size_t k = 0; k < n; ++k) {
            const double w = 0.5 - 0.5 * std::cos(kTwoPi * k / n);
            acc += w * (x[begin + k] - mean) * std::polar(1.0, -kTwoPi * f * k * h);
        }
        if (std::abs(acc) > best.second) best = {f, std::abs(acc)};
    }
    return best;
}
}  // namespace

// The converter is stable down to the plant's smallest SCR (1) at 1 MW and, at rated power, the
// weak-grid limit comes from the operating point (ride-through, static transfer limit) before
// the small-signal one. So the check uses a deliberately destabilised plant: an LCL filter
// without damping resistor or series resistances and with a larger capacitor (1800 uF), on a
// grid of X/R 30, at half rated power. Its resonance with the grid inductance falls into the
// converter's negative-damping band (about 630 ... 730 Hz) for SCR between about 6.5 and 18.
// Both edges are predicted from the scan taken at SCR 3 and checked in the time domain: the
// scenario settles at SCR 3, then a grid_strength event moves the grid to an SCR on either
// side of the edge. The oscillation is measured in the instantaneous power at the point of
// connection, whose frequency is the dq-frame frequency of the scan.
TEST(Scan, NyquistAgreesWithTheTimeDomain) {
    const char *text = "name = \"resonant\"\nduration_s = 3\n[grid]\nscr = 3\nx_over_r = 30\n"
                       "[controller]\nactive_power_kw = 1725\n"
                       "[filter]\nrd_mohm = 0\nc_uf = 1800\nr1_mohm = 0\nr2_mohm = 0\n";
    const Scenario s = loadScenarioText(text, "resonant");
    ScanSettings st;
    st.from = 560;
    st.to = 800;
    st.points = 48;
    st.linearity = false;
    ControllerLibrary lib(CONTROLLER_LIBRARY_PATH, false);
    const ScanResult r = measureScan(s, lib, st, planScan(st, s), 2);
    ScanAnalysisInput in;
    in.fundamental = r.fundamental;
    const double xr = 30.0;
    const auto verdict = [&](double scr) { return nyquistVerdict(r.points, in, {scr, xr}); };
    // The SCR in [lo, hi] where the verdict changes (it differs at the two ends).
    const auto edge = [&](double lo, double hi) {
        const bool stableLo = verdict(lo).stable;
        EXPECT_NE(stableLo, verdict(hi).stable) << lo << " ... " << hi;
        while (hi / lo > 1.0001) {
            const double mid = std::sqrt(lo * hi);
            (verdict(mid).stable == stableLo ? lo : hi) = mid;
        }
        return std::sqrt(lo * hi);
    };
    const double minScr = minimumStableScr(r.points, in, xr, 10.0);
    EXPECT_NEAR(edge(10.0, 40.0), minScr, 1e-3 * minScr);
    struct Edge {
        const char *name;
        double scr;                      // predicted boundary
        double unstableScr, stableScr;   // time-domain runs on either side
    };
    const Edge edges[] = {
        {"lowest stable SCR above the band", minScr, 0.75 * minScr, 1.4 * minScr},
        {"highest stable SCR below the band", edge(3.0, 10.0), 0.0, 0.0},
    };
    for (Edge e : edges) {
        if (e.unstableScr == 0.0) e.unstableScr = 1.4 * e.scr, e.stableScr = 0.7 * e.scr;
        SCOPED_TRACE(e.name);
        const StabilityVerdict atEdge = verdict(e.scr);
        const double predicted = atEdge.closestFrequency;
        EXPECT_FALSE(verdict(e.unstableScr).stable);
        EXPECT_TRUE(verdict(e.stableScr).stable);
        std::printf("%s: SCR %.3f (X/R %g), closest to -1 at %.1f Hz\n", e.name, e.scr, xr, predicted);
        for (const double scr : {e.unstableScr, e.stableScr}) {
            Scenario w = s;
            w.duration = s.duration + 1.0;
            Event ev;
            ev.kind = EventKind::GridStrength;
            ev.at = s.duration;
            ev.gridScr = scr;
            w.events.push_back(ev);
            PowerWindow pw(s.duration, w.duration);
            runScenario(w, lib, {&pw});
            const size_t n = pw.samples.size() / 4;
            const auto first = spectralPeak(pw.samples, 0, n, s.step, 0.8 * predicted, 1.2 * predicted);
            const auto last = spectralPeak(pw.samples, 3 * n, n, s.step, 0.8 * predicted, 1.2 * predicted);
            const double growth = last.second / first.second;
            std::printf("  SCR %.2f: %.1f Hz (scan: closest to -1 at %.1f Hz), amplitude x%.3g from the first to "
                        "the last 0.25 s\n",
                        scr, last.first, verdict(scr).closestFrequency, growth);
            if (scr == e.unstableScr) {
                EXPECT_GT(growth, 10.0) << "SCR " << scr;
                EXPECT_NEAR(last.first, predicted, 0.05 * predicted) << "SCR " << scr;
                const double atRun = verdict(scr).closestFrequency;
                EXPECT_NEAR(last.first, atRun, 0.05 * atRun) << "SCR " << scr;
            } else {
                EXPECT_LT(growth, 1.1) << "SCR " << scr;  // decays, or a steady harmonic of the plant
            }
        }
    }
}

namespace {
// The test's own reading of a run, apart from the scan's: over its last second, ride-through
// never active, no trip, and the one-period mean of P within 3 % of rated power of its setpoint.
class LastSecond : public RecordSink {
public:
    explicit LastSecond(double from) : from_(from) {}
    void add(const double *row) override {
        if (row[kFlagUnderVoltage] == 1.0 || row[kFlagOverVoltage] == 1.0) tripped_ = true;
        if (row[kTime] < from_) return;
        ride_ = ride_ || row[kFlagLvActive] == 1.0 || row[kFlagHvActive] == 1.0;
        worst_ = std::max(worst_, std::fabs(row[kActivePower] - row[kActivePowerSetpoint]));
    }
    bool steady(double ratedKw) const { return !tripped_ && !ride_ && worst_ <= 0.03 * ratedKw; }

private:
    double from_;
    bool ride_ = false, tripped_ = false;
    double worst_ = 0.0;
};

// Start-up on the grid, or the scenario's own start-up then a grid_strength step to it.
bool steadyOnGrid(const Scenario &s, ControllerLibrary &lib, double scr, double xr, bool step) {
    Scenario w = s;
    w.duration = s.duration + 4.0;
    if (step) {
        Event e;
        e.kind = EventKind::GridStrength;
        e.at = s.duration;
        e.gridScr = scr;
        e.gridXOverR = xr;
        w.events.push_back(e);
    } else {
        w.plant.scr = scr;
        w.plant.xOverR = xr;
    }
    LastSecond last(w.duration - 1.0);
    runScenario(w, lib, {&last});
    return last.steady(s.plant.ratedPowerW * 1e-3);
}
}  // namespace

// The lowest SCR --min-scr reports is where the time domain stops settling: 0.1 SCR above it
// the converter settles, 0.1 below it does not, both after a start-up on that grid and after
// a grid-strength step from the scenario's grid, at X/R 10 and 3 and at half power. The scans
// use a few points and short windows (the figure here is bound by the operating point).
TEST(Scan, MinimumScrAgreesWithTheTimeDomain) {
    const struct {
        const char *name;
        double powerKw, xr;
    } cases[] = {{"rated power, X/R 10", 3450, 10}, {"rated power, X/R 3", 3450, 3}, {"half power, X/R 10", 1725, 10}};
    ControllerLibrary lib(CONTROLLER_LIBRARY_PATH, false);
    ScanSettings st;
    st.from = 5;
    st.to = 1000;
    st.points = 12;
    st.window = 0.2;
    st.settle = 0.2;
    st.linearity = false;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Scenario s = loadScenarioFile(QM47_SOURCE_DIR "/scenarios/startup_rated_power.toml");
        s.controller.activePowerKw = c.powerKw;
        s.expectations.clear();
        const auto plan = planScan(st, s);
        MinScrResult m;
        {
            SettledScenario settled(s, lib, st);
            const ScanResult r = settled.measure(plan, 2);
            m = findMinimumScr(settled, lib, st, plan, 2, r, c.xr);
        }
        std::printf("%s: lowest SCR %.3f (%s), operating point from %.3f, one-admittance estimate %.3f, time domain "
                    "%s\n",
                    c.name, m.minScr, m.binding.c_str(), m.operatingPointLimit, m.oneAdmittanceEstimate,
                    m.agrees ? "agrees" : "disagrees");
        ASSERT_GE(m.minScr, 1.0) << m.binding;
        EXPECT_TRUE(m.agrees);
        for (const bool step : {false, true}) {
            SCOPED_TRACE(step ? "grid-strength step" : "start-up on the grid");
            EXPECT_TRUE(steadyOnGrid(s, lib, m.minScr + 0.1, c.xr, step));
            if (m.minScr - 0.1 >= 1.0) {
                EXPECT_FALSE(steadyOnGrid(s, lib, m.minScr - 0.1, c.xr, step));
            }
        }
    }
}

// A grid on which the converter toggles in and out of ride-through has no steady operating
// point: no scan is taken there, and the verdict says why.
TEST(Scan, NoSteadyOperatingPointWhereRideThroughToggles) {
    const Scenario s = loadScenarioFile(QM47_SOURCE_DIR "/scenarios/startup_rated_power.toml");
    ScanSettings st;
    st.frequencies = {30};
    st.linearity = false;
    const auto plan = planScan(st, s);
    ControllerLibrary lib(CONTROLLER_LIBRARY_PATH, false);
    SettledScenario settled(s, lib, st);
    const auto p = settled.probe({2.0, 10.0}, true, plan, 2);
    EXPECT_FALSE(p.scanned);
    const GridVerdict v = gridVerdict({2.0, 10.0}, p.operatingPoint, nullptr);
    EXPECT_EQ(v.kind, GridVerdictKind::NoSteadyPoint);
    EXPECT_NE(v.text.find("no steady operating point"), std::string::npos) << v.text;
    EXPECT_NE(v.text.find("below the ride-through entry 0.9 pu"), std::string::npos) << v.text;
    EXPECT_NE(v.text.find("ride-through active"), std::string::npos) << v.text;
    EXPECT_GT(p.operatingPoint.stats.modeChanges, 2);
    // On the scenario's own grid the same check finds its operating point steady.
    const auto own = settled.probe({s.plant.scr, s.plant.xOverR}, false, plan, 2);
    EXPECT_TRUE(own.operatingPoint.steady) << own.operatingPoint.reason;
}

// The operating point's P and Q as a single run of the scenario reports them: P exported and
// Q supplied (the scenario supplies about 1200 kvar).
TEST(Scan, OperatingPointPowersAsTheSingleRunReportsThem) {
    const fs::path dir = fs::temp_directory_path() / ("qm47_scan_q_" + std::to_string(getpid()));
    const std::string scenario = QM47_SOURCE_DIR "/scenarios/reactive_mode1.toml";
    std::string log;
    ASSERT_EQ(run("-s " + scenario + " --out " + (dir / "run").string() + " --no-plots", &log), 0) << log;
    ASSERT_EQ(run("scan " + scenario + " --out " + (dir / "scan").string() +
                      " --frequencies 200 --no-linearity --plots off",
                  &log),
              0)
        << log;
    const auto single = nlohmann::json::parse(slurp(dir / "run" / "summary.json"));
    const auto scan = nlohmann::json::parse(slurp(dir / "scan" / "summary.json"));
    // The expectations' observed means ("mean 1218.6 (...)") over the last 0.4 s of the run.
    const auto observedMean = [&](const char *what) {
        for (const auto &e : single["expectations"])
            if (e["expected"].get<std::string>().rfind(what, 0) == 0)
                return std::stod(e["observed"].get<std::string>().substr(5));
        ADD_FAILURE() << "no expectation on " << what;
        return 0.0;
    };
    const auto &op = scan["operating_point"];
    EXPECT_GT(observedMean("Q ="), 1000.0);
    EXPECT_NEAR(op["reactive_power_kvar"].get<double>(), observedMean("Q ="), 5.0);
    EXPECT_NEAR(op["active_power_kw"].get<double>(), observedMean("P ="), 5.0);
    EXPECT_NE(log.find(fmt::format("Q {:.0f} kvar supplied", op["reactive_power_kvar"].get<double>())), std::string::npos)
        << log;
    fs::remove_all(dir);
}

// A --min-scr figure the time domain does not confirm is never silent: the report warns and
// the exit code is 3 (1 when a grid itself fails).
TEST(Scan, TimeDomainDisagreementIsAWarning) {
    ScanVerdicts v;
    OperatingPointCheck steady;
    steady.steady = true;
    StabilityVerdict stable;
    v.verdicts.push_back(gridVerdict({20, 10}, steady, &stable));
    v.minScr.push_back(MinScrResult{});
    EXPECT_EQ(scanExitCode(v), 0);
    v.minScr[0].agrees = false;
    EXPECT_EQ(scanExitCode(v), 3);
    v.verdicts.push_back(gridVerdict({2, 10}, OperatingPointCheck{}, nullptr));
    EXPECT_EQ(scanExitCode(v), 1);

    const fs::path dir = fs::temp_directory_path() / ("qm47_scan_warn_" + std::to_string(getpid()));
    fs::create_directories(dir);
    nlohmann::json j = {{"scenario", "s"}, {"settings", {{"amplitude_pu", {0.01, 0.01}}}}, {"operating_point", {}},
                        {"verdicts", nlohmann::json::array()}, {"passivity_bands", nlohmann::json::array()},
                        {"nonlinear_points_hz", nlohmann::json::array()}};
    const nlohmann::json steadyJson = {{"steady", true}, {"reason", ""}};
    const nlohmann::json alsoSteady = steadyJson;  // steady below too: the time domain disagrees
    j["min_scr"] = {{{"x_over_r", 10}, {"min_scr", 2.15}, {"binding", "operating point"}, {"resolution_scr", 0.02},
                     {"one_admittance_estimate", 1.18},
                     {"time_domain", {{"agrees", false}, {"above", {{"scr", 2.37}, {"check", steadyJson}}},
                                      {"below", {{"scr", 1.94}, {"check", alsoSteady}}}}}}};
    std::ofstream(dir / "summary.json") << j.dump();
    const std::string html = scanSectionHtml(dir.string(), "");
    EXPECT_NE(html.find("WARNING: the time domain disagrees"), std::string::npos) << html;
    EXPECT_NE(html.find("one-admittance estimate"), std::string::npos) << html;
    fs::remove_all(dir);
}

// The resonant plant settled above its unstable band (SCR 40; stable again below about 6):
// --min-scr must not step over the band to a stable SCR below it. It finds the band's upper
// edge, bound by the small-signal criterion, and the time domain confirms it 10 % on either
// side (closer to the edge the oscillation grows too slowly for a few seconds' run).
TEST(Scan, MinimumScrFindsAnUnstableBandAboveTheOperatingPointsLimit) {
    const char *text = "name = \"resonant\"\nduration_s = 3\n[grid]\nscr = 40\nx_over_r = 30\n"
                       "[controller]\nactive_power_kw = 1725\n"
                       "[filter]\nrd_mohm = 0\nc_uf = 1800\nr1_mohm = 0\nr2_mohm = 0\n";
    const Scenario s = loadScenarioText(text, "resonant");
    ScanSettings st;
    st.from = 560;
    st.to = 800;
    st.points = 24;
    st.window = 0.5;
    st.settle = 0.3;
    st.linearity = false;
    const auto plan = planScan(st, s);
    ControllerLibrary lib(CONTROLLER_LIBRARY_PATH, false);
    MinScrResult m;
    {
        SettledScenario settled(s, lib, st);
        const ScanResult r = settled.measure(plan, 2);
        m = findMinimumScr(settled, lib, st, plan, 2, r, 30.0);
    }
    std::printf("lowest SCR %.3f (%s), operating point from %.3f, %d scans\n", m.minScr, m.binding.c_str(),
                m.operatingPointLimit, m.scans);
    EXPECT_EQ(m.binding, "small-signal stability");
    EXPECT_GT(m.minScr, 15.0);
    ASSERT_TRUE(m.hasBelow);
    EXPECT_EQ(m.belowVerdict.kind, GridVerdictKind::Unstable) << m.belowVerdict.text;
    EXPECT_TRUE(m.agrees);
    for (const bool step : {false, true}) {
        SCOPED_TRACE(step ? "grid-strength step" : "start-up on the grid");
        EXPECT_TRUE(steadyOnGrid(s, lib, 1.1 * m.minScr, 30.0, step));
        EXPECT_FALSE(steadyOnGrid(s, lib, 0.9 * m.minScr, 30.0, step));
    }
}
