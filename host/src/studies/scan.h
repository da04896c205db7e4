// `qm47sim scan`: the converter's small-signal admittance with its controller, measured by
// injection from one settled operating point, and its stability against grid impedances.
//
// The scenario runs once up to the operating point. Every measurement run then starts from
// that state in a copy of this process (fork()), so each frequency sees the same plant and
// controller to the last bit whatever the number of parallel processes: a run without
// injection (the baseline, shared by all frequencies) and, per frequency, two independent
// injections, each at a second amplitude as well when linearity is checked. The responses
// are the runs minus the baseline, sample by sample; single-bin DFTs over a window of whole
// periods of both the injected and the fundamental frequency give the 2x2 admittance.
#pragma once

#include "scenario/scenario.h"
#include "studies/scan_analysis.h"

#include <array>
#include <functional>
#include <string>
#include <vector>

namespace qm47host {

class ControllerLibrary;

struct ScanSettings {
    double from = 1.0, to = 2000.0;  // Hz, log-spaced
    int points = 99;
    std::vector<double> frequencies;  // explicit list instead of from/to/points
    ScanFrame frame = ScanFrame::Dq;
    bool seriesVoltage = true;        // else shunt current
    std::array<double, 2> amplitude{0.01, 0.01};  // pu per axis (d, q) or per injection (f, mirror)
    double at = -1.0;                 // s, operating point; below 0: the scenario's duration
    double window = 1.0;              // s, shortest measurement window
    double settle = 0.5;              // s, injection before the window (ramped in over its first half)
    bool linearity = true;            // each injection again at amplitude * linearityFactor
    double linearityFactor = 0.5;
    double linearityThreshold = 0.01;  // relative deviation above which a point is flagged
    std::vector<GridCase> grids;      // grids to judge against; empty: the scenario's
    bool minScr = false;              // also find the lowest stable SCR for each X/R
};

// One frequency as it will be measured: the dq-frame frequency snapped so that the window
// holds whole periods of it and of the fundamental.
struct PlannedPoint {
    double requested = 0.0;  // Hz, as asked (in the scan's frame)
    double frequency = 0.0;  // Hz, as measured and reported (in the scan's frame)
    double dqFrequency = 0.0;  // Hz, signed in the sequence frame
    long windowSteps = 0;      // host steps in the window
};

// Checks the settings against the scenario and plans the frequencies; throws
// std::invalid_argument naming the option (as --option) on the first problem, before
// anything runs. The control period of the controller is 150 us; nothing at or above its
// Nyquist frequency can be measured.
std::vector<PlannedPoint> planScan(const ScanSettings &st, const Scenario &s);

// Reads a [scan] table of the scenario file into `st` (keys as the options without the
// leading dashes, underscores for dashes); throws ScenarioError naming each bad key.
void readScanTable(const std::string &scenarioFile, ScanSettings &st);

struct ScanTiming {
    double settle = 0.0, baseline = 0.0, points = 0.0, analysis = 0.0, total = 0.0;  // wall s
    int runs = 0;  // injection runs
};

struct ScanResult {
    std::vector<PlannedPoint> plan;
    std::vector<ScanPoint> points;
    double fundamental = 50.0;       // Hz, of the grid at the operating point
    double at = 0.0;                 // s
    double pccVoltagePu = 0.0;       // fundamental at the point of connection, pu of rated
    double pccAngleDeg = 0.0;        // d axis against the source's phase a angle at `at`
    double activePowerKw = 0.0, reactivePowerKvar = 0.0;  // at the point of connection, one period
    ScanTiming timing;
};

using ScanProgress = std::function<void(int done, int total)>;

// Settles the scenario and measures every planned point with up to `jobs` processes at a
// time. Throws std::runtime_error when a run fails.
ScanResult measureScan(const Scenario &s, ControllerLibrary &lib, const ScanSettings &st,
                       const std::vector<PlannedPoint> &plan, int jobs, const ScanProgress &progress = {});

struct ScanVerdicts {
    std::vector<StabilityVerdict> verdicts;
    std::vector<PassivityBand> bands;
    std::vector<std::pair<double, double>> minScr;  // X/R, lowest stable SCR (-1: none)
};

ScanVerdicts analyseScan(const ScanResult &r, const ScanSettings &st, const Scenario &s);

struct ScanOptions {
    std::string scenario, out, library, iface = "native";
    std::string plots = "wait";  // wait, off
    int jobs = 0;
    // Splitting a scan over separate processes or machines (Slurm array tasks): `shard` K of
    // N settles by itself, measures every N-th point from the K-th and leaves
    // DIR/parts/part-K.json; `mergeParts` N then assembles parts 0 ... N-1 and writes the
    // results. The settling is deterministic, so the merged scan equals a single run.
    int shardIndex = -1, shardCount = 0;
    int mergeParts = 0;
    // Slurm: a job array of -j parts (each task settles by itself) and a merge job after it;
    // `forwarded` are the scan options every task gets, `self` the qm47sim to run. --resume
    // keeps the parts that exist (with --shard: a part that exists is not measured again).
    bool slurm = false, dryRun = false, resume = false;
    bool force = false;  // a new scan into a folder of another study or with files of others
    std::vector<std::string> sbatchArgs, forwarded;
    std::string self;
};

// The whole command: settings from the [scan] table, then `applyCli` (the options given),
// measurement, analysis, and the files in the output folder. Exit code: 0 stable against
// every grid, 1 unstable against one, 2 nothing could run.
int runScan(const ScanOptions &opt, const std::function<void(ScanSettings &)> &applyCli);

}  // namespace qm47host
