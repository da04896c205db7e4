// Reactive-power modes of normal operation and the low- and high-voltage ride-through
// references, driven operation by operation on a prepared controller.
#include <gtest/gtest.h>

#include <cmath>

#include "support/control_helpers.h"

namespace {

class ReactiveModeTest : public ::testing::Test {
protected:
    qm47test::Harness h;
    QM47Ctrl& c = h.c();
    double limit = 0; // currentLimit, 1.2 rated amplitudes

    void SetUp() override
    {
        qm47test::prepareOperations(h);
        limit = c.meas.currentLimit;
        ASSERT_NEAR(limit, 1.2 * 1.414213562373, 1e-12);
    }

    void apply(double mode, double activeSetpoint, double currentRefD)
    {
        c.in.reactivePowerMode = mode;
        c.cc.activeCurrentSetpoint = activeSetpoint;
        c.cc.currentRefD = currentRefD;
        c.cc.reactiveRefTarget = 0.123; // stale value from an earlier step
        c.ApplyReactivePowerMode();
    }
};

// Selectors other than 1 to 4 select no reactive current and leave the active setpoint
// as the only bound.
TEST_F(ReactiveModeTest, OtherSelectorsGiveNoReactiveCurrent)
{
    for (double mode : {0.0, 5.0, 2.5, -1.0, double(NAN)}) {
        SCOPED_TRACE(mode);
        c.modes.voltageReactiveCurrent = 0.4;
        apply(mode, 0.9, 0.8);
        EXPECT_EQ(c.cc.reactiveRefTarget, 0);
        EXPECT_EQ(c.modes.voltageReactiveCurrent, 0);
        EXPECT_EQ(c.cc.activeCurrentSetpoint, 0.9);
        EXPECT_EQ(c.frt.activeCurrentBoundLv, 0.9);
        EXPECT_EQ(c.frt.activeCurrentBoundHv, 0.9);
    }
}

// Mode 1 gives the reactive setpoint priority: the active setpoint keeps what is left
// of the current limit, with its sign.
TEST_F(ReactiveModeTest, ReactiveSetpointModeGivesWayToReactiveCurrent)
{
    struct Case {
        double reactive, active, expectedActive;
    } cases[] = {
        {limit, 1.0, 0},
        {-limit, -1.0, 0},
        {0.6, 1.6, std::sqrt(limit * limit - 0.36)},
        {-0.6, -1.6, -std::sqrt(limit * limit - 0.36)},
        {0.6, 0.5, 0.5},
    };
    for (const Case& t : cases) {
        SCOPED_TRACE(testing::Message() << t.reactive << " " << t.active);
        c.cc.reactiveCurrentSetpoint = t.reactive;
        apply(1, t.active, 0.5);
        EXPECT_EQ(c.cc.activeCurrentSetpoint, t.expectedActive);
        EXPECT_EQ(c.cc.reactiveRefTarget, -t.reactive);
        EXPECT_EQ(c.frt.activeCurrentBoundLv, t.expectedActive);
        EXPECT_EQ(c.frt.activeCurrentBoundHv, t.expectedActive);
    }
}

// Mode 3: the power factor setting (percent, signed) is brought into 80..100 in
// magnitude (0 counts as -80), caps a positive active setpoint at pf % of the current
// limit, and gives a reactive current of currentRefD x tan(acos(pf)), the sign of the
// tangent being the sign of pf.
TEST_F(ReactiveModeTest, PowerFactorModeAdjustsTheSettingAndScalesWithActiveCurrent)
{
    struct Case {
        double setting, pf;
    } cases[] = {{0, -80}, {85, 85}, {120, 100}, {-90, -90}, {100, 100}, {-100, -100},
                 {80, 80},  {-80, -80}, {30, 80}, {-150, -100}};
    const double currentRefD = 0.5;
    for (const Case& t : cases) {
        SCOPED_TRACE(t.setting);
        c.in.powerFactorSetting = t.setting;
        apply(3, limit, currentRefD); // the largest setpoint the conversion leaves
        const double cap = std::fabs(limit * t.pf / 100);
        const double tangent = std::sqrt(10000 - t.pf * t.pf) / t.pf;
        EXPECT_NEAR(c.cc.activeCurrentSetpoint, cap, 1e-15);
        EXPECT_NEAR(c.modes.pfReactiveCurrent, currentRefD * tangent, 1e-15);
        EXPECT_EQ(c.cc.reactiveRefTarget, -c.modes.pfReactiveCurrent);
        EXPECT_EQ(c.frt.activeCurrentBoundLv, c.cc.activeCurrentSetpoint);
    }

    // At 80 % the tangent is 60 / 80 = 0.75; the reactive current stops at 0.6 x limit.
    c.in.powerFactorSetting = 80;
    apply(3, 1.0, 0.5);
    EXPECT_NEAR(c.modes.pfReactiveCurrent, 0.375, 1e-15);
    apply(3, 1.0, 1.6);
    EXPECT_EQ(c.modes.pfReactiveCurrent, 0.6 * limit);
    c.in.powerFactorSetting = -80;
    apply(3, 1.0, 1.6);
    EXPECT_EQ(c.modes.pfReactiveCurrent, -0.6 * limit);

    // A negative (absorbed) active setpoint is not capped.
    c.in.powerFactorSetting = 85;
    apply(3, -1.6, -0.5);
    EXPECT_EQ(c.cc.activeCurrentSetpoint, -1.6);
}

// The power-factor and Q(U) modes scale with the active current reference of the
// previous step: without active current they ask for no reactive current.
TEST_F(ReactiveModeTest, PowerFactorAndVoltageModesNeedActiveCurrent)
{
    // A Q(U) characteristic asking for a sine of 0.5 at high voltage.
    const double U[7] = {0.8, 0.9, 0.95, 1.0, 1.05, 1.1, 1.2};
    const double S[7] = {-0.5, -0.5, 0, 0, 0, 0.5, 0.5};
    for (int k = 0; k < 7; ++k) {
        c.modes.quVoltagePoint[k] = U[k];
        c.modes.quSinePoint[k] = S[k];
    }
    c.modes.quPowerThreshold = 0;
    c.modes.quDeadBand = 0.02;
    c.avg.averageActivePowerFiltered = 100;
    c.seq.gridVoltagePu = 1.15;
    c.in.powerFactorSetting = 90;

    for (double mode : {2.0, 3.0}) {
        SCOPED_TRACE(mode);
        apply(mode, 1.0, 0);
        EXPECT_EQ(c.cc.reactiveRefTarget, 0);
        apply(mode, 1.0, 1.0);
        EXPECT_LT(c.cc.reactiveRefTarget, -0.4); // supplies reactive current
    }
    apply(2, 1.0, 1.0);
    EXPECT_NEAR(c.modes.voltageReactiveCurrent, 0.5 / std::sqrt(0.75), 1e-15);
}

// With the characteristic and the droop's nominal voltage at their starting value 0,
// mode 2 evaluates to a sine of 0 and mode 4 clamps setpoint and error to 0, so its
// reactive current is the integrator, which it leaves unchanged.
TEST_F(ReactiveModeTest, UnconfiguredVoltageModesHoldTheirStartingValues)
{
    c.avg.averageActivePowerFiltered = 100;
    c.seq.gridVoltagePu = 1.08;
    apply(2, 1.0, 1.0);
    EXPECT_EQ(c.modes.voltageReactiveCurrent, 0);
    EXPECT_EQ(c.cc.reactiveRefTarget, 0);

    for (double integral : {0.0, 0.3}) {
        SCOPED_TRACE(integral);
        c.modes.droopIntegral = integral;
        c.modes.droopVoltageSetpoint = 690;
        c.seq.posSeqMagnitudeFast = 1.05;
        apply(4, 1.0, 1.0);
        EXPECT_EQ(c.modes.droopVoltageSetpoint, 0);
        EXPECT_EQ(c.modes.droopError, 0);
        EXPECT_EQ(c.modes.droopIntegral, integral);
        EXPECT_EQ(c.modes.voltageReactiveCurrent, integral);
        EXPECT_EQ(c.cc.reactiveRefTarget, integral);
    }
}

// ---------------------------------------------------------------------------------
// Ride-through

class RideThroughTest : public ::testing::Test {
protected:
    qm47test::Harness h;
    QM47Ctrl& c = h.c();
    double L = 0, H = 0;

    void SetUp() override
    {
        qm47test::prepareOperations(h);
        L = c.in.lowVoltageThreshold;  // 0.9 pu
        H = c.in.highVoltageThreshold; // 1.1 pu
        ASSERT_EQ(c.in.antiIslandingEnable, 0);
        c.presence.allLineVoltagesLost = 0;
        c.presence.allLineVoltagesRecovering = 0;
    }

    void update(double u)
    {
        c.seq.gridVoltagePu = u;
        c.UpdateRideThrough();
    }
};

// Low voltage starts at u <= L and ends only above L + 0.05; its reactive current
// rises from 0.0707 at the threshold and is capped at 1.15 rated amplitudes.
TEST_F(RideThroughTest, LowVoltageHysteresis)
{
    update(1.0);
    EXPECT_EQ(c.frt.lvActive, 0);

    update(L);
    EXPECT_EQ(c.frt.lvActive, 1);
    EXPECT_EQ(c.frt.lvReactiveCurrent, 0.0707);

    update(0.5);
    EXPECT_NEAR(c.frt.lvReactiveCurrent, c.meas.lvReactiveCurrentMax / (L - 0.2) * (L - 0.5) + 0.0707, 1e-15);
    const double atHalf = c.frt.lvReactiveCurrent;

    update(L + 0.05);
    EXPECT_EQ(c.frt.lvActive, 1);
    EXPECT_EQ(c.frt.lvReactiveCurrent, atHalf); // held inside the band

    update(0.1);
    EXPECT_EQ(c.frt.lvReactiveCurrent, c.meas.lvReactiveCurrentMax);

    update(std::nextafter(L + 0.05, 2.0));
    EXPECT_EQ(c.frt.lvActive, 0);
    EXPECT_EQ(c.frt.lvReactiveCurrent, 0);
    EXPECT_EQ(c.frt.lvRecoveryActive, 1);
}

// High voltage starts at u >= H and ends only below H - 0.05; its reactive current is
// 5 rated amplitudes per unit of excess, held from an excess of 0.2 on.
TEST_F(RideThroughTest, HighVoltageHysteresisAndExcessLimit)
{
    update(H);
    EXPECT_EQ(c.frt.hvActive, 1);
    EXPECT_EQ(c.frt.hvReactiveCurrent, 0);

    update(H + 0.1);
    const double atTenth = c.frt.hvReactiveCurrent;
    EXPECT_NEAR(atTenth, 0.5 * 1.414213562373, 1e-12);

    update(H - 0.05);
    EXPECT_EQ(c.frt.hvActive, 1);
    EXPECT_EQ(c.frt.hvReactiveCurrent, atTenth);

    update(H + 0.3);
    const double atExcess03 = c.frt.hvReactiveCurrent;
    update(H + 0.2);
    EXPECT_NEAR(c.frt.hvReactiveCurrent, atExcess03, 1e-12);
    EXPECT_EQ(atExcess03, c.meas.ratedCurrentAmplitude * 5.0 * 0.2);
    EXPECT_NEAR(atExcess03, 1.414213562373, 1e-12);

    update(std::nextafter(H - 0.05, 0.0));
    EXPECT_EQ(c.frt.hvActive, 0);
    EXPECT_EQ(c.frt.hvReactiveCurrent, 0);
    EXPECT_EQ(c.frt.hvRecoveryActive, 1);
}

// Loss of all three line voltages is the deepest low-voltage event; the recovery from
// it ends the event whatever the voltage says. The high-voltage state is frozen in
// both.
TEST_F(RideThroughTest, AllLinesLostAndRecovering)
{
    c.frt.hvActive = 1;
    c.frt.hvActivePrev = 1;
    c.frt.hvReactiveCurrent = 0.3;
    c.presence.allLineVoltagesLost = 1;
    update(0.0);
    EXPECT_EQ(c.frt.lvActive, 1);
    EXPECT_EQ(c.frt.lvReactiveCurrent, c.meas.lvReactiveCurrentMax);
    EXPECT_EQ(c.frt.hvActive, 1);
    EXPECT_EQ(c.frt.hvReactiveCurrent, 0.3);

    c.presence.allLineVoltagesLost = 0;
    c.presence.allLineVoltagesRecovering = 1;
    update(0.3);
    EXPECT_EQ(c.frt.lvActive, 0);
    EXPECT_EQ(c.frt.lvReactiveCurrent, 0);
    EXPECT_EQ(c.frt.hvActive, 1);
}

// Bounds on the active current during an event: low voltage leaves what the reactive
// current leaves of 1.1 rated amplitudes, at most the setpoint's amplitude scaled with
// the voltage, at least 0.015; high voltage at most 0.11 and at least 0.015.
TEST_F(RideThroughTest, ActiveCurrentBoundsDuringEvents)
{
    const double frt = c.meas.frtCurrentLimit;
    struct LvCase {
        double setpointKw, u, reactive, bound;
    } lvCases[] = {
        {0, 0.5, 0.5, 0.015},                                              // no active setpoint
        {3450, 0.5, 0.5, 1.414213562373 * 0.5},                            // the voltage-scaled setpoint
        {3450, 0.85, 1.2, std::sqrt(frt * frt - 1.2 * 1.2)},               // what the reactive current leaves
        {3450, 0.3, 1.6, 0.015},                                           // reactive beyond 1.1 amplitudes
    };
    for (const LvCase& t : lvCases) {
        SCOPED_TRACE(testing::Message() << t.setpointKw << " kW at " << t.u);
        c.in.activePowerSetpoint = t.setpointKw;
        c.seq.gridVoltagePu = t.u;
        c.frt.lvReactiveCurrent = t.reactive;
        c.island.islandingPerturbation = 0.7;
        c.cc.perturbationRamped = 0.7;
        c.ApplyLowVoltageReferences();
        EXPECT_NEAR(c.frt.activeCurrentBoundLv, t.bound, 1e-12);
        EXPECT_EQ(c.frt.activeCurrentBoundHv, c.meas.currentLimit);
        EXPECT_EQ(c.cc.reactiveRefTarget, -t.reactive);
        EXPECT_EQ(c.island.islandingPerturbation, 0);
        EXPECT_EQ(c.cc.perturbationRamped, 0);
    }

    struct HvCase {
        double reactive, bound;
    } hvCases[] = {{0, 0.11000000000000001}, {1.5, 0.11000000000000001}, {1.6, 0.015}};
    for (const HvCase& t : hvCases) {
        SCOPED_TRACE(t.reactive);
        c.frt.hvReactiveCurrent = t.reactive;
        c.ApplyHighVoltageReferences();
        EXPECT_EQ(c.frt.activeCurrentBoundHv, t.bound);
        EXPECT_EQ(c.frt.activeCurrentBoundLv, c.meas.currentLimit);
        EXPECT_EQ(c.cc.reactiveRefTarget, t.reactive);
    }
}

// After an event the window flag is 1 for 6665 consecutive updates (the update that
// opens it counts 1, the one that reaches 6666 closes it).
TEST_F(RideThroughTest, RecoveryWindowsLast6665Updates)
{
    for (double eventVoltage : {0.5, 1.2}) {
        SCOPED_TRACE(eventVoltage);
        const double& window = eventVoltage < 1 ? c.frt.lvRecoveryActive : c.frt.hvRecoveryActive;
        const double& counter = eventVoltage < 1 ? c.frt.lvRecoveryCounter : c.frt.hvRecoveryCounter;
        for (int n = 0; n < 5; ++n) update(eventVoltage);
        update(1.0);
        EXPECT_EQ(window, 1);
        EXPECT_EQ(counter, 1);
        int seen = 1;
        while (seen < 7000) {
            update(1.0);
            if (window != 1) break;
            ++seen;
        }
        EXPECT_EQ(seen, 6665);
        EXPECT_EQ(counter, 0);
    }
}

// A new high-voltage event closes and resets a running high-voltage window; a new
// low-voltage event leaves a running low-voltage window counting.
TEST_F(RideThroughTest, NewEventResetsOnlyTheHighVoltageWindow)
{
    // Low voltage: event, 1000 updates of window, a second event of 10 updates.
    update(0.5);
    update(1.0);
    for (int n = 0; n < 1000; ++n) update(1.0);
    ASSERT_EQ(c.frt.lvRecoveryCounter, 1001);
    for (int n = 0; n < 10; ++n) update(0.5);
    EXPECT_EQ(c.frt.lvRecoveryActive, 1);
    EXPECT_EQ(c.frt.lvRecoveryCounter, 1011);
    int remaining = 0;
    while (c.frt.lvRecoveryActive == 1 && remaining < 7000) {
        update(1.0);
        ++remaining;
    }
    EXPECT_EQ(remaining, 6666 - 1011); // closes when the first window's count reaches 6666

    // High voltage: the same sequence restarts the window from the second event's end.
    update(1.2);
    update(1.0);
    for (int n = 0; n < 1000; ++n) update(1.0);
    ASSERT_EQ(c.frt.hvRecoveryCounter, 1001);
    update(1.2);
    EXPECT_EQ(c.frt.hvRecoveryActive, 0);
    EXPECT_EQ(c.frt.hvRecoveryCounter, 0);
    for (int n = 0; n < 9; ++n) update(1.2);
    update(1.0);
    EXPECT_EQ(c.frt.hvRecoveryActive, 1);
    EXPECT_EQ(c.frt.hvRecoveryCounter, 1);
}

// While islanding detection is configured (any value but 0) ride-through is off:
// flags, currents and windows are 0 at any voltage.
TEST_F(RideThroughTest, IslandingDetectionSwitchesRideThroughOff)
{
    for (double enable : {1.0, 0.5, -1.0}) {
        for (double u : {0.3, 1.3}) {
            SCOPED_TRACE(testing::Message() << enable << " at " << u);
            c.frt.lvActive = c.frt.hvActive = 1;
            c.frt.lvReactiveCurrent = c.frt.hvReactiveCurrent = 0.4;
            c.frt.lvRecoveryActive = c.frt.hvRecoveryActive = 1;
            c.frt.lvRecoveryCounter = c.frt.hvRecoveryCounter = 17;
            c.in.antiIslandingEnable = enable;
            update(u);
            EXPECT_EQ(c.frt.lvActive, 0);
            EXPECT_EQ(c.frt.hvActive, 0);
            EXPECT_EQ(c.frt.lvReactiveCurrent, 0);
            EXPECT_EQ(c.frt.hvReactiveCurrent, 0);
            EXPECT_EQ(c.frt.lvRecoveryActive, 0);
            EXPECT_EQ(c.frt.hvRecoveryActive, 0);
            EXPECT_EQ(c.frt.lvRecoveryCounter, 0);
            EXPECT_EQ(c.frt.hvRecoveryCounter, 0);
        }
    }
}

} // namespace
