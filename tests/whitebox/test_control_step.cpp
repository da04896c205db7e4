// The control step: time gating of the step entry, start-up counter, enable
// condition, voltage ramp, current-control entry and the disabled branch.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "support/foundation_helpers.h"
#include "support/harness.h"

namespace {

using qm47test::Harness;
using qm47test::sameBits;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

void expectModulationOutputsZero(const double* out)
{
    for (int i = 0; i <= 8; ++i) EXPECT_TRUE(sameBits(out[i], 0.0)) << "element " << i << " = " << out[i];
}

// ---------------------------------------------------------------------------------
// Step entry

// With a host step of 1 ms every call runs one control step, and the time the steps
// have reached is the running sum of control periods, however far behind the host.
TEST(ControlStepEntry, SlowHostAdvancesByRepeatedAdditionOfThePeriod)
{
    Harness h;
    double reached = 0;
    for (int n = 1; n <= 200; ++n) {
        h.grid.phaseVoltagesKv(h.in);
        h.c().Step(h.in, h.out, n * 0.001);
        reached = reached + 0.00015;
        ASSERT_EQ(h.c().lastRunTime, reached) << "call " << n;
        ASSERT_EQ(h.out[26], n) << "call " << n;
    }
}

// ---------------------------------------------------------------------------------
// Start-up and enable condition

TEST(ControlStepStartup, CounterCountsToFiveThousandAndTheFirstRampStepIsTheFiveThousandth)
{
    Harness h;
    h.in[17] = 1;
    for (long n = 1; n <= 5100; ++n) {
        h.step();
        const QM47Ctrl& c = h.c();
        ASSERT_EQ(h.out[26], n < 5000 ? n : 5000) << "step " << n;
        ASSERT_EQ(c.prot.overVoltageTrip + c.prot.underVoltageTrip + c.prot.overFrequencyTrip + c.prot.underFrequencyTrip
                      + c.prot.dcOverVoltageTrip + c.prot.dcUnderVoltageTrip + c.island.islandingTrip,
                  0)
            << "a trip at step " << n << " would hide the start-up delay";
        if (n < 5000) {
            ASSERT_EQ(h.out[10], 0) << "step " << n;
            ASSERT_EQ(h.out[9], 0) << "step " << n;
            for (int i = 0; i <= 8; ++i) ASSERT_TRUE(sameBits(h.out[i], 0.0)) << "step " << n << ", element " << i;
        } else if (n == 5000) {
            EXPECT_EQ(h.out[10], 1);
            EXPECT_EQ(h.out[9], 0);
            EXPECT_EQ(c.step.voltageRampDone, 0);
            EXPECT_EQ(c.step.voltageFeedForwardD, 0.0003) << "the ramp starts from 0";
        } else {
            ASSERT_EQ(h.out[10], 1) << "step " << n;
        }
    }
}

TEST(ControlStepStartup, RunCommandMustBeExactlyOne)
{
    struct Case {
        double run;
        bool enabled;
    };
    const Case cases[] = {{1, true}, {0, false}, {0.999, false}, {1.0000000000000002, false},
                          {2, false}, {-1, false}, {kNaN, false}};
    for (const Case& k : cases) {
        SCOPED_TRACE(testing::Message() << "run command " << k.run);
        Harness h;
        h.run(200);
        h.c().step.startupCounter = 4998; // the next step is the 5000th
        h.in[17] = k.run;
        for (int n = 0; n < 3; ++n) {
            h.step();
            EXPECT_EQ(h.c().step.controlEnabled, n >= 1 && k.enabled ? 1 : 0) << "step " << n;
        }
        if (!k.enabled) expectModulationOutputsZero(h.out);
    }
}

// The DC-link and islanding trips hold without restarting the start-up delay, so
// each of them alone must keep the converter off.
TEST(ControlStepStartup, LatchedTripDisables)
{
    struct Case {
        const char* name;
        void (*set)(QM47Ctrl&);
        double (*flag)(const QM47Ctrl&);
    };
    const Case cases[] = {
        {"dcOverVoltageTrip",
         [](QM47Ctrl& c) {
             c.prot.dcOverVoltageTrip = 1;
             c.prot.dcOverVoltageCounter = 1000;
         },
         [](const QM47Ctrl& c) { return c.prot.dcOverVoltageTrip; }},
        {"dcUnderVoltageTrip",
         [](QM47Ctrl& c) {
             c.prot.dcUnderVoltageTrip = 1;
             c.prot.dcUnderVoltageCounter = 1000;
         },
         [](const QM47Ctrl& c) { return c.prot.dcUnderVoltageTrip; }},
        {"islandingTrip",
         [](QM47Ctrl& c) {
             c.island.islandingTrip = 1;
             c.step.voltageRampDone = 1; // islanding detection keeps its trip only while armed for current control
         },
         [](const QM47Ctrl& c) { return c.island.islandingTrip; }},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        Harness h;
        h.in[17] = 1;
        h.in[22] = 1;
        h.run(200);
        h.c().step.startupCounter = 5000;
        h.step();
        ASSERT_EQ(h.c().step.controlEnabled, 1) << "enabled before the trip";
        k.set(h.c());
        h.step();
        ASSERT_EQ(k.flag(h.c()), 1) << "the trip should still stand after the monitors ran";
        EXPECT_EQ(h.c().step.startupCounter, 5000);
        EXPECT_EQ(h.c().step.controlEnabled, 0);
        EXPECT_EQ(h.out[10], 0);
        expectModulationOutputsZero(h.out);
    }
}

// ---------------------------------------------------------------------------------
// Voltage ramp

class ControlStepRamp : public testing::Test {
protected:
    Harness h;

    void SetUp() override
    {
        h.in[17] = 1;
        h.run(5000); // start-up delay over, first ramp step done
        ASSERT_EQ(h.c().step.controlEnabled, 1);
        ASSERT_EQ(h.c().step.voltageRampDone, 0);
        h.run(10);
    }

    // The grid magnitude the next step will measure: the feed-forward is not read
    // before the ramp, so a copy of the instance stepped with the same inputs sees it.
    double nextMagnitude()
    {
        QM47Ctrl probe = h.c();
        double in[51];
        double out[40];
        std::memcpy(in, h.in, sizeof in);
        h.grid.phaseVoltagesKv(in);
        probe.ControlStep(in, out);
        return probe.seq.posSeqMagnitudeFast;
    }
};

TEST_F(ControlStepRamp, FeedForwardMovesByTheRampStepOrFinishesExactly)
{
    struct Case {
        const char* name;
        double offset; // feed-forward before the step, relative to the next magnitude
        bool finishes;
    };
    const Case cases[] = {
        {"far below", -0.01, false}, {"just beyond one step below", -0.00031, false},
        {"far above", 0.01, false},  {"within one step below", -0.0002, true},
        {"within one step above", 0.0003 * 0.999, true},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        QM47Ctrl saved = h.c();
        const double m = nextMagnitude();
        const double before = m + k.offset;
        QM47Ctrl& c = h.c();
        c.step.voltageFeedForwardD = before;
        h.grid.phaseVoltagesKv(h.in);
        c.ControlStep(h.in, h.out);
        ASSERT_EQ(c.seq.posSeqMagnitudeFast, m);
        if (k.finishes) {
            EXPECT_EQ(c.step.voltageFeedForwardD, m);
            EXPECT_EQ(c.step.voltageRampDone, 1);
        } else {
            EXPECT_EQ(c.step.voltageFeedForwardD, k.offset < 0 ? before + 0.0003 : before - 0.0003);
            EXPECT_EQ(c.step.voltageRampDone, 0);
        }
        EXPECT_EQ(c.step.currentControlRunning, 0);
        EXPECT_EQ(h.out[9], 0);
        EXPECT_EQ(h.out[10], 1);
        h.c() = saved;
    }
}

TEST_F(ControlStepRamp, FeedForwardEqualToTheMagnitudeDoesNotFinish)
{
    const double m = nextMagnitude();
    h.c().step.voltageFeedForwardD = m;
    h.step();
    EXPECT_EQ(h.c().step.voltageFeedForwardD, m);
    EXPECT_EQ(h.c().step.voltageRampDone, 0);
}

TEST_F(ControlStepRamp, RampStepHoldsControllersAtZero)
{
    CurrentControlState& cc = h.c().cc;
    cc.currentIntegralD = 0.3;
    cc.currentIntegralQ = -0.2;
    cc.currentKp = 0.4;
    cc.currentKi = 0.01;
    cc.reactiveRefTarget = 0.5;
    cc.currentRefD = 0.7;
    cc.currentRefQ = -0.6;
    h.c().step.currentControlRunning = 1;
    h.c().avg.prefaultAverageRestarted = 1;
    h.step();
    EXPECT_EQ(h.c().step.voltageRampDone, 0);
    for (double v : {cc.currentIntegralD, cc.currentIntegralQ, cc.currentKp, cc.currentKi, cc.reactiveRefTarget,
                     cc.currentRefD, cc.currentRefQ, h.c().step.currentControlRunning,
                     h.c().avg.prefaultAverageRestarted}) {
        EXPECT_EQ(v, 0);
    }
    // The modulator runs in ramp steps and its compare values reach the outputs.
    EXPECT_EQ(h.out[0], h.c().svm.compareUpper[0]);
    EXPECT_EQ(h.out[5], h.c().svm.compareLower[2]);
}

TEST_F(ControlStepRamp, CurrentControlStartsTheStepAfterTheRampFinished)
{
    h.c().step.voltageFeedForwardD = nextMagnitude() - 0.0001;
    h.step();
    ASSERT_EQ(h.c().step.voltageRampDone, 1);
    EXPECT_EQ(h.c().step.currentControlRunning, 0);
    EXPECT_EQ(h.c().cc.currentKp, 0);

    h.step();
    const QM47Ctrl& c = h.c();
    EXPECT_EQ(c.step.currentControlRunning, 1);
    EXPECT_EQ(h.out[9], 1);
    EXPECT_EQ(c.cc.currentKp, 0.4);
    EXPECT_EQ(c.cc.currentKi, 0.01);
    EXPECT_EQ(c.step.voltageFeedForwardD, c.seq.posSeqMagnitudeFast) << "no line is recovering";
}

// ---------------------------------------------------------------------------------
// Disabled branch

// Every state variable starts with a recognisable value; one disabled step on a
// driven grid must clear exactly the controller reset list. Everything else is either
// untouched or recomputed by the stages that run in every step, which a copy run
// through those stages alone reproduces.
TEST(ControlStepDisabled, ClearsExactlyTheResetList)
{
    Harness h;
    h.run(100);
    qm47test::fillState(h.c());
    QM47Ctrl& c = h.c();
    const QM47Ctrl before = c;
    h.grid.phaseVoltagesKv(h.in);
    h.in[17] = 0;

    // The stages that run in every step, in their order, on a copy.
    QM47Ctrl common = before;
    common.LoadInputs(h.in);
    common.SelectRating();
    common.MeasureGrid();
    common.step.startupCounter = common.step.startupCounter + 1;
    if (common.step.startupCounter >= 5000) common.step.startupCounter = 5000;
    common.MonitorProtections();
    common.DetectIslanding();
    common.RunPll();

    c.ControlStep(h.in, h.out);

    const std::vector<std::pair<const char*, const double*>> cleared = {
        {"voltageRampDone", &c.step.voltageRampDone},   {"currentRefD", &c.cc.currentRefD},
        {"currentRefQ", &c.cc.currentRefQ},             {"reactiveRefRamped", &c.cc.reactiveRefRamped},
        {"currentIntegralD", &c.cc.currentIntegralD},   {"currentIntegralQ", &c.cc.currentIntegralQ},
        {"currentRefDRamp", &c.cc.currentRefDRamp},     {"voltageFeedForwardD", &c.step.voltageFeedForwardD},
        {"currentControlRunning", &c.step.currentControlRunning},
        {"prefaultAverageRestarted", &c.avg.prefaultAverageRestarted},
        {"notchDIn1", &c.cc.notchDIn1},                 {"notchDIn2", &c.cc.notchDIn2},
        {"notchDOut1", &c.cc.notchDOut1},               {"notchDOut2", &c.cc.notchDOut2},
        {"notchQIn1", &c.cc.notchQIn1},                 {"notchQIn2", &c.cc.notchQIn2},
        {"notchQOut1", &c.cc.notchQOut1},               {"notchQOut2", &c.cc.notchQOut2},
        {"controlEnabled", &c.step.controlEnabled},
    };
    for (const auto& [name, v] : cleared) EXPECT_EQ(*v, 0) << name;

    // A representative set the reset leaves alone: ride-through flags and windows,
    // targets, ramp steps, gains, filtered currents, voltage references and commands,
    // compare values, balancing, line-presence decisions, reactive-mode memories.
    const std::vector<std::pair<const char*, const double*>> kept = {
        {"lvActive", &c.frt.lvActive},
        {"hvActive", &c.frt.hvActive},
        {"lvRecoveryActive", &c.frt.lvRecoveryActive},
        {"lvRecoveryCounter", &c.frt.lvRecoveryCounter},
        {"hvRecoveryCounter", &c.frt.hvRecoveryCounter},
        {"activeCurrentBoundLv", &c.frt.activeCurrentBoundLv},
        {"currentRefDTarget", &c.cc.currentRefDTarget},
        {"reactiveRefTarget", &c.cc.reactiveRefTarget},
        {"activeCurrentSetpoint", &c.cc.activeCurrentSetpoint},
        {"activeRampStep", &c.cc.activeRampStep},
        {"reactiveRampStep", &c.cc.reactiveRampStep},
        {"perturbationRamped", &c.cc.perturbationRamped},
        {"currentKp", &c.cc.currentKp},
        {"currentKi", &c.cc.currentKi},
        {"currentDFiltered", &c.cc.currentDFiltered},
        {"currentQFiltered", &c.cc.currentQFiltered},
        {"voltageRefD", &c.cc.voltageRefD},
        {"voltageRefQ", &c.cc.voltageRefQ},
        {"voltageCmdAlpha", &c.cc.voltageCmdAlpha},
        {"voltageCmdBeta", &c.cc.voltageCmdBeta},
        {"compareUpperA", &c.svm.compareUpper[0]},
        {"compareLowerC", &c.svm.compareLower[2]},
        {"npIntegrator", &c.np.npIntegrator},
        {"npOffset", &c.np.npOffset},
        {"lowVoltageCounter[0]", &c.presence.lowVoltageCounter[0]},
        {"lineVoltageLost[1]", &c.presence.lineVoltageLost[1]},
        {"lineVoltageRecovering[2]", &c.presence.lineVoltageRecovering[2]},
        {"allRecoveryCounter", &c.presence.allRecoveryCounter},
        {"droopIntegral", &c.modes.droopIntegral},
    };
    for (const auto& [name, v] : kept) {
        const std::size_t i = qm47test::stateIndex(c, *v);
        EXPECT_EQ(*v, qm47test::fillValue(i)) << name;
    }

    // Nothing beyond the list differs from what the every-step stages produce.
    std::vector<bool> isCleared(qm47test::stateCount(c), false);
    for (const auto& entry : cleared) isCleared[qm47test::stateIndex(c, *entry.second)] = true;
    const double* got = qm47test::stateBegin(c);
    const double* ref = qm47test::stateBegin(common);
    int differences = 0;
    for (std::size_t i = 0; i < qm47test::stateCount(c); ++i) {
        if (isCleared[i] || sameBits(got[i], ref[i])) continue;
        if (++differences <= 10) {
            ADD_FAILURE() << "state variable #" << i << " is " << got[i] << ", the every-step stages give " << ref[i];
        }
    }
    EXPECT_EQ(differences, 0);
    expectModulationOutputsZero(h.out);
}

// Dropping the run command in current control: zeros in place of the compare values,
// which the state keeps; enabling again starts a new ramp from 0.
TEST(ControlStepDisabled, RunCommandDroppedDuringCurrentControl)
{
    Harness h;
    h.in[17] = 1;
    h.in[15] = 2000;
    h.run(9000);
    ASSERT_EQ(h.c().step.currentControlRunning, 1);
    ASSERT_NE(h.c().cc.currentIntegralD, 0);
    const ModulatorState compares = h.c().svm;

    h.in[17] = 0;
    h.step();
    EXPECT_EQ(h.out[10], 0);
    EXPECT_EQ(h.out[9], 0);
    expectModulationOutputsZero(h.out);
    EXPECT_EQ(std::memcmp(&h.c().svm, &compares, sizeof compares), 0) << "the modulator did not run";
    EXPECT_EQ(h.c().cc.currentIntegralD, 0);
    EXPECT_EQ(h.c().cc.notchQOut1, 0);

    h.in[17] = 1;
    h.step();
    EXPECT_EQ(h.out[10], 1);
    EXPECT_EQ(h.c().step.voltageRampDone, 0);
    EXPECT_EQ(h.c().step.voltageFeedForwardD, 0.0003);
}

// The loss/return decisions on the line voltages are made in current-control steps
// only: with all three lines lost, their counters stay put while the converter is
// disabled or ramping, and start counting once current control runs.
TEST(ControlStepDisabled, LinePresenceDecidedOnlyInCurrentControl)
{
    Harness h;
    h.grid.positivePu = 0;

    auto expectUndecided = [&](const char* state) {
        for (int k = 0; k < 3; ++k) {
            EXPECT_EQ(h.c().presence.lowVoltageCounter[k], 0) << state << ", line " << k;
            EXPECT_EQ(h.c().presence.lineVoltageLost[k], 0) << state << ", line " << k;
        }
        EXPECT_EQ(h.out[22], 0) << state;
    };

    h.run(30);
    ASSERT_EQ(h.c().step.controlEnabled, 0);
    expectUndecided("disabled");

    h.in[17] = 1;
    h.c().step.startupCounter = 5000;
    h.step();
    h.c().step.voltageFeedForwardD = 1.0; // far from the lost grid: the ramp goes on
    h.run(30);
    ASSERT_EQ(h.c().step.controlEnabled, 1);
    ASSERT_EQ(h.c().step.voltageRampDone, 0);
    expectUndecided("voltage ramp");

    h.c().step.voltageRampDone = 1;
    h.run(13);
    ASSERT_EQ(h.c().step.currentControlRunning, 1);
    for (int k = 0; k < 3; ++k) EXPECT_EQ(h.c().presence.lineVoltageLost[k], 1) << "line " << k;
    EXPECT_EQ(h.out[22], 1);
}

} // namespace
