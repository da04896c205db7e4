// Phase-locked loop: first period, loop filter clamps and held frequency, phase wrap,
// hold, lock detection; the phase history ring and its recall on a total voltage
// loss.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "support/harness.h"
#include "support/measurement_helpers.h"

using namespace qm47test;

namespace {

constexpr double kIntegratorLimit = 0.0014249999999999998;

// Phase fold of the PLL: one subtraction of a whole cycle, then the [0, 1] limits.
double fold(double p)
{
    if (p >= 1) p = p - 1;
    if (p >= 1) p = 1;
    if (p <= 0) p = 0;
    return p;
}

// Lock-detector geometry: grid angle pair and positive-sequence unit vector.
void setLockGeometry(QM47Ctrl& c, double sinGrid, double cosGrid, double unitAlpha, double unitBeta)
{
    c.pll.sinGridAngle = sinGrid;
    c.pll.cosGridAngle = cosGrid;
    c.seq.posSeqUnitAlpha = unitAlpha;
    c.seq.posSeqUnitBeta = unitBeta;
}

} // namespace

TEST(PllFirstPeriod, DecouplesWithZeroPairThenFormsThePairOfPhaseZero)
{
    Harness h;
    h.step();
    const QM47Ctrl& c = h.c();

    // The angle pair is all zeros when the first decoupling runs.
    EXPECT_EQ(c.seq.vdPos, 0);
    EXPECT_EQ(c.seq.vqPos, 0);
    EXPECT_EQ(c.pll.pllError, 0);
    EXPECT_EQ(c.pll.sinTheta, 0);
    EXPECT_EQ(c.pll.cosTheta, 1);
    EXPECT_EQ(c.pll.sin2Theta, 0);
    EXPECT_EQ(c.pll.cos2Theta, 1);
    EXPECT_EQ(c.pll.sinGridAngle, -0.5);
    EXPECT_EQ(c.pll.cosGridAngle, 0.866025404);
    EXPECT_EQ(c.pll.pllPhase, 0.0075 + c.pll.pllFrequencyOffset);
    EXPECT_EQ(c.pll.pllPhase, 0.0075);
}

TEST(PllLoopFilter, ConstantErrorSaturatesIntegratorHeldFrequencyAveragesBeforeTheClamp)
{
    for (double sign : {1.0, -1.0}) {
        SCOPED_TRACE(sign);
        Harness h;
        QM47Ctrl& c = h.c();
        c.seq.vqPosDecoupled = sign * 5.0;
        c.UpdatePllError();
        ASSERT_EQ(c.pll.pllError, sign * 0.9);
        EXPECT_EQ(c.pll.pllIntegralIncrement, 7e-7 * (sign * 0.9));

        // 200000 periods are 30 time constants of the 1 s average.
        for (int i = 0; i < 200000; ++i) c.RunPll();

        EXPECT_EQ(c.pll.pllFrequencyIntegrator, sign * kIntegratorLimit);
        EXPECT_EQ(c.pll.pllFrequencyOffset, (sign * 0.9) * 2e-4 + sign * kIntegratorLimit);
        // The average sees integrator + increment every period, above the clamp.
        EXPECT_NEAR(c.pll.pllHeldFrequency, sign * (kIntegratorLimit + 6.3e-7), 1e-15);
        EXPECT_GT(std::fabs(c.pll.pllHeldFrequency), kIntegratorLimit + 6e-7);
    }
}

TEST(PllPhase, AdvanceWrapsAtExactlyOneCycle)
{
    const double toOne = 1.0 - 0.0075;
    ASSERT_EQ(0.0075 + toOne, 1.0);
    const struct {
        const char* name;
        double phase;
        double expected;
    } cases[] = {
        {"reaches exactly 1.0", toOne, 0.0},
        {"just short of 1.0", std::nextafter(toOne, 0.0), 0.0075 + std::nextafter(toOne, 0.0)},
        {"passes 1.0", 0.999, (0.0075 + 0.999) - 1},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        Harness h;
        QM47Ctrl& c = h.c();
        c.pll.pllPhase = tc.phase; // error, integrator and offset all 0
        c.RunPll();
        EXPECT_EQ(c.pll.pllPhase, tc.expected);
        EXPECT_LT(c.pll.pllPhase, 1.0);
    }
}

TEST(PllHold, PhaseFreeRunsAtNominalPlusHeldFrequencyWhateverTheError)
{
    Harness h;
    QM47Ctrl& c = h.c();
    const double held = kIntegratorLimit + 6.3e-7; // above the integrator clamp
    c.presence.allLineVoltagesLost = 1;
    c.pll.pllHeldFrequency = held;
    c.pll.pllError = 0.9;
    c.pll.pllIntegralIncrement = 6.3e-7;
    c.pll.pllPhase = 0.2;

    for (int i = 0; i < 300; ++i) {
        const double before = c.pll.pllPhase;
        c.RunPll();
        ASSERT_EQ(c.pll.pllPhase, fold((0.0075 + held) + before)) << "period " << i;
        ASSERT_EQ(c.pll.pllHeldFrequency, held);
        ASSERT_EQ(c.pll.pllFrequencyIntegrator, kIntegratorLimit); // pinned, then clamped
    }

    // Back to tracking: the integrator resumes from the pinned value and the phase
    // advances with the PI output again.
    c.presence.allLineVoltagesLost = 0;
    const double before = c.pll.pllPhase;
    c.RunPll();
    const double integrator = kIntegratorLimit + 6.3e-7; // pinned value clamped, plus the increment
    EXPECT_EQ(c.pll.pllHeldFrequency, (integrator - held) * 0.00015 + held);
    EXPECT_EQ(c.pll.pllFrequencyIntegrator, kIntegratorLimit);
    EXPECT_EQ(c.pll.pllPhase, fold((0.0075 + (0.9 * 2e-4 + kIntegratorLimit)) + before));
}

TEST(PllLock, DetectorCountsGoodAndBadPeriods)
{
    const double sin10 = 0.173648177667;
    const struct {
        const char* name;
        double counter, locked;
        double unitAlpha, unitBeta; // grid angle pair is (sin 0, cos 1)
        double expCounter, expLocked, expAngleError;
    } cases[] = {
        {"aligned counts up", 10, 0, 1, 0, 11, 0, 0},
        {"66th good period locks", 65, 0, 1, 0, 66, 1, 0},
        {"counter held at 66", 66, 1, 1, 0, 66, 1, 0},
        {"opposite: 60 falls to 45, still locked", 60, 1, -1, 0, 45, 1, 0},
        {"opposite: 15 falls to 0 and unlocks", 15, 1, -1, 0, 0, 0, 0},
        {"opposite: 10 stops at 0", 10, 1, -1, 0, 0, 0, 0},
        {"alignment exactly 0.5 is good", 10, 0, 0.5, 0, 11, 0, 0},
        {"alignment just below 0.5 is bad", 10, 0, std::nextafter(0.5, 0.0), 0, 0, 0, 0},
        {"angle error exactly +sin 10 deg is good", 10, 0, 0.9, sin10, 11, 0, sin10},
        {"angle error exactly -sin 10 deg is good", 10, 0, 0.9, -sin10, 11, 0, -sin10},
        {"angle error just above sin 10 deg is bad", 20, 1, 0.9, std::nextafter(sin10, 1.0), 5, 1,
         std::nextafter(sin10, 1.0)},
        {"angle error clamped at 30 deg", 20, 1, 0.6, 0.8, 5, 1, 0.523598776},
        {"angle error clamped at -30 deg", 20, 1, 0.6, -0.8, 5, 1, -0.523598776},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        Harness h;
        QM47Ctrl& c = h.c();
        setLockGeometry(c, 0, 1, tc.unitAlpha, tc.unitBeta);
        c.pll.pllLockCounter = tc.counter;
        c.pll.pllLocked = tc.locked;
        c.RunPll();
        EXPECT_EQ(c.pll.pllAlignment, tc.unitAlpha);
        EXPECT_EQ(c.pll.pllAngleError, tc.expAngleError);
        EXPECT_EQ(c.pll.pllLockCounter, tc.expCounter);
        EXPECT_EQ(c.pll.pllLocked, tc.expLocked);
    }
}

TEST(PllLock, SixtySixGoodPeriodsLockFiveBadOnesUnlock)
{
    Harness h;
    QM47Ctrl& c = h.c();
    // Unit vector on the grid angle of 30 degrees.
    setLockGeometry(c, 0.5, 0.866025404, 0.866025404, 0.5);
    for (int i = 1; i <= 65; ++i) {
        c.RunPll();
        ASSERT_EQ(c.pll.pllLockCounter, i);
        ASSERT_EQ(c.pll.pllLocked, 0) << "good period " << i;
    }
    c.RunPll();
    EXPECT_EQ(c.pll.pllLocked, 1);

    setLockGeometry(c, 0.5, 0.866025404, -0.866025404, -0.5);
    for (double expected : {51.0, 36.0, 21.0, 6.0}) {
        c.RunPll();
        ASSERT_EQ(c.pll.pllLockCounter, expected);
        ASSERT_EQ(c.pll.pllLocked, 1);
    }
    c.RunPll();
    EXPECT_EQ(c.pll.pllLockCounter, 0);
    EXPECT_EQ(c.pll.pllLocked, 0);
}

TEST(PllLock, BalancedGridLocksAfterSixtySixConsecutiveGoodPeriods)
{
    Harness h;
    std::vector<double> counter{0};
    while (h.out[29] != 1 && h.steps < 4000) {
        h.step();
        counter.push_back(h.c().pll.pllLockCounter);
    }
    ASSERT_EQ(h.out[29], 1);
    const size_t n = counter.size() - 1;
    ASSERT_GE(n, 66u);
    for (size_t i = 0; i <= 66; ++i) EXPECT_EQ(counter[n - 66 + i], static_cast<double>(i)) << "step " << n - 66 + i;

    // Starting from phase 0 the loop overshoots once and may drop the lock; once the
    // start-up swing has settled it stays locked.
    h.run(3000 - h.steps);
    for (int i = 0; i < 4000; ++i) {
        h.step();
        ASSERT_EQ(h.out[29], 1) << "step " << h.steps;
    }
}

TEST(PhaseHistory, IndexRunsZeroToEightyFiveAndEightyFiveStoresNothing)
{
    Harness h;
    QM47Ctrl& c = h.c();
    auto phaseOf = [](int call) { return 0.001 * (call + 1); };
    auto heldOf = [](int call) { return 1e-6 * (call + 1); };
    for (int call = 0; call <= 86; ++call) {
        ASSERT_EQ(c.pll.phaseHistoryIndex, call % 86) << "call " << call;
        c.pll.pllPhase = phaseOf(call);
        c.pll.pllHeldFrequency = heldOf(call);
        c.StorePhaseHistory();
        if (call == 85) {
            // The call at index 85 wrote no entry; entry k holds call k.
            for (int k = 0; k < kPhaseHistoryLength; ++k) {
                ASSERT_EQ(c.pll.phaseHistory[k].phase, phaseOf(k)) << "entry " << k;
                ASSERT_EQ(c.pll.phaseHistory[k].heldFrequency, heldOf(k)) << "entry " << k;
            }
        }
    }
    EXPECT_EQ(c.pll.phaseHistoryIndex, 1);
    EXPECT_EQ(c.pll.phaseHistory[0].phase, phaseOf(86));
    EXPECT_EQ(c.pll.phaseHistory[0].heldFrequency, heldOf(86));
}

// A hold trigger makes the PLL restart from the entry stored 86 periods earlier,
// extrapolated over those periods with the held frequency it has at the trigger.
TEST(PhaseHistory, TriggerRecallsTheExtrapolatedEntry)
{
    const struct {
        const char* name;
        double index;
        double held;        // at the trigger
        double entryPhase;
        double entryHeld;
        double expectedPhase;
    } cases[] = {
        {"0.9 + 0.645 folds to 0.545", 17, 0, 0.9, 0.0012, fold((0.0075 + 0) * 86 + 0.9)},
        {"no fold", 3, 0.001, 0.2, 0.0003, (0.0075 + 0.001) * 86 + 0.2},
        {"largest held frequency", 84, kIntegratorLimit + 6.3e-7, 0.99, -0.0002,
         fold((0.0075 + (kIntegratorLimit + 6.3e-7)) * 86 + 0.99)},
        {"two cycles or more end at 1.0", 0, 0, 1.5, 0, 1.0},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        Harness h;
        QM47Ctrl& c = h.c();
        const int i = static_cast<int>(tc.index);
        c.pll.phaseHistoryIndex = tc.index;
        c.pll.phaseHistory[i] = {tc.entryPhase, tc.entryHeld};
        c.pll.pllHeldFrequency = tc.held;
        c.pll.pllPhase = 0.37;
        c.pll.pllError = 0.5; // no effect on a recall
        c.presence.allLineVoltagesLost = 1;
        c.presence.phaseHoldTrigger = 1;
        c.RunPll();
        EXPECT_EQ(c.pll.pllPhase, tc.expectedPhase);
        EXPECT_EQ(c.pll.pllHeldFrequency, tc.entryHeld);
        // The same entry then stores the restored values.
        EXPECT_EQ(c.pll.phaseHistory[i].phase, c.pll.pllPhase);
        EXPECT_EQ(c.pll.phaseHistory[i].heldFrequency, tc.entryHeld);
        EXPECT_EQ(c.pll.phaseHistoryIndex, tc.index + 1);
    }
    EXPECT_NEAR(fold((0.0075 + 0) * 86 + 0.9), 0.545, 1e-12);
}

TEST(PhaseHistory, RecallAtIndexEightyFiveLeavesPhaseAndHeldFrequency)
{
    Harness h;
    QM47Ctrl& c = h.c();
    for (auto& e : c.pll.phaseHistory) e = {0.4, 0.0002};
    c.pll.phaseHistoryIndex = 85;
    c.pll.pllPhase = 0.3;
    c.pll.pllHeldFrequency = 0.001;

    c.RecallPhaseHistory();
    EXPECT_EQ(c.pll.pllPhase, 0.3);
    EXPECT_EQ(c.pll.pllHeldFrequency, 0.001);

    // Inside the loop: no recall and no advance in that period.
    c.presence.allLineVoltagesLost = 1;
    c.presence.phaseHoldTrigger = 1;
    c.RunPll();
    EXPECT_EQ(c.pll.pllPhase, 0.3);
    EXPECT_EQ(c.pll.pllHeldFrequency, 0.001);
    EXPECT_EQ(c.pll.phaseHistoryIndex, 0);
    for (const auto& e : c.pll.phaseHistory) ASSERT_EQ(e.phase, 0.4);
}

TEST(PhaseHistory, TriggerInTheFirstPeriodRecallsAnEmptyRing)
{
    Harness h;
    h.c().presence.allLineVoltagesLost = 1;
    h.c().presence.phaseHoldTrigger = 1;
    h.step();
    EXPECT_EQ(h.c().pll.pllPhase, (0.0075 + 0.0) * 86 + 0.0);
    EXPECT_NEAR(h.c().pll.pllPhase, 0.645, 1e-15);
    EXPECT_EQ(h.c().pll.pllHeldFrequency, 0);
}

// Whole control steps: all three line voltages collapse during current control. The
// presence detection raises the total-loss flag and the one-call trigger; the next
// period restores the phase from the history, and from then on the phase free-runs
// at the nominal step plus the held frequency.
TEST(PhaseHold, TotalLossDuringCurrentControlRecallsHistoryThenFreeRuns)
{
    Harness h;
    ASSERT_TRUE(runToCurrentControl(h));
    h.run(500);
    ASSERT_EQ(h.c().pll.pllLocked, 1);
    QM47Ctrl& c = h.c();

    h.grid.positivePu = 0;
    while (h.out[22] != 1 && h.steps < 20000) h.step();
    ASSERT_EQ(h.out[22], 1);
    ASSERT_EQ(c.presence.phaseHoldTrigger, 1);

    const int index = static_cast<int>(c.pll.phaseHistoryIndex);
    const double held = c.pll.pllHeldFrequency;
    const double phase = c.pll.pllPhase;
    double expected = phase;
    double expectedHeld = held;
    if (index <= 84) {
        expected = fold((0.0075 + held) * 86 + c.pll.phaseHistory[index].phase);
        expectedHeld = c.pll.phaseHistory[index].heldFrequency;
    }
    h.step();
    EXPECT_EQ(c.pll.pllPhase, expected);
    EXPECT_EQ(c.pll.pllHeldFrequency, expectedHeld);
    EXPECT_EQ(c.presence.phaseHoldTrigger, 0);
    EXPECT_EQ(h.out[22], 1);

    for (int i = 0; i < 100; ++i) {
        const double before = c.pll.pllPhase;
        h.step();
        ASSERT_EQ(c.pll.pllPhase, fold((0.0075 + expectedHeld) + before)) << "hold period " << i;
        ASSERT_EQ(c.pll.pllHeldFrequency, expectedHeld);
    }
}
