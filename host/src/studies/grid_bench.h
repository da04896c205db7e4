// `qm47sim grid-bench PROFILE --out DIR`: the study cases of a grid-code profile, generated as
// scenario files (DIR/cases/*.toml, each runnable alone with `qm47sim -s`), run on the campaign
// machinery, judged against the profile (DIR/grid_bench_verdicts.json) and shown as the bench
// section of DIR/report.html.
#pragma once

#include "studies/grid_code_profile.h"

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace qm47host {

// One generated case: its scenario text and what the judge needs to know about it.
struct BenchCase {
    std::string name, family, title;
    std::string toml;
    nlohmann::json meta;  // event time, fault type, grid, levels, ... (family specific)
};

// Throws ScenarioError (naming the profile and its keys) when two cases would share a name.
std::vector<BenchCase> generateBenchCases(const GridCodeProfile &p);

struct GridBenchOptions {
    std::string profile, out, library;
    int jobs = 0;
    bool plots = false, resume = false, slurm = false, dryRun = false;
    std::vector<std::string> sbatchArgs;
};

// Generates, runs and judges the bench; exit code 0 when every requirement held, 1 when one
// did not, 2 when nothing could run. With Slurm it only submits (the report job judges).
int runGridBench(const GridBenchOptions &opt, const std::string &qm47simPath);

// Judges the cases of a bench folder that have run, writes grid_bench_verdicts.json and
// report.html and prints the matrices; the exit code as for runGridBench.
int judgeGridBench(const std::string &dir);

// True when `dir` is a grid-bench folder (holds grid_bench.json).
bool isGridBenchFolder(const std::string &dir);

}  // namespace qm47host
