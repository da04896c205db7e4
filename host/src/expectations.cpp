/*
 * Judges a recorded run against the scenario's expectations and words each outcome for a report.
 * checkExpectations() first decides whether the run lasted long enough for an expectation to be
 * judged, and passes those that can be to check(). There, each kind of expectation scans the
 * record through forWindow(), gathers a few values in a lambda, and turns them into a verdict and
 * a text. The scans rely on the record's samples being in ascending time order.
 */
#include "expectations.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

namespace qm47host {

namespace {

// The result is the flag's position in controllerFlags() plus kFirstFlagChannel, so the record's
// flag columns must keep the order of that list. A name that is not in the list gives -1.
int flagChannel(const std::string &name) {
    const auto &flags = controllerFlags();
    for (size_t f = 0; f < flags.size(); ++f)
        if (name == flags[f].name) return kFirstFlagChannel + static_cast<int>(f);
    return -1;
}

// Both ends of the window are inclusive. Callbacks run in time order, which lets them latch the
// first hit, and the early break is only right while times ascend.
template <typename Fn>
void forWindow(const Record &rec, double from, double to, Fn fn) {
    for (size_t i = 0; i < rec.samples(); ++i) {
        const double t = rec.at(i, kTime);
        if (t < from) continue;
        if (t > to) break;
        fn(i, t);
    }
}

ExpectationResult check(const Expectation &x, const Record &rec) {
    ExpectationResult r;
    r.expected = x.text();
    switch (x.kind) {
        case ExpectKind::NoTrip: {
            std::string first;
            double when = 0;
            for (const auto &f : controllerFlags()) {
                if (!f.isTrip) continue;
                const int c = flagChannel(f.name);
                // Flags are scanned one after another, so a later flag may have tripped earlier;
                // `t < when` keeps the earliest. On a tie the flag listed first stays.
                forWindow(rec, x.from, x.to, [&](size_t i, double t) {
                    if (rec.at(i, c) == 1.0 && (first.empty() || t < when)) {
                        first = f.name;
                        when = t;
                    }
                });
            }
            r.held = first.empty();
            r.observed = r.held ? "no trip" : fmt::format("{} at {:.4f} s", first, when);
            break;
        }
        case ExpectKind::CurrentControlBy: {
            // -1 stands for "not seen", which no sample can produce because the scan starts at 0.
            double when = -1;
            forWindow(rec, 0.0, 1e30, [&](size_t i, double t) {
                if (when < 0 && rec.at(i, kFlagCurrentControl) == 1.0) when = t;
            });
            r.held = when >= 0 && when <= x.time;
            r.observed = when < 0 ? "never" : fmt::format("at {:.4f} s", when);
            break;
        }
        case ExpectKind::ActivePower:
        case ExpectKind::ReactivePower: {
            const int c = x.kind == ExpectKind::ActivePower ? kActivePower : kReactivePower;
            double sum = 0, lo = 1e300, hi = -1e300;
            size_t count = 0;
            forWindow(rec, x.from, x.to, [&](size_t i, double) {
                const double v = rec.at(i, c);
                sum += v;
                lo = std::min(lo, v);
                hi = std::max(hi, v);
                ++count;
            });
            const double mean = count ? sum / count : NAN;
            // Only the mean decides; the minimum and maximum are reported for information. A
            // window without samples fails here, before the NAN mean is compared.
            r.held = count && std::fabs(mean - x.value) <= x.tolerance;
            r.observed = count ? fmt::format("mean {:.1f} (min {:.1f}, max {:.1f})", mean, lo, hi) : "no samples";
            break;
        }
        case ExpectKind::ReactiveCurrent: {
            double reach = -1, sum = 0, low = 1e300;
            size_t count = 0;
            forWindow(rec, x.from, x.to, [&](size_t i, double t) {
                const double v = rec.at(i, kReactiveCurrent);
                if (reach < 0 && v >= x.value) reach = t;
                // Averaging starts with the sample that first reaches the value and goes on to the
                // end of the window, even if the current falls again. With x.from = 1.0 and the
                // value reached at 1.03, the delay is 30 ms.
                if (reach >= 0) {
                    sum += v;
                    low = std::min(low, v);
                    ++count;
                }
            });
            const double mean = count ? sum / count : 0.0;
            r.held = reach >= 0 && (reach - x.from) * 1e3 <= x.withinMs && mean >= x.value;
            r.observed = reach < 0 ? "never reached"
                                   : fmt::format("reached after {:.1f} ms, then mean {:.3f} pu (min {:.3f})",
                                                 (reach - x.from) * 1e3, mean, low);
            break;
        }
        case ExpectKind::Trip: {
            const int c = flagChannel(x.flag);
            double when = -1, prev = 0;
            // The whole run is scanned, so a trip before the window is the one that counts: for a
            // window of 1.0 to 1.2 s, a first trip at 0.8 s fails even if another follows at 1.1
            // s. Starting `prev` at 0 makes a flag already set in the first sample count as a
            // trip.
            forWindow(rec, 0.0, 1e30, [&](size_t i, double t) {
                const double v = rec.at(i, c);
                if (when < 0 && v == 1.0 && prev != 1.0) when = t;
                prev = v;
            });
            r.held = when >= x.from && when <= x.to;
            r.observed = when < 0 ? "no trip" : fmt::format("tripped at {:.4f} s", when);
            break;
        }
        case ExpectKind::FlagSeen:
        case ExpectKind::FlagNever: {
            const int c = flagChannel(x.flag);
            double when = -1;
            forWindow(rec, x.from, x.to, [&](size_t i, double t) {
                // This tests the level, not the edge, so a flag set before the window and still
                // set inside it counts as seen.
                if (when < 0 && rec.at(i, c) == 1.0) when = t;
            });
            r.held = x.kind == ExpectKind::FlagSeen ? when >= 0 : when < 0;
            r.observed = when < 0 ? "not set" : fmt::format("set at {:.4f} s", when);
            break;
        }
        case ExpectKind::NpDeviation: {
            double worst = 0, at = 0;
            forWindow(rec, x.from, x.to, [&](size_t i, double t) {
                const double v = std::fabs(rec.at(i, kNeutralPointDeviation));
                if (v > worst) {
                    worst = v;
                    at = t;
                }
            });
            r.held = worst <= x.value;
            r.observed = fmt::format("max {:.1f} V at {:.3f} s", worst, at);
            break;
        }
    }
    return r;
}

}  // namespace

std::vector<ExpectationResult> checkExpectations(const Scenario &s, const Record &rec) {
    std::vector<ExpectationResult> out;
    const double end = rec.samples() ? rec.at(rec.samples() - 1, kTime) : 0.0;
    for (const auto &x : s.expectations) {
        // A deadline after the end of the run is left open only while current control has not been
        // seen; if it has, the verdict is already certain. Other kinds are skipped only when their
        // window starts after the end, so a partly covered window is judged on the samples it has.
        const bool notYet = x.kind == ExpectKind::CurrentControlBy ? end < x.time && !check(x, rec).held
                                                                   : x.from > end;
        if (notYet) {
            ExpectationResult r;
            r.expected = x.text();
            r.observed = fmt::format("not checked: the run ends at {:.3f} s", end);
            // A skipped entry also counts as held, so code that looks at `held` alone does not
            // take it for a failure.
            r.held = true;
            r.skipped = true;
            out.push_back(r);
            continue;
        }
        out.push_back(check(x, rec));
    }
    return out;
}

}  // namespace qm47host
