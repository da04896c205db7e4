// Input loading, starting state, rating selection and output record of the controller.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "support/foundation_helpers.h"
#include "support/harness.h"

namespace {

using qm47test::Harness;
using qm47test::sameBits;

// NaN compares unequal even to itself, so checks that may meet it use sameBits instead of
// EXPECT_EQ.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// ---------------------------------------------------------------------------------
// Starting state

TEST(SignalsStartingState, InstanceIsVtableThenDoublesOnly)
{
    QM47Ctrl c;
    EXPECT_EQ(qm47test::stateOffset(c), sizeof(void*));
    // The tests below walk the state as a plain array of doubles. That works only while the space
    // after the vtable pointer is a whole number of doubles, so a member of another type could
    // break them.
    EXPECT_EQ((sizeof(QM47Ctrl) - qm47test::stateOffset(c)) % sizeof(double), 0u);
}

TEST(SignalsStartingState, NewInstanceIsZeroExceptRampRatesWhateverTheMemoryHeldBefore)
{
    // Dirty an instance thoroughly and release it, so that the next creations are
    // likely to receive the same memory.
    QM47Ctrl* used = nullptr;
    ASSERT_EQ(InitQM47TRX(&used, 0, 51, 40, 0, nullptr, nullptr, 0, nullptr, 0.0, 0.0), 0);
    ASSERT_NE(used, nullptr);
    qm47test::fillState(*used);
    // Capturing stdout around the termination keeps anything it prints out of the test log.
    testing::internal::CaptureStdout();
    TerminateQM47TRX(used);
    testing::internal::GetCapturedStdout();

    QM47Ctrl* a = nullptr;
    QM47Ctrl* b = nullptr;
    ASSERT_EQ(InitQM47TRX(&a, 0, 51, 40, 0, nullptr, nullptr, 0, nullptr, 0.0, 0.0), 0);
    // Both instances are alive together and so occupy different memory, of which at most one can
    // be the block released above. Their equality is checked at the end.
    ASSERT_EQ(InitQM47TRX(&b, 0, 51, 40, 0, nullptr, nullptr, 0, nullptr, 0.0, 0.0), 0);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);

    // The two exceptions are located by the address of their fields, so the test keeps working
    // when members are moved within the state.
    const std::size_t ramp1 = qm47test::stateIndex(*a, a->cc.activeRampRate);
    const std::size_t ramp2 = qm47test::stateIndex(*a, a->cc.reactiveRampRate);
    const double* s = qm47test::stateBegin(*a);
    for (std::size_t i = 0; i < qm47test::stateCount(*a); ++i) {
        if (i == ramp1 || i == ramp2) {
            EXPECT_EQ(s[i], 2500) << "state variable #" << i;
        } else {
            // The bit pattern is compared because a negative zero would pass an ordinary
            // comparison with 0.
            EXPECT_EQ(qm47test::bitsOf(s[i]), 0u) << "state variable #" << i << " = " << s[i];
        }
    }
    // Only the first instance was checked value by value; byte equality extends that result to the
    // second.
    EXPECT_EQ(std::memcmp(qm47test::stateBegin(*a), qm47test::stateBegin(*b),
                          qm47test::stateCount(*a) * sizeof(double)),
              0);

    testing::internal::CaptureStdout();
    TerminateQM47TRX(a);
    TerminateQM47TRX(b);
    testing::internal::GetCapturedStdout();
}

// ---------------------------------------------------------------------------------
// Rating selection

TEST(SignalsRating, SupportedRatingsOnlyElseTheLargest)
{
    struct Case {
        double powerSetting, voltageSetting;
        double power, voltage;
    };
    // Matching is exact, without tolerance. 630.0000000000001 is the next double above 630 and
    // already selects 550, and 3000.0000000000005 misses the 3000 row and falls back to 3450 with
    // 690. NaN equals nothing, so it takes the same fallback paths.
    const Case cases[] = {
        {3450, 690, 3450, 690},
        {3450, 400, 3450, 690}, // the voltage setting is ignored outside the 2500 row
        {3300, 690, 3300, 660},
        {3150, 690, 3150, 630},
        {3000, 690, 3000, 600},
        {2750, 630, 2750, 550},
        {2500, 630, 2500, 630},
        {2500, 690, 2500, 550},
        {2500, 550, 2500, 550},
        {2500, 0, 2500, 550},
        {2500, 630.0000000000001, 2500, 550},
        {2500, kNaN, 2500, 550},
        {1000, 600, 3450, 690},
        {0, 600, 3450, 690},
        {-3450, 690, 3450, 690},
        {3000.0000000000005, 600, 3450, 690},
        {kNaN, 630, 3450, 690},
        {std::numeric_limits<double>::infinity(), 630, 3450, 690},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(testing::Message() << "element 19 = " << k.powerSetting << ", element 18 = " << k.voltageSetting);
        Harness h;
        h.in[19] = k.powerSetting;
        h.in[18] = k.voltageSetting;
        // Loading and selection only: a control step refuses the non-finite settings
        // as a whole (test_invalid_inputs.cpp).
        h.c().LoadInputs(h.in);
        // Selection must follow loading: LoadInputs puts the raw settings into the two rating
        // fields, and SelectRating replaces them there with a supported pair. With 3300 and 690
        // loaded, the voltage becomes 660.
        h.c().SelectRating();
        EXPECT_EQ(h.c().rating.ratedPower, k.power);
        EXPECT_EQ(h.c().rating.ratedVoltage, k.voltage);
        // The droop setpoint keeps element 18 as the host gave it.
        EXPECT_TRUE(sameBits(h.c().modes.droopVoltageSetpoint, k.voltageSetting));
    }
}

// The steps share one instance, so a rating kept from an earlier step would show. Changing only
// the voltage setting from 630 to 690 must move the result to 550, and the later power change must
// then move it to 660.
TEST(SignalsRating, DecidedAfreshInEveryStep)
{
    Harness h;
    h.in[19] = 2500;
    h.in[18] = 630;
    h.step();
    EXPECT_EQ(h.c().rating.ratedVoltage, 630);
    h.in[18] = 690;
    h.step();
    EXPECT_EQ(h.c().rating.ratedPower, 2500);
    EXPECT_EQ(h.c().rating.ratedVoltage, 550);
    h.in[19] = 3300;
    h.step();
    EXPECT_EQ(h.c().rating.ratedPower, 3300);
    EXPECT_EQ(h.c().rating.ratedVoltage, 660);
}

// ---------------------------------------------------------------------------------
// Input loading

TEST(SignalsLoad, LineVoltagesAreScaledDifferencesSoACommonVoltageCancels)
{
    struct Case {
        double a, b, c;
    };
    // The second case is the first with 1 added to each voltage, so the same differences are
    // expected. All the values are exact binary fractions, which allows exact comparison.
    for (const Case& k : {Case{1, 0.5, 0.25}, Case{2, 1.5, 1.25}}) {
        SCOPED_TRACE(testing::Message() << k.a << ", " << k.b << ", " << k.c);
        Harness h;
        h.in[0] = k.a;
        h.in[1] = k.b;
        h.in[2] = k.c;
        h.c().LoadInputs(h.in);
        // The differences run a-b, b-c and c-a: (1 - 0.5) * 1000 = 500, (0.5 - 0.25) * 1000 = 250
        // and (0.25 - 1) * 1000 = -750. They sum to zero.
        EXPECT_EQ(h.c().in.lineVoltageVolts[0], 500);
        EXPECT_EQ(h.c().in.lineVoltageVolts[1], 250);
        EXPECT_EQ(h.c().in.lineVoltageVolts[2], -750);
    }
}

TEST(SignalsLoad, DcLinkAndCurrentsInVoltsAndAmperes)
{
    Harness h;
    h.in[3] = 1.25;
    h.in[4] = 0.5;
    h.in[5] = 0.5;
    h.in[8] = 0.25;
    h.in[6] = -0.125;
    h.in[9] = 0.0625;
    h.in[7] = 1.5;
    h.in[10] = -1.5;
    h.in[11] = 0.375;
    h.in[12] = -2.5;
    h.in[13] = 0.001;
    h.c().LoadInputs(h.in);
    const SignalInputs& s = h.c().in;
    EXPECT_EQ(s.dcVoltageVolts, 1250);
    // The first capacitor voltage has no element of its own. It is the DC voltage minus the second
    // capacitor voltage, 1250 - 500 = 750.
    EXPECT_EQ(s.capacitorVoltage1Volts, 750);
    EXPECT_EQ(s.capacitorVoltage2Volts, 500);
    // Each phase current is the sum of two elements three apart: 5 and 8 give 500 + 250 = 750, 6
    // and 9 give -125 + 62.5 = -62.5, and 7 and 10 cancel to 0.
    EXPECT_EQ(s.phaseCurrentAmps[0], 750);
    EXPECT_EQ(s.phaseCurrentAmps[1], -62.5);
    EXPECT_EQ(s.phaseCurrentAmps[2], 0);
    EXPECT_EQ(s.meteringCurrentAmps[0], 375);
    EXPECT_EQ(s.meteringCurrentAmps[1], -2500);
    // The expectation is written as a product because 0.001 has no exact binary form; it repeats
    // the rounding of the scaling.
    EXPECT_EQ(s.meteringCurrentAmps[2], 0.001 * 1000);
}

// The order of scaling and adding is visible in the last bit: line voltages are
// differences scaled afterwards, the capacitor voltage and the phase currents are
// formed from elements scaled first. The values are chosen so that the other order
// gives a different double.
TEST(SignalsLoad, ScalingOrderIsExact)
{
    const double x = 0.2, y = 0.7;
    // These assertions guard the test itself. If both orders rounded to the same double for the
    // chosen values, the checks below would pass with either order and prove nothing.
    ASSERT_NE((x - y) * 1000, x * 1000 - y * 1000);
    ASSERT_NE((y * 1000) - (x * 1000), (y - x) * 1000);
    ASSERT_NE((x * 1000) + (y * 1000), (x + y) * 1000);

    Harness h;
    h.in[0] = x;
    h.in[1] = y;
    h.in[2] = x;
    h.in[3] = y;
    h.in[4] = x;
    h.in[6] = x;
    h.in[9] = y;
    h.c().LoadInputs(h.in);
    EXPECT_EQ(h.c().in.lineVoltageVolts[0], (x - y) * 1000);
    EXPECT_EQ(h.c().in.lineVoltageVolts[1], (y - x) * 1000);
    EXPECT_EQ(h.c().in.capacitorVoltage1Volts, (y * 1000) - (x * 1000));
    EXPECT_EQ(h.c().in.phaseCurrentAmps[1], (x * 1000) + (y * 1000));
}

TEST(SignalsLoad, CommandsAndSettingsAreCopiedToTheirVariables)
{
    Harness h;
    QM47Ctrl& c = h.c();
    struct Slot {
        int element;
        double* variable;
    };
    // Element 18 appears twice because loading stores it in two places: the rated voltage, which
    // rating selection may replace later, and the droop setpoint, which keeps the raw setting.
    const Slot slots[] = {
        {15, &c.in.activePowerSetpoint},   {16, &c.in.reactivePowerSetpoint}, {17, &c.in.runCommand},
        {18, &c.rating.ratedVoltage},      {18, &c.modes.droopVoltageSetpoint}, {19, &c.rating.ratedPower},
        {20, &c.in.reactivePowerMode},     {21, &c.in.powerFactorSetting},    {22, &c.in.antiIslandingEnable},
        {25, &c.in.underVoltageLevel1},    {26, &c.in.underVoltageDelay1},    {27, &c.in.underVoltageLevel2},
        {28, &c.in.underVoltageDelay2},    {29, &c.in.underVoltageLevel3},    {30, &c.in.underVoltageDelay3},
        {31, &c.in.overVoltageLevel1},     {32, &c.in.overVoltageDelay1},     {33, &c.in.overVoltageLevel2},
        {34, &c.in.overVoltageDelay2},     {35, &c.in.overVoltageLevel3},     {36, &c.in.overVoltageDelay3},
        {37, &c.in.underFrequencyMargin1}, {38, &c.in.underFrequencyDelay1},  {39, &c.in.underFrequencyMargin2},
        {40, &c.in.underFrequencyDelay2},  {41, &c.in.underFrequencyMargin3}, {42, &c.in.underFrequencyDelay3},
        {43, &c.in.overFrequencyMargin1},  {44, &c.in.overFrequencyDelay1},   {45, &c.in.overFrequencyMargin2},
        {46, &c.in.overFrequencyDelay2},   {47, &c.in.overFrequencyMargin3},  {48, &c.in.overFrequencyDelay3},
        {49, &c.in.lowVoltageThreshold},   {50, &c.in.highVoltageThreshold},
    };
    // Distinct values, none a multiple of 1000 of another, so a swapped or scaled
    // copy shows; the host's values are taken without any range check.
    for (int i = 0; i < 51; ++i) h.in[i] = -7.3125 - i * 11.0625;
    // Only loading runs here. A full step would also select a rating and overwrite the two rating
    // fields, so they could not be compared with the raw elements.
    c.LoadInputs(h.in);
    for (const Slot& s : slots) {
        EXPECT_EQ(*s.variable, h.in[s.element]) << "element " << s.element;
    }
}

TEST(SignalsLoad, FixedParametersAreReestablishedInEveryStep)
{
    struct Fixed {
        const char* name;
        double SignalInputs::*member;
        double value;
    };
    // Pointers to members let one table drive both the overwriting and the checking, so a
    // parameter added here is covered by both loops.
    const Fixed fixed[] = {
        {"nominalPhaseStep", &SignalInputs::nominalPhaseStep, 0.0075},
        {"nominalFrequency", &SignalInputs::nominalFrequency, 50},
        {"lvReactiveCurrentFactor", &SignalInputs::lvReactiveCurrentFactor, 1.15},
        {"pllProportionalGain", &SignalInputs::pllProportionalGain, 0.0002},
        {"pllIntegralGain", &SignalInputs::pllIntegralGain, 7e-7},
        {"perturbationStep", &SignalInputs::perturbationStep, 2.0},
        {"droopIntegralGain", &SignalInputs::droopIntegralGain, 0.004},
        {"droopProportionalGain", &SignalInputs::droopProportionalGain, 3.0},
        {"notchB0", &SignalInputs::notchB0, 0.8000809146075734},
        {"notchB1", &SignalInputs::notchB1, -1.177487110800074},
        {"notchB2", &SignalInputs::notchB2, 0.779036800355739},
        {"notchA1", &SignalInputs::notchA1, -1.177487110800074},
        {"notchA2", &SignalInputs::notchA2, 0.5791177149633124},
    };
    Harness h;
    h.run(3);
    // 123.5 differs from all the expected values, so a parameter that the next step does not write
    // again keeps it and fails.
    for (const Fixed& f : fixed) h.c().in.*f.member = 123.5;
    h.step();
    for (const Fixed& f : fixed) EXPECT_EQ(h.c().in.*f.member, f.value) << f.name;
}

// Elements 14, 23 and 24 have no effect: a run through start-up, voltage ramp and
// current control gives the same outputs at every step and the same final state.
TEST(SignalsLoad, UnusedElementsChangeNothing)
{
    Harness plain, odd;
    plain.in[17] = odd.in[17] = 1;
    plain.in[15] = odd.in[15] = 2000;
    // NaN spreads through arithmetic, so using this element in a calculation would be likely to
    // show in the outputs or the final state.
    odd.in[14] = kNaN;
    odd.in[23] = 1e300;
    odd.in[24] = -3450;
    for (long n = 1; n <= 9000; ++n) {
        plain.step();
        odd.step();
        // Asserting inside the loop stops at the first differing step, which is the useful one;
        // later differences may only be consequences.
        ASSERT_EQ(std::memcmp(plain.out, odd.out, sizeof plain.out), 0) << "outputs differ at step " << n;
    }
    // Without this check the test could pass on a run that stayed in start-up, where current
    // control would never have been compared.
    ASSERT_EQ(plain.c().step.currentControlRunning, 1) << "the run should have reached current control";
    // The outputs show only part of the state, so the whole state is compared too. This finds an
    // influence that has not yet reached an output.
    EXPECT_EQ(std::memcmp(qm47test::stateBegin(plain.c()), qm47test::stateBegin(odd.c()),
                          qm47test::stateCount(plain.c()) * sizeof(double)),
              0);
}

// ---------------------------------------------------------------------------------
// Output record

class SignalsOutputs : public testing::Test {
protected:
    // The buffer is filled with this marker before writing, so an element that still holds it was
    // not touched by WriteOutputs.
    static constexpr double kGuard = -987654.321;
    Harness h;
    // Four elements longer than the 40 that the controller writes, so that writing past element 39
    // shows as a lost marker.
    double out[44];

    void SetUp() override
    {
        for (double& y : out) y = kGuard;
    }
    // Compare values are put straight into the modulator state, so the output formulas can be
    // tested with chosen numbers and without running a control step.
    void setCompare(double ua, double ub, double uc, double la, double lb, double lc)
    {
        ModulatorState& m = h.c().svm;
        m.compareUpper[0] = ua;
        m.compareUpper[1] = ub;
        m.compareUpper[2] = uc;
        m.compareLower[0] = la;
        m.compareLower[1] = lb;
        m.compareLower[2] = lc;
    }
};

TEST_F(SignalsOutputs, EnabledStepShowsCompareValuesAndDutyValues)
{
    h.c().step.controlEnabled = 1;
    setCompare(4688, 2344, 4688, 0, 0, 4688);
    h.c().WriteOutputs(out);
    // The last three values are (1 - upper / 4688) - lower / 4688 for each phase: (1 - 1) - 0 = 0,
    // (1 - 0.5) - 0 = 0.5 and (1 - 1) - 1 = -1.
    const double expected[9] = {4688, 2344, 4688, 0, 0, 4688, 0, 0.5, -1};
    for (int i = 0; i < 9; ++i) EXPECT_EQ(out[i], expected[i]) << "element " << i;

    // A general case, formed in the stated order.
    setCompare(1234.5, 17, 4000, 99.25, 3000, 1);
    h.c().WriteOutputs(out);
    EXPECT_EQ(out[6], (1 - 1234.5 / 4688) - 99.25 / 4688);
    EXPECT_EQ(out[7], (1 - 17.0 / 4688) - 3000.0 / 4688);
    EXPECT_EQ(out[8], (1 - 4000.0 / 4688) - 1.0 / 4688);
    for (int i = 40; i < 44; ++i) EXPECT_EQ(out[i], kGuard) << "element " << i << " is not the controller's";
}

TEST_F(SignalsOutputs, CompareAndDutyAreZeroUnlessEnabledIsExactlyOne)
{
    setCompare(4688, 2344, 100, 7, 8, 9);
    // 0.999 would pass if the flag were rounded, and 2, -1 and NaN would pass if it were only
    // tested for being nonzero.
    for (double enabled : {0.0, 0.999, 2.0, -1.0, kNaN}) {
        SCOPED_TRACE(testing::Message() << "controlEnabled = " << enabled);
        h.c().step.controlEnabled = enabled;
        // Refilling on each pass ensures that the zeros are written by this call and not left over
        // from the previous one.
        for (double& y : out) y = kGuard;
        h.c().WriteOutputs(out);
        for (int i = 0; i <= 8; ++i) EXPECT_TRUE(sameBits(out[i], 0.0)) << "element " << i << " = " << out[i];
        // The flag itself is still shown unchanged, NaN included, even though it blanks the
        // compare and duty elements.
        EXPECT_TRUE(sameBits(out[10], enabled));
        EXPECT_EQ(h.c().svm.compareUpper[0], 4688) << "the state keeps its compare values";
    }
}

TEST_F(SignalsOutputs, EveryElementShowsItsStateVariable)
{
    QM47Ctrl& c = h.c();
    struct Shown {
        int element;
        double* variable;
        double scale;
    };
    const Shown shown[] = {
        {9, &c.step.currentControlRunning, 1},   {10, &c.step.controlEnabled, 1},
        {12, &c.frt.lvActive, 1},                {13, &c.frt.hvActive, 1},
        {14, &c.seq.posSeqAngleStep, 1000},      {15, &c.seq.posSeqMagnitude, 1000},
        {16, &c.seq.posSeqUnitBeta, 1000},       {17, &c.seq.posSeqUnitAlpha, 1000},
        {18, &c.prot.overVoltageTrip, 1},        {19, &c.prot.underVoltageTrip, 1},
        {20, &c.prot.overFrequencyTrip, 1},      {21, &c.prot.underFrequencyTrip, 1},
        {22, &c.presence.allLineVoltagesLost, 1}, {23, &c.prot.dcOverVoltageTrip, 1},
        {24, &c.prot.dcUnderVoltageTrip, 1},     {25, &c.island.islandingTrip, 1},
        {26, &c.step.startupCounter, 1},         {27, &c.cc.currentRefQ, 1000},
        {28, &c.cc.currentRefD, 1000},           {29, &c.pll.pllLocked, 1},
        {30, &c.frt.activeCurrentBoundLv, 1000}, {31, &c.seq.gridFrequency, 1},
        {32, &c.avg.lineVoltageRmsFiltered[0], 1000}, {33, &c.avg.lineVoltageRmsFiltered[1], 1000},
        {34, &c.avg.lineVoltageRmsFiltered[2], 1000}, {35, &c.seq.gridVoltagePu, 1},
        {36, &c.frt.lvRecoveryActive, 1},        {37, &c.cc.activeCurrentSetpoint, 1000},
        {38, &c.cc.currentRefDTarget, 1000},
    };
    // The rest of the state is filled first, so an output taken from a variable outside the table
    // is unlikely to match by chance.
    qm47test::fillState(c);
    // Values with many significant bits, so that a product by 1000 differs from the value.
    for (const Shown& s : shown) *s.variable = 0.123456789 * (s.element + 1) + 3e-9;
    // The values just stored depend on the element number and therefore differ from one another,
    // so two swapped outputs would be noticed.
    c.WriteOutputs(out);
    for (const Shown& s : shown) {
        EXPECT_EQ(out[s.element], *s.variable * s.scale) << "element " << s.element;
    }
    // Elements 11 and 39 are missing from the table because they follow no listed variable: they
    // must read 0 and 55 although the state has been filled.
    EXPECT_TRUE(sameBits(out[11], 0.0));
    EXPECT_EQ(out[39], 55);
    // The table loop also set controlEnabled, to 0.123456789 * 11 + 3e-9, about 1.358. That is not
    // exactly 1, so the compare and duty elements must be zero here.
    for (int i = 0; i <= 8; ++i) EXPECT_TRUE(sameBits(out[i], 0.0)) << "element " << i;
    for (int i = 40; i < 44; ++i) EXPECT_EQ(out[i], kGuard) << "element " << i << " is not the controller's";
}

} // namespace
