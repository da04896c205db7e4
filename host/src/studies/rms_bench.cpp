#include "studies/rms_bench.h"

#include "output/writers.h"
#include "scenario/sweep.h"
#include "sim/controller_library.h"
#include "sim/rms/rms_simulation.h"
#include "sim/rms/unit_mapping.h"
#include "studies/campaign.h"
#include "studies/rms_export.h"
#include "studies/rms_identify.h"
#include "studies/rms_run.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;
using json = nlohmann::json;

namespace qm47host {

namespace {
bool isFault(const std::string &family) { return family == "fault" || family == "double_fault"; }

ValidationBase baseOf(const Scenario &s) {
    ValidationBase b;
    b.ratedPowerW = s.plant.ratedPowerW;
    b.ratedVoltage = s.plant.ratedVoltage;
    b.nominalFrequency = s.plant.nominalFrequency;
    return b;
}

// The quantities from `from` on (the EMT run's start-up is not compared).
Quantities trimmed(const Quantities &q, double from) {
    Quantities out;
    for (size_t k = 0; k < q.t.size(); ++k) {
        if (q.t[k] < from) continue;
        out.t.push_back(q.t[k]);
        for (int i = 0; i < Quantities::kCount; ++i) out.x[i].push_back(q.x[i][k]);
        out.u.push_back(q.u.empty() ? std::nan("") : q.u[k]);
    }
    return out;
}

double firstEvent(const Scenario &s) { return s.events.empty() ? s.duration : s.events.front().at; }

// The RMS run starts where the EMT run stands before the first event (its delivered power
// exceeds the setpoint by the controller's small steady offset): the operating point is
// the EMT's mean P and Q over [from, first event), and later active-power setpoints are
// scaled by the same ratio.
Scenario atEmtOperatingPoint(Scenario s, const Quantities &emt, double from) {
    const double to = firstEvent(s);
    double p = 0.0, q = 0.0;
    size_t n = 0;
    for (size_t k = 0; k < emt.t.size(); ++k)
        if (emt.t[k] >= from && emt.t[k] < to) {
            p += emt.x[0][k];
            q += emt.x[1][k];
            ++n;
        }
    if (n == 0) return s;
    p /= static_cast<double>(n);
    q /= static_cast<double>(n);
    const double ratedKw = s.plant.ratedPowerW * 1e-3;
    const double set = s.controller.activePowerKw / ratedKw;
    const double ratio = set > 0.01 ? p / set : 1.0;
    s.controller.activePowerKw = p * ratedKw;
    if (s.controller.reactiveMode == 0.0 || s.controller.reactiveMode == 1.0) {
        s.controller.reactiveMode = 1.0;
        s.controller.reactivePowerKvar = q * ratedKw;
    }
    for (Event &e : s.events)
        if (e.kind == EventKind::Setpoint && e.activePowerKw) *e.activePowerKw *= ratio;
    return s;
}
}  // namespace

std::vector<BenchCase> rmsBenchCases(const GridCodeProfile &p) {
    std::vector<BenchCase> out;
    for (auto &c : generateBenchCases(p)) {
        if (c.family == "self_check" || c.family == "anti_islanding") continue;
        Scenario s;
        try {
            s = loadScenarioText(c.toml, c.name);
        } catch (const ScenarioError &) {
            continue;
        }
        if (!rms::refusals(s).empty()) continue;
        // The validation needs the phase quantities in the record.
        const size_t at = c.toml.find("csv_signals = [");
        if (at != std::string::npos) c.toml.erase(at, c.toml.find('\n', at) - at);
        out.push_back(std::move(c));
    }
    return out;
}

std::vector<std::string> failureCauses(const std::string &family, const ValidationResult &r) {
    std::vector<std::string> causes;
    auto failed = [&](const std::string &window, int q) {
        for (const auto &w : r.windows)
            if (w.name == window && !w.metrics[q].held) return true;
        return false;
    };
    if (r.held) return causes;
    if (family == "phase_jump")
        causes.push_back("phase jump: the controller's PLL turns its current with the new angle over tens of "
                         "milliseconds; the generic model has no PLL state and follows at once");
    if (family == "rocof" || family == "frequency")
        causes.push_back("frequency change: the EMT's PLL tracks the frequency with a lag the generic model has no "
                         "state for (and neither model has a frequency response without a plant controller)");
    if (family == "over_voltage")
        causes.push_back("over-voltage: the controller holds its active current at 0.078 pu above its high-voltage "
                         "threshold; the generic model's four-point active-current limit is spent on the dip side");
    if (family == "double_fault")
        causes.push_back("double fault: the controller's ride-through window after the first fault shapes the "
                         "second; the generic model has no such window");
    if (family == "strength_step")
        causes.push_back("grid-strength step: the EMT's current controllers and PLL ring at the new grid "
                         "impedance; the generic model's currents do not see the impedance");
    for (int q = 0; q < Quantities::kCount; ++q) {
        if (failed("fault", q))
            causes.push_back(fmt::format("{} during the fault: the EMT's current-control and PLL transient at "
                                         "inception outlasts the 20 ms left out",
                                         Quantities::kNames[q]));
        if (failed("post_fault", q))
            causes.push_back(fmt::format("{} after clearance: the controller recovers at its ride-through ramp and "
                                         "resynchronises its PLL; the generic model recovers through its lags",
                                         Quantities::kNames[q]));
        if (failed("whole_record", q) && family == "step")
            causes.push_back(fmt::format("{}: the step response of the controller's ramps and current loop is not "
                                         "a first-order lag",
                                         Quantities::kNames[q]));
    }
    return causes;
}

RmsCaseVerdict judgeRmsCase(const std::string &family, const nlohmann::json &meta, const Scenario &s,
                            const Quantities &emt, double from, const rms::UnitModel &u, double step,
                            const std::vector<std::string> &emtTrips) {
    const Quantities sim = trimmed(rmsQuantities(s, u, step), from);
    const Quantities ref = trimmed(emt, from);
    ValidationOptions vo;
    vo.base = baseOf(s);
    if (meta.contains("clear")) {  // a fault (a strength step comes with one too)
        vo.faultTimes = std::array<double, 2>{meta.value("t0", 0.0), meta.value("clear", 0.0)};
    } else {
        vo.faultLow = -1.0;  // one window over the whole comparison
        vo.faultHigh = 1e30;
    }
    RmsCaseVerdict v;
    v.validation = validate(ref, sim, vo);
    v.held = v.validation.held;
    v.quantities.fill(true);
    for (const auto &w : v.validation.windows)
        for (int q = 0; q < Quantities::kCount; ++q) v.quantities[q] = v.quantities[q] && w.metrics[q].held;
    v.causes = failureCauses(family, v.validation);
    if (!v.held)
        for (const auto &trip : emtTrips)
            v.causes.push_back("the EMT run tripped (" + trip + "): the generic model has no protection and stays connected");
    return v;
}

int runRmsBench(const RmsBenchOptions &opt, const std::string &self) {
    const auto start = std::chrono::steady_clock::now();
    GridCodeProfile p;
    try {
        p = loadGridCodeProfile(opt.profile);
    } catch (const ScenarioError &e) {
        fmt::print(stderr, "qm47sim rms-bench: the profile cannot be used; nothing was run:\n{}\n", e.what());
        return 2;
    }
    const std::vector<BenchCase> bench = rmsBenchCases(p);
    if (bench.empty()) {
        fmt::print(stderr, "qm47sim rms-bench: the profile has no balanced case; nothing was run\n");
        return 2;
    }
    std::vector<ScenarioCase> cases;
    try {
        for (const auto &c : bench) {
            ScenarioCase sc;
            sc.name = c.name;
            sc.group = c.name;
            sc.file = opt.profile;
            sc.toml = c.toml;
            sc.scenario = loadScenarioText(c.toml, c.name);
            cases.push_back(std::move(sc));
        }
    } catch (const ScenarioError &e) {
        fmt::print(stderr, "qm47sim rms-bench: a generated case cannot be used:\n{}\n", e.what());
        return 2;
    }
    CampaignOptions co;
    co.out = fs::absolute(opt.out).lexically_normal().string();
    co.library = fs::absolute(opt.library.empty() ? defaultLibraryPath() : opt.library).lexically_normal().string();
    co.jobs = opt.jobs;
    co.noPlots = true;
    co.resume = opt.resume;
    co.slurm = opt.slurm;
    co.dryRun = opt.dryRun;
    co.sbatchArgs = opt.sbatchArgs;
    fmt::print("rms bench {}: {} balanced cases in both domains ({})\n", p.name, cases.size(), opt.profile);
    const int rc = runCampaignCases(co, cases, {}, cases.size(), self);
    if (opt.slurm) {
        if (rc == 0)
            fmt::print("the EMT cases {}; once they have run, the same command with --resume (without --slurm) "
                       "judges them\n",
                       opt.dryRun ? "have their job scripts" : "are submitted");
        return rc;
    }
    if (rc == 2) return 2;
    const auto emtDone = std::chrono::steady_clock::now();
    const fs::path out(co.out);

    // The EMT responses, from each case's record.
    struct Loaded {
        const BenchCase *c;
        Scenario s;
        Quantities emt;
        double from;
        std::string error;
        std::vector<std::string> trips;  // the EMT run's protection trips, "FLAG at T s"
    };
    std::vector<Loaded> loaded;
    for (size_t k = 0; k < bench.size(); ++k) {
        Loaded l{&bench[k], cases[k].scenario, {}, 0.0, "", {}};
        l.from = std::max(0.0, firstEvent(l.s) - 0.2);
        try {
            const SignalTable t = readSignalTable((out / bench[k].name / "run.csv").string());
            l.emt = computeQuantities(t, SignalMap{}, baseOf(l.s));
            l.s = atEmtOperatingPoint(l.s, l.emt, l.from);
            for (const auto &f : controllerFlags()) {
                if (!f.isTrip) continue;
                for (size_t c = 0; c < t.names.size(); ++c) {
                    if (t.names[c] != f.name) continue;
                    for (size_t i = 0; i < t.time.size(); ++i)
                        if (t.columns[c][i] == 1.0) {
                            l.trips.push_back(fmt::format("{} at {:.3f} s", f.name, t.time[i]));
                            break;
                        }
                }
            }
        } catch (const std::exception &e) {
            l.error = std::string("no EMT results: ") + e.what();
        }
        loaded.push_back(std::move(l));
    }

    // Parameters: from the settings, the rest fitted on the EMT responses. The profile runs
    // every case with the same protection and ride-through settings: the first case's
    // mapping is the unit's.
    rms::MappedUnit unit = rms::mapFromSettings(cases.front().scenario);
    FitResult fit;
    std::vector<FitCase> fitCases;
    // Fitted on the cases the generic model has the states for: faults, steps and strength
    // steps (not phase jumps and frequency changes, which move the controller's PLL).
    for (const auto &l : loaded)
        if (l.error.empty() && (isFault(l.c->family) || l.c->family == "step" || l.c->family == "strength_step"))
            fitCases.push_back({l.c->name, l.s, l.emt, l.from});
    if (opt.fit && !fitCases.empty()) {
        FitOptions fo;
        fo.step = opt.step;
        fo.maxEvaluations = opt.fitEvaluations;
        try {
            fit = identify(fitCases, unit, fo);
            if (!(fit.residualAfter < 1e3)) throw std::runtime_error("no parameters give a usable response");
            unit = fit.mapped;
            fmt::print("fit: residual {:.4f} -> {:.4f} pu over {} cases in {} evaluations\n", fit.residualBefore,
                       fit.residualAfter, fitCases.size(), fit.evaluations);
        } catch (const std::exception &e) {
            fmt::print(stderr, "qm47sim rms-bench: the fit failed ({}); the mapped parameters are used\n", e.what());
        }
    }
    const auto fitDone = std::chrono::steady_clock::now();
    try {
        exportRmsModel(cases.front().scenario, unit, out.string());
    } catch (const std::exception &e) {
        fmt::print(stderr, "qm47sim rms-bench: {}\n", e.what());
        return 2;
    }

    json report = {{"profile", p.name},
                   {"step_s", opt.step},
                   {"fit", {{"residual_before_pu", fit.residualBefore},
                            {"residual_after_pu", fit.residualAfter},
                            {"evaluations", fit.evaluations}}},
                   {"cases", json::array()}};
    size_t held = 0, failedCount = 0;
    fmt::print("\n  {:<44} {:>6} {:>6} {:>6} {:>6}\n", "case", "P", "Q", "Id", "Iq");
    for (const auto &l : loaded) {
        json jc = {{"name", l.c->name}, {"family", l.c->family}, {"title", l.c->title}};
        if (!l.error.empty()) {
            jc["held"] = false;
            jc["error"] = l.error;
            ++failedCount;
            fmt::print("  {:<44} {}\n", l.c->name, l.error);
            report["cases"].push_back(jc);
            continue;
        }
        try {
            const RmsCaseVerdict v = judgeRmsCase(l.c->family, l.c->meta, l.s, l.emt, l.from, unit.unit, opt.step, l.trips);
            const ValidationResult &r = v.validation;
            const fs::path dir = out / l.c->name / "rms";
            fs::create_directories(dir);
            writeValidationJson((dir / "validation.json").string(), r, "EMT", "RMS");
            {
                // The overlays name the two domains.
                std::ifstream in(dir / "validation.json");
                json v = json::parse(in);
                v["labels"] = {"EMT", "RMS"};
                writeFileAtomically((dir / "validation.json").string(), v.dump(1));
            }
            writeValidationSeries((dir / "validation_series.csv").string(), r);
            if (opt.plots) {
                std::string log;
                runProgramCaptured({"/usr/bin/python3", QM47_SOURCE_DIR "/tools/plot_validation.py", dir.string()}, log);
            }
            const auto &qHeld = v.quantities;
            jc["held"] = v.held;
            for (int q = 0; q < Quantities::kCount; ++q) jc["quantities"][Quantities::kNames[q]] = qHeld[q];
            jc["failures"] = r.failures;
            jc["causes"] = v.causes;
            jc["emt_trips"] = l.trips;
            (v.held ? held : failedCount)++;
            auto mark = [&](int q) { return qHeld[q] ? "ok" : "FAIL"; };
            fmt::print("  {:<44} {:>6} {:>6} {:>6} {:>6}\n", l.c->name, mark(0), mark(1), mark(2), mark(3));
            for (const std::string &cause : v.causes) fmt::print("      {}\n", cause);
        } catch (const std::exception &e) {
            jc["held"] = false;
            jc["error"] = std::string("cannot be compared: ") + e.what();
            ++failedCount;
            fmt::print("  {:<44} cannot be compared: {}\n", l.c->name, e.what());
        }
        report["cases"].push_back(jc);
    }
    const auto end = std::chrono::steady_clock::now();
    report["held"] = held;
    report["failed"] = failedCount;
    report["wall_s"] = {{"emt", std::chrono::duration<double>(emtDone - start).count()},
                        {"fit", std::chrono::duration<double>(fitDone - emtDone).count()},
                        {"total", std::chrono::duration<double>(end - start).count()}};
    try {
        writeFileAtomically((out / "rms_bench.json").string(), report.dump(1));
    } catch (const std::exception &e) {
        fmt::print(stderr, "qm47sim rms-bench: {}\n", e.what());
        return 2;
    }
    fmt::print("\nrms bench: {} held, {} failed; {:.1f} s wall time (EMT {:.1f} s, fit {:.1f} s); {}\n", held,
               failedCount, std::chrono::duration<double>(end - start).count(),
               std::chrono::duration<double>(emtDone - start).count(),
               std::chrono::duration<double>(fitDone - emtDone).count(), (out / "rms_bench.json").string());
    return failedCount == 0 ? 0 : 1;
}

}  // namespace qm47host
