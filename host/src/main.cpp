// qm47sim: runs a scenario in closed loop with the controller library and leaves a CSV,
// a COMTRADE record, a JSON summary and plots in the output folder. The exit code says
// whether the scenario's expectations held (0), did not (1), or nothing could run (2).
//
//   qm47sim [options]                        one scenario
//   qm47sim campaign FILES|FOLDERS --out DIR  many scenarios and sweeps, one report
//   qm47sim report DIR                        a campaign's, bench's, scan's or validation's report again

#include "studies/campaign.h"
#include "studies/compare.h"
#include "studies/grid_bench.h"
#include "studies/scan.h"
#include "sim/controller_library.h"
#include "sim/expectations.h"
#include "output/waveform_view.h"
#include "output/pdf_report.h"
#include "output/report.h"
#include "output/study_folder.h"
#include "scenario/scenario.h"
#include "scenario/suggest.h"
#include "sim/simulation.h"
#include "scenario/sweep.h"
#include "studies/validation_run.h"
#include "studies/rms_bench.h"
#include "studies/rms_run.h"
#include "output/writers.h"

#include <CLI/CLI.hpp>
#include <fmt/format.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using namespace qm47host;

namespace {

std::string seconds(double t) { return t < 0 ? std::string("never") : fmt::format("{:.4f} s", t); }

enum class PlotMode { Background, Wait, Off, Data };

// Runs a program with its arguments, without a shell (the output folder and scenario
// name come from the user). `wait`: waits for it, true if it exited with status 0.
// Otherwise it runs on in a session of its own, detached from the terminal, and true
// means it started.
bool runProgram(const std::vector<std::string> &argv, bool wait) {
    std::vector<char *> args;
    for (const std::string &a : argv) args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    if (!wait) {
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
        for (int fd = 0; fd <= 2; ++fd)
            posix_spawn_file_actions_addopen(&fa, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
    }
    pid_t pid = 0;
    const int rc = posix_spawn(&pid, args[0], &fa, &attr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) return false;
    if (!wait) return true;
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return false;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Option values that are numbers must be finite and above zero ("nan", "inf", "-1" and
// "0" are refused with the option's name before anything runs).
const CLI::Validator kFinitePositive(
    [](std::string &text) -> std::string {
        char *end = nullptr;
        const double v = std::strtod(text.c_str(), &end);
        if (text.empty() || *end != '\0' || !std::isfinite(v) || !(v > 0))
            return "expected a finite number above 0, found \"" + text + "\"";
        return "";
    },
    "FINITE>0");

void printSummary(const Scenario &s, const RunResult &run, const std::vector<ExpectationResult> &checks,
                  const std::string &lib, const LimitsReached &limits) {
    const RunMetrics &m = run.metrics;
    fmt::print("\nscenario  {}{}\n", s.name, s.sourceFile.empty() ? " (built in)" : " (" + s.sourceFile + ")");
    if (!s.description.empty()) fmt::print("          {}\n", s.description);
    fmt::print("library   {}\n\n", lib);
    fmt::print("  {:<26}{} (first), {} (held from)\n", "PLL locked", seconds(m.lockTime),
               seconds(m.lockSettledTime));
    fmt::print("  {:<26}{}\n", "enabled (voltage ramp)", seconds(m.enableTime));
    fmt::print("  {:<26}{}\n", "current control", seconds(m.currentControlTime));
    fmt::print("  {:<26}{}\n", "rated power (98 %)", seconds(m.ratedPowerTime));
    if (m.steadySeconds > 0) {
        fmt::print("  {:<26}mean {:.2f} %, max {:.2f} % of rated (over {:.2f} s steady)\n", "P tracking error",
                   m.pTrackingMeanPct, m.pTrackingMaxPct, m.steadySeconds);
        fmt::print("  {:<26}mean {:.2f} %, max {:.2f} % of rated\n", "Q tracking error", m.qTrackingMeanPct,
                   m.qTrackingMaxPct);
    } else {
        fmt::print("  {:<26}no steady operation\n", "P/Q tracking error");
    }
    if (m.lvEntryTime >= 0)
        fmt::print("  {:<26}from {:.4f} s: mean {:.3f} pu, max {:.3f} pu, {}\n", "ride-through reactive I",
                   m.lvEntryTime, m.lvReactiveCurrentMean, m.lvReactiveCurrentMax,
                   m.lvReactiveCurrentReachTime < 0 ? std::string("0.9 pu not reached")
                                                    : fmt::format("0.9 pu reached at {:.4f} s", m.lvReactiveCurrentReachTime));
    std::string trips;
    for (const auto &t : m.trips) trips += fmt::format("{}{} at {:.4f} s", trips.empty() ? "" : ", ", t.flag, t.time);
    fmt::print("  {:<26}{}\n", "trips", trips.empty() ? "none" : trips);
    if (m.enableTime < 0) {
        fmt::print("  {:<26}none: the converter never switched\n", "neutral-point deviation");
        fmt::print("  {:<26}never switched; peak converter current {:.2f} pu\n", "DC link", m.maxConverterCurrentPu);
    } else {
        if (m.steadySeconds > 0)
            fmt::print("  {:<26}max {:.1f} V while switching, {:.1f} V in steady operation\n",
                       "neutral-point deviation", m.npDeviationMax, m.npDeviationSteadyMax);
        else
            fmt::print("  {:<26}max {:.1f} V while switching (no steady operation)\n", "neutral-point deviation",
                       m.npDeviationMax);
        fmt::print("  {:<26}{:.0f} ... {:.0f} V while switching; peak converter current {:.2f} pu\n", "DC link",
                   m.dcVoltageMin, m.dcVoltageMax, m.maxConverterCurrentPu);
    }
    fmt::print("  {:<26}{:.1f} simulated s per wall s ({:.2f} s in {:.2f} s, step {:g} us)\n", "speed",
               run.wallSeconds > 0 ? run.simulatedSeconds / run.wallSeconds : 0.0, run.simulatedSeconds,
               run.wallSeconds, run.step * 1e6);
    if (!checks.empty()) {
        fmt::print("\nexpectations\n");
        for (const auto &c : checks)
            fmt::print("  {:<7} {}: {}\n", c.skipped ? "skipped" : c.held ? "held" : "FAILED", c.expected,
                       c.observed);
    }
    if (!limits.warnings.empty()) {
        fmt::print("\nlimits reached\n");
        for (const auto &w : limits.warnings) fmt::print("  WARNING {}\n", w);
    }
}

// The options of a single run. A new option of the run (an interface variant, say) is added
// here; `campaign --run-option=...` hands it to every case.
struct RunOptions {
    std::string scenarioPath, libPath, outDir, plots = "background", iface = "native";
    std::string runKey;  // set by a campaign: what the case was made from, kept in summary.json
    std::vector<std::string> records;  // --records: overrides the scenario's output.records
    bool wrapped = false, noPlots = false, checkOnly = false, force = false;
    double step = 0.0, duration = 0.0;
};

void addRunOptions(CLI::App &app, RunOptions &o) {
    app.add_option("-s,--scenario", o.scenarioPath, "scenario file (TOML); without it the built-in default runs")
        ->check(CLI::ExistingFile);
    app.add_option("--lib", o.libPath, "controller library to load (default: QM47TRX_DLL.so next to qm47sim)");
    app.add_option("--interface", o.iface, "how the controller is driven: native entry points or the IEEE/Cigre model")
        ->check(CLI::IsMember({"native", "ieee-cigre"}));
    app.add_flag("--wrapped", o.wrapped,
                 "use the logging entry points; their two log files go into the output folder");
    app.add_option("-o,--out", o.outDir, "output folder (default: runs/<scenario name>)");
    app.add_option("--step", o.step, "host integration step in seconds (default: the scenario's, 50e-6)")
        ->check(kFinitePositive)
        ->check(CLI::Range(1e-6, 1e-3));
    app.add_option("--duration", o.duration, "simulated time in seconds (default: the scenario's)")
        ->check(kFinitePositive)
        ->check(CLI::Range(0.01, 3600.0));
    app.add_option("--plots", o.plots,
                   "background: a background process draws the PNG plots after qm47sim has returned; "
                   "wait: draw them before returning; off: none; data: only leave plot_data.csv")
        ->check(CLI::IsMember({"background", "wait", "off", "data"}))
        ->capture_default_str();
    app.add_flag("--no-plots", o.noPlots, "do not draw the PNG plots (same as --plots off)");
    app.add_option("--records", o.records,
                   "records to write, comma separated: csv (run.csv), comtrade (run.cfg, run.dat), or none "
                   "(default: the scenario's output.records, comtrade)")
        ->delimiter(',')
        ->check(CLI::IsMember({"csv", "comtrade", "none"}));
    app.add_flag("--check", o.checkOnly, "only check the scenario file (and its sweep) and exit");
    app.add_flag("--force", o.force,
                 "write into an output folder of another study or with files a run did not write (they are kept)");
    app.add_option("--run-key", o.runKey)->group("");  // a campaign's own
}

// The --run-option values of a campaign, parsed as a run's options before anything runs; the
// options the campaign sets itself for every case are refused. Empty, or what is wrong.
std::string checkRunOptions(const std::vector<std::string> &values) {
    CLI::App probe{"qm47sim"};
    probe.set_help_flag();
    RunOptions o;
    addRunOptions(probe, o);
    try {
        probe.parse(std::vector<std::string>(values.rbegin(), values.rend()));
    } catch (const CLI::ParseError &e) {
        return fmt::format("--run-option: {}", e.what());
    }
    for (const char *own : {"--scenario", "--out", "--lib", "--interface", "--plots", "--no-plots", "--check",
                            "--run-key"})
        if (probe.get_option(own)->count() > 0)
            return fmt::format("--run-option: {} is set by the campaign for every case (use the campaign's own "
                               "option, if it has one)",
                               own);
    return "";
}

int runSingle(RunOptions o) {
    const PlotMode plotMode = o.noPlots               ? PlotMode::Off
                              : o.plots == "wait"     ? PlotMode::Wait
                              : o.plots == "off"      ? PlotMode::Off
                              : o.plots == "data"     ? PlotMode::Data
                                                      : PlotMode::Background;
    std::string &scenarioPath = o.scenarioPath, &libPath = o.libPath, &outDir = o.outDir;
    const std::string &iface = o.iface;
    const bool wrapped = o.wrapped, checkOnly = o.checkOnly;
    const double step = o.step, duration = o.duration;
    Scenario s;
    size_t sweepCases = 0;
    try {
        if (scenarioPath.empty()) {
            s = defaultScenario();
        } else {
            // A file with a [sweep] runs with the values written in it; its sweep is checked
            // all the same.
            ScenarioCases cases = expandScenarioFile(scenarioPath);
            s = loadScenarioFile(scenarioPath);
            sweepCases = cases.sweep.empty() ? 0 : cases.cases.size();
            if (!cases.sweep.empty())
                fmt::print(stderr, "qm47sim: {} declares a sweep of {} cases; this runs the values written in it "
                                   "(`qm47sim campaign {}` runs every case)\n",
                           scenarioPath, cases.cases.size(), scenarioPath);
        }
    } catch (const ScenarioError &e) {
        fmt::print(stderr, "qm47sim: the scenario cannot be used; nothing was run:\n{}\n", e.what());
        return 2;
    }
    if (step > 0) s.step = step;
    if (duration > 0) s.duration = duration;
    if (!o.records.empty()) {
        s.output.csv = std::find(o.records.begin(), o.records.end(), "csv") != o.records.end();
        s.output.comtrade = std::find(o.records.begin(), o.records.end(), "comtrade") != o.records.end();
    }
    // A shorter --duration is a user's choice (a look at the start-up, say): said, not refused.
    if (duration > 0) {
        size_t cut = 0;
        for (const Event &e : s.events) cut += e.at + e.duration > s.duration;
        if (cut)
            fmt::print(stderr, "qm47sim: --duration {:g} s ends the run before {} of the scenario's {} events {}\n",
                       s.duration, cut, s.events.size(), cut == 1 ? "ends" : "end");
    }
    if (checkOnly) {
        const auto count = [](size_t n, const char *one, const char *many) {
            return fmt::format("{} {}", n, n == 1 ? one : many);
        };
        fmt::print("{}: scenario \"{}\" is valid ({}, {}{})\n", scenarioPath.empty() ? "built-in" : scenarioPath,
                   s.name, count(s.events.size(), "event", "events"),
                   count(s.expectations.size(), "expectation", "expectations"),
                   sweepCases ? fmt::format(", {} cases in its sweep", sweepCases) : "");
        return 0;
    }

    const auto kind = iface == "ieee-cigre" ? ControllerInterface::IeeeCigre : ControllerInterface::Native;
    if (libPath.empty()) libPath = defaultLibraryPath(kind);
    std::error_code ec;
    libPath = fs::absolute(libPath, ec).lexically_normal().string();
    // The library is loaded before anything is written, so that a wrong path leaves nothing.
    std::unique_ptr<ControllerLibrary> lib;
    try {
        lib = std::make_unique<ControllerLibrary>(libPath, wrapped, kind);
    } catch (const std::exception &e) {
        fmt::print(stderr, "qm47sim: {}\n", e.what());
        return 2;
    }
    if (outDir.empty()) outDir = "runs/" + s.name;
    const fs::path out = fs::absolute(outDir).lexically_normal();
    // A case of a campaign runs in the folder the campaign made for it and cleans itself.
    const bool ownFolder = o.runKey.empty();
    if (ownFolder)
        if (const std::string bad = studyFolderProblem(out, "run", o.force); !bad.empty()) {
            fmt::print(stderr, "qm47sim: {}; nothing was run\n", bad);
            return 2;
        }
    fs::create_directories(out, ec);
    if (ec) {
        fmt::print(stderr, "qm47sim: cannot create the output folder {}: {}\n", out.string(), ec.message());
        return 2;
    }
    StudyFolder folder;
    if (ownFolder) {
        std::string problem;
        if (lockStudyFolder(out, "run.lock", "run", false, problem) < 0) {  // held until the process ends
            fmt::print(stderr, "qm47sim: {}; nothing was run\n", problem);
            return 2;
        }
        try {
            if (const std::string bad = studyFolderProblem(out, "run", o.force); !bad.empty())
                throw std::runtime_error(bad);
            folder = claimStudyFolder(out, "run", o.force);
        } catch (const std::exception &e) {
            fmt::print(stderr, "qm47sim: {}; nothing was run\n", e.what());
            return 2;
        }
    }
    // The logging entry points write into the current directory.
    if (wrapped) fs::current_path(out);

    // The rows go to the writers as the loop makes them; nothing of the run is kept.
    std::vector<std::string> files;
    std::unique_ptr<CsvWriter> csv, plotCsv;
    std::unique_ptr<ComtradeWriter> comtrade;
    // The campaign's plotting process reads plot_data.csv; a plotting process of our own gets
    // a file of this run alone, so that a run started while an earlier one's plots are still
    // being drawn into the same folder does not lose its data to that one's clean-up.
    const std::string plotCsvPath =
        (out / (plotMode == PlotMode::Data ? std::string("plot_data.csv") : fmt::format("plot_data-{}.csv", getpid())))
            .string();
    try {
        if (s.output.csv)
            csv = std::make_unique<CsvWriter>((out / "run.csv").string(), s.output.csvSignals, s.output.csvDecimation);
        if (s.output.comtrade) comtrade = std::make_unique<ComtradeWriter>((out / "run").string(), runComtradeOptions(s));
        // The full-rate CSV is not needed for the plots; a 1 kHz one is.
        if (plotMode != PlotMode::Off)
            plotCsv = std::make_unique<CsvWriter>(plotCsvPath, std::vector<std::string>{},
                                                  std::max(1, static_cast<int>(std::lround(1e-3 / s.step))));
    } catch (const std::exception &e) {
        fmt::print(stderr, "qm47sim: writing the results failed: {}\n", e.what());
        return 2;
    }
    std::vector<RecordSink *> sinks;
    if (csv) sinks.push_back(csv.get());
    if (comtrade) sinks.push_back(comtrade.get());
    if (plotCsv) sinks.push_back(plotCsv.get());
    // The channels of report.html's interactive waveforms, kept with the plots.
    std::unique_ptr<WaveformRecorder> waves;
    if (plotMode != PlotMode::Off) {
        waves = std::make_unique<WaveformRecorder>(runWaveformChannels(), runWaveformDecimation(s));
        sinks.push_back(waves.get());
    }

    // Limits the run reached, for the summary, summary.json and the campaign's table.
    LimitWatchSink limitWatch(s);
    sinks.push_back(&limitWatch);

    RunResult run;
    try {
        const bool tty = isatty(fileno(stderr));
        ProgressFn progress;
        if (tty) {
            progress = [](double t, double d) {
                fmt::print(stderr, "\r  simulating {:6.2f} / {:.2f} s", t, d);
                std::fflush(stderr);
            };
        }
        run = runScenario(s, *lib, sinks, progress);
        if (tty) fmt::print(stderr, "\r{:40}\r", "");
    } catch (const std::exception &e) {
        fmt::print(stderr, "qm47sim: {}\n", e.what());
        return 2;
    }
    const auto &checks = run.checks;
    const LimitsReached limits = limitWatch.result();

    try {
        if (csv) {
            csv->finish();
            files.push_back("run.csv");
        }
        if (comtrade) {
            comtrade->finish();
            files.push_back("run.cfg");
            files.push_back("run.dat");
        }
        // Only log files the logging entry points actually wrote.
        if (wrapped)
            for (const char *f : {"QM47TRXDLLinput.txt", "QM47TRXDLLoutput.txt"})
                if (fs::exists(out / f)) files.push_back(f);
        // Before the plots: the plotting script draws event_N.png from event_views.json.
        if (waves) {
            writeRunReport(out.string(), s, run, waves->record());
            files.push_back("report.html");
            if (!s.events.empty()) {
                writeEventViewsJson((out / "event_views.json").string(), eventViews(s, waves->record()));
                files.push_back("event_views.json");
            }
        }
        if (plotCsv) {
            plotCsv->finish();
            // The plotting script removes the CSV once the plots are drawn.
            fs::remove(out / "plots.log", ec);
            const std::vector<std::string> plotter{"/usr/bin/python3", QM47_SOURCE_DIR "/tools/plot_run.py",
                                                   "--remove-data", plotCsvPath, out.string(), s.name};
            if (plotMode == PlotMode::Wait) {
                if (runProgram(plotter, true)) {
                    for (const char *f : {"grid.png", "power.png", "pll.png", "dc_link.png", "states.png"})
                        files.push_back(f);
                    for (size_t k = 1; waves && k <= s.events.size(); ++k) files.push_back(fmt::format("event_{}.png", k));
                } else {
                    fmt::print(stderr,
                               "qm47sim: the plots could not be drawn (needs /usr/bin/python3 with matplotlib)\n");
                }
            } else if (plotMode == PlotMode::Background) {
                if (!runProgram(plotter, false)) {
                    fmt::print(stderr, "qm47sim: the plots could not be drawn (cannot start /usr/bin/python3)\n");
                    fs::remove(plotCsvPath, ec);
                }
            }
        }
        files.push_back("summary.json");
        writeSummaryJson((out / "summary.json").string(), s, run, checks, libPath, files, o.runKey, &limits);
        if (ownFolder) {
            // The background plots are drawn after this returns: listed as ours all the same.
            std::vector<std::string> later;
            if (plotMode == PlotMode::Background)
                later = {"grid.png", "power.png", "pll.png", "dc_link.png", "states.png", "plots.log",
                         fs::path(plotCsvPath).filename().string()};
            recordStudyFiles(folder, later);
        }
    } catch (const std::exception &e) {
        fmt::print(stderr, "qm47sim: writing the results failed: {}\n", e.what());
        return 2;
    }

    printSummary(s, run, checks, libPath, limits);
    fmt::print("\nresults in {}:\n ", out.string());
    for (const auto &f : files) fmt::print(" {}", f);
    fmt::print("\n");
    if (plotMode == PlotMode::Background)
        fmt::print("plots: drawn in the background into the same folder (--plots wait to wait for them)\n");
    bool held = true;
    for (const auto &c : checks) held = held && c.held;
    return held ? 0 : 1;
}

}  // namespace

namespace {
// Arguments no option or verb took ("--scenaro", "campain"): each is named with the closest
// option of the verb it was given to (or verb), and nothing runs.
int reportUnknownArguments(CLI::App &app, const CLI::ExtrasError &e) {
    CLI::App *verb = &app;
    for (CLI::App *sub : app.get_subcommands()) verb = sub;
    std::vector<std::string> known;
    for (const CLI::Option *o : verb->get_options()) {
        for (const std::string &n : o->get_lnames()) known.push_back("--" + n);
        for (const std::string &n : o->get_snames()) known.push_back("-" + n);
    }
    std::vector<std::string> verbs;
    if (verb == &app)
        for (const CLI::App *sub : app.get_subcommands({})) verbs.push_back(sub->get_name());
    const std::string what = e.what();
    const size_t colon = what.find(": ");
    std::istringstream words(colon == std::string::npos ? std::string() : what.substr(colon + 2));
    const std::string prefix = verb == &app ? "qm47sim" : "qm47sim " + verb->get_name();
    std::vector<std::string> options, others;
    for (std::string word; words >> word;) (word[0] == '-' ? options : others).push_back(word);
    // The words after an unknown option are most likely its values: the option alone is named.
    for (const std::string &word : options) {
        const std::string name = word.substr(0, word.find('='));
        fmt::print(stderr, "{}: unknown option {}{}\n", prefix, name, didYouMean(name, known));
    }
    if (options.empty())
        for (const std::string &word : others)
            fmt::print(stderr, "{}: unexpected argument \"{}\"{}\n", prefix, word,
                       verbs.empty() ? std::string() : didYouMean(word, verbs));
    if (options.empty() && others.empty()) fmt::print(stderr, "{}: {}\n", prefix, what);
    fmt::print(stderr, "Run with --help for more information; nothing was run.\n");
    return 2;
}

int commandLine(int argc, char **argv) {
    CLI::App app{"qm47sim: closed-loop reference host for the QM47TRX_DLL converter controller"};
    app.require_subcommand(0, 1);
    RunOptions run;
    addRunOptions(app, run);

    CampaignOptions campaign;
    CLI::App *campaignCmd = app.add_subcommand(
        "campaign", "run scenario files and their sweeps, one process per case, and build report.html");
    campaignCmd->add_option("inputs", campaign.inputs, "scenario files (TOML) and folders of them")->required();
    campaignCmd->add_option("-o,--out", campaign.out, "campaign folder (one folder per case, report.html)")
        ->required();
    campaignCmd->add_option("-j,--jobs", campaign.jobs,
                            "cases at a time (local) or array tasks at a time (Slurm); default: the cores")
        ->check(CLI::Range(1, 4096));
    campaignCmd->add_option("--lib", campaign.library, "controller library (default: next to qm47sim)");
    campaignCmd->add_option("--interface", campaign.iface, "how the cases drive the controller (as for a single run)")
        ->check(CLI::IsMember({"native", "ieee-cigre"}))
        ->capture_default_str();
    campaignCmd->add_flag("--no-plots", campaign.noPlots, "draw no plots");
    campaignCmd->add_flag("--resume", campaign.resume, "keep the cases that have results (summary.json)");
    campaignCmd->add_flag("--slurm", campaign.slurm,
                          "submit the cases as a Slurm job array and the report as a dependent job");
    campaignCmd->add_flag("--dry-run", campaign.dryRun, "with --slurm: only write the job scripts");
    campaignCmd->add_option("--run-option", campaign.runOptions,
                            "extra qm47sim option for every case, e.g. --run-option=--wrapped (repeatable)")
        ->allow_extra_args(false);
    campaignCmd->add_option("--sbatch", campaign.sbatchArgs,
                            "extra sbatch option for both jobs, e.g. --sbatch=--partition=debug (repeatable)")
        ->allow_extra_args(false);

    // `qm47sim scan`: each option overrides the scenario's [scan] table only when given.
    ScanOptions scan;
    ScanSettings scanCli;
    std::string scanFrame, scanInjection;
    std::vector<double> scanAmplitude, scanGrid;
    bool scanNoLinearity = false;
    CLI::App *scanCmd = app.add_subcommand(
        "scan", "frequency scan: the converter's admittance with its controller and its stability against the grid");
    scanCmd->add_option("scenario", scan.scenario, "scenario file (TOML) giving the operating point")
        ->required()
        ->check(CLI::ExistingFile);
    scanCmd->add_option("-o,--out", scan.out, "output folder")->required();
    scanCmd->add_option("--from", scanCli.from, "lowest frequency, Hz (default 1)");
    scanCmd->add_option("--to", scanCli.to, "highest frequency, Hz (default 2000)");
    scanCmd->add_option("--points", scanCli.points, "log-spaced points (default 99)");
    scanCmd->add_option("--frequencies", scanCli.frequencies, "explicit frequencies, Hz, instead of from/to/points")
        ->delimiter(',');
    scanCmd->add_option("--frame", scanFrame, "dq (default) or sequence")
        ->check(CLI::IsMember({"dq", "sequence"}));
    scanCmd->add_option("--injection", scanInjection, "series-voltage (default) or shunt-current")
        ->check(CLI::IsMember({"series-voltage", "shunt-current"}));
    scanCmd->add_option("--amplitude", scanAmplitude, "injection amplitude in pu: one value, or d,q (default 0.01)")
        ->delimiter(',')
        ->expected(1, 2);
    scanCmd->add_option("--at", scanCli.at, "operating-point time, s, 0.1 ... 3600 (default: the scenario's duration)");
    scanCmd->add_option("--window", scanCli.window, "shortest measurement window, s (default 1)");
    scanCmd->add_option("--settle", scanCli.settle, "injection before the window, s (default 0.5)");
    scanCmd->add_flag("--no-linearity", scanNoLinearity, "skip the second amplitude (linearity check)");
    scanCmd->add_option("--linearity-factor", scanCli.linearityFactor, "second amplitude / first (default 0.5)");
    scanCmd->add_option("--linearity-threshold", scanCli.linearityThreshold,
                        "relative deviation that flags a point as nonlinear (default 0.01)");
    scanCmd->add_option("--grid", scanGrid, "grids to judge, each at its own operating point: SCR,X/R[,SCR,X/R...] (default: the scenario's)")
        ->delimiter(',');
    scanCmd->add_flag("--min-scr", scanCli.minScr, "also find, for each X/R, the lowest SCR with a steady operating point that is stable there, "
                      "and check it in the time domain");
    scanCmd->add_option("-j,--jobs", scan.jobs, "processes at a time (default: the cores)")->check(CLI::Range(1, 4096));
    scanCmd->add_option("--lib", scan.library, "controller library (default: next to qm47sim)");
    scanCmd->add_option("--interface", scan.iface, "native or ieee-cigre")->check(CLI::IsMember({"native", "ieee-cigre"}));
    scanCmd->add_option("--plots", scan.plots, "wait (default) or off")->check(CLI::IsMember({"wait", "off"}));
    std::string scanShard;
    scanCmd->add_option("--shard", scanShard, "K/N: settle, measure every N-th point from the K-th into DIR/parts");
    scanCmd->add_option("--merge", scan.mergeParts, "N: assemble DIR/parts/part-0 ... N-1 and write the results")
        ->check(CLI::Range(1, 100000));
    scanCmd->add_flag("--slurm", scan.slurm, "submit -j parts as a Slurm job array and the merge as a dependent job");
    scanCmd->add_flag("--dry-run", scan.dryRun, "with --slurm: only write the job scripts");
    scanCmd->add_flag("--resume", scan.resume, "keep the parts that exist (with --slurm or --shard)");
    scanCmd->add_flag("--force", scan.force,
                      "write into a folder of another study or with files a scan did not write (they are kept)");
    scanCmd->add_option("--sbatch", scan.sbatchArgs, "extra sbatch option for both jobs (repeatable)")
        ->allow_extra_args(false);

    std::string reportDir;
    CLI::App *reportCmd = app.add_subcommand(
        "report", "build report.html of a campaign, grid bench, scan or validation folder again and print its verdicts");
    reportCmd->add_option("dir", reportDir, "campaign, grid-bench, scan or validation folder")
        ->required()
        ->check(CLI::ExistingDirectory);
    bool reportPdf = false;
    reportCmd->add_flag("--pdf", reportPdf,
                        "also write report.pdf: title page, verdict tables and key figures, to hand on");

    CompareOptions compare;
    std::string compareWindow;
    CLI::App *compareCmd = app.add_subcommand(
        "compare", "overlay runs (run or case folders): waveforms, key figures side by side and their differences");
    compareCmd
        ->add_option("runs", compare.runs,
                     "run folders (each with summary.json and run.csv or the COMTRADE run.cfg/run.dat)")
        ->required();
    compareCmd->add_option("--labels", compare.labels, "one label per run (default: the folders' names)")->delimiter(',');
    compareCmd->add_option("--channels", compare.channels, "recorded channels to overlay (default: voltage, reactive "
                                                           "current, P, Q, DC link, PLL frequency)")
        ->delimiter(',');
    compareCmd->add_option("--window", compareWindow, "FROM:TO, the span shown first and in the PNGs (s)");
    compareCmd->add_option("--against", compare.against, "baseline run folder: exit code 1 when a figure moved beyond "
                                                         "--tolerance")
        ->check(CLI::ExistingDirectory);
    compareCmd->add_option("--tolerance", compare.tolerance, "relative change allowed against the baseline (0.01: 1 %)")
        ->check(CLI::Range(0.0, 1e6))
        ->capture_default_str();
    compareCmd->add_option("-o,--out", compare.out, "output folder (default: runs/compare)");
    compareCmd->add_flag("--no-plots", [&](int64_t) { compare.plots = false; }, "do not draw the PNG plots");

    ValidateCommand validation;
    CLI::App *validateCmd = app.add_subcommand(
        "validate", "compare a simulation with a reference record (windows, error metrics, published limits)");
    validateCmd->add_option("reference", validation.reference, "reference record (COMTRADE .cfg/.dat or CSV)");
    validateCmd->add_option("simulation", validation.simulation, "simulation record (COMTRADE .cfg/.dat or CSV)");
    validateCmd->add_option("--replay", validation.replay,
                            "play this record's voltage back into the closed loop and validate against its own "
                            "currents and powers");
    validateCmd->add_option("--ref-map", validation.refMap, "reference signal map (default: qm47sim's channels)");
    validateCmd->add_option("--sim-map", validation.simMap, "simulation signal map (default: qm47sim's channels)");
    validateCmd->add_option("-s,--scenario", validation.scenario, "--replay: scenario of the unit (default: built in)")
        ->check(CLI::ExistingFile);
    validateCmd->add_option("--lib", validation.library, "--replay: controller library");
    validateCmd->add_option("--interface", validation.iface, "--replay: native or ieee-cigre")
        ->check(CLI::IsMember({"native", "ieee-cigre"}));
    validateCmd->add_option("--offset", validation.offset, "--replay: simulated time at which the record's time 0 plays")
        ->each([&](const std::string &) { validation.offsetGiven = true; });
    validateCmd->add_option("--sim-shift", validation.simShift, "simulation time minus reference time (s)");
    validateCmd->add_option("--limits", validation.limits, "limit set: simulation (another simulation) or field")
        ->check(CLI::IsMember({"simulation", "field"}))
        ->capture_default_str();
    validateCmd->add_option("--rated-power-kw", validation.ratedPowerKw, "power base (default 3450)")->check(kFinitePositive);
    validateCmd->add_option("--rated-voltage", validation.ratedVoltage, "voltage base, line RMS V (default 690)")
        ->check(kFinitePositive);
    validateCmd->add_option("--frequency", validation.frequency, "nominal frequency, Hz (default 50)")->check(kFinitePositive);
    validateCmd->add_option("--fault", validation.faultTimes, "fault onset and clearance (s), instead of from the voltage")
        ->delimiter(',')
        ->expected(2);
    validateCmd->add_option("--exclude-onset-ms", validation.excludeOnsetMs, "excluded after fault onset (0 ... 140)")
        ->check(CLI::Range(0.0, 140.0))
        ->capture_default_str();
    validateCmd->add_option("--exclude-clearance-ms", validation.excludeClearanceMs,
                            "excluded after clearance (0 ... 500)")
        ->check(CLI::Range(0.0, 500.0))
        ->capture_default_str();
    validateCmd->add_option("--step", validation.steps, "setpoint step to compare, QUANTITY@SECONDS (p, q, id, iq)");
    validateCmd->add_option("-o,--out", validation.out, "output folder")->capture_default_str();
    validateCmd->add_flag("--no-plots", validation.noPlots, "draw no overlay plots");
    validateCmd->add_flag("--force", validation.force,
                          "write into a folder of another study or with files it did not write (they are kept)");
    GridBenchOptions bench;
    CLI::App *benchCmd = app.add_subcommand(
        "grid-bench", "generate a grid-code profile's study cases, run them as a campaign, judge them (report.html)");
    benchCmd->add_option("profile", bench.profile, "grid-code profile (TOML, see grid-codes/)")
        ->required()
        ->check(CLI::ExistingFile);
    benchCmd->add_option("-o,--out", bench.out, "bench folder (default: runs/grid-bench)");
    benchCmd->add_option("-j,--jobs", bench.jobs, "cases at a time; default: the cores")->check(CLI::Range(1, 4096));
    benchCmd->add_option("--lib", bench.library, "controller library (default: next to qm47sim)");
    benchCmd->add_flag("--plots", bench.plots, "also draw each case's PNG plots");
    benchCmd->add_flag("--resume", bench.resume, "keep the cases that have results (summary.json)");
    benchCmd->add_flag("--slurm", bench.slurm, "submit the cases as a Slurm job array; the report job judges them");
    benchCmd->add_flag("--dry-run", bench.dryRun, "with --slurm: only write the job scripts");
    benchCmd->add_option("--sbatch", bench.sbatchArgs, "extra sbatch option (repeatable)")->allow_extra_args(false);

    RmsRunOptions rmsRun;
    CLI::App *rmsCmd = app.add_subcommand(
        "rms", "run a scenario in the RMS domain (positive sequence, the unit as REGC_A + REEC_A)");
    rmsCmd->add_option("scenario", rmsRun.scenarioPath, "scenario file (TOML); without it the built-in default")
        ->check(CLI::ExistingFile);
    rmsCmd->add_option("-o,--out", rmsRun.outDir, "output folder (default: runs/<scenario name>-rms)");
    rmsCmd->add_option("--step", rmsRun.step, "fixed step in seconds (default 1e-3)")
        ->check(kFinitePositive)
        ->check(CLI::Range(1e-5, 0.02));
    rmsCmd->add_option("--duration", rmsRun.duration, "simulated time in seconds (default: the scenario's)")
        ->check(kFinitePositive)
        ->check(CLI::Range(0.01, 3600.0));
    rmsCmd->add_option("--plots", rmsRun.plots, "wait: draw the PNG plots; off: none")
        ->check(CLI::IsMember({"wait", "off"}))
        ->capture_default_str();
    rmsCmd->add_flag("--speed", rmsRun.speed, "only measure simulated seconds per CPU second (no files)");

    RmsBenchOptions rmsBench;
    CLI::App *rmsBenchCmd = app.add_subcommand(
        "rms-bench", "a profile's balanced cases in the EMT and the RMS domain, compared with the published metrics");
    rmsBenchCmd->add_option("profile", rmsBench.profile, "grid-code profile (TOML, see grid-codes/)")
        ->required()
        ->check(CLI::ExistingFile);
    rmsBenchCmd->add_option("-o,--out", rmsBench.out, "bench folder")->capture_default_str();
    rmsBenchCmd->add_option("-j,--jobs", rmsBench.jobs, "EMT cases at a time; default: the cores")
        ->check(CLI::Range(1, 4096));
    rmsBenchCmd->add_option("--lib", rmsBench.library, "controller library (default: next to qm47sim)");
    rmsBenchCmd->add_option("--step", rmsBench.step, "RMS step in seconds (default 1e-3)")
        ->check(kFinitePositive)
        ->check(CLI::Range(1e-5, 0.02));
    rmsBenchCmd->add_option("--fit-evaluations", rmsBench.fitEvaluations, "largest number of RMS runs of the fit")
        ->check(CLI::Range(1, 100000))
        ->capture_default_str();
    rmsBenchCmd->add_flag("--no-fit", [&](std::int64_t) { rmsBench.fit = false; },
                          "use the parameters mapped from the settings and the defaults, without the fit");
    rmsBenchCmd->add_flag("--no-plots", [&](std::int64_t) { rmsBench.plots = false; }, "draw no overlays");
    rmsBenchCmd->add_flag("--resume", rmsBench.resume, "keep the EMT cases that have results");
    rmsBenchCmd->add_flag("--slurm", rmsBench.slurm, "submit the EMT cases as a Slurm job array");
    rmsBenchCmd->add_flag("--dry-run", rmsBench.dryRun, "with --slurm: only write the job scripts");
    rmsBenchCmd->add_option("--sbatch", rmsBench.sbatchArgs, "extra sbatch option (repeatable)")->allow_extra_args(false);

    try {
        app.parse(argc, argv);
    } catch (const CLI::ExtrasError &e) {
        return reportUnknownArguments(app, e);
    } catch (const CLI::ParseError &e) {
        const int rc = app.exit(e);
        return rc == 0 ? 0 : 2;
    }
    if (*campaignCmd) {
        if (campaign.dryRun && !campaign.slurm) {
            fmt::print(stderr, "qm47sim campaign: --dry-run goes with --slurm\n");
            return 2;
        }
        if (const std::string bad = checkRunOptions(campaign.runOptions); !bad.empty()) {
            fmt::print(stderr, "qm47sim campaign: {}; nothing was run\n", bad);
            return 2;
        }
        std::error_code ec;
        const fs::path self = fs::read_symlink("/proc/self/exe", ec);
        return runCampaign(campaign, ec ? fs::absolute(argv[0]).string() : self.string());
    }
    if (*rmsCmd) return runRmsCommand(rmsRun);
    if (*rmsBenchCmd) {
        if (rmsBench.dryRun && !rmsBench.slurm) {
            fmt::print(stderr, "qm47sim rms-bench: --dry-run goes with --slurm; nothing was run\n");
            return 2;
        }
        std::error_code ec;
        const fs::path self = fs::read_symlink("/proc/self/exe", ec);
        return runRmsBench(rmsBench, ec ? fs::absolute(argv[0]).string() : self.string());
    }
    if (*validateCmd) {
        if (validation.replay.empty() == (validation.reference.empty() || validation.simulation.empty())) {
            fmt::print(stderr, "qm47sim validate: give REFERENCE and SIMULATION, or --replay RECORD\n");
            return 2;
        }
        return runValidation(validation);
    }
    if (*benchCmd) {
        if (bench.out.empty()) bench.out = "runs/grid-bench";
        std::error_code ec;
        const fs::path self = fs::read_symlink("/proc/self/exe", ec);
        return runGridBench(bench, ec ? fs::absolute(argv[0]).string() : self.string());
    }
    if (*compareCmd) {
        try {
            if (!compareWindow.empty()) {
                const auto colon = compareWindow.find(':');
                size_t n1 = 0, n2 = 0;
                bool ok = colon != std::string::npos;
                if (ok) {
                    try {
                        compare.from = std::stod(compareWindow.substr(0, colon), &n1);
                        compare.to = std::stod(compareWindow.substr(colon + 1), &n2);
                    } catch (const std::exception &) {
                        ok = false;
                    }
                }
                ok = ok && n1 == colon && n2 == compareWindow.size() - colon - 1 && std::isfinite(compare.from) &&
                     std::isfinite(compare.to) && compare.from < compare.to;
                if (!ok) {
                    fmt::print(stderr, "qm47sim: --window {}: expected FROM:TO in seconds with FROM < TO\n", compareWindow);
                    return 2;
                }
            }
            return printCompare(compareRuns(compare));
        } catch (const std::exception &e) {
            fmt::print(stderr, "qm47sim: {}\n", e.what());
            return 2;
        }
    }
    if (*reportCmd) {
        if (!reportPdf) {
            // Each study's folder through that study's own functions.
            if (isGridBenchFolder(reportDir)) return judgeGridBench(reportDir);
            if (isScanFolder(reportDir)) return reportScanFolder(reportDir);
            if (isValidationFolder(reportDir)) return reportValidationFolder(reportDir);
            return buildReport(reportDir, true);
        }
        // A bench is judged and a campaign's page built first, as without --pdf; a scan's and a
        // validation's verdicts are those they wrote.
        const PdfFolder kind = pdfFolderKind(reportDir);
        int rc = 0;
        if (kind == PdfFolder::GridBench) rc = judgeGridBench(reportDir);
        else if (kind == PdfFolder::Campaign) rc = buildReport(reportDir, true);
        if (rc == 2 || rc > 100) return rc;
        const int pdf = writePdfReport(reportDir, kind);
        return pdf == 2 ? 2 : std::max(rc, pdf);
    }
    if (*scanCmd) {
        if (!scanShard.empty()) {
            char *end = nullptr;
            scan.shardIndex = static_cast<int>(std::strtol(scanShard.c_str(), &end, 10));
            scan.shardCount = *end == '/' ? static_cast<int>(std::strtol(end + 1, &end, 10)) : 0;
            if (*end != '\0' || scan.shardCount < 1 || scan.shardCount > 100000 || scan.shardIndex < 0 ||
                scan.shardIndex >= scan.shardCount) {
                fmt::print(stderr, "qm47sim scan: --shard: expected K/N with 0 <= K < N, found \"{}\"; nothing was run\n",
                           scanShard);
                return 2;
            }
        }
        // Options every Slurm task repeats: those of the measurement, not of the submission.
        for (CLI::Option *o : scanCmd->get_options()) {
            static const std::set<std::string> own = {"--out", "--jobs", "--lib", "--interface", "--plots", "--shard",
                                                      "--merge", "--slurm", "--dry-run", "--resume", "--sbatch",
                                                      "--force", "--help"};
            if (o->get_positional() || o->count() == 0 || own.count(o->get_name(false, true)) ||
                own.count("--" + o->get_single_name()))
                continue;
            if (o->get_expected_min() == 0) {
                scan.forwarded.push_back("--" + o->get_single_name());
                continue;
            }
            std::string v;
            for (const auto &x : o->results()) v += (v.empty() ? "" : ",") + x;
            scan.forwarded.push_back("--" + o->get_single_name() + "=" + v);
        }
        std::error_code ec;
        const fs::path self = fs::read_symlink("/proc/self/exe", ec);
        scan.self = ec ? fs::absolute(argv[0]).string() : self.string();
        if (scan.dryRun && !scan.slurm) {
            fmt::print(stderr, "qm47sim scan: --dry-run goes with --slurm; nothing was run\n");
            return 2;
        }
        if (scan.shardCount && scan.mergeParts) {
            fmt::print(stderr, "qm47sim scan: --shard and --merge exclude each other; nothing was run\n");
            return 2;
        }
        return runScan(scan, [&](ScanSettings &st) {
            const auto given = [&](const char *name) { return scanCmd->get_option(name)->count() > 0; };
            if (given("--from")) st.from = scanCli.from;
            if (given("--to")) st.to = scanCli.to;
            if (given("--points")) st.points = scanCli.points;
            if (given("--frequencies")) st.frequencies = scanCli.frequencies;
            if (given("--from") || given("--to") || given("--points"))
                if (!given("--frequencies")) st.frequencies.clear();
            if (given("--frame")) st.frame = scanFrame == "dq" ? ScanFrame::Dq : ScanFrame::Sequence;
            if (given("--injection")) st.seriesVoltage = scanInjection == "series-voltage";
            if (given("--amplitude"))
                st.amplitude = {scanAmplitude.front(), scanAmplitude.size() > 1 ? scanAmplitude[1] : scanAmplitude[0]};
            if (given("--at")) st.at = scanCli.at;
            if (given("--window")) st.window = scanCli.window;
            if (given("--settle")) st.settle = scanCli.settle;
            if (scanNoLinearity) st.linearity = false;
            if (given("--linearity-factor")) st.linearityFactor = scanCli.linearityFactor;
            if (given("--linearity-threshold")) st.linearityThreshold = scanCli.linearityThreshold;
            if (given("--grid")) {
                st.grids.clear();
                for (size_t k = 0; k + 1 < scanGrid.size(); k += 2) st.grids.push_back({scanGrid[k], scanGrid[k + 1]});
                if (scanGrid.size() % 2) st.grids.push_back({scanGrid.back(), std::nan("")});
            }
            if (scanCli.minScr) st.minScr = true;
        });
    }
    return runSingle(run);
}
}  // namespace

int main(int argc, char **argv) {
    // What a file implies is bounded before work starts; an allocation that fails all the same
    // ends the command with a message and exit 2, never an abort.
    try {
        return commandLine(argc, argv);
    } catch (const std::bad_alloc &) {
        std::fputs("qm47sim: out of memory; nothing more was done\n", stderr);
        return 2;
    }
}
