// Limits a run reached, whatever its verdict: a DC capacitor at 0 V (the midpoint
// collapsed), the midpoint deviation beyond 40 % of the DC voltage, the converter current
// at the controller's limit (1.2 pu of rated) for a grid period or more in all, ride-through
// entered and left again and again. One watch for every place that shows them: a run's
// console summary and summary.json, the campaign's table and page, the grid bench.
#pragma once

#include "scenario/scenario.h"
#include "sim/record.h"

#include <string>
#include <vector>

namespace qm47host {

struct LimitSample {
    double t = 0.0;
    double vUpper = 0.0, vLower = 0.0;  // V, DC capacitors
    double ia = 0.0, ib = 0.0, ic = 0.0;  // A, converter currents
    double lvActive = 0.0;                // ride-through flag (1: active)
    bool tripped = false;                 // a trip flag is set in this sample
};

struct LimitsReached {
    bool capacitors = false, currents = false, rideThrough = false;  // which parts were watched
    double capacitorMinV = 0.0, npDeviationMaxV = 0.0;  // from the start of the watch
    double currentPeakPu = 0.0, currentAtLimitS = 0.0;
    int rideThroughEntries = 0;
    std::vector<std::string> warnings;  // in words, one per limit reached
};

// Watches samples given in time order from `from` (an event's start) up to the first trip
// (what the unit does while it stops is no limit of its operation). The capacitors' nominal
// sum is their mean over the 0.2 s before `from`. Currents in pu of `ratedKw` at `ratedV`
// line to line.
class LimitWatch {
public:
    LimitWatch(double from, bool capacitors, bool currents, bool rideThrough, double ratedKw = 3450.0,
               double ratedV = 690.0);
    void add(const LimitSample &s);
    LimitsReached result() const;
    // Moves the start of the watch, before any sample of the nominal window came.
    void startAt(double from) { from_ = from; }
    // Whether a sample at time t is watched (its trip flag read).
    bool watching(double t) const { return !stopped_ && t >= from_; }

private:
    double from_, iBasePeak_;
    LimitsReached r_;
    double upSum_ = 0.0, loSum_ = 0.0;
    size_t before_ = 0, watched_ = 0;
    double prevT_ = 0.0, prevLv_ = 0.0;
    bool first_ = true, stopped_ = false;
    double minCap_ = 1e300, maxDev_ = 0.0, peak_ = 0.0, atLimit_ = 0.0;
    double skipBelow_ = 0.0;  // squared current magnitude below which add() needs no hypot
    int entries_ = 0;
};

// The watch over a host run's rows, at the scenario's rating: from its first event, or in a
// run without events from 0.2 s after current control began; it stops at the first trip
// flag the controller sets.
class LimitWatchSink : public RecordSink {
public:
    explicit LimitWatchSink(const Scenario &s);
    void add(const double *row) override;
    // It reads the plant's states and the flags only, never the values derived from the
    // running means: no row needs to be made whole for it.
    bool takesNext() const override { return false; }
    LimitsReached result() const { return watch_.result(); }

private:
    LimitWatch watch_;
    std::vector<int> tripChannels_;
    bool waitForCurrentControl_ = false;
};

}  // namespace qm47host
