// Current references, ramps, PI current controllers with the notch filter, and the
// voltage command, driven operation by operation on a prepared controller.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>

#include "support/control_helpers.h"

namespace {

const double kPi = std::acos(-1.0);
constexpr double kT = 0.00015;                      // control period, s
constexpr double kRatedAmplitude = 1.414213562373;  // pu
constexpr double kIntegratorLimit = 0.82024386617634;
constexpr double kOutputLimit = 2.05060966544085;
constexpr double kReactiveStepCap = 0.00021213203435595;

class CurrentControlTest : public ::testing::Test {
protected:
    qm47test::Harness h;
    QM47Ctrl& c = h.c();

    void SetUp() override
    {
        qm47test::prepareOperations(h);
        // No measured current: the filtered currents stay 0 and the errors are the
        // references.
        c.meas.currentD = 0;
        c.meas.currentQ = 0;
        c.cc.currentDFiltered = 0;
        c.cc.currentQFiltered = 0;
    }

    // Normal operation of the reference ramps: no ride-through, reactive mode 0, and
    // the active bounds wide open.
    void normalReferences()
    {
        c.frt.lvActive = c.frt.hvActive = c.frt.lvRecoveryActive = c.frt.hvRecoveryActive = 0;
        c.in.reactivePowerMode = 0;
        c.frt.activeCurrentBoundLv = c.frt.activeCurrentBoundHv = c.meas.currentLimit;
    }
};

// ---------------------------------------------------------------------------------
// Notch filter

std::complex<double> notchResponse(const QM47Ctrl& c, double hz)
{
    const std::complex<double> zi = std::polar(1.0, -2 * kPi * hz * kT); // z^-1
    return (c.in.notchB0 + c.in.notchB1 * zi + c.in.notchB2 * zi * zi)
           / (1.0 + c.in.notchA1 * zi + c.in.notchA2 * zi * zi);
}

// The loaded coefficients pass DC and the fundamental and notch the 810 Hz design
// frequency with the design depth 0.02 / 0.4. The bilinear transform (without
// prewarping) moves the digital notch to (2/T) atan(w0 T / 2) = 773.8 Hz, so at 810 Hz
// itself the gain is 0.134.
TEST_F(CurrentControlTest, NotchPassesTheFundamentalAndRemoves810HzDesignBand)
{
    EXPECT_NEAR(std::abs(notchResponse(c, 0)), 1.0, 1e-9);
    EXPECT_GT(std::abs(notchResponse(c, 50)), 0.998);

    const double w0 = 5089.3800120000005; // 810 Hz, rad/s
    const double warped = (2 / kT) * std::atan(w0 * kT / 2) / (2 * kPi);
    double deepest = 1, deepestHz = 0;
    for (double hz = 700; hz <= 900; hz += 0.05) {
        const double g = std::abs(notchResponse(c, hz));
        if (g < deepest) {
            deepest = g;
            deepestHz = hz;
        }
    }
    EXPECT_NEAR(deepest, 0.02 / 0.4, 1e-4);
    EXPECT_NEAR(deepestHz, warped, 0.1);
    EXPECT_LT(std::abs(notchResponse(c, 810)), 0.15);
}

// The same filter in the d-axis controller: a sinusoidal reference through a purely
// proportional controller of gain 1 comes out of the notch at the filter's gain.
TEST_F(CurrentControlTest, DAxisControllerAppliesTheNotch)
{
    const double w0 = 5089.3800120000005;
    const double notchHz = (2 / kT) * std::atan(w0 * kT / 2) / (2 * kPi);
    struct Case {
        double hz, minGain, maxGain;
    } cases[] = {{50, 0.99, 1.01}, {notchHz, 0, 0.06}};
    for (const Case& t : cases) {
        SCOPED_TRACE(t.hz);
        c.cc.currentKp = 1;
        c.cc.currentKi = 0;
        c.cc.currentIntegralD = 0;
        c.cc.notchDIn1 = c.cc.notchDIn2 = c.cc.notchDOut1 = c.cc.notchDOut2 = 0;
        double peakIn = 0, peakOut = 0;
        for (int n = 0; n < 4000; ++n) {
            c.cc.currentRefD = 0.5 * std::sin(2 * kPi * t.hz * n * kT);
            c.RunCurrentControllers();
            if (n >= 3000) {
                peakIn = std::max(peakIn, std::fabs(c.cc.piOutputD));
                peakOut = std::max(peakOut, std::fabs(c.cc.notchOutputD));
            }
        }
        EXPECT_GT(peakOut / peakIn, t.minGain);
        EXPECT_LT(peakOut / peakIn, t.maxGain);
    }
}

// ---------------------------------------------------------------------------------
// PI controllers

// The error is limited to one rated amplitude and the integrator to 0.58 of it before
// the proportional part is added; only the sum is limited again.
TEST_F(CurrentControlTest, IntegratorIsLimitedBeforeTheSum)
{
    c.cc.currentKp = 0.4;
    c.cc.currentKi = 0.01;
    c.cc.currentRefD = 5;
    c.cc.currentRefQ = -5;
    c.cc.currentIntegralD = 0.815; // + 0.0141 would pass the limit
    c.cc.currentIntegralQ = -0.815;
    c.RunCurrentControllers();

    EXPECT_EQ(c.cc.currentErrorD, kRatedAmplitude);
    EXPECT_EQ(c.cc.currentIntegralD, kIntegratorLimit);
    EXPECT_EQ(c.cc.piOutputD, kRatedAmplitude * 0.4 + kIntegratorLimit); // 1.386, beyond the integrator limit

    EXPECT_EQ(c.cc.currentErrorQ, -kRatedAmplitude);
    EXPECT_EQ(c.cc.currentIntegralQ, -kIntegratorLimit);
    EXPECT_EQ(c.cc.piOutputQ, -kRatedAmplitude * 0.4 + -kIntegratorLimit);

    // A larger proportional gain drives the sum into its own limit.
    c.cc.currentKp = 2;
    c.RunCurrentControllers();
    EXPECT_EQ(c.cc.piOutputD, kOutputLimit);
    EXPECT_EQ(c.cc.piOutputQ, -kOutputLimit);
}

// The notch output is limited for the voltage reference, but its memory keeps the
// value as computed, which the next step's output depends on.
TEST_F(CurrentControlTest, NotchMemoryKeepsTheUnlimitedOutput)
{
    c.cc.currentKp = 2;
    c.cc.currentKi = 0;
    c.cc.currentIntegralD = 0;
    c.cc.currentRefD = 5;
    c.step.voltageFeedForwardD = 0;
    // A history of saturated outputs, as after a large current error.
    c.cc.notchDIn1 = c.cc.notchDIn2 = c.cc.notchDOut1 = kOutputLimit;
    c.cc.notchDOut2 = 0;

    const double b0 = c.in.notchB0, b1 = c.in.notchB1, b2 = c.in.notchB2, a1 = c.in.notchA1, a2 = c.in.notchA2;
    const double x = kOutputLimit;
    const double y1 = ((b0 * x + b1 * kOutputLimit) + b2 * kOutputLimit) - a1 * kOutputLimit - a2 * 0.0;
    ASSERT_GT(y1, kOutputLimit);

    c.RunCurrentControllers();
    EXPECT_EQ(c.cc.piOutputD, x);
    EXPECT_EQ(c.cc.notchOutputD, kOutputLimit);
    EXPECT_EQ(c.cc.voltageRefD, kOutputLimit);
    EXPECT_EQ(c.cc.notchDOut1, y1);
    EXPECT_EQ(c.cc.notchDOut2, kOutputLimit);
    EXPECT_EQ(c.cc.notchDIn1, x);
    EXPECT_EQ(c.cc.notchDIn2, kOutputLimit);

    const double y2 = ((b0 * x + b1 * x) + b2 * kOutputLimit) - a1 * y1 - a2 * kOutputLimit;
    c.RunCurrentControllers();
    EXPECT_EQ(c.cc.notchDOut1, y2);
    EXPECT_EQ(c.cc.notchDOut2, y1);
}

// With the gains at zero (voltage ramp) the controllers add nothing: the d-axis
// voltage reference is the feed-forward, the q-axis one 0, whatever the references.
TEST_F(CurrentControlTest, ZeroGainsLeaveTheFeedForward)
{
    c.cc.currentKp = 0;
    c.cc.currentKi = 0;
    c.cc.currentIntegralD = c.cc.currentIntegralQ = 0;
    c.cc.currentRefD = 0.7;
    c.cc.currentRefQ = -0.4;
    c.step.voltageFeedForwardD = 0.98;
    for (int n = 0; n < 3; ++n) c.RunCurrentControllers();
    EXPECT_EQ(c.cc.piOutputD, 0);
    EXPECT_EQ(c.cc.voltageRefD, 0.98);
    EXPECT_EQ(c.cc.voltageRefQ, 0);
}

// A DC link of 0 V limits the command to 0 in both components; the reciprocal is an
// IEEE infinity, and the modulator, finding the command on sector 5's centre, rebuilds
// its channels from the stored raw values instead of using it.
TEST_F(CurrentControlTest, DcLinkOfZeroGivesAZeroCommand)
{
    c.cc.currentKp = 0.4;
    c.cc.currentKi = 0.01;
    c.cc.currentRefD = 0.5;
    c.step.voltageFeedForwardD = 1.0;
    c.meas.dcVoltageKv = 0;
    c.RunCurrentControllers();
    EXPECT_EQ(c.cc.voltageCmdAlpha, 0);
    EXPECT_EQ(c.cc.voltageCmdBeta, 0);
    EXPECT_EQ(c.cc.dcVoltageInverse, INFINITY);

    c.svm.rawCompareUpper[0] = 4000;
    c.svm.rawCompareUpper[2] = 3000;
    c.svm.rawCompareLower[1] = 100;
    c.np.npOffset = -3;
    c.Modulate();
    EXPECT_EQ(c.svm.compareUpper[0], 3997);
    EXPECT_EQ(c.svm.compareUpper[1], qm47test::kCounts);
    EXPECT_EQ(c.svm.compareUpper[2], 2997);
    EXPECT_EQ(c.svm.compareLower[0], 0);
    EXPECT_EQ(c.svm.compareLower[1], 97);
    EXPECT_EQ(c.svm.compareLower[2], 0);
}

// ---------------------------------------------------------------------------------
// Setpoint conversion

// The power setpoints become current setpoints only with a positive prefault voltage
// and no ride-through event; otherwise the previous values stay in force. Both are
// limited to the current limit in every case.
TEST_F(CurrentControlTest, SetpointConversionHoldsDuringRideThroughAndWithoutPrefaultVoltage)
{
    struct Case {
        double prefault, lv, hv;
        bool converts;
    } cases[] = {
        {1.02, 0, 0, true}, {0, 0, 0, false},   {-0.3, 0, 0, false},
        {NAN, 0, 0, false}, {1.02, 1, 0, false}, {1.02, 0, 1, false},
    };
    for (const Case& t : cases) {
        SCOPED_TRACE(testing::Message() << t.prefault << " lv " << t.lv << " hv " << t.hv);
        c.avg.prefaultVoltage = t.prefault;
        c.frt.lvActive = t.lv;
        c.frt.hvActive = t.hv;
        c.in.activePowerSetpoint = 1725;
        c.in.reactivePowerSetpoint = -800;
        c.cc.activeCurrentSetpoint = 0.3;
        c.cc.reactiveCurrentSetpoint = 9; // beyond the limit
        c.ConvertSetpoints();
        if (t.converts) {
            const double b = (3450 * t.prefault) * 1.2247448714;
            EXPECT_EQ(c.cc.activeCurrentSetpoint, (1725 * kRatedAmplitude) / b);
            EXPECT_EQ(c.cc.reactiveCurrentSetpoint, (-800 * kRatedAmplitude) / b);
        } else {
            EXPECT_EQ(c.cc.activeCurrentSetpoint, 0.3);
            EXPECT_EQ(c.cc.reactiveCurrentSetpoint, c.meas.currentLimit);
        }
    }

    // A setpoint beyond the current limit gives the limit.
    c.avg.prefaultVoltage = 1;
    c.frt.lvActive = c.frt.hvActive = 0;
    c.in.activePowerSetpoint = -10000;
    c.ConvertSetpoints();
    EXPECT_EQ(c.cc.activeCurrentSetpoint, -c.meas.currentLimit);
}

// ---------------------------------------------------------------------------------
// Targets and ramps

// The d-axis target is the setpoint bounded by the current limit and by the
// magnitudes of both active-current bounds.
TEST_F(CurrentControlTest, TargetIsBoundedByTheMagnitudesOfBothBounds)
{
    struct Case {
        double setpoint, boundLv, boundHv, target;
    } cases[] = {
        {1.0, 1.5, 1.5, 1.0}, {1.0, -0.3, 1.5, 0.3}, {1.0, 1.5, 0.11, 0.11},
        {-1.0, 0.3, -0.11, -0.11}, {-1.0, 0, 1.5, 0},
    };
    for (const Case& t : cases) {
        SCOPED_TRACE(testing::Message() << t.setpoint << " " << t.boundLv << " " << t.boundHv);
        normalReferences();
        c.cc.activeCurrentSetpoint = t.setpoint;
        c.frt.activeCurrentBoundLv = t.boundLv;
        c.frt.activeCurrentBoundHv = t.boundHv;
        c.UpdateCurrentReferences();
        EXPECT_EQ(c.cc.currentRefDTarget, t.target);
    }
}

// Ramp steps at the fixed rates of 2500 kW/s and 2500 kvar/s: the reactive step is
// capped at one rated amplitude per second; during ride-through and its windows both
// steps are half the current limit, and in Q(U) mode the reactive one is.
TEST_F(CurrentControlTest, RampStepsFollowRatingModeAndRideThrough)
{
    const double normal3450 = (2500 * kRatedAmplitude) / (3450 * 6666.666666666667);
    const double normal2500 = (2500 * kRatedAmplitude) / (2500 * 6666.666666666667);
    const double faster2500 = (3000 * kRatedAmplitude) / (2500 * 6666.666666666667);
    const double fast = 0.5 * c.meas.currentLimit;
    struct Case {
        const char* name;
        double ratedPower, rampRate, mode, lv, hv, lvWindow, hvWindow;
        double activeStep, reactiveStep;
    } cases[] = {
        {"3450 kW", 3450, 2500, 0, 0, 0, 0, 0, normal3450, normal3450},
        {"2500 kW", 2500, 2500, 0, 0, 0, 0, 0, normal2500, kReactiveStepCap},
        // A faster rate than the fixed one shows that only the reactive step is capped.
        {"2500 kW, 3000 per s", 2500, 3000, 0, 0, 0, 0, 0, faster2500, kReactiveStepCap},
        {"Q(U) mode", 3450, 2500, 2, 0, 0, 0, 0, normal3450, fast},
        {"low voltage", 3450, 2500, 0, 1, 0, 0, 0, fast, fast},
        {"high voltage", 3450, 2500, 0, 0, 1, 0, 0, fast, fast},
        {"low-voltage window", 3450, 2500, 0, 0, 0, 1, 0, fast, fast},
        {"high-voltage window", 3450, 2500, 0, 0, 0, 0, 1, fast, fast},
    };
    for (const Case& t : cases) {
        SCOPED_TRACE(t.name);
        normalReferences();
        c.rating.ratedPower = t.ratedPower;
        c.cc.activeRampRate = c.cc.reactiveRampRate = t.rampRate;
        c.in.reactivePowerMode = t.mode;
        c.frt.lvActive = t.lv;
        c.frt.hvActive = t.hv;
        c.frt.lvRecoveryActive = t.lvWindow;
        c.frt.hvRecoveryActive = t.hvWindow;
        c.UpdateCurrentReferences();
        EXPECT_EQ(c.cc.activeRampStep, t.activeStep);
        EXPECT_EQ(c.cc.reactiveRampStep, t.reactiveStep);
    }
}

// At 3450 kW one rated amplitude takes 3450 / 2500 = 1.38 s = 9200 control periods
// on both axes; on the way the d reference rises with the ramp, step by step. The 9200
// additions of the step leave the sum a rounding error short of the target, which the
// next step closes.
TEST_F(CurrentControlTest, OneRatedAmplitudeTakes1380Milliseconds)
{
    normalReferences();
    c.cc.activeCurrentSetpoint = kRatedAmplitude;
    c.cc.reactiveRefTarget = -kRatedAmplitude;
    for (int n = 1; n <= 9201; ++n) {
        const double previous = c.cc.currentRefDRamp;
        c.UpdateCurrentReferences();
        if (n <= 9200) {
            ASSERT_EQ(c.cc.currentRefDRamp, previous + c.cc.activeRampStep) << n;
            ASSERT_EQ(c.cc.currentRefD, c.cc.currentRefDRamp) << n;
        }
        if (n == 9199) {
            EXPECT_NEAR(c.cc.currentRefD, kRatedAmplitude - c.cc.activeRampStep, 1e-12);
            EXPECT_NEAR(c.cc.reactiveRefRamped, -kRatedAmplitude + c.cc.reactiveRampStep, 1e-12);
        }
        if (n == 9200) {
            EXPECT_NEAR(c.cc.currentRefD, kRatedAmplitude, 1e-12);
            EXPECT_NEAR(c.cc.reactiveRefRamped, -kRatedAmplitude, 1e-12);
        }
    }
    EXPECT_EQ(c.cc.currentRefD, kRatedAmplitude);
    EXPECT_EQ(c.cc.reactiveRefRamped, -kRatedAmplitude);
}

// The reference's magnitude is bounded by the ramp, so it rises only with the ramp,
// while a smaller setpoint takes effect in the same step.
TEST_F(CurrentControlTest, ReferenceFollowsASmallerSetpointAtOnce)
{
    normalReferences();
    c.cc.currentRefDRamp = 1.0;
    c.cc.activeCurrentSetpoint = 1.0;
    c.UpdateCurrentReferences();
    ASSERT_EQ(c.cc.currentRefD, 1.0);

    c.cc.activeCurrentSetpoint = 0.2;
    c.frt.activeCurrentBoundLv = c.frt.activeCurrentBoundHv = 0.2;
    c.UpdateCurrentReferences();
    EXPECT_EQ(c.cc.currentRefD, 0.2);
    EXPECT_EQ(c.cc.currentRefDRamp, 1.0 - c.cc.activeRampStep);

    // Reversal: the negative setpoint is bounded by the ramp's magnitude.
    c.cc.activeCurrentSetpoint = -1.0;
    c.frt.activeCurrentBoundLv = c.frt.activeCurrentBoundHv = 1.0;
    c.UpdateCurrentReferences();
    EXPECT_EQ(c.cc.currentRefD, -c.cc.currentRefDRamp);
    EXPECT_GT(c.cc.currentRefDRamp, 0.99);
}

// The islanding perturbation is followed by up to 2.0 per period and adds to the
// ramped reactive reference.
TEST_F(CurrentControlTest, QReferenceAddsThePerturbation)
{
    normalReferences();
    c.cc.reactiveRefRamped = -0.1;
    c.cc.reactiveRefTarget = -0.1;
    c.island.islandingPerturbation = 2.5;
    c.UpdateCurrentReferences();
    EXPECT_EQ(c.cc.perturbationRamped, 2.0);
    EXPECT_EQ(c.cc.currentRefQ, -0.1 + 2.0);
    c.UpdateCurrentReferences();
    EXPECT_EQ(c.cc.perturbationRamped, 2.5);
    EXPECT_EQ(c.cc.currentRefQ, -0.1 + 2.5);
}

} // namespace
