/*
 * Turns a stream of recorded rows into one verdict per expectation of a scenario. The constructor
 * fixes for each expectation the channel and the time span it watches. add() then takes the rows
 * in time order and hands each to update() for the expectations that can still learn from it, and
 * update() folds it into their running state. verdict() reads that state without changing it, so
 * results() can be asked for at any point of the run. results() last overrides verdicts the run
 * was too short for, and those of a run with a non-finite value.
 */
#include "sim/expectations.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

namespace qm47host {

namespace {

// Relies on the row holding its flags in the order of controllerFlags(), starting at
// kFirstFlagChannel.
int flagChannel(const std::string &name) {
    const auto &flags = controllerFlags();
    for (size_t f = 0; f < flags.size(); ++f)
        if (name == flags[f].name) return kFirstFlagChannel + static_cast<int>(f);
    return -1;
}

// Whether every value of the row is a finite number. A value is not finite exactly when its
// exponent field is all ones: adding one to the field then carries into the sign bit. Eight
// chains of integer operations side by side, each value loaded on its own (the row was just
// stored value by value; see sameFlagBits).
bool allFinite(const double *row) {
    // kOne is the lowest bit of the exponent field. For 1.0 the masked field 0x3ff0... becomes
    // 0x4000..., top bit clear; for an infinity or NaN 0x7ff0... becomes 0x8000..., top bit set.
    // The mask drops the sign first, so negative values do not set that bit.
    constexpr uint64_t kExponent = 0x7ff0000000000000ULL, kOne = 0x0010000000000000ULL;
    uint64_t acc[8] = {};
    int c = 0;
    for (; c + 8 <= kChannelCount; c += 8)
        for (int k = 0; k < 8; ++k) {
            uint64_t b;
            std::memcpy(&b, row + c + k, sizeof b);
            acc[k] |= (b & kExponent) + kOne;
        }
    // The channels left over when the count is not a multiple of eight.
    for (; c < kChannelCount; ++c) {
        uint64_t b;
        std::memcpy(&b, row + c, sizeof b);
        acc[0] |= (b & kExponent) + kOne;
    }
    const uint64_t all = (acc[0] | acc[1]) | (acc[2] | acc[3]) | (acc[4] | acc[5]) | (acc[6] | acc[7]);
    return (all >> 63) == 0;
}

}  // namespace

// Each state keeps a pointer into s.expectations, so the scenario must outlive the checker and its
// list must not be changed meanwhile.
ExpectationChecker::ExpectationChecker(const Scenario &s) {
    for (const auto &f : controllerFlags()) {
        if (!f.isTrip) continue;
        tripChannels_.push_back(flagChannel(f.name));
        tripNames_.push_back(f.name);
    }
    for (const auto &x : s.expectations) {
        State st;
        st.x = &x;
        // Rows at times within [from, to] count; some expectations look at the whole run.
        const bool wholeRun = x.kind == ExpectKind::CurrentControlBy || x.kind == ExpectKind::Trip;
        // These two kinds record the first event wherever it falls, and verdict() compares its
        // time with the limits. Narrowing a trip's span to its window would hide a trip that came
        // too early.
        st.from = wholeRun ? 0.0 : x.from;
        st.to = wholeRun ? 1e30 : x.to;
        switch (x.kind) {
            case ExpectKind::CurrentControlBy: st.channel = kFlagCurrentControl; break;
            case ExpectKind::ActivePower: st.channel = kActivePower; break;
            case ExpectKind::ReactivePower: st.channel = kReactivePower; break;
            case ExpectKind::ReactiveCurrent: st.channel = kReactiveCurrent; break;
            case ExpectKind::NpDeviation: st.channel = kNeutralPointDeviation; break;
            case ExpectKind::Trip:
            case ExpectKind::FlagSeen:
            case ExpectKind::FlagNever: st.channel = flagChannel(x.flag); break;
            case ExpectKind::NoTrip: break;
        }
        // Trip is not in this list: its rows always reach update(), which does the same skip
        // itself.
        st.flagsOnly = x.kind == ExpectKind::NoTrip || x.kind == ExpectKind::CurrentControlBy ||
                       x.kind == ExpectKind::FlagSeen || x.kind == ExpectKind::FlagNever;
        if (st.channel == kActivePower || st.channel == kReactivePower || st.channel == kReactiveCurrent) {
            derivedWindows_.push_back({st.from, st.to});
        }
        states_.push_back(st);
    }
}

// The first row has no predecessor, so the comparison with prevFlags_ counts only from the second
// row on.
void ExpectationChecker::add(const double *row) {
    add(row, samples_ > 0 && sameFlagBits(row + kFirstFlagChannel, prevFlags_.data()));
}

void ExpectationChecker::add(const double *row, bool sameFlagsAsLastRow) {
    const double t = row[kTime];
    sameFlags_ = samples_ > 0 && sameFlagsAsLastRow;
    // Copied only on a change, since otherwise prevFlags_ already holds these bits. It must stay
    // current for the other add(), which compares against it.
    if (!sameFlags_) std::memcpy(prevFlags_.data(), row + kFirstFlagChannel, sizeof prevFlags_);
    ++samples_;
    end_ = t;
    // The quick test covers the whole row; only when it fails does the loop look for the channel,
    // and the lowest one is named. Once one is found, later rows are no longer tested.
    if (nonFiniteChannel_ < 0 && !allFinite(row))
        for (int c = 0; c < kChannelCount; ++c)
            if (!std::isfinite(row[c])) {
                nonFiniteChannel_ = c;
                nonFiniteAt_ = t;
                nonFiniteValue_ = row[c];
                break;
            }
    // Both ends of the window count. A flags-only state must have scanned one row inside its own
    // window before equal flags let it skip: a flag set before the window opens is still seen at
    // its first row.
    for (State &st : states_)
        if (!st.settled && !(st.flagsOnly && st.scanned && sameFlags_) && t >= st.from && t <= st.to)
            update(st, row);
}

void ExpectationChecker::update(State &st, const double *row) const {
    const double t = row[kTime];
    const Expectation &x = *st.x;
    switch (x.kind) {
        case ExpectKind::NoTrip:
            // The earliest trip; of several in the same row, the first in flag order.
            if (!st.first.empty()) break;
            // A row with the flags of the previous one, which was looked at and had no trip
            // flag set, has none either.
            if (st.scanned && sameFlags_) break;
            st.scanned = true;
            for (size_t f = 0; f < tripChannels_.size(); ++f) {
                if (row[tripChannels_[f]] == 1.0) {
                    st.first = tripNames_[f];
                    st.when = t;
                    st.settled = true;
                    break;
                }
            }
            break;
        case ExpectKind::CurrentControlBy:
        case ExpectKind::FlagSeen:
        case ExpectKind::FlagNever:
            // As for a no-trip expectation: the flag is as it was in the row looked at before.
            if (st.scanned && sameFlags_) break;
            st.scanned = true;
            // A negative time means not seen yet. One set flag decides all three kinds, so the
            // state is settled even where that means failure.
            if (st.when < 0 && row[st.channel] == 1.0) {
                st.when = t;
                st.settled = true;
            }
            break;
        case ExpectKind::ActivePower:
        case ExpectKind::ReactivePower: {
            const double v = row[st.channel];
            st.sum += v;
            st.lo = std::min(st.lo, v);
            st.hi = std::max(st.hi, v);
            ++st.count;
            break;
        }
        case ExpectKind::ReactiveCurrent: {
            const double v = row[st.channel];
            // Rows before the current first reaches the value stay out of the mean; later dips
            // count. With a value of 0.8 and rows 0.5, 0.9, 0.75, the mean is 0.825 and the
            // minimum 0.75.
            if (st.when < 0 && v >= x.value) st.when = t;
            if (st.when >= 0) {
                st.sum += v;
                st.lo = std::min(st.lo, v);
                ++st.count;
            }
            break;
        }
        case ExpectKind::Trip: {
            // The same flag bits as the previous row's: it cannot have risen.
            if (st.scanned && sameFlags_) break;
            st.scanned = true;
            const double v = row[st.channel];
            // prev starts at 0, so a flag already set in the first row counts as rising there.
            if (st.when < 0 && v == 1.0 && st.prev != 1.0) {
                st.when = t;
                st.settled = true;
            }
            st.prev = v;
            break;
        }
        case ExpectKind::NpDeviation: {
            const double v = std::fabs(row[st.channel]);
            // The strict comparison keeps the earliest time among equal peaks.
            if (v > st.worst) {
                st.worst = v;
                st.at = t;
            }
            break;
        }
    }
}

ExpectationResult ExpectationChecker::verdict(const State &st) const {
    const Expectation &x = *st.x;
    ExpectationResult r;
    r.expected = x.text();
    switch (x.kind) {
        case ExpectKind::NoTrip:
            r.held = st.first.empty();
            r.observed = r.held ? "no trip" : fmt::format("{} at {:.4f} s", st.first, st.when);
            break;
        case ExpectKind::CurrentControlBy:
            r.held = st.when >= 0 && st.when <= x.time;
            r.observed = st.when < 0 ? "never" : fmt::format("at {:.4f} s", st.when);
            break;
        case ExpectKind::ActivePower:
        case ExpectKind::ReactivePower: {
            const double mean = st.count ? st.sum / st.count : NAN;
            // Without samples the count of zero makes this false before the NaN mean matters.
            r.held = st.count && std::fabs(mean - x.value) <= x.tolerance;
            r.observed = st.count ? fmt::format("mean {:.1f} (min {:.1f}, max {:.1f})", mean, st.lo, st.hi)
                                  : "no samples";
            break;
        }
        case ExpectKind::ReactiveCurrent: {
            const double mean = st.count ? st.sum / st.count : 0.0;
            // The delay runs from the start of the window: from 0.5 s and reached at 0.52 s gives
            // 20 ms. Speed and the mean afterwards must both satisfy the scenario.
            r.held = st.when >= 0 && (st.when - x.from) * 1e3 <= x.withinMs && mean >= x.value;
            r.observed = st.when < 0 ? "never reached"
                                     : fmt::format("reached after {:.1f} ms, then mean {:.3f} pu (min {:.3f})",
                                                   (st.when - x.from) * 1e3, mean, st.lo);
            break;
        }
        case ExpectKind::Trip:
            // Only the first rise is kept, so with a window of 0.5 to 0.6 s a trip at 0.3 s fails
            // even if the flag rises again at 0.55 s.
            r.held = st.when >= x.from && st.when <= x.to;
            r.observed = st.when < 0 ? "no trip" : fmt::format("tripped at {:.4f} s", st.when);
            break;
        case ExpectKind::FlagSeen:
        case ExpectKind::FlagNever:
            r.held = x.kind == ExpectKind::FlagSeen ? st.when >= 0 : st.when < 0;
            r.observed = st.when < 0 ? "not set" : fmt::format("set at {:.4f} s", st.when);
            break;
        case ExpectKind::NpDeviation:
            r.held = st.worst <= x.value;
            r.observed = fmt::format("max {:.1f} V at {:.3f} s", st.worst, st.at);
            break;
    }
    return r;
}

std::vector<ExpectationResult> ExpectationChecker::results() const {
    std::vector<ExpectationResult> out;
    const double end = samples_ ? end_ : 0.0;
    for (const State &st : states_) {
        const Expectation &x = *st.x;
        ExpectationResult r = verdict(st);
        // A deadline already met stands even if the run ends before it. For the other kinds only a
        // window that starts after the end is unchecked; one cut short is judged on the rows it
        // got.
        const bool notYet = x.kind == ExpectKind::CurrentControlBy ? end < x.time && !r.held : x.from > end;
        if (notYet) {
            r = ExpectationResult{};
            r.expected = x.text();
            r.observed = fmt::format("not checked: the run ends at {:.3f} s", end);
            // Counts as held so that a short run does not fail for it; skipped tells it apart from
            // a real pass.
            r.held = true;
            r.skipped = true;
        }
        // Comes after the skip above so that it overrides that too; the expected text is kept.
        if (nonFiniteChannel_ >= 0) {
            r.held = false;
            r.skipped = false;
            r.observed = fmt::format("no verdict: {} is {} at {:.4f} s", channelInfo(nonFiniteChannel_).name,
                                     std::isnan(nonFiniteValue_) ? "not a number" : "infinite", nonFiniteAt_);
        }
        out.push_back(r);
    }
    return out;
}

}  // namespace qm47host
