// Line-voltage presence detection (hysteresis counters, lost flags, total loss and its
// one-call trigger, recovery windows) and the windowed averages (active power,
// prefault voltage, per-period RMS).
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "support/harness.h"
#include "support/measurement_helpers.h"

using namespace qm47test;

namespace {

// Checks the line-voltage presence detection and the windowed averages by seeding controller state
// by hand, calling one method of the controller and comparing the state it leaves. Other tests run
// whole steps through the harness, to see when the control sequence lets those methods act.
// Counters, flags, running sums and latched sums persist between calls, so a test builds a fresh
// Harness per case and the order of calls inside a test matters. Exact comparisons are used where
// the expected value repeats the same floating-point operations.
constexpr double kLossThreshold = 0.2828427124746;
// The gap between the two thresholds is a hold band: below the lower one the counter rises, above
// the upper one it falls, and a value in between or exactly on either leaves it alone.
constexpr double kReturnThreshold = 0.35355339059325;

void setIndicators(QM47Ctrl& c, double ab, double bc, double ca)
{
    c.presence.presenceIndicator[0] = ab;
    c.presence.presenceIndicator[1] = bc;
    c.presence.presenceIndicator[2] = ca;
}

// Line k lost with the given counter, as left by an earlier call.
void setLost(QM47Ctrl& c, int k, double counter)
{
    c.presence.lowVoltageCounter[k] = counter;
    c.presence.lineVoltageLost[k] = 1;
    // The previous flag has to match the current one. Recovery is detected as a change from 1 to 0
    // between calls, so a stale 0 here would hide the return of the line.
    c.presence.lineVoltageLostPrevious[k] = 1;
}

} // namespace

// The counter rises by 1 per low call and falls by 2 per high call, limited to 0..13. The flag
// sets at 13 and clears only in a call whose decrement would go below 0: 2 falls to 0 and keeps
// the flag, while 1 or 0 clears it. From 13 the counter runs 11, 9, 7, 5, 3, 1, so the seventh
// high call releases the line.
TEST(PresenceDetection, CounterHysteresisOfOneLine)
{
    // A NaN compares false with both thresholds, so it has to behave like a value in the hold
    // band.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const struct {
        const char* name;
        double counter, lost, indicator;
        double expCounter, expLost, expRecovering;
    } cases[] = {
        {"below loss threshold counts up", 0, 0, 0.0, 1, 0, 0},
        {"13th low call sets the flag", 12, 0, 0.1, 13, 1, 0},
        {"ceiling at 13", 13, 1, 0.0, 13, 1, 0},
        {"exactly the loss threshold holds", 5, 0, kLossThreshold, 5, 0, 0},
        {"exactly the return threshold holds", 5, 0, kReturnThreshold, 5, 0, 0},
        {"between the thresholds holds", 5, 1, 0.3, 5, 1, 0},
        {"just below the loss threshold counts up", 5, 0, std::nextafter(kLossThreshold, 0.0), 6, 0, 0},
        {"just above the return threshold counts down", 5, 0, std::nextafter(kReturnThreshold, 1.0), 3, 0, 0},
        {"12 falls to 10 with the flag still 0", 12, 0, 1.0, 10, 0, 0},
        {"2 falls to 0 with the flag still set", 2, 1, 1.0, 0, 1, 0},
        {"0 with the flag set clears it", 0, 1, 1.0, 0, 0, 1},
        {"1 with the flag set clears it in one call", 1, 1, 1.0, 0, 0, 1},
        {"indicator not a number changes nothing", 5, 1, nan, 5, 1, 0},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        Harness h;
        QM47Ctrl& c = h.c();
        setIndicators(c, 1.0, tc.indicator, 1.0);
        c.presence.lowVoltageCounter[1] = tc.counter;
        c.presence.lineVoltageLost[1] = tc.lost;
        c.presence.lineVoltageLostPrevious[1] = tc.lost;
        c.DetectPhaseVoltages();
        EXPECT_EQ(c.presence.lowVoltageCounter[1], tc.expCounter);
        EXPECT_EQ(c.presence.lineVoltageLost[1], tc.expLost);
        EXPECT_EQ(c.presence.lineVoltageRecovering[1], tc.expRecovering);
        EXPECT_EQ(c.presence.lowVoltageCounter[0], 0);
        EXPECT_EQ(c.presence.lineVoltageLost[2], 0);
        EXPECT_EQ(c.presence.allLineVoltagesLost, 0);
    }
}

TEST(PresenceDetection, LossAfterThirteenCallsAllThreeTogetherTriggerOnce)
{
    const struct {
        const char* name;
        bool low[3];
    } cases[] = {
        {"line ca alone", {false, false, true}},
        {"all three lines", {true, true, true}},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        Harness h;
        QM47Ctrl& c = h.c();
        // 1.4 lies well above the return threshold, so a healthy line's counter stays at 0 while
        // the low lines count.
        setIndicators(c, tc.low[0] ? 0 : 1.4, tc.low[1] ? 0 : 1.4, tc.low[2] ? 0 : 1.4);
        const bool all = tc.low[0] && tc.low[1] && tc.low[2];
        for (int call = 1; call <= 12; ++call) {
            c.DetectPhaseVoltages();
            for (int k = 0; k < 3; ++k) ASSERT_EQ(c.presence.lineVoltageLost[k], 0) << "call " << call;
            ASSERT_EQ(c.presence.allLineVoltagesLost, 0);
        }
        c.DetectPhaseVoltages();
        for (int k = 0; k < 3; ++k) EXPECT_EQ(c.presence.lineVoltageLost[k], tc.low[k] ? 1 : 0) << "line " << k;
        EXPECT_EQ(c.presence.allLineVoltagesLost, all ? 1 : 0);
        EXPECT_EQ(c.presence.phaseHoldTrigger, all ? 1 : 0);

        // The total loss persists as a level, whereas the trigger marks only its onset and must be
        // back at 0 one call later.
        c.DetectPhaseVoltages();
        EXPECT_EQ(c.presence.allLineVoltagesLost, all ? 1 : 0);
        EXPECT_EQ(c.presence.phaseHoldTrigger, 0);
    }
}

TEST(PresenceDetection, LastLineToBeFlaggedRaisesTotalLoss)
{
    Harness h;
    QM47Ctrl& c = h.c();
    setLost(c, 0, 13);
    setLost(c, 1, 13);
    // Starting at 11, the counter reaches 12 in the first call and 13 in the second. The total
    // loss must appear in that same second call, so it has to be evaluated from the line flags
    // just updated.
    c.presence.lowVoltageCounter[2] = 11;
    setIndicators(c, 0, 0, 0);

    c.DetectPhaseVoltages();
    EXPECT_EQ(c.presence.allLineVoltagesLost, 0);
    c.DetectPhaseVoltages();
    EXPECT_EQ(c.presence.lineVoltageLost[2], 1);
    EXPECT_EQ(c.presence.allLineVoltagesLost, 1);
    EXPECT_EQ(c.presence.phaseHoldTrigger, 1);
}

// One line comes back while the other two stay lost: the total loss ends, and the
// line's window and the all-lines window open in the same call and last 266 calls,
// counting that call. A second return inside the window does not extend it.
TEST(PresenceDetection, RecoveryWindowsLast266Calls)
{
    Harness h;
    QM47Ctrl& c = h.c();
    for (int k = 0; k < 3; ++k) setLost(c, k, 13);
    // With the counter at 1, the first high call takes it below 0 and clears the flag, so call 1
    // is also the first call of both windows.
    c.presence.lowVoltageCounter[0] = 1;
    c.presence.allLineVoltagesLost = 1;
    // Seeded as already lost, so that the first call sees the end of a total loss and the hold
    // trigger stays at 0.
    c.presence.allLineVoltagesLostPrevious = 1;
    setIndicators(c, 1.4, 0, 0);

    for (int call = 1; call <= 265; ++call) {
        if (call == 100) setLost(c, 0, 1); // lost again, returns in this call
        c.DetectPhaseVoltages();
        ASSERT_EQ(c.presence.lineVoltageLost[0], 0) << "call " << call;
        ASSERT_EQ(c.presence.allLineVoltagesLost, 0) << "call " << call;
        ASSERT_EQ(c.presence.phaseHoldTrigger, 0) << "call " << call;
        ASSERT_EQ(c.presence.lineVoltageRecovering[0], 1) << "call " << call;
        ASSERT_EQ(c.presence.allLineVoltagesRecovering, 1) << "call " << call;
        // The counter equals the call number even after the second return at call 100, which shows
        // that the window is not restarted.
        ASSERT_EQ(c.presence.lineRecoveryCounter[0], call);
        ASSERT_EQ(c.presence.allRecoveryCounter, call);
    }
    // Call 266 closes both windows: the flags drop and the counters go back to 0, ready for
    // another return.
    c.DetectPhaseVoltages();
    EXPECT_EQ(c.presence.lineVoltageRecovering[0], 0);
    EXPECT_EQ(c.presence.allLineVoltagesRecovering, 0);
    EXPECT_EQ(c.presence.lineRecoveryCounter[0], 0);
    EXPECT_EQ(c.presence.allRecoveryCounter, 0);
    EXPECT_EQ(c.presence.lineVoltageRecovering[1], 0);
    EXPECT_EQ(c.presence.lineVoltageLost[1], 1);
}

TEST(PresenceIndicators, BalancedRatedVoltageStaysFarAboveThresholds)
{
    Harness h;
    h.run(2000);
    // Starting values outside the expected range, so the first sample replaces both.
    double lo = 1e9, hi = 0;
    for (int i = 0; i < 1000; ++i) {
        h.step();
        for (double v : h.c().presence.presenceIndicator) {
            lo = std::fmin(lo, v);
            hi = std::fmax(hi, v);
        }
    }
    // |v| + |quadrature| of a 1.414 amplitude: between 0.98 and 1.4 times it.
    EXPECT_GT(lo, 1.37);
    EXPECT_LT(hi, 1.99);
}

// The indicators keep following the grid, but the counters and flags must not move before current
// control is reached. 300 steps without voltage are far more than the 13 low calls that would
// otherwise flag a line.
TEST(PresenceDetection, DecidesNothingOutsideCurrentControl)
{
    Harness h;
    h.run(1000);
    h.grid.positivePu = 0;
    h.run(300);
    const QM47Ctrl& c = h.c();
    // Without this the test could pass simply because the indicator had not fallen yet.
    ASSERT_LT(c.presence.presenceIndicator[0], kLossThreshold);
    for (int k = 0; k < 3; ++k) {
        EXPECT_EQ(c.presence.lowVoltageCounter[k], 0);
        EXPECT_EQ(c.presence.lineVoltageLost[k], 0);
    }
    EXPECT_EQ(h.out[22], 0);
}

TEST(ActivePowerWindow, ConstantUnitPowerAveragesOverTwoTenthsOfASecond)
{
    Harness h;
    QM47Ctrl& c = h.c();
    c.meas.currentBaseInverse = 1;
    c.seq.posSeqLineVoltage[1] = 1;
    // Chosen so that the instantaneous power comes out as exactly 1.0; the running sum then equals
    // the number of samples, without rounding error.
    c.in.meteringCurrentAmps[1] = 1 / 0.577350269;

    for (int call = 1; call <= 1333; ++call) {
        c.AverageActivePower();
        ASSERT_EQ(c.avg.instantActivePower, 1.0);
        ASSERT_EQ(c.avg.averageActivePower, 0) << "call " << call;
        ASSERT_EQ(c.avg.powerSampleCount, call);
    }
    // The window length is 1333.33 samples, not a whole number: 1333 is still short of it, so call
    // 1334 closes the window. The sum of 1334 is divided by the nominal length, which gives 1.0005
    // rather than 1.
    c.AverageActivePower();
    EXPECT_EQ(c.avg.averageActivePower, 1334 / 1333.3333333333335);
    EXPECT_EQ(c.avg.powerSampleCount, 0);
    EXPECT_EQ(c.avg.activePowerSum, 0);

    // Held until the next window closes, 1334 calls later.
    for (int call = 1; call <= 1333; ++call) {
        c.AverageActivePower();
        ASSERT_EQ(c.avg.averageActivePower, 1334 / 1333.3333333333335);
    }
    c.AverageActivePower();
    EXPECT_EQ(c.avg.powerSampleCount, 0);
    EXPECT_EQ(c.avg.averageActivePower, 1334 / 1333.3333333333335);
    EXPECT_GT(c.avg.averageActivePowerFiltered, 0);
}

// The window closes at the 66th sample and its sum is weighted by 0.015 per sample, so a constant
// input gives 66 x 0.015 = 0.99 of itself.
TEST(PrefaultWindow, ConstantMagnitudeGivesNinetyNinePercentOfIt)
{
    Harness h;
    QM47Ctrl& c = h.c();
    const double m = 0.7;
    c.seq.posSeqMagnitude = m;
    double sum = 0;
    for (int call = 1; call <= 65; ++call) {
        c.AveragePrefaultVoltage();
        // Added up one sample at a time like the controller's sum, so both round alike and can be
        // compared exactly; 66 * m might differ in the last bits.
        sum += m;
        ASSERT_EQ(c.avg.prefaultVoltage, 0) << "call " << call;
    }
    c.AveragePrefaultVoltage();
    sum += m;
    EXPECT_EQ(c.avg.prefaultWindowSum, sum);
    EXPECT_EQ(c.avg.prefaultVoltage, sum * 0.015);
    EXPECT_NEAR(c.avg.prefaultVoltage, 0.99 * m, 1e-12);
    EXPECT_EQ(c.avg.prefaultSampleCount, 0);
}

// A restart takes precedence over both sampling and pausing: it leaves sum and count at 0, even
// during a ride-through. The restarted flag then blocks further restarts, otherwise the sum would
// be cleared in each call while the ramp is done.
TEST(PrefaultWindow, PausedDuringRideThroughRestartedOnceByCurrentControl)
{
    const struct {
        const char* name;
        double lv, hv, rampDone, restarted;
        bool accumulates, restarts;
    } cases[] = {
        {"normal", 0, 0, 0, 0, true, false},
        {"low-voltage ride-through", 1, 0, 0, 0, false, false},
        {"high-voltage ride-through", 0, 1, 0, 0, false, false},
        {"current control starts", 0, 0, 1, 0, true, true},
        {"current control starts during ride-through", 1, 0, 1, 0, false, true},
        {"current control already restarted", 0, 0, 1, 1, true, false},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        Harness h;
        QM47Ctrl& c = h.c();
        c.seq.posSeqMagnitude = 0.8;
        c.avg.prefaultSum = 40.0;
        // 50 is far enough below 66 that one more sample cannot close the window, so the latched
        // sum of 52 has to survive in each case.
        c.avg.prefaultSampleCount = 50;
        c.avg.prefaultWindowSum = 52.0;
        c.frt.lvActive = tc.lv;
        c.frt.hvActive = tc.hv;
        c.step.voltageRampDone = tc.rampDone;
        c.avg.prefaultAverageRestarted = tc.restarted;

        c.AveragePrefaultVoltage();
        const double sum = tc.restarts ? 0 : (tc.accumulates ? 40.0 + 0.8 : 40.0);
        const double count = tc.restarts ? 0 : (tc.accumulates ? 51 : 50);
        EXPECT_EQ(c.avg.prefaultSum, sum);
        EXPECT_EQ(c.avg.prefaultSampleCount, count);
        EXPECT_EQ(c.avg.prefaultWindowSum, 52.0);
        // The output is formed from the latched sum even in a paused or restarting call: 52 x
        // 0.015 = 0.78.
        EXPECT_EQ(c.avg.prefaultVoltage, 52.0 * 0.015);
        EXPECT_EQ(c.avg.prefaultAverageRestarted, tc.restarts ? 1 : tc.restarted);
    }
}

// Whole control steps: the running sum restarts in the first current-control step, and
// no sample is taken in a step that follows a step with an active ride-through.
TEST(PrefaultWindow, FollowsTheConverterStatesInWholeSteps)
{
    Harness h;
    ASSERT_TRUE(runToCurrentControl(h));
    QM47Ctrl& c = h.c();
    EXPECT_EQ(c.avg.prefaultAverageRestarted, 1);
    EXPECT_EQ(c.avg.prefaultSampleCount, 0);
    EXPECT_EQ(c.avg.prefaultSum, 0);
    h.run(200);
    EXPECT_EQ(c.avg.prefaultAverageRestarted, 1);
    // Three full windows take 198 of the 200 steps, which leaves 2 samples in the running one.
    EXPECT_EQ(c.avg.prefaultSampleCount, 200 % 66);
    EXPECT_NEAR(c.avg.prefaultVoltage, 0.99 * c.seq.posSeqMagnitude, 0.002);

    h.grid.positivePu = 0.5;
    int pausedSteps = 0;
    for (int i = 0; i < 600; ++i) {
        if (i == 300) h.grid.positivePu = 1.0;
        // Read before the step, because the averaging acts on the ride-through flags left by the
        // previous step. Reading them afterwards would shift the expectation by one step at both
        // ends of the dip.
        const bool rideThrough = c.frt.lvActive == 1 || c.frt.hvActive == 1;
        const double sum = c.avg.prefaultSum, count = c.avg.prefaultSampleCount, window = c.avg.prefaultWindowSum;
        h.step();
        if (rideThrough) {
            ++pausedSteps;
            ASSERT_EQ(c.avg.prefaultSum, sum) << "step " << h.steps;
            ASSERT_EQ(c.avg.prefaultSampleCount, count);
            ASSERT_EQ(c.avg.prefaultWindowSum, window);
        } else {
            // The 66th sample closes the window, so a count of 65 goes to 0 instead of 66.
            ASSERT_EQ(c.avg.prefaultSampleCount, count == 65 ? 0 : count + 1) << "step " << h.steps;
        }
    }
    // Makes sure the dip really caused a ride-through, so that the paused branch was exercised.
    EXPECT_GT(pausedSteps, 100);

    // Withdrawing the run command re-arms the restart, so the next entry into current control
    // begins with an empty window again.
    h.in[17] = 0;
    h.step();
    EXPECT_EQ(c.avg.prefaultAverageRestarted, 0);
}

TEST(RmsWindow, LengthFollowsSamplesPerPeriod)
{
    Harness h;
    QM47Ctrl& c = h.c();
    const double v[3] = {0.5, -0.2, -0.3};
    for (int k = 0; k < 3; ++k) c.meas.lineVoltagePu[k] = v[k];
    c.seq.samplesPerPeriod = 133;

    double sum[3] = {0, 0, 0};
    for (int call = 1; call <= 133; ++call) {
        c.AverageLineVoltageRms();
        for (int k = 0; k < 3; ++k) sum[k] += v[k] * v[k];
        if (call < 133) {
            ASSERT_EQ(c.avg.lineVoltageSquareLatched[0], 0) << "call " << call;
        }
    }
    EXPECT_EQ(c.avg.rmsSampleCount, 0);
    for (int k = 0; k < 3; ++k) {
        EXPECT_EQ(c.avg.lineVoltageSquareLatched[k], sum[k]);
        EXPECT_EQ(c.avg.lineVoltageSquareSum[k], 0);
        // The divisor is the current samples per period, not a stored sample count; the two agree
        // here because the window closed at 133.
        EXPECT_EQ(c.avg.lineVoltageRms[k], std::sqrt(sum[k] / 133));
        EXPECT_NEAR(c.avg.lineVoltageRms[k], std::fabs(v[k]), 1e-12);
    }

    // The RMS is re-evaluated from the latched sum with each period's length.
    c.seq.samplesPerPeriod = 100;
    c.AverageLineVoltageRms();
    // No window has closed since, yet the result moves from 0.5 to sqrt(33.25 / 100), about 0.577,
    // because only the divisor changed.
    EXPECT_EQ(c.avg.lineVoltageRms[0], std::sqrt(sum[0] / 100));

    // The estimate rises while the window has run past the new length: it closes in
    // the next period.
    c.avg.rmsSampleCount = 120;
    // The count is already past the new length, so the window must close on reaching or exceeding
    // it: 121 against 111. A test for equality would let the count run on.
    c.seq.samplesPerPeriod = 111;
    // Holds the single sample taken since the last close, 0.25, so the window closes with 0.5 and
    // the RMS uses that new sum in the same call.
    const double running = c.avg.lineVoltageSquareSum[0];
    c.AverageLineVoltageRms();
    EXPECT_EQ(c.avg.rmsSampleCount, 0);
    EXPECT_EQ(c.avg.lineVoltageSquareLatched[0], running + v[0] * v[0]);
    EXPECT_EQ(c.avg.lineVoltageRms[0], std::sqrt((running + v[0] * v[0]) / 111));
}
