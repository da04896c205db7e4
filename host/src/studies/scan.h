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
    double grids = 0.0;  // wall s: the other grids' settles and scans, --min-scr and its time-domain check
    int runs = 0;  // injection runs
};

struct ScanResult {
    std::vector<PlannedPoint> plan;
    std::vector<ScanPoint> points;
    double fundamental = 50.0;       // Hz, of the grid at the operating point
    double at = 0.0;                 // s
    double pccVoltagePu = 0.0;       // fundamental at the point of connection, pu of rated
    double pccAngleDeg = 0.0;        // d axis against the source's phase a angle at `at`
    double activePowerKw = 0.0, reactivePowerKvar = 0.0;  // at the point of connection, one period;
                                                          // exported and supplied, as a run reports them
    ScanTiming timing;
};

using ScanProgress = std::function<void(int done, int total)>;

// Settles the scenario and measures every planned point with up to `jobs` processes at a
// time. Throws std::runtime_error when a run fails.
// `fundamentalSteps` (host steps; 0: the longest window of `plan`) is the stretch over which
// the d axis is found: a part of a scan passes the whole plan's, so that every part uses the
// same axis as a single run.
ScanResult measureScan(const Scenario &s, ControllerLibrary &lib, const ScanSettings &st,
                       const std::vector<PlannedPoint> &plan, int jobs, const ScanProgress &progress = {},
                       long fundamentalSteps = 0);

// How the operating point on a grid is judged: after a grid_strength event placed just after
// the snapshot (or after a start-up on that grid), the run goes on for `kSteadySettleS`, then
// the window of `kSteadyWindowS` must hold a steady operating point (SteadyBand).
constexpr double kSteadySettleS = 1.5, kSteadyWindowS = 2.0;
// Resolution of the --min-scr bisection, in SCR, and the SCRs scanned between the operating
// point's limit and the scenario's grid.
constexpr double kMinScrResolution = 0.02;
constexpr int kMinScrSamples = 5;

// The scenario settled up to the operating point, in this process: every measurement and
// every run on another grid is a fork() of it, so all of them start from the same bits.
class SettledScenario {
public:
    SettledScenario(const Scenario &s, ControllerLibrary &lib, const ScanSettings &st);
    ~SettledScenario();
    SettledScenario(const SettledScenario &) = delete;
    SettledScenario &operator=(const SettledScenario &) = delete;

    const Scenario &scenario() const;
    double settleSeconds() const;
    // The admittance at the snapshot (the scenario's own grid).
    ScanResult measure(const std::vector<PlannedPoint> &plan, int jobs, const ScanProgress &progress = {},
                       long fundamentalSteps = 0);
    // On `grid` (a grid_strength step from the scenario's grid; none for its own grid): the
    // operating point's check and, when it is steady and `scan` holds, the admittance there.
    struct Probe {
        OperatingPointCheck operatingPoint;
        bool scanned = false;
        ScanResult scan;
    };
    Probe probe(const GridCase &grid, bool scan, const std::vector<PlannedPoint> &plan, int jobs);

private:
    struct State;
    State *state_;
};

// The scenario started up on `grid` from t = 0 (no snapshot), run to `at` plus the settling
// and the window, judged over the window: the time domain's own answer.
OperatingPointCheck startUpOnGrid(const Scenario &s, ControllerLibrary &lib, const GridCase &grid, double at);

// The band the scenario's operating points are judged with.
SteadyBand steadyBand(const Scenario &s);

struct MinScrResult {
    double xOverR = 0.0;
    double minScr = -1.0;       // lowest SCR with a steady operating point and a stable verdict there (-1: none)
    double searchedFrom = 1.0, searchedTo = 0.0;  // SCR range of the search (up to the scenario's)
    std::string binding;        // "operating point", "small-signal stability", or why there is none
    double operatingPointLimit = -1.0;   // lowest SCR with a steady operating point
    double oneAdmittanceEstimate = -1.0; // the criterion on the scenario's admittance alone (not at each grid's point)
    GridVerdict belowVerdict;            // the candidate just below the result: why it fails
    bool hasBelow = false;
    // The time domain's check: start-up on grids 10 % above and below the result.
    GridCase aboveGrid, belowGrid;
    OperatingPointCheck above, below;
    bool checkedAbove = false, checkedBelow = false;  // below is skipped under SCR 1
    bool agrees = true;
    int settles = 0, scans = 0;
};

// The lowest SCR at X/R `xOverR` at which the operating point is steady and the Nyquist
// criterion with the admittance measured there calls the grid stable, by bisection to
// kMinScrResolution, then the time-domain check. `scenarioScan` is the snapshot's own scan.
MinScrResult findMinimumScr(SettledScenario &settled, ControllerLibrary &lib, const ScanSettings &st,
                            const std::vector<PlannedPoint> &plan, int jobs, const ScanResult &scenarioScan,
                            double xOverR);

struct ScanVerdicts {
    std::vector<GridVerdict> verdicts;
    std::vector<ScanResult> gridScans;  // the admittance each verdict rests on (its own operating point)
    OperatingPointCheck own;            // the scenario's own operating point, judged after the snapshot
    std::vector<PassivityBand> bands;   // of the scenario's own admittance
    std::vector<MinScrResult> minScr;
};

ScanAnalysisInput analysisInput(const ScanResult &r, const ScanSettings &st, const Scenario &s);

// Every verdict of the scan: each grid of `st.grids` (the scenario's own when empty) at its
// own operating point (the snapshot's scan `r` for the scenario's grid, a new settle and scan
// for any other), the passivity bands of `r`, and --min-scr for each X/R.
ScanVerdicts analyseScan(SettledScenario &settled, ControllerLibrary &lib, const ScanResult &r, const ScanSettings &st,
                         const std::vector<PlannedPoint> &plan, int jobs);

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
    // Measured runs of the scan's own operating point as they complete (the Python binding's
    // progress bar); without it a terminal gets a bar on standard error.
    ScanProgress progress;
};

// 0 every grid stable at its own operating point; 1 a grid unstable or without a steady
// operating point; 3 all stable but the time domain disagrees with a --min-scr result.
int scanExitCode(const ScanVerdicts &v);

// A folder a scan wrote its results into (summary.json with the verdicts, scan.csv).
bool isScanFolder(const std::string &dir);
// `qm47sim report` on a scan folder: report.html built again by the scan's own report
// function and its summary printed, from the verdicts the scan recorded (judging a grid
// anew needs the time domain: run the scan again); the scan's exit code for them.
int reportScanFolder(const std::string &dir);

// The whole command: settings from the [scan] table, then `applyCli` (the options given),
// measurement, analysis, and the files in the output folder. Exit code: 0 stable against
// every grid, 1 unstable against one, 2 nothing could run.
int runScan(const ScanOptions &opt, const std::function<void(ScanSettings &)> &applyCli);

}  // namespace qm47host
