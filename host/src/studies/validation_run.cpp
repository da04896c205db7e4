#include "studies/validation_run.h"

#include "output/study_folder.h"

#include "formats/json_file.h"
#include "output/validation_report.h"
#include "output/writers.h"
#include "sim/controller_library.h"
#include "sim/simulation.h"
#include "studies/campaign.h"
#include "studies/validation.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <filesystem>
#include <memory>
#include <unistd.h>

namespace qm47host {

namespace fs = std::filesystem;

namespace {
// A stop signal arrived (thrown past the exceptions the validation reports as failures).
struct ValidationStopped {
    int signal;
};
}  // namespace

int runValidation(const ValidateCommand &c) {
    std::string stage = "reading the options";  // what an allocation failure was doing
    // SIGTERM, SIGINT and SIGHUP stop a validation between its stages (and a replay between
    // its host steps) before anything is written.
    const StudyStopSignals signals;
    const auto stopIfAsked = [&signals] {
        if (const int sig = signals.received()) throw ValidationStopped{sig};
    };
    try {
        const SignalMap refMap = parseSignalMap(c.refMap);
        const SignalMap simMap = parseSignalMap(c.simMap);
        ValidationOptions o;
        o.limits = c.limits == "field" ? LimitSet::Field : LimitSet::Simulation;
        if (c.faultTimes.size() == 2) o.faultTimes = std::array<double, 2>{c.faultTimes[0], c.faultTimes[1]};
        else if (!c.faultTimes.empty()) throw std::invalid_argument("--fault takes two times: onset,clearance");
        o.excludeAfterOnsetS = c.excludeOnsetMs * 1e-3;
        o.excludeAfterClearanceS = c.excludeClearanceMs * 1e-3;
        o.simShift = c.simShift;
        for (const std::string &s : c.steps) {
            const size_t at = s.find('@');
            char *end = nullptr;
            const double t = at == std::string::npos ? 0.0 : std::strtod(s.c_str() + at + 1, &end);
            if (at == std::string::npos || at == 0 || *end != '\0' || !std::isfinite(t))
                throw std::invalid_argument(fmt::format("--step \"{}\": expected QUANTITY@SECONDS, e.g. p@2.0", s));
            o.steps.emplace_back(s.substr(0, at), t);
        }

        const fs::path out = fs::absolute(c.out).lexically_normal();
        // Not into another study's folder (nothing there is touched), and a rerun starts clean.
        if (const std::string bad = studyFolderProblem(out, "validation", c.force); !bad.empty())
            throw std::runtime_error(bad + "; nothing was run");
        fs::create_directories(out);
        // One validation at a time writes into a folder.
        std::string problem;
        const int lockFd = lockStudyFolder(out, "validation.lock", "validation", false, problem);
        if (lockFd < 0) throw std::runtime_error(problem + "; nothing was run");
        struct CloseLock {
            int fd;
            ~CloseLock() { ::close(fd); }
        } closeLock{lockFd};
        if (const std::string bad = studyFolderProblem(out, "validation", c.force); !bad.empty())
            throw std::runtime_error(bad + "; nothing was run");
        const StudyFolder folder = claimStudyFolder(out, "validation", c.force);
        stage = "reading " + (c.replay.empty() ? c.reference : c.replay);
        const SignalTable ref = readSignalTable(c.replay.empty() ? c.reference : c.replay);
        std::string refName = ref.file, simName;
        SignalTable simTable;
        SignalMap simUse = simMap;
        if (!c.replay.empty()) {
            if (refMap.given) throw std::invalid_argument("--replay needs the record's phase voltages in the map");
            Scenario s = c.scenario.empty() ? defaultScenario() : loadScenarioFile(c.scenario);
            s.name = "replay";
            s.expectations.clear();
            PlaybackOptions pb;
            pb.file = c.replay;
            pb.channels = refMap.v;
            pb.scale = refMap.vScale;
            // By default the record's first sample plays one sample interval into the run, as
            // qm47sim's own records begin.
            const double dt = ref.time[1] - ref.time[0];
            if (c.offsetGiven && !std::isfinite(c.offset))
                throw std::invalid_argument("--offset: expected a finite time");
            pb.offsetS = c.offsetGiven ? c.offset : dt - ref.time.front();
            s.playback = pb;
            s.plant.scr = 1e4;  // the record is the voltage at the point of connection
            s.duration = pb.offsetS + ref.time.back();
            // The run keeps every host step for the comparison: bounded by the record's span
            // before it starts, not by the memory it would fill.
            const double steps = s.duration / s.step;
            if (!(s.duration > 0) || !(steps <= kMaxValidationSamples))
                throw FormatError(fmt::format("{}: time: the replay would run {:g} s ({:.4g} host steps of {:g} s); at "
                                              "most {:.0f} steps can be compared",
                                              ref.file, s.duration, steps, s.step, kMaxValidationSamples));
            o.simShift = pb.offsetS;
            o.base = {s.plant.ratedPowerW, s.plant.ratedVoltage, s.plant.nominalFrequency};
            const auto kind = c.iface == "ieee-cigre" ? ControllerInterface::IeeeCigre : ControllerInterface::Native;
            ControllerLibrary lib(c.library.empty() ? defaultLibraryPath(kind) : c.library, false, kind);
            PhaseSink phases;
            ComtradeOptions co;
            co.nominalFrequency = s.plant.nominalFrequency;
            co.decimation = s.output.comtradeDecimation;
            ComtradeWriter record((out / "replay").string(), co);
            fmt::print("replaying {} ({:.3f} s, from {:.6f} s of the run)\n", ref.file, ref.time.back() - ref.time.front(),
                       pb.offsetS + ref.time.front());
            stage = "replaying " + ref.file;
            runScenario(s, lib, {&phases, &record}, [&](double, double) { stopIfAsked(); });
            record.finish();
            simTable = phases.table();
            simUse = SignalMap{};
            simName = (out / "replay.cfg").string() + " (closed loop, voltage played back)";
        } else {
            stage = "reading " + c.simulation;
            simTable = readSignalTable(c.simulation);
            simName = simTable.file;
        }
        if (c.ratedPowerKw > 0) o.base.ratedPowerW = c.ratedPowerKw * 1e3;
        if (c.ratedVoltage > 0) o.base.ratedVoltage = c.ratedVoltage;
        if (c.frequency > 0) o.base.nominalFrequency = c.frequency;

        stopIfAsked();
        stage = "computing the quantities";
        const Quantities qRef = computeQuantities(ref, refMap, o.base);
        const Quantities qSim = computeQuantities(simTable, simUse, o.base);
        const ValidationResult r = validate(qRef, qSim, o);
        stopIfAsked();
        stage = "writing the results";
        printValidation(r, refName, simName);
        writeValidationJson((out / "validation.json").string(), r, refName, simName);
        writeValidationSeries((out / "validation_series.csv").string(), r);
        std::vector<std::string> plots;
        if (!c.noPlots) {
            std::string log;
            const int rc = runProgramCaptured(
                {"/usr/bin/python3", QM47_SOURCE_DIR "/tools/plot_validation.py", out.string()}, log);
            if (rc != 0)
                fmt::print(stderr, "qm47sim validate: the overlay plots could not be drawn (python3 with matplotlib):\n{}",
                           log);
        }
        writeValidationReport(out.string());
        recordStudyFiles(folder);
        fmt::print("\nresults in {}: validation.json, validation_series.csv, report.html{}\n", out.string(),
                   c.noPlots ? "" : ", validation_*.png");
        return r.held ? 0 : 1;
    } catch (const ValidationStopped &stop) {
        fmt::print(stderr, "qm47sim validate: stopped by signal {} while {}; no results were written\n", stop.signal,
                   stage);
        return 128 + stop.signal;
    } catch (const std::bad_alloc &) {
        fmt::print(stderr, "qm47sim validate: out of memory {}\n", stage);
        return 2;
    } catch (const std::exception &e) {
        fmt::print(stderr, "qm47sim validate: {}\n", e.what());
        return 2;
    }
}

bool isValidationFolder(const std::string &dir) {
    std::error_code ec;
    return fs::is_regular_file(fs::path(dir) / "validation.json", ec);
}

int reportValidationFolder(const std::string &dir) {
    try {
        const nlohmann::json j = readJsonObject(fs::path(dir) / "validation.json", 256u << 20);
        const bool held = j.at("held").get<bool>();
        writeValidationReport(dir);
        fmt::print("validation in {}: {}; report {}\n", dir, held ? "every limit held" : "limits FAILED",
                   (fs::path(dir) / "report.html").string());
        return held ? 0 : 1;
    } catch (const std::exception &e) {
        fmt::print(stderr, "qm47sim report: {}: not a complete validation folder ({})\n", dir, e.what());
        return 2;
    }
}

}  // namespace qm47host
