// `qm47sim campaign`: many scenarios and the cases of their sweeps, one qm47sim process per
// case, on the local cores or as a Slurm job array, with one report for all.
#pragma once

#include <string>
#include <vector>

namespace qm47host {

struct CampaignOptions {
    std::vector<std::string> inputs;  // scenario files and folders of them
    std::string out;                  // campaign folder
    std::string library;              // controller library (default: next to qm47sim)
    std::string iface = "native";     // qm47sim --interface of every case
    int jobs = 0;                     // parallel cases (local) or array tasks (Slurm); 0: cores
    bool noPlots = false;
    bool resume = false;              // keep cases whose summary.json exists
    bool slurm = false, dryRun = false;
    std::vector<std::string> sbatchArgs;  // extra sbatch options for both jobs
    std::vector<std::string> runOptions;  // extra qm47sim options for every case
};

// Submits a job script with sbatch (`sbatchArgs` before it, `--dependency=` DEPENDENCY when
// given); the job id, or an empty string with the reason in `error`.
std::string sbatchSubmit(const std::vector<std::string> &sbatchArgs, const std::string &script,
                         const std::string &dependency, std::string &error);
// A text quoted for a POSIX shell.
std::string shellQuoted(const std::string &s);

// Runs (or, with Slurm, submits) a campaign; the exit code: 0 every expectation held,
// 1 one failed or a case produced no results, 2 nothing was run.
int runCampaign(const CampaignOptions &opt, const std::string &qm47simPath);

}  // namespace qm47host
