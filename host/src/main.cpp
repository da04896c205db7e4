// qm47sim: runs a scenario in closed loop with the controller library and leaves a CSV,
// a COMTRADE record, a JSON summary and plots in the output folder. The exit code says
// whether the scenario's expectations held (0), did not (1), or nothing could run (2).

#include "controller_library.h"
#include "expectations.h"
#include "scenario.h"
#include "simulation.h"
#include "writers.h"

#include <CLI/CLI.hpp>
#include <fmt/format.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using namespace qm47host;

namespace {

std::string seconds(double t) { return t < 0 ? std::string("never") : fmt::format("{:.4f} s", t); }

// Runs a program with its arguments, without a shell (the output folder and scenario
// name come from the user), and waits for it; true if it exited with status 0.
bool runProgram(const std::vector<std::string> &argv) {
    std::vector<char *> args;
    for (const std::string &a : argv) args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawn(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return false;
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return false;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void printSummary(const Scenario &s, const RunResult &run, const std::vector<ExpectationResult> &checks,
                  const std::string &lib) {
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
        fmt::print("  {:<26}from {:.4f} s: mean {:.3f} pu, max {:.3f} pu, 0.9 pu at {}\n", "ride-through reactive I",
                   m.lvEntryTime, m.lvReactiveCurrentMean, m.lvReactiveCurrentMax,
                   seconds(m.lvReactiveCurrentReachTime));
    std::string trips;
    for (const auto &t : m.trips) trips += fmt::format("{}{} at {:.4f} s", trips.empty() ? "" : ", ", t.flag, t.time);
    fmt::print("  {:<26}{}\n", "trips", trips.empty() ? "none" : trips);
    fmt::print("  {:<26}max {:.1f} V while switching, {:.1f} V in steady operation\n", "neutral-point deviation",
               m.npDeviationMax, m.npDeviationSteadyMax);
    fmt::print("  {:<26}{:.0f} ... {:.0f} V while switching; peak converter current {:.2f} pu\n", "DC link",
               m.dcVoltageMin, m.dcVoltageMax, m.maxConverterCurrentPu);
    fmt::print("  {:<26}{:.1f} simulated s per wall s ({:.2f} s in {:.2f} s, step {:g} us)\n", "speed",
               run.wallSeconds > 0 ? run.simulatedSeconds / run.wallSeconds : 0.0, run.simulatedSeconds,
               run.wallSeconds, run.step * 1e6);
    if (!checks.empty()) {
        fmt::print("\nexpectations\n");
        for (const auto &c : checks)
            fmt::print("  {:<7} {}: {}\n", c.skipped ? "skipped" : c.held ? "held" : "FAILED", c.expected,
                       c.observed);
    }
}

}  // namespace

int main(int argc, char **argv) {
    CLI::App app{"qm47sim: closed-loop reference host for the QM47TRX_DLL converter controller"};
    std::string scenarioPath, libPath, outDir;
    bool wrapped = false, noPlots = false, checkOnly = false;
    double step = 0.0, duration = 0.0;
    app.add_option("-s,--scenario", scenarioPath, "scenario file (TOML); without it the built-in default runs")
        ->check(CLI::ExistingFile);
    app.add_option("--lib", libPath, "controller library to load (default: QM47TRX_DLL.so next to qm47sim)");
    std::string iface = "native";
    app.add_option("--interface", iface, "how the controller is driven: native entry points or the IEEE/Cigre model")
        ->check(CLI::IsMember({"native", "ieee-cigre"}));
    app.add_flag("--wrapped", wrapped,
                 "use the logging entry points; their two log files go into the output folder");
    app.add_option("-o,--out", outDir, "output folder (default: runs/<scenario name>)");
    app.add_option("--step", step, "host integration step in seconds (default: the scenario's, 50e-6)")
        ->check(CLI::Range(1e-6, 1e-3));
    app.add_option("--duration", duration, "simulated time in seconds (default: the scenario's)")
        ->check(CLI::Range(0.01, 3600.0));
    app.add_flag("--no-plots", noPlots, "do not draw the PNG plots");
    app.add_flag("--check", checkOnly, "only check the scenario file and exit");
    CLI11_PARSE(app, argc, argv);

    Scenario s;
    try {
        s = scenarioPath.empty() ? defaultScenario() : loadScenarioFile(scenarioPath);
    } catch (const ScenarioError &e) {
        fmt::print(stderr, "qm47sim: the scenario cannot be used; nothing was run:\n{}\n", e.what());
        return 2;
    }
    if (step > 0) s.step = step;
    if (duration > 0) s.duration = duration;
    if (checkOnly) {
        fmt::print("{}: scenario \"{}\" is valid ({} events, {} expectations)\n",
                   scenarioPath.empty() ? "built-in" : scenarioPath, s.name, s.events.size(), s.expectations.size());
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
    fs::create_directories(out, ec);
    if (ec) {
        fmt::print(stderr, "qm47sim: cannot create the output folder {}: {}\n", out.string(), ec.message());
        return 2;
    }
    // The logging entry points write into the current directory.
    if (wrapped) fs::current_path(out);

    // The rows go to the writers as the loop makes them; nothing of the run is kept.
    std::vector<std::string> files;
    std::unique_ptr<CsvWriter> csv, plotCsv;
    std::unique_ptr<ComtradeWriter> comtrade;
    const std::string plotCsvPath = (out / "plot_data.csv").string();
    try {
        csv = std::make_unique<CsvWriter>((out / "run.csv").string(), s.output.csvSignals, s.output.csvDecimation);
        ComtradeOptions co;
        co.nominalFrequency = s.plant.nominalFrequency;
        co.decimation = s.output.comtradeDecimation;
        co.triggerTime = s.events.empty() ? 0.0 : s.events.front().at;
        co.startEpochSeconds = std::chrono::duration_cast<std::chrono::seconds>(
                                   std::chrono::system_clock::now().time_since_epoch())
                                   .count();
        comtrade = std::make_unique<ComtradeWriter>((out / "run").string(), co);
        // The full-rate CSV is not needed for the plots; a 1 kHz one is.
        if (!noPlots)
            plotCsv = std::make_unique<CsvWriter>(plotCsvPath, std::vector<std::string>{},
                                                  std::max(1, static_cast<int>(std::lround(1e-3 / s.step))));
    } catch (const std::exception &e) {
        fmt::print(stderr, "qm47sim: writing the results failed: {}\n", e.what());
        return 2;
    }
    std::vector<RecordSink *> sinks{csv.get(), comtrade.get()};
    if (plotCsv) sinks.push_back(plotCsv.get());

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

    try {
        csv->finish();
        files.push_back("run.csv");
        comtrade->finish();
        files.push_back("run.cfg");
        files.push_back("run.dat");
        if (wrapped) {
            files.push_back("QM47TRXDLLinput.txt");
            files.push_back("QM47TRXDLLoutput.txt");
        }
        if (plotCsv) {
            plotCsv->finish();
            if (runProgram({"/usr/bin/python3", QM47_SOURCE_DIR "/tools/plot_run.py", plotCsvPath, out.string(), s.name})) {
                for (const char *f : {"grid.png", "power.png", "pll.png", "dc_link.png", "states.png"})
                    files.push_back(f);
            } else {
                fmt::print(stderr, "qm47sim: the plots could not be drawn (needs /usr/bin/python3 with matplotlib)\n");
            }
            fs::remove(plotCsvPath, ec);
        }
        files.push_back("summary.json");
        writeSummaryJson((out / "summary.json").string(), s, run, checks, libPath, files);
    } catch (const std::exception &e) {
        fmt::print(stderr, "qm47sim: writing the results failed: {}\n", e.what());
        return 2;
    }

    printSummary(s, run, checks, libPath);
    fmt::print("\nresults in {}:\n ", out.string());
    for (const auto &f : files) fmt::print(" {}", f);
    fmt::print("\n");
    bool held = true;
    for (const auto &c : checks) held = held && c.held;
    return held ? 0 : 1;
}
