// `qm47sim rms`: a scenario in the RMS domain with the unit's generic-model parameters,
// leaving the same files as an EMT run (run.csv, run.cfg/.dat, summary.json, plots) plus the
// parameter table (parameters.csv).
#pragma once

#include "scenario/scenario.h"
#include "sim/rms/unit_mapping.h"

#include <string>

namespace qm47host {

struct RmsRunOptions {
    std::string scenarioPath;  // empty: the built-in scenario
    std::string outDir;        // empty: runs/<scenario name>-rms
    std::string plots = "wait";  // wait, off
    double step = 1e-3;
    double duration = 0.0;     // 0: the scenario's
    bool speed = false;        // measure simulated seconds per CPU second (no files)
};

// The exit code: 0 the run completed, 2 nothing could run (the reason on standard error).
int runRmsCommand(const RmsRunOptions &o);

// Writes the parameter table as CSV: model, name, value, origin, note, sensitivity.
void writeParameterTable(const std::string &path, const std::vector<rms::ParameterRow> &rows);

// Simulated seconds per CPU second of the RMS model on `s` without sinks (repeats the run
// until at least `minCpuSeconds` of CPU time are spent).
double rmsSpeed(const Scenario &s, const rms::UnitModel &unit, double step, double minCpuSeconds = 0.5);

}  // namespace qm47host
