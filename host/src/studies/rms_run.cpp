#include "studies/rms_run.h"

#include "output/writers.h"
#include "studies/campaign.h"
#include "studies/rms_export.h"

#include <fmt/format.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <memory>

namespace fs = std::filesystem;

namespace qm47host {

namespace {
double cpuSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + 1e-9 * static_cast<double>(ts.tv_nsec);
}
}  // namespace

void writeParameterTable(const std::string &path, const std::vector<rms::ParameterRow> &rows) {
    std::string text = "model,name,value,origin,note,sensitivity\n";
    for (const auto &r : rows) {
        std::string note = r.note;
        for (char &ch : note)
            if (ch == ',' || ch == '"' || ch == '\n') ch = ' ';
        text += fmt::format("{},{},{:.10g},{},{},{:.4g}\n", r.model, r.name, r.value, rms::originName(r.origin), note,
                            r.sensitivity);
    }
    writeFileAtomically(path, text);
}

double rmsSpeed(const Scenario &s, const rms::UnitModel &unit, double step, double minCpuSeconds) {
    double simulated = 0.0;
    const double start = cpuSeconds();
    double spent = 0.0;
    do {
        const RunResult r = rms::runRmsScenario(s, unit, step);
        simulated += r.simulatedSeconds;
        spent = cpuSeconds() - start;
    } while (spent < minCpuSeconds);
    return simulated / spent;
}

int runRmsCommand(const RmsRunOptions &o) {
    Scenario s;
    try {
        s = o.scenarioPath.empty() ? defaultScenario() : loadScenarioFile(o.scenarioPath);
    } catch (const ScenarioError &e) {
        fmt::print(stderr, "qm47sim rms: the scenario cannot be used; nothing was run:\n{}\n", e.what());
        return 2;
    }
    if (o.duration > 0) s.duration = o.duration;
    const rms::MappedUnit mapped = rms::mapFromSettings(s);
    if (const auto r = rms::refusals(s); !r.empty()) {
        fmt::print(stderr, "qm47sim rms: the RMS model cannot simulate scenario \"{}\"; nothing was run:\n", s.name);
        for (const auto &line : r) fmt::print(stderr, "  {}\n", line);
        return 2;
    }
    if (o.speed) {
        try {
            const double speed = rmsSpeed(s, mapped.unit, o.step);
            fmt::print("rms speed  {:.0f} simulated s per CPU s (scenario {}, step {:g} ms, {:.2f} s simulated per run)\n",
                       speed, s.name, o.step * 1e3, s.duration);
        } catch (const std::exception &e) {
            fmt::print(stderr, "qm47sim rms: {}\n", e.what());
            return 2;
        }
        return 0;
    }
    const fs::path out = fs::absolute(o.outDir.empty() ? "runs/" + s.name + "-rms" : o.outDir).lexically_normal();
    std::error_code ec;
    fs::create_directories(out, ec);
    if (ec) {
        fmt::print(stderr, "qm47sim rms: cannot create the output folder {}: {}\n", out.string(), ec.message());
        return 2;
    }
    std::vector<std::string> files;
    std::unique_ptr<CsvWriter> csv, plotCsv;
    std::unique_ptr<ComtradeWriter> comtrade;
    const std::string plotCsvPath = (out / "plot_data.csv").string();
    RunResult run;
    try {
        // The scenario's decimations are in EMT steps; the RMS rows come every step.
        const int csvDecimation = std::max(1, static_cast<int>(std::lround(s.output.csvDecimation * s.step / o.step)));
        csv = std::make_unique<CsvWriter>((out / "run.csv").string(), s.output.csvSignals, csvDecimation);
        ComtradeOptions co;
        co.nominalFrequency = s.plant.nominalFrequency;
        co.decimation = 1;
        co.triggerTime = s.events.empty() ? 0.0 : s.events.front().at;
        co.startEpochSeconds =
            std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
        co.device = "REGC_A+REEC_A";
        comtrade = std::make_unique<ComtradeWriter>((out / "run").string(), co);
        if (o.plots != "off") plotCsv = std::make_unique<CsvWriter>(plotCsvPath, std::vector<std::string>{}, 1);
        std::vector<RecordSink *> sinks{csv.get(), comtrade.get()};
        if (plotCsv) sinks.push_back(plotCsv.get());
        run = rms::runRmsScenario(s, mapped.unit, o.step, sinks);
        csv->finish();
        files.push_back("run.csv");
        comtrade->finish();
        files.push_back("run.cfg");
        files.push_back("run.dat");
        for (const auto &f : exportRmsModel(s, mapped, out.string())) files.push_back(f);
        if (plotCsv) {
            plotCsv->finish();
            std::string log;
            const int rc = runProgramCaptured({"/usr/bin/python3", QM47_SOURCE_DIR "/tools/plot_run.py", "--remove-data",
                                               plotCsvPath, out.string(), s.name + " (RMS)"},
                                              log);
            if (rc == 0) {
                for (const char *f : {"grid.png", "power.png", "pll.png", "dc_link.png", "states.png"}) files.push_back(f);
            } else {
                fmt::print(stderr, "qm47sim rms: the plots could not be drawn (needs /usr/bin/python3 with matplotlib)\n");
                fs::remove(plotCsvPath, ec);
            }
        }
        files.push_back("summary.json");
        writeSummaryJson((out / "summary.json").string(), s, run, {}, "RMS domain: REGC_A + REEC_A", files);
    } catch (const std::exception &e) {
        fmt::print(stderr, "qm47sim rms: {}\n", e.what());
        return 2;
    }
    const RunMetrics &m = run.metrics;
    fmt::print("\nscenario  {} in the RMS domain (REGC_A + REEC_A, step {:g} ms)\n", s.name, o.step * 1e3);
    if (m.lvEntryTime >= 0)
        fmt::print("  {:<26}from {:.4f} s: mean {:.3f} pu, max {:.3f} pu\n", "ride-through reactive I", m.lvEntryTime,
                   m.lvReactiveCurrentMean, m.lvReactiveCurrentMax);
    fmt::print("  {:<26}{:.0f} simulated s per wall s ({:.2f} s in {:.4f} s, writers included)\n", "speed",
               run.wallSeconds > 0 ? run.simulatedSeconds / run.wallSeconds : 0.0, run.simulatedSeconds,
               run.wallSeconds);
    fmt::print("\nresults in {}:\n ", out.string());
    for (const auto &f : files) fmt::print(" {}", f);
    fmt::print("\n");
    return 0;
}

}  // namespace qm47host
