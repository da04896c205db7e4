// `qm47sim campaign`: many scenarios and the cases of their sweeps, one qm47sim process per
// case, on the local cores or as a Slurm job array, with one report for all.
#pragma once

#include "output/report.h"
#include "scenario/sweep.h"

#include <filesystem>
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
    bool resume = false;              // keep cases with a complete result of the same inputs
    bool slurm = false, dryRun = false;
    std::vector<std::string> sbatchArgs;  // extra sbatch options for both jobs
    std::vector<std::string> runOptions;  // extra qm47sim options for every case
    // The lock of `out` when the caller has claimed the folder already (claimCampaignFolder),
    // as a study does that writes its own files into it before the campaign runs; -1: the
    // campaign claims and locks the folder itself.
    int folderLock = -1;
};

// While one lives (they nest), SIGTERM, SIGINT and SIGHUP only note that they arrived: a study
// looks at received() between its steps, stops what it runs, says so, writes nothing half
// done and exits 128 + the signal, as a campaign does. `restartCalls` false lets a signal
// end a wait (waitpid) at once. A forked worker calls defaultActionsInChild() first.
class StudyStopSignals {
public:
    explicit StudyStopSignals(bool restartCalls = true);
    ~StudyStopSignals();
    StudyStopSignals(const StudyStopSignals &) = delete;
    StudyStopSignals &operator=(const StudyStopSignals &) = delete;
    int received() const;  // the signal that arrived, or 0
    static void defaultActionsInChild();
};

// Locks a study's folder with DIR/LOCKNAME (flock; released when the descriptor is closed or
// the process ends): exclusively, writing "pid P on HOST since TIME" into it, or `shared`
// (parts of one study that run at the same time). The descriptor, or -1 and `problem` ("DIR is
// in use by another STUDY (holder)" when it is held).
int lockStudyFolder(const std::filesystem::path &dir, const std::string &lockName, const std::string &study,
                    bool shared, std::string &problem);

// Makes `out` a campaign's folder: a new or empty folder gets the marker (campaign.json); a
// folder with other files must already be a campaign folder. Locks it before anything in it
// is touched (a second campaign or study into the same folder is refused here). Returns the
// lock's file descriptor, held until it is closed or the process ends (-1 and `problem` when
// the folder cannot be used; nothing was touched).
int claimCampaignFolder(const std::filesystem::path &out, CampaignManifest &old, std::string &problem);

// Submits a job script with sbatch (`sbatchArgs` before it, `--dependency=` DEPENDENCY when
// given); the job id, or an empty string with the reason in `error`.
std::string sbatchSubmit(const std::vector<std::string> &sbatchArgs, const std::string &script,
                         const std::string &dependency, std::string &error);
// A text quoted for a POSIX shell.
std::string shellQuoted(const std::string &s);
// Empty when `text` may go into a job script or a file name (quoted with shellQuoted), else
// why not: it is empty or holds a control character (a newline would end a `#SBATCH` line
// or the command). Every study checks every text it puts into a job script with this.
std::string jobTextProblem(const std::string &what, const std::string &text);

// Runs (or, with Slurm, submits) a campaign; the exit code: 0 every expectation held,
// 1 one failed or a case produced no results, 2 nothing was run (a bad file, a folder that
// is not the campaign's own or in use by another campaign, a file that cannot be written),
// 128 + N when stopped by signal N (its cases and the plotter are stopped; --resume runs
// what is missing).
int runCampaign(const CampaignOptions &opt, const std::string &qm47simPath);

// Runs a program without a shell and returns its exit status (-1 if it did not start), with
// its standard output and error in `output`.
int runProgramCaptured(const std::vector<std::string> &argv, std::string &output);
// The same for cases a study made itself (scenario text in each case's `toml`), e.g. the
// points of a scan: each case runs in DIR/<name>/ from its scenario.toml; `sweeps` give the
// report's heat maps (may be empty); `fileCount` is only shown. The folder rules, lock,
// --resume, -j and --slurm are those of runCampaign.
int runCampaignCases(const CampaignOptions &opt, std::vector<ScenarioCase> cases, std::vector<CampaignSweep> sweeps,
                     size_t fileCount, const std::string &qm47simPath);

}  // namespace qm47host
