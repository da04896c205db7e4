// The host's closed loop with a scripted stand-in controller: contactor and bridge follow
// the controller's flags, and the measurements reach it in the units it expects.
#include "output/limits_reached.h"
#include "scenario/scenario.h"
#include "sim/controller_library.h"
#include "sim/expectations.h"
#include "sim/simulation.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <limits>
#include <random>

using namespace qm47host;

TEST(HostLoop, ContactorAndBridgeFollowTheControllerFlags) {
    Scenario s;
    s.duration = 0.4;
    s.events.clear();
    s.expectations.clear();
    ControllerLibrary lib(FAKE_CONTROLLER_PATH, false);
    Record r;
    const RunResult run = runScenario(s, lib, {&r});
    const double iRated = 3450e3 / (std::sqrt(3.0) * 690.0) * std::sqrt(2.0);
    bool wasEnabled = false;
    for (size_t i = 0; i < r.samples(); ++i) {
        const double t = r.at(i, kTime);
        const bool enabled = r.at(i, kFlagEnabled) == 1.0;
        const bool running = r.at(i, kFlagCurrentControl) == 1.0;
        // Closed exactly while current control runs: it closes on current control and opens
        // as soon as the controller is disabled.
        EXPECT_EQ(r.at(i, kContactorClosed) == 1.0, running) << t;
        if (!enabled && !wasEnabled) {
            // A disabled controller writes zero compare values; the bridge must be blocked
            // (a row holds the measurement the controller saw before it decided).
            EXPECT_EQ(r.at(i, kConverterCurrentA), 0.0) << t;
        }
        wasEnabled = enabled;
        if (running && t > 0.25) {
            // The stand-in mirrors the measured voltage (one control period late): only a
            // small current may flow. A
            // host that sent volts instead of kilovolts, or lost a phase, would drive
            // several times rated current here.
            for (int k = 0; k < 3; ++k)
                EXPECT_LT(std::fabs(r.at(i, kGridCurrentA + k)), 0.3 * iRated) << t;
        }
    }
    EXPECT_NEAR(run.metrics.enableTime, 0.1, 2e-4);
    EXPECT_NEAR(run.metrics.currentControlTime, 0.2, 2e-4);
}

// A run whose recorded values are not all finite (a voltage played back from a damaged record,
// a diverging plant) gets no verdict: every expectation fails and says which value and when,
// where a NaN voltage would otherwise trip nothing and hold "no trip".
TEST(Expectations, ARunWithNonFiniteValuesFailsEveryExpectationWithTheReason) {
    const Scenario s = loadScenarioText(
        "name = \"x\"\nduration_s = 0.01\n[[expect]]\nkind = \"no_trip\"\n[[expect]]\nkind = \"np_deviation\"\n"
        "max_v = 1e4\n[[expect]]\nkind = \"flag_never\"\nflag = \"over_voltage_trip\"\n",
        "x.toml");
    struct Case {
        int channel;
        double value;
        std::string observed;  // empty: every expectation holds
    };
    const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
    const Case cases[] = {{-1, 0.0, ""},
                          {kPccVoltageA, nan, "no verdict: v_pcc_a is not a number at 0.0005 s"},
                          {kGridCurrentC, -inf, "no verdict: i_grid_c is infinite at 0.0005 s"},
                          {kNeutralPointDeviation, nan, "no verdict: v_np_dev is not a number at 0.0005 s"}};
    for (const Case &c : cases) {
        ExpectationChecker check(s);
        std::array<double, kChannelCount> row{};
        for (int i = 1; i <= 100; ++i) {
            row.fill(0.0);
            row[kTime] = i * 1e-4;
            if (i >= 5 && c.channel >= 0) row[c.channel] = c.value;
            check.add(row.data());
        }
        const auto results = check.results();
        ASSERT_EQ(results.size(), 3u);
        for (const auto &r : results) {
            EXPECT_EQ(r.held, c.observed.empty()) << r.expected << ": " << r.observed;
            if (!c.observed.empty()) {
                EXPECT_EQ(r.observed, c.observed) << r.expected;
            }
        }
    }
}

// The checker passes over rows whose flags are those of the row before: a flag that is
// already set when a window opens, one that rises after a long unchanged stretch, and a
// trip before a no-trip window must all be found at the right row.
TEST(Expectations, FlagVerdictsFindTheRowAfterLongStretchesOfUnchangedFlags) {
    const Scenario s = loadScenarioText(
        "name = \"x\"\nduration_s = 0.01\n"
        "[[expect]]\nkind = \"flag_seen\"\nflag = \"over_voltage_trip\"\nfrom_s = 0.005\nto_s = 0.008\n"
        "[[expect]]\nkind = \"no_trip\"\nfrom_s = 0.006\n"
        "[[expect]]\nkind = \"trip\"\nflag = \"under_voltage_trip\"\nafter_s = 0.001\nbefore_s = 0.003\n"
        "[[expect]]\nkind = \"flag_never\"\nflag = \"lv_active\"\nfrom_s = 0.004\n"
        "[[expect]]\nkind = \"current_control_by\"\ntime_s = 0.0095\n",
        "x.toml");
    ExpectationChecker check(s);
    std::array<double, kChannelCount> row{};
    for (int i = 1; i <= 100; ++i) {
        const double t = i * 1e-4;
        row[kTime] = t;
        row[kPccVoltageA] = std::sin(1e3 * t);  // the other channels change from row to row
        row[kFlagUnderVoltage] = i >= 20 ? 1.0 : 0.0;  // 2 ms on, then unchanged
        row[kFlagOverVoltage] = i >= 30 ? 1.0 : 0.0;   // set well before its window opens
        row[kFlagLvActive] = i >= 90 ? 1.0 : 0.0;
        row[kFlagCurrentControl] = i >= 94 ? 1.0 : 0.0;
        check.add(row.data());
    }
    const auto r = check.results();
    ASSERT_EQ(r.size(), 5u);
    EXPECT_EQ(r[0].observed, "set at 0.0050 s");
    EXPECT_TRUE(r[0].held);
    EXPECT_EQ(r[1].observed, "over_voltage_trip at 0.0060 s");  // the first in flag order
    EXPECT_FALSE(r[1].held);
    EXPECT_EQ(r[2].observed, "tripped at 0.0020 s");
    EXPECT_TRUE(r[2].held);
    EXPECT_EQ(r[3].observed, "set at 0.0090 s");
    EXPECT_FALSE(r[3].held);
    EXPECT_EQ(r[4].observed, "at 0.0094 s");
    EXPECT_TRUE(r[4].held);
}

// Values that are not finite are found, the first by channel, in any channel (the last one
// too); the largest finite values, of either sign, whose sum would overflow, are no such value.
TEST(Expectations, NonFiniteValuesAreFoundWhateverTheRowSumsTo) {
    const Scenario s = loadScenarioText("name = \"x\"\nduration_s = 0.01\n[[expect]]\nkind = \"no_trip\"\n", "x.toml");
    const double inf = std::numeric_limits<double>::infinity(), big = std::numeric_limits<double>::max();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        std::array<double, 4> values;  // into v_pcc_a, i_grid_c, v_dc and the last channel at the 7th row
        std::string observed;
    };
    const Case cases[] = {{{inf, -inf, 0.0, 0.0}, "no verdict: v_pcc_a is infinite at 0.0007 s"},
                          {{0.0, -inf, inf, 0.0}, "no verdict: i_grid_c is infinite at 0.0007 s"},
                          {{0.0, 0.0, -nan, 0.0}, "no verdict: v_dc is not a number at 0.0007 s"},
                          {{0.0, 0.0, 0.0, nan}, "no verdict: lv_recovery is not a number at 0.0007 s"},
                          {{big, big, big, -big}, "no trip"},
                          {{big, -big, 1.0, std::nextafter(inf, 0.0)}, "no trip"}};
    for (const Case &c : cases) {
        ExpectationChecker check(s);
        std::array<double, kChannelCount> row{};
        for (int i = 1; i <= 20; ++i) {
            row[kTime] = i * 1e-4;
            if (i == 7) {
                row[kPccVoltageA] = c.values[0];
                row[kGridCurrentC] = c.values[1];
                row[kDcVoltage] = c.values[2];
                row[kChannelCount - 1] = c.values[3];
            } else {
                row[kPccVoltageA] = row[kGridCurrentC] = row[kDcVoltage] = row[kChannelCount - 1] = 0.0;
            }
            check.add(row.data());
        }
        const auto r = check.results();
        ASSERT_EQ(r.size(), 1u);
        EXPECT_EQ(r[0].observed, c.observed);
    }
}

// The watch leaves out the magnitude of a current below both its peak so far and the limit;
// its figures must be those of a magnitude taken at every sample: currents that creep up to
// the peak and the limit by the last bits, sit on them, pass them, and a NaN.
TEST(LimitWatch, PeakAndTimeAtLimitAsWithEveryMagnitude) {
    const double kSqrt3 = 1.7320508075688772;
    const double iBasePeak = 3450.0 * 1e3 / (kSqrt3 * 690.0) * 1.4142135623730951;
    std::mt19937_64 rng(7);
    std::uniform_real_distribution<double> jitter(-1.0, 1.0);
    LimitWatch watch(0.0, false, true, false);
    double peak = 0.0, atLimit = 0.0, prevT = 0.0;
    bool first = true;
    double level = 0.5;
    for (int n = 0; n < 200000; ++n) {
        const double t = n * 50e-6;
        // The level walks up to the limit (1.176 pu) and beyond in steps of a few ulps at times,
        // of percents at others, and back.
        const int phase = (n / 5000) % 4;
        if (phase == 0) level += 2e-5;
        else if (phase == 1) level = std::nextafter(level, 2.0);
        else if (phase == 2) level -= 1e-5 * (1.0 + jitter(rng));
        else level = n % 2 ? std::nextafter(1.176, 0.0) : std::nextafter(1.176, 2.0);
        const double angle = 314.159 * t;
        LimitSample s;
        s.t = t;
        s.ia = level * iBasePeak * std::cos(angle);
        s.ib = level * iBasePeak * std::cos(angle - 2.0943951023931953);
        s.ic = level * iBasePeak * std::cos(angle + 2.0943951023931953);
        if (n == 123456) s.ia = NAN;
        watch.add(s);
        const double a = (2.0 * s.ia - s.ib - s.ic) / 3.0, b = (s.ib - s.ic) / kSqrt3;
        const double m = std::hypot(a, b) / iBasePeak;
        peak = std::max(peak, m);
        if (m >= 0.98 * 1.2 && !first) atLimit += t - prevT;
        first = false;
        prevT = t;
    }
    const LimitsReached r = watch.result();
    EXPECT_EQ(r.currentPeakPu, peak);
    EXPECT_EQ(r.currentAtLimitS, atLimit);
    EXPECT_GT(atLimit, 0.0);
}
