// The host's closed loop with a scripted stand-in controller: contactor and bridge follow
// the controller's flags, and the measurements reach it in the units it expects.
#include "sim/controller_library.h"
#include "sim/simulation.h"

#include <gtest/gtest.h>

#include <cmath>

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
