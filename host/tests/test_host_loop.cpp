// The host's closed loop with a scripted stand-in controller: contactor and bridge follow
// the controller's flags, and the measurements reach it in the units it expects.
#include "scenario/scenario.h"
#include "sim/controller_library.h"
#include "sim/expectations.h"
#include "sim/simulation.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <limits>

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
