#include "output/limits_reached.h"

#include "scenario/channels.h"
#include "scenario/scenario.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

namespace qm47host {

namespace {
constexpr double kSqrt2 = 1.4142135623730951, kSqrt3 = 1.7320508075688772;
constexpr double kAtLimit = 0.98 * 1.2;  // pu: the converter current at its limit
}

LimitWatch::LimitWatch(double from, bool capacitors, bool currents, bool rideThrough, double ratedKw, double ratedV)
    : from_(from), iBasePeak_(ratedKw * 1e3 / (kSqrt3 * ratedV) * kSqrt2) {
    r_.capacitors = capacitors;
    r_.currents = currents;
    r_.rideThrough = rideThrough;
}

void LimitWatch::add(const LimitSample &s) {
    if (r_.capacitors && s.t >= from_ - 0.2 && s.t <= from_) {
        upSum_ += s.vUpper;
        loSum_ += s.vLower;
        ++before_;
    }
    const bool watched = !stopped_ && s.t >= from_;
    if (watched) {
        ++watched_;
        if (r_.capacitors)
            minCap_ = std::min(minCap_, std::min(s.vUpper, s.vLower)),
            maxDev_ = std::max(maxDev_, std::fabs(s.vUpper - s.vLower));
        if (r_.currents) {
            // A magnitude below both the peak so far and the limit changes neither figure: the
            // squared magnitude tells it, with a margin far above its rounding (and that of
            // the products with the reciprocals here), without the quotients and hypot.
            const double ap = (2.0 * s.ia - s.ib - s.ic) * (1.0 / 3.0), bp = (s.ib - s.ic) * (1.0 / kSqrt3);
            if (!(ap * ap + bp * bp < skipBelow_)) {
                const double a = (2.0 * s.ia - s.ib - s.ic) / 3.0, b = (s.ib - s.ic) / kSqrt3;
                const double m = std::hypot(a, b) / iBasePeak_;
                peak_ = std::max(peak_, m);
                if (m >= kAtLimit && !first_) atLimit_ += s.t - prevT_;
                const double below = std::min(peak_, kAtLimit) * iBasePeak_ * (1.0 - 1e-9);
                skipBelow_ = below * below;
            }
        }
        if (r_.rideThrough && !first_ && s.lvActive == 1.0 && prevLv_ != 1.0) ++entries_;
        // The sample of the trip is the last one watched.
        if (s.tripped) stopped_ = true;
    }
    first_ = false;
    prevT_ = s.t;
    prevLv_ = s.lvActive;
}

LimitsReached LimitWatch::result() const {
    LimitsReached r = r_;
    r.capacitorMinV = minCap_;
    r.npDeviationMaxV = maxDev_;
    r.currentPeakPu = peak_;
    r.currentAtLimitS = atLimit_;
    r.rideThroughEntries = entries_;
    if (r.capacitors && before_ > 0) {
        const double nominal = (upSum_ + loSum_) / static_cast<double>(before_);
        if (nominal > 0 && minCap_ <= 0.01 * nominal)
            r.warnings.push_back(
                fmt::format("a DC capacitor at 0 V (midpoint collapsed, deviation up to {:.0f} V)", maxDev_));
        else if (nominal > 0 && maxDev_ >= 0.4 * nominal)
            r.warnings.push_back(fmt::format("midpoint deviation up to {:.0f} V", maxDev_));
    }
    // Short peaks at a fault's edges are no limit reached; a grid period or more is.
    if (r.currents && atLimit_ >= 0.02)
        r.warnings.push_back(fmt::format("converter current at its limit (1.2 pu) for {:.0f} ms, peak {:.2f} pu",
                                         atLimit_ * 1e3, peak_));
    if (r.rideThrough && entries_ >= 3)
        r.warnings.push_back(fmt::format("ride-through toggling: entered {} times", entries_));
    return r;
}

namespace {
double watchStart(const Scenario &s) {
    double from = INFINITY;
    for (const auto &e : s.events) from = std::min(from, e.at);
    return from;
}
}  // namespace

LimitWatchSink::LimitWatchSink(const Scenario &s)
    : watch_(watchStart(s), true, true, true, s.controller.ratedPowerKw, s.controller.ratedVoltageV),
      waitForCurrentControl_(s.events.empty()) {
    for (const auto &f : controllerFlags())
        if (const int c = findChannel(f.name); f.isTrip && c >= 0) tripChannels_.push_back(c);
}

void LimitWatchSink::add(const double *row) {
    if (waitForCurrentControl_ && row[kFlagCurrentControl] == 1.0) {
        watch_.startAt(row[kTime] + 0.2);
        waitForCurrentControl_ = false;
    }
    LimitSample s;
    s.t = row[kTime];
    s.vUpper = row[kUpperCapacitor];
    s.vLower = row[kLowerCapacitor];
    s.ia = row[kConverterCurrentA];
    s.ib = row[kConverterCurrentB];
    s.ic = row[kConverterCurrentC];
    s.lvActive = row[kFlagLvActive];
    if (watch_.watching(s.t))
        for (const int c : tripChannels_)
            if (row[c] == 1.0) s.tripped = true;
    watch_.add(s);
}

}  // namespace qm47host
