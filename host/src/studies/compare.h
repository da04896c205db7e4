// Runs side by side: N run folders (a single run, a campaign's or a bench's case) overlaid on
// one time axis, their key figures in a table with the differences, as compare.html,
// compare.json and one PNG per channel; against a baseline, which figures moved beyond a
// tolerance.
#pragma once

#include <cmath>
#include <string>
#include <vector>

namespace qm47host {

struct CompareOptions {
    std::vector<std::string> runs;      // run folders
    std::vector<std::string> labels;    // one per run; empty: the folders' names
    std::vector<std::string> channels;  // recorded channels to overlay; empty: a default set
    double from = 0.0, to = 0.0;        // s, the window shown (from < to), else the whole runs
    std::string against;                // baseline run folder (empty: none)
    double tolerance = 0.01;            // relative change of a figure allowed against the baseline
    std::string out;                    // output folder
    bool plots = true;                  // draw the PNGs (needs python3 with matplotlib)
};

// One key figure of every run (NaN where a run has none); with a baseline, `baseline` is its
// value and `moved[k]` whether run k moved beyond the tolerance.
struct CompareFigure {
    std::string key, label;
    int decimals = 3;
    double baseline = NAN;
    std::vector<double> values;
    std::vector<bool> moved;
};

struct CompareResult {
    std::vector<std::string> labels, folders;
    std::string baselineLabel;  // empty without a baseline
    std::vector<std::string> channels;
    std::vector<CompareFigure> figures;
    std::vector<std::string> movedText;  // "LABEL: FIGURE BASE -> VALUE", one per figure moved
    std::vector<std::string> files;      // written into the output folder
};

// Whether `value` moved from `base` beyond `tolerance` (relative to |base|; exactly when
// base is 0); a figure that one of the two lacks has moved.
bool figureMoved(double base, double value, double tolerance);

// Reads the runs (and the baseline), writes the output folder. Throws std::runtime_error
// naming the folder or file that cannot be read or written.
CompareResult compareRuns(const CompareOptions &o);

// The terminal table; returns the exit code: 0, or 1 when a figure moved against the baseline.
int printCompare(const CompareResult &r);

}  // namespace qm47host
