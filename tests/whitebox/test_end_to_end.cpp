// The converter from creation through start-up, voltage ramp and current control, and
// through a voltage dip, on a synthetic 50 Hz grid. The harness has no plant: the
// measured currents stay 0, so these tests follow the references, the voltage command
// and the compare values, not the currents.
#include <gtest/gtest.h>

#include <cmath>

#include "support/control_helpers.h"

namespace {

constexpr double kRatedAmplitude = 1.414213562373;
constexpr double kRampStep = 0.0003; // feed-forward per control period in the voltage ramp

class EndToEndTest : public ::testing::Test {
protected:
    qm47test::Harness h;
    QM47Ctrl& c = h.c();

    void SetUp() override
    {
        h.in[17] = 1;    // run
        h.in[15] = 3450; // kW, the rated power
    }

    // One step, with the checks that hold in every step: compare values within one
    // modulation period, duty values consistent with them while enabled, no trip.
    void step()
    {
        h.step();
        for (int i = 0; i < 6; ++i) {
            ASSERT_GE(h.out[i], 0) << "element " << i << " step " << h.steps;
            ASSERT_LE(h.out[i], qm47test::kCounts) << "element " << i << " step " << h.steps;
        }
        for (int ph = 0; ph < 3 && h.out[10] == 1; ++ph) {
            ASSERT_EQ(h.out[6 + ph], (1 - h.out[ph] / 4688) - h.out[3 + ph] / 4688) << "step " << h.steps;
        }
        for (int i = 18; i <= 25; ++i) ASSERT_EQ(h.out[i], 0) << "trip element " << i << " step " << h.steps;
    }

    void run(long n)
    {
        for (long i = 0; i < n && !HasFatalFailure(); ++i) step();
    }
};

// Start-up: 4999 disabled steps, the voltage ramp from step 5000 to the grid voltage,
// then current control, in which the active reference rises to the setpoint at the
// fixed rate of 2500 kW/s.
TEST_F(EndToEndTest, StartUpRampsVoltageThenActiveCurrent)
{
    for (long n = 1; n <= 4999; ++n) {
        step();
        ASSERT_EQ(h.out[10], 0) << n;
        for (int i = 0; i <= 8; ++i) ASSERT_EQ(h.out[i], 0) << n;
    }

    // Voltage ramp: zero references and gains, so the d-axis voltage reference is the
    // feed-forward rising 0.0003 per period.
    step();
    ASSERT_EQ(h.out[10], 1);
    EXPECT_EQ(h.out[9], 0);
    EXPECT_EQ(c.step.voltageFeedForwardD, kRampStep);
    long rampSteps = 1;
    while (c.step.voltageRampDone != 1 && rampSteps < 10000) {
        const double previous = c.step.voltageFeedForwardD;
        step();
        ASSERT_FALSE(HasFatalFailure());
        ++rampSteps;
        EXPECT_EQ(c.cc.currentRefD, 0);
        EXPECT_EQ(c.cc.voltageRefD, c.step.voltageFeedForwardD);
        if (c.step.voltageRampDone != 1) {
            ASSERT_EQ(c.step.voltageFeedForwardD, previous + kRampStep);
        }
    }
    ASSERT_EQ(c.step.voltageRampDone, 1);
    EXPECT_EQ(c.step.voltageFeedForwardD, c.seq.posSeqMagnitudeFast);
    EXPECT_NEAR(rampSteps, c.seq.posSeqMagnitudeFast / kRampStep, 1.5);
    EXPECT_EQ(h.out[9], 0); // the step that finishes the ramp still runs as a ramp step

    // Current control: the reference rises by the fixed step in every period and
    // stops at the setpoint converted with the prefault voltage.
    const double activeStep = (2500 * kRatedAmplitude) / (3450 * 6666.666666666667);
    step();
    ASSERT_EQ(h.out[9], 1);
    EXPECT_EQ(c.cc.currentRefD, activeStep);
    const double expectedSetpoint = (3450 * kRatedAmplitude) / ((3450 * c.avg.prefaultVoltage) * 1.2247448714);
    EXPECT_EQ(c.cc.activeCurrentSetpoint, expectedSetpoint);
    EXPECT_NEAR(expectedSetpoint, kRatedAmplitude, 0.03);

    long riseSteps = 1;
    while (c.cc.currentRefD != c.cc.activeCurrentSetpoint && riseSteps < 20000) {
        const double previous = c.cc.currentRefD;
        step();
        ASSERT_FALSE(HasFatalFailure());
        ++riseSteps;
        if (c.cc.currentRefD != c.cc.activeCurrentSetpoint) {
            ASSERT_EQ(c.cc.currentRefD, previous + activeStep) << riseSteps;
        }
        EXPECT_EQ(h.out[28], c.cc.currentRefD * 1000);
    }
    EXPECT_NEAR(riseSteps, c.cc.activeCurrentSetpoint / activeStep, 1.5);
    EXPECT_EQ(c.cc.currentRefQ, 0);

    // Steady current control keeps the reference on the setpoint.
    run(2000);
    EXPECT_EQ(c.cc.currentRefD, c.cc.activeCurrentSetpoint);
    EXPECT_EQ(h.out[9], 1);
    EXPECT_EQ(h.out[12], 0);
    EXPECT_EQ(h.out[36], 0);
}

// A dip to 0.6 pu switches to the low-voltage references: reactive current supplied,
// active current bounded, the setpoint of before the dip held. After the dip the
// normal references return at once and the window keeps the fast ramps for 6665
// periods.
TEST_F(EndToEndTest, LowVoltageDipSwitchesToRideThroughReferencesAndBack)
{
    run(20000); // steady current control at the setpoint
    ASSERT_EQ(h.out[9], 1);
    ASSERT_EQ(c.cc.currentRefD, c.cc.activeCurrentSetpoint);
    const double normalStep = c.cc.activeRampStep;
    const double setpointBefore = c.cc.activeCurrentSetpoint;
    const double L = h.in[49];

    h.grid.positivePu = 0.6;
    long toDetect = 0;
    while (c.frt.lvActive != 1 && toDetect < 200) {
        step();
        ++toDetect;
    }
    ASSERT_EQ(c.frt.lvActive, 1);
    EXPECT_LE(c.seq.gridVoltagePu, L);
    EXPECT_EQ(h.out[12], 1);

    run(1500); // well into the dip
    const double u = c.seq.gridVoltagePu;
    EXPECT_NEAR(u, 0.6, 0.01);
    const double lvReactive = c.meas.lvReactiveCurrentMax / (L - 0.2) * (L - u) + 0.0707;
    EXPECT_NEAR(c.frt.lvReactiveCurrent, lvReactive, 1e-12);
    EXPECT_EQ(c.cc.reactiveRefTarget, -c.frt.lvReactiveCurrent);
    EXPECT_EQ(c.cc.currentRefQ, c.cc.reactiveRefTarget);
    EXPECT_EQ(c.cc.activeCurrentSetpoint, setpointBefore);
    const double frt = c.meas.frtCurrentLimit;
    const double bound = std::min(std::sqrt(frt * frt - lvReactive * lvReactive), 3450.0 / 3450 * kRatedAmplitude * u);
    EXPECT_NEAR(c.frt.activeCurrentBoundLv, bound, 1e-12);
    EXPECT_EQ(c.cc.currentRefD, c.frt.activeCurrentBoundLv);
    EXPECT_EQ(c.cc.activeRampStep, 0.5 * c.meas.currentLimit);
    EXPECT_EQ(h.out[30], c.frt.activeCurrentBoundLv * 1000);

    // Back to the rated voltage: the event ends and its window opens.
    h.grid.positivePu = 1.0;
    long toEnd = 0;
    while (c.frt.lvActive == 1 && toEnd < 200) {
        step();
        ++toEnd;
    }
    ASSERT_EQ(c.frt.lvActive, 0);
    EXPECT_GT(c.seq.gridVoltagePu, L + 0.05);
    EXPECT_EQ(h.out[36], 1);
    EXPECT_EQ(c.cc.currentRefQ, 0);
    EXPECT_EQ(c.cc.currentRefD, c.cc.activeCurrentSetpoint); // fast ramp in the window

    long window = 1;
    while (h.out[36] == 1 && window < 7000) {
        step();
        ASSERT_FALSE(HasFatalFailure());
        if (h.out[36] == 1) {
            ++window;
            ASSERT_EQ(c.cc.activeRampStep, 0.5 * c.meas.currentLimit);
        }
    }
    EXPECT_EQ(window, 6665);
    EXPECT_EQ(c.cc.activeRampStep, normalStep);
    EXPECT_EQ(h.out[9], 1);
    EXPECT_EQ(c.cc.currentRefD, c.cc.activeCurrentSetpoint);
}

} // namespace
