// Checks a run's rows against the scenario's expected outcome, as the rows go by.
#pragma once

#include "sim/record.h"
#include "scenario/scenario.h"

#include <array>
#include <string>
#include <vector>

namespace qm47host {

struct ExpectationResult {
    std::string expected;  // what the scenario asks for
    std::string observed;  // what the run did
    bool held = false;
    bool skipped = false;  // the run ended before the expectation's time window
};

// Keeps, per expectation, only what its verdict needs (first times, sums, extremes), so
// that its memory does not grow with the length of the run. A run with a recorded value that
// is not finite fails every expectation, naming the channel and the time.
class ExpectationChecker : public RecordSink {
public:
    explicit ExpectationChecker(const Scenario &s);
    void add(const double *row) override;
    // The same, told whether the row's flag channels hold the previous row's bits (false is
    // always correct: it only makes the checker look at the flags again).
    void add(const double *row, bool sameFlagsAsLastRow);
    // Whether an expectation may read the active or reactive power or the reactive current
    // of a row at time t: true within such an expectation's window.
    bool readsDerivedPowers(double t) const {
        for (const auto &w : derivedWindows_)
            if (t >= w[0] && t <= w[1]) return true;
        return false;
    }
    // The verdicts for the rows seen so far.
    std::vector<ExpectationResult> results() const;

private:
    struct State {
        const Expectation *x = nullptr;
        double from = 0.0, to = 0.0;  // s, the rows it looks at
        int channel = -1;       // flag or signal the expectation watches
        std::string first;      // no-trip: first trip flag seen
        bool scanned = false;   // flags: the previous row was looked at (and had no event)
        bool flagsOnly = false; // looks at flags only, and at no row whose flags are the last row's once scanned
        bool settled = false;   // what it looked for is found: later rows change nothing
        double when = -1.0;     // first time of the event looked for
        double prev = 0.0;      // trip: flag in the previous row
        double sum = 0.0, lo = 1e300, hi = -1e300;
        size_t count = 0;
        double worst = 0.0, at = 0.0;
    };
    void update(State &st, const double *row) const;
    ExpectationResult verdict(const State &st) const;

    std::vector<State> states_;
    std::vector<std::array<double, 2>> derivedWindows_;  // from and to of each such window
    std::vector<int> tripChannels_;  // no-trip: every trip flag, in the order of controllerFlags()
    std::vector<const char *> tripNames_;
    size_t samples_ = 0;
    double end_ = 0.0;  // time of the last row
    // The flags of the last row whose flags differed from the row before it, and whether
    // the present row's are the same bits.
    std::array<double, kFlagChannelCount> prevFlags_{};
    bool sameFlags_ = false;
    // The first value of the run that is not a finite number: no expectation holds on such a
    // run, whatever the flags say (a NaN voltage trips nothing).
    int nonFiniteChannel_ = -1;
    double nonFiniteAt_ = 0.0, nonFiniteValue_ = 0.0;
};

}  // namespace qm47host
