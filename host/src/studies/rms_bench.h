// `qm47sim rms-bench PROFILE`: the balanced cases of a grid-code profile run in both domains,
// the EMT run on the campaign machinery (one process per case, -j, --resume, Slurm), the RMS
// run in process with the generic model's parameters mapped from the controller's settings
// and the rest identified on the EMT responses; positive-sequence P, Q, Id, Iq compared with
// the validation's windows and published limits, a verdict per case and quantity, overlays,
// and the likely causes of each failure.
#pragma once

#include "studies/grid_bench.h"
#include "sim/rms/rms_simulation.h"
#include "studies/validation.h"

#include <nlohmann/json.hpp>

#include <array>

#include <string>
#include <vector>

namespace qm47host {

struct RmsBenchOptions {
    std::string profile, out = "runs/rms-bench", library;
    int jobs = 0;
    bool resume = false, slurm = false, dryRun = false, plots = true, fit = true;
    std::vector<std::string> sbatchArgs;
    double step = 1e-3;
    int fitEvaluations = 300;
};

// The cases the RMS model can take: balanced, grid-connected, no self-checks.
std::vector<BenchCase> rmsBenchCases(const GridCodeProfile &p);

// What a failing comparison most likely comes from, one line each.
std::vector<std::string> failureCauses(const std::string &family, const ValidationResult &r);

// The verdict of one case, computed once here for the command, its report and any binding:
// the RMS run of `s` with `u` against the EMT quantities from `from` on, the validation's
// windows (the fault's from meta "t0"/"clear" when it has them, else one window), the
// verdict per quantity, and the likely causes of a failure (with the EMT run's trips).
struct RmsCaseVerdict {
    ValidationResult validation;
    std::array<bool, Quantities::kCount> quantities{};
    std::vector<std::string> causes;
    bool held = false;
};
RmsCaseVerdict judgeRmsCase(const std::string &family, const nlohmann::json &meta, const Scenario &s,
                            const Quantities &emt, double from, const rms::UnitModel &u, double step,
                            const std::vector<std::string> &emtTrips);

// Exit code 0: every case held; 1: one failed or has no EMT results; 2: nothing could run.
// With --slurm the EMT cases are only submitted; the same command with --resume judges them.
int runRmsBench(const RmsBenchOptions &opt, const std::string &qm47simPath);

}  // namespace qm47host
