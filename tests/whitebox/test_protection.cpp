// Protection monitors: DC-link over- and under-voltage, the staged line-voltage and
// frequency monitors with their start-up gate, and the lockout of the converter after
// a trip.
#include <gtest/gtest.h>

#include <ostream>

#include <cmath>
#include <limits>
#include <cstring>
#include <random>

#include "support/harness.h"

namespace {

using qm47test::Harness;

constexpr double kPeriodsPerMs = 6.666666666666667;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// One controller whose measured quantities are set by hand and whose monitors are
// called alone, with the start-up counter advanced before each call as a control step
// does.
class ProtectionMonitors : public ::testing::Test {
protected:
    Harness h;
    QM47Ctrl& c = h.c();

    void SetUp() override
    {
        load();
        healthyGrid();
        c.step.startupCounter = 5000;
    }

    // Settings from h.in into the state, as the start of a control step does.
    void load()
    {
        c.LoadInputs(h.in);
        c.SelectRating();
        c.ScaleInputs();
    }

    // Rated line voltages at 50 Hz and a DC link well inside both DC-link bands.
    void healthyGrid()
    {
        for (double& r : c.avg.lineVoltageRmsFiltered) r = 1.0;
        c.seq.gridFrequency = 50;
        c.seq.posSeqMagnitudeSlow = 0.816496580927726;
        c.meas.dcVoltageKvSlow = 1.1;
    }

    void monitor()
    {
        c.step.startupCounter += 1;
        if (c.step.startupCounter >= 5000) c.step.startupCounter = 5000;
        c.MonitorProtections();
    }
};

TEST_F(ProtectionMonitors, DcOverVoltageTripsAfterOneSecondAndReleasesAfterAnother)
{
    ProtectionState& p = c.prot;
    c.meas.dcVoltageKvSlow = 1.6;
    for (int n = 1; n < 6667; ++n) {
        monitor();
        ASSERT_EQ(p.dcOverVoltageCounter, n);
        ASSERT_EQ(p.dcOverVoltageTrip, 0) << "step " << n;
    }
    monitor();
    EXPECT_EQ(p.dcOverVoltageTrip, 1);
    EXPECT_EQ(p.dcOverVoltageCounter, 6666.666666666667);
    // The DC-link monitors do not restart the start-up delay.
    EXPECT_EQ(c.step.startupCounter, 5000);

    // Further steps above the level hold the counter at its limit.
    monitor();
    EXPECT_EQ(p.dcOverVoltageCounter, 6666.666666666667);

    // The flag latches until the counter has counted all the way down again.
    c.meas.dcVoltageKvSlow = 1.4;
    for (int n = 1; n <= 6666; ++n) {
        monitor();
        ASSERT_EQ(p.dcOverVoltageTrip, 1) << "release step " << n;
    }
    EXPECT_GT(p.dcOverVoltageCounter, 0);
    monitor();
    EXPECT_EQ(p.dcOverVoltageTrip, 0);
    EXPECT_EQ(p.dcOverVoltageCounter, 0);
}

TEST_F(ProtectionMonitors, DcOverVoltageCounterMovesOnlyOutsideTheHysteresisBand)
{
    const struct {
        double kv;
        double perStep;
    } cases[] = {
        {1.55, +1}, {1.6, +1}, {1.5499999999, 0}, {1.52, 0}, {1.5000000001, 0}, {kNaN, 0}, {1.5, -1}, {1.2, -1},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.kv);
        // Part way through a release: the flag is still latched.
        c.prot.dcOverVoltageCounter = 3000;
        c.prot.dcOverVoltageTrip = 1;
        c.meas.dcVoltageKvSlow = k.kv;
        for (int n = 0; n < 50; ++n) monitor();
        EXPECT_EQ(c.prot.dcOverVoltageCounter, 3000 + 50 * k.perStep);
        EXPECT_EQ(c.prot.dcOverVoltageTrip, 1);
    }
}

TEST_F(ProtectionMonitors, DcUnderVoltageTripsAfterThreeSecondsWithTwentyVoltRelease)
{
    ProtectionState& p = c.prot;
    // The DC link has to stay above the peak of the grid's line voltage.
    const double limit = (c.rating.ratedVoltage * c.seq.posSeqMagnitudeSlow) * 1.732050807569;
    ASSERT_NEAR(limit, 975.8, 0.1); // about sqrt(2) x 690 V at rated grid voltage

    c.meas.dcVoltageKvSlow = (limit - 0.5) / 1000;
    for (int n = 1; n < 20000; ++n) {
        monitor();
        ASSERT_EQ(p.dcUnderVoltageTrip, 0) << "step " << n;
    }
    monitor();
    EXPECT_EQ(p.dcUnderVoltageTrip, 1);
    EXPECT_EQ(p.dcUnderVoltageCounter, 20000);
    EXPECT_EQ(c.step.startupCounter, 5000);

    // Back above the limit but within the 20 V hysteresis: nothing moves.
    for (double above : {0.5, 10.0, 19.5}) {
        c.meas.dcVoltageKvSlow = (limit + above) / 1000;
        for (int n = 0; n < 100; ++n) monitor();
        EXPECT_EQ(p.dcUnderVoltageCounter, 20000) << above << " V above";
        EXPECT_EQ(p.dcUnderVoltageTrip, 1);
    }

    // 20 V or more above the limit: 20000 steps to release.
    c.meas.dcVoltageKvSlow = (limit + 20.5) / 1000;
    for (int n = 1; n < 20000; ++n) {
        monitor();
        ASSERT_EQ(p.dcUnderVoltageTrip, 1) << "release step " << n;
    }
    monitor();
    EXPECT_EQ(p.dcUnderVoltageTrip, 0);
    EXPECT_EQ(p.dcUnderVoltageCounter, 0);
}

// One stage of a line-voltage or frequency monitor with a delay of 150 ms (limit
// 1000 control periods): `enter` puts the measured quantity at its level, `leave` just
// beyond it.
struct StageCase {
    const char* name;
    int delayInput;
    int marginInput; // -1: the stage's level is left as set
    double margin;
    void (*enter)(QM47Ctrl&);
    void (*leave)(QM47Ctrl&);
    double ProtectionState::*flag;
    double (ProtectionState::*counters)[3];
    int stage;          // 0..2
    bool frequency;     // counts down by a tenth of its limit, else by 1 ms
};

// Test output names the case instead of dumping its bytes.
void PrintTo(const StageCase& c, std::ostream* os) { *os << c.name; }


const StageCase kStageCases[] = {
    {"OverVoltage3", 36, -1, 0, [](QM47Ctrl& c) { c.avg.lineVoltageRmsFiltered[1] = 1.3; },
     [](QM47Ctrl& c) { c.avg.lineVoltageRmsFiltered[1] = 1.29; }, &ProtectionState::overVoltageTrip,
     &ProtectionState::overVoltageCounter, 2, false},
    {"UnderVoltage3", 30, -1, 0, [](QM47Ctrl& c) { c.avg.lineVoltageRmsFiltered[2] = 0.2; },
     [](QM47Ctrl& c) { c.avg.lineVoltageRmsFiltered[2] = 0.21; }, &ProtectionState::underVoltageTrip,
     &ProtectionState::underVoltageCounter, 2, false},
    {"UnderFrequency3", 42, 41, 3.5, [](QM47Ctrl& c) { c.seq.gridFrequency = 46.5; },
     [](QM47Ctrl& c) { c.seq.gridFrequency = 46.6; }, &ProtectionState::underFrequencyTrip,
     &ProtectionState::underFrequencyCounter, 2, true},
    {"OverFrequency2", 46, 45, 2.5, [](QM47Ctrl& c) { c.seq.gridFrequency = 52.5; },
     [](QM47Ctrl& c) { c.seq.gridFrequency = 52.4; }, &ProtectionState::overFrequencyTrip,
     &ProtectionState::overFrequencyCounter, 1, true},
};

class ProtectionStage : public ProtectionMonitors, public ::testing::WithParamInterface<StageCase> {};

TEST_P(ProtectionStage, TripsAtItsDelayRestartsTheStartupDelayAndClearsOneStepAfter)
{
    const StageCase& s = GetParam();
    h.in[s.delayInput] = 150;
    if (s.marginInput >= 0) h.in[s.marginInput] = s.margin;
    load();
    const double limit = 150 * kPeriodsPerMs;
    ASSERT_EQ(limit, 1000);
    const double decrement = s.frequency ? 0.1 * limit : kPeriodsPerMs;
    double& counter = (c.prot.*s.counters)[s.stage];
    double& flag = c.prot.*s.flag;

    s.enter(c);
    for (int n = 1; n < 1000; ++n) {
        monitor();
        ASSERT_EQ(counter, n);
        ASSERT_EQ(flag, 0) << "step " << n;
        ASSERT_EQ(c.step.startupCounter, 5000);
    }
    monitor();
    EXPECT_EQ(flag, 1);
    EXPECT_EQ(counter, limit);
    EXPECT_EQ(c.step.startupCounter, 2500);
    // Every tripped step sets the start-up counter back again.
    for (int n = 0; n < 3; ++n) {
        monitor();
        EXPECT_EQ(flag, 1);
        EXPECT_EQ(counter, limit);
        EXPECT_EQ(c.step.startupCounter, 2500);
    }

    s.leave(c);
    monitor();
    EXPECT_EQ(flag, 0);
    EXPECT_EQ(counter, limit - decrement);
    EXPECT_EQ(c.step.startupCounter, 2501);

    // Back at the level, the stage counts up from where it was without tripping.
    s.enter(c);
    monitor();
    EXPECT_EQ(counter, limit - decrement + 1);
    EXPECT_EQ(flag, 0);

    // Outside the level the counter falls by its decrement per step and is set to 0 by
    // the first decrement that would take it below 0.
    s.leave(c);
    double previous = counter;
    int steps = 0;
    while (counter > 0 && steps < 1000) {
        monitor();
        ++steps;
        if (previous >= decrement) {
            ASSERT_EQ(counter, previous - decrement) << "release step " << steps;
        } else {
            ASSERT_EQ(counter, 0) << "release step " << steps;
        }
        ASSERT_EQ(flag, 0);
        previous = counter;
    }
    EXPECT_EQ(counter, 0);
    EXPECT_EQ(steps, s.frequency ? 10 : 150);
    monitor();
    EXPECT_EQ(counter, 0);
}

INSTANTIATE_TEST_SUITE_P(Stages, ProtectionStage, ::testing::ValuesIn(kStageCases),
                         [](const ::testing::TestParamInfo<StageCase>& info) { return info.param.name; });

TEST_F(ProtectionMonitors, UnderVoltageCounterFallsByOneMillisecondPerStepToZero)
{
    // 1000 steps below the first level (its limit is 13333), then rated voltage.
    c.avg.lineVoltageRmsFiltered[0] = 0.8;
    for (int n = 0; n < 1000; ++n) monitor();
    ASSERT_EQ(c.prot.underVoltageCounter[0], 1000);
    EXPECT_EQ(c.prot.underVoltageCounter[1], 0);
    EXPECT_EQ(c.prot.underVoltageTrip, 0);

    c.avg.lineVoltageRmsFiltered[0] = 1.0;
    double expected = 1000;
    int steps = 0;
    while (expected > 0 && steps < 200) {
        monitor();
        ++steps;
        expected -= 6.666666666666667;
        if (expected < 0) expected = 0;
        ASSERT_EQ(c.prot.underVoltageCounter[0], expected) << "step " << steps;
    }
    // 150 decrements leave a rounding residue just above 0; the 151st would go below.
    EXPECT_EQ(steps, 151);
    monitor();
    EXPECT_EQ(c.prot.underVoltageCounter[0], 0);
}

TEST_F(ProtectionMonitors, FrequencyStagesRunOnlyWhileEveryLineVoltageIsAtLeastHalfRated)
{
    // A stage with no delay would trip in every step in which the frequency stages run.
    h.in[38] = 0;
    load();
    const struct {
        double lowestLine;
        bool run;
    } cases[] = {{0.49, false}, {0.0, false}, {kNaN, false}, {0.5, true}, {0.9, true}};
    for (const auto& k : cases) {
        for (double f : {40.0, 60.0}) {
            SCOPED_TRACE(testing::Message() << "line " << k.lowestLine << ", " << f << " Hz");
            for (int i = 0; i < 3; ++i) {
                c.prot.underFrequencyCounter[i] = 10;
                c.prot.overFrequencyCounter[i] = 10;
            }
            c.prot.underFrequencyTrip = 1;
            c.prot.overFrequencyTrip = 1;
            c.avg.lineVoltageRmsFiltered[1] = k.lowestLine;
            c.seq.gridFrequency = f;
            monitor();
            const ProtectionState& p = c.prot;
            if (k.run) {
                // The stage without delay trips whatever the frequency.
                EXPECT_EQ(p.underFrequencyTrip, 1);
                EXPECT_EQ(p.overFrequencyTrip, 0);
                EXPECT_EQ(p.underFrequencyCounter[1], f < 50 ? 11 : 0);
                EXPECT_EQ(p.overFrequencyCounter[2], f > 50 ? 11 : 0);
            } else {
                EXPECT_EQ(p.underFrequencyTrip, 0);
                EXPECT_EQ(p.overFrequencyTrip, 0);
                for (int i = 0; i < 3; ++i) {
                    EXPECT_EQ(p.underFrequencyCounter[i], 0);
                    EXPECT_EQ(p.overFrequencyCounter[i], 0);
                }
            }
        }
    }
}

TEST_F(ProtectionMonitors, StartupGateClearsTheStagesAndLeavesTheDcLinkMonitorsAlone)
{
    const struct {
        double before; // start-up counter before the step's increment
        bool gated;
    } cases[] = {{0, true}, {2498, true}, {kNaN, true}, {2499, false}};
    for (const auto& k : cases) {
        SCOPED_TRACE(k.before);
        ProtectionState& p = c.prot;
        for (int i = 0; i < 3; ++i) {
            p.overVoltageCounter[i] = p.underVoltageCounter[i] = 5;
            p.underFrequencyCounter[i] = p.overFrequencyCounter[i] = 5;
        }
        p.overVoltageTrip = p.underVoltageTrip = p.underFrequencyTrip = p.overFrequencyTrip = 1;
        p.dcOverVoltageCounter = 100;
        p.dcOverVoltageTrip = 1;
        p.dcUnderVoltageCounter = 200;
        p.dcUnderVoltageTrip = 1;
        // Conditions that would move every monitor if it ran.
        c.meas.dcVoltageKvSlow = 1.6;
        c.avg.lineVoltageRmsFiltered[0] = 1.35;
        c.seq.gridFrequency = 40;
        c.step.startupCounter = k.before;
        monitor();
        if (k.gated) {
            for (int i = 0; i < 3; ++i) {
                EXPECT_EQ(p.overVoltageCounter[i], 0);
                EXPECT_EQ(p.underVoltageCounter[i], 0);
                EXPECT_EQ(p.underFrequencyCounter[i], 0);
                EXPECT_EQ(p.overFrequencyCounter[i], 0);
            }
            EXPECT_EQ(p.overVoltageTrip, 0);
            EXPECT_EQ(p.underVoltageTrip, 0);
            EXPECT_EQ(p.underFrequencyTrip, 0);
            EXPECT_EQ(p.overFrequencyTrip, 0);
            EXPECT_EQ(p.dcOverVoltageCounter, 100);
            EXPECT_EQ(p.dcUnderVoltageCounter, 200);
            EXPECT_EQ(p.dcOverVoltageTrip, 1);
            EXPECT_EQ(p.dcUnderVoltageTrip, 1);
            if (!std::isnan(k.before)) {
                EXPECT_EQ(c.step.startupCounter, k.before + 1);
            }
        } else {
            EXPECT_EQ(p.overVoltageCounter[0], 6);
            EXPECT_EQ(p.underFrequencyCounter[0], 6);
            EXPECT_EQ(p.dcOverVoltageCounter, 101);
            EXPECT_EQ(p.dcUnderVoltageCounter, 199);
        }
    }
}

TEST(ProtectionLockout, ZeroOrNegativeDelayKeepsTheConverterDisabled)
{
    const struct {
        int delayInput;
        double delay;
        int flagOutput;
    } cases[] = {{32, 0, 18}, {26, 0, 19}, {38, 0, 21}, {44, 0, 20}, {32, -10, 18}};
    for (const auto& k : cases) {
        SCOPED_TRACE(testing::Message() << "input " << k.delayInput << " = " << k.delay);
        Harness h;
        h.in[17] = 1; // run command
        h.in[k.delayInput] = k.delay;
        for (long n = 1; n <= 6000; ++n) {
            h.step();
            ASSERT_EQ(h.out[10], 0) << "step " << n;
            if (n < 2500) {
                ASSERT_EQ(h.out[k.flagOutput], 0) << "step " << n;
                ASSERT_EQ(h.out[26], n);
            } else {
                ASSERT_EQ(h.out[k.flagOutput], 1) << "step " << n;
                ASSERT_EQ(h.out[26], 2500) << "step " << n;
            }
        }
    }
}

TEST(ProtectionLockout, GridOverVoltageTripHoldsTheConverterOffUntilTheStartupCounterIsBack)
{
    Harness h;
    h.in[17] = 1; // run command
    h.run(5000);
    ASSERT_EQ(h.out[10], 1);
    ASSERT_EQ(h.out[26], 5000);

    // A swell above the third over-voltage level (1.3 pu, 100 ms).
    h.grid.positivePu = 1.4;
    long n = 0;
    while (h.out[18] != 1 && n < 3000) {
        h.step();
        ++n;
    }
    ASSERT_EQ(h.out[18], 1) << "no over-voltage trip";
    h.grid.positivePu = 1.0;
    long tripped = 0;
    while (h.out[18] == 1 && tripped < 3000) {
        EXPECT_EQ(h.out[26], 2500);
        EXPECT_EQ(h.out[10], 0);
        for (int e = 0; e <= 8; ++e) EXPECT_EQ(h.out[e], 0) << "element " << e;
        h.step();
        ++tripped;
    }
    ASSERT_EQ(h.out[18], 0) << "trip did not clear";

    // The first step without the flag counts from 2501; 2499 steps stay disabled.
    EXPECT_EQ(h.out[26], 2501);
    for (int k = 1; k <= 2499; ++k) {
        ASSERT_EQ(h.out[10], 0) << "step " << k << " after the trip cleared";
        ASSERT_EQ(h.out[18] + h.out[19] + h.out[20] + h.out[21], 0);
        h.step();
    }
    EXPECT_EQ(h.out[26], 5000);
    EXPECT_EQ(h.out[10], 1);
    EXPECT_EQ(h.c().step.voltageRampDone, 0); // a new voltage ramp
}

} // namespace

namespace {

// The staged monitors one stage at a time, each with its own comparisons and branches:
// the plain reading of the stage rules, against which the library's side-by-side stages
// are checked. Only the staged monitors and their trips; the caller has passed the
// start-up gate.
void updateStageOneByOne(double& counter, bool condition, double limit, double decrement, bool floorBelowZero)
{
    if (condition) {
        counter += 1;
        if (counter >= limit) counter = limit;
    } else {
        counter -= decrement;
        if (floorBelowZero ? counter < 0 : !(counter > 0)) counter = 0;
    }
}

void stagesOneByOne(ControllerState& s)
{
    ProtectionState& p = s.prot;
    const SignalInputs& in = s.in;
    auto trip = [&](double& flag, bool tripped) {
        flag = tripped ? 1 : 0;
        if (tripped) s.step.startupCounter = 2500;
    };
    const double* r = s.avg.lineVoltageRmsFiltered;
    double highest = -INFINITY, lowest = INFINITY;
    for (int k = 0; k < 3; ++k) {
        if (r[k] > highest) highest = r[k];
        if (r[k] < lowest) lowest = r[k];
    }
    const double overDelay[3] = {in.overVoltageDelay1, in.overVoltageDelay2, in.overVoltageDelay3};
    const double underDelay[3] = {in.underVoltageDelay1, in.underVoltageDelay2, in.underVoltageDelay3};
    bool any = false;
    for (int k = 0; k < 3; ++k) {
        const double limit = overDelay[k] * kPeriodsPerMs;
        updateStageOneByOne(p.overVoltageCounter[k], highest >= s.meas.voltageProtectionLevel[3 + k], limit,
                            kPeriodsPerMs, true);
        any = any || p.overVoltageCounter[k] >= limit;
    }
    trip(p.overVoltageTrip, any);
    any = false;
    for (int k = 0; k < 3; ++k) {
        const double limit = underDelay[k] * kPeriodsPerMs;
        updateStageOneByOne(p.underVoltageCounter[k], lowest <= s.meas.voltageProtectionLevel[k], limit,
                            kPeriodsPerMs, true);
        any = any || p.underVoltageCounter[k] >= limit;
    }
    trip(p.underVoltageTrip, any);

    if (!(r[0] >= 0.5 && r[1] >= 0.5 && r[2] >= 0.5)) {
        for (int k = 0; k < 3; ++k) p.underFrequencyCounter[k] = p.overFrequencyCounter[k] = 0;
        p.underFrequencyTrip = p.overFrequencyTrip = 0;
        return;
    }
    const double f = s.seq.gridFrequency;
    const double underMargin[3] = {in.underFrequencyMargin1, in.underFrequencyMargin2, in.underFrequencyMargin3};
    const double underFDelay[3] = {in.underFrequencyDelay1, in.underFrequencyDelay2, in.underFrequencyDelay3};
    const double overMargin[3] = {in.overFrequencyMargin1, in.overFrequencyMargin2, in.overFrequencyMargin3};
    const double overFDelay[3] = {in.overFrequencyDelay1, in.overFrequencyDelay2, in.overFrequencyDelay3};
    any = false;
    for (int k = 0; k < 3; ++k) {
        const double limit = underFDelay[k] * kPeriodsPerMs;
        updateStageOneByOne(p.underFrequencyCounter[k], f <= in.nominalFrequency - underMargin[k], limit,
                            0.1 * limit, false);
        any = any || p.underFrequencyCounter[k] >= limit;
    }
    trip(p.underFrequencyTrip, any);
    any = false;
    for (int k = 0; k < 3; ++k) {
        const double limit = overFDelay[k] * kPeriodsPerMs;
        updateStageOneByOne(p.overFrequencyCounter[k], f >= overMargin[k] + in.nominalFrequency, limit,
                            0.1 * limit, false);
        any = any || p.overFrequencyCounter[k] >= limit;
    }
    trip(p.overFrequencyTrip, any);
}

} // namespace

// Random states, weighted towards the edges (counters at, next to or beyond their limits,
// at +0 and -0; delays of 0, negative or huge; levels and frequencies on their thresholds;
// NaN line voltages): the staged monitors leave every counter and trip bit for bit as the
// one-stage-at-a-time reading does, and the start-up counter too.
TEST_F(ProtectionMonitors, SideBySideStagesEqualOneStageAtATime)
{
    std::mt19937_64 rng(20261215);
    auto pick = [&](std::initializer_list<double> values) {
        return *(values.begin() + std::uniform_int_distribution<std::size_t>(0, values.size() - 1)(rng));
    };
    std::uniform_real_distribution<double> unit(0, 1);
    const double delays[] = {0, -5, 0.15, 1, 50, 150, 1e300};
    for (int trial = 0; trial < 20000; ++trial) {
        SCOPED_TRACE(testing::Message() << "trial " << trial);
        c.step.startupCounter = pick({2500, 4000, 5000});
        c.in.nominalFrequency = 50;
        double* delay[12] = {&c.in.overVoltageDelay1, &c.in.overVoltageDelay2, &c.in.overVoltageDelay3,
                             &c.in.underVoltageDelay1, &c.in.underVoltageDelay2, &c.in.underVoltageDelay3,
                             &c.in.underFrequencyDelay1, &c.in.underFrequencyDelay2, &c.in.underFrequencyDelay3,
                             &c.in.overFrequencyDelay1, &c.in.overFrequencyDelay2, &c.in.overFrequencyDelay3};
        double* counter[12] = {&c.prot.overVoltageCounter[0], &c.prot.overVoltageCounter[1],
                               &c.prot.overVoltageCounter[2], &c.prot.underVoltageCounter[0],
                               &c.prot.underVoltageCounter[1], &c.prot.underVoltageCounter[2],
                               &c.prot.underFrequencyCounter[0], &c.prot.underFrequencyCounter[1],
                               &c.prot.underFrequencyCounter[2], &c.prot.overFrequencyCounter[0],
                               &c.prot.overFrequencyCounter[1], &c.prot.overFrequencyCounter[2]};
        for (int k = 0; k < 12; ++k) {
            *delay[k] = delays[std::uniform_int_distribution<int>(0, 6)(rng)];
            const double limit = *delay[k] * kPeriodsPerMs;
            *counter[k] = pick({0.0, -0.0, 1.0, 3.0, limit, limit - 1, limit + 1, 0.5 * limit, -7.0, unit(rng) * 100});
        }
        double* margin[6] = {&c.in.underFrequencyMargin1, &c.in.underFrequencyMargin2, &c.in.underFrequencyMargin3,
                             &c.in.overFrequencyMargin1, &c.in.overFrequencyMargin2, &c.in.overFrequencyMargin3};
        for (double* m : margin) *m = pick({0.0, 0.5, 1.0, 2.5, 3.5, -1.0});
        for (int k = 0; k < 6; ++k) c.meas.voltageProtectionLevel[k] = pick({0.0, 0.5, 0.85, 1.0, 1.1, 1.3});
        for (double& v : c.avg.lineVoltageRmsFiltered) v = pick({0.0, 0.4, 0.5, 0.85, 1.0, 1.1, 1.3, kNaN, unit(rng) * 1.5});
        c.seq.gridFrequency = pick({50.0, 49.0, 51.0, 47.5, 52.5, 46.5, 53.5, 40.0, 60.0, 45 + unit(rng) * 10});
        c.prot.overVoltageTrip = pick({0.0, 1.0});
        c.prot.underFrequencyTrip = pick({0.0, 1.0});

        ControllerState expected = c.State();
        stagesOneByOne(expected);
        c.MonitorProtections();
        // Bit for bit (signed zeros, NaN), the DC-link monitors included: their counters and
        // trips stay 0 on the healthy DC link of the fixture.
        if (std::memcmp(&c.prot, &expected.prot, sizeof c.prot) != 0) {
            for (int k = 0; k < 3; ++k)
                ADD_FAILURE() << "stage " << k << ": over voltage " << c.prot.overVoltageCounter[k] << " / "
                              << expected.prot.overVoltageCounter[k] << ", under voltage "
                              << c.prot.underVoltageCounter[k] << " / " << expected.prot.underVoltageCounter[k]
                              << ", under frequency " << c.prot.underFrequencyCounter[k] << " / "
                              << expected.prot.underFrequencyCounter[k] << ", over frequency "
                              << c.prot.overFrequencyCounter[k] << " / " << expected.prot.overFrequencyCounter[k];
            FAIL() << "the staged monitors differ from one stage at a time";
        }
        ASSERT_EQ(c.step.startupCounter, expected.step.startupCounter);
    }
}
