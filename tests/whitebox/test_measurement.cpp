// Measurement front end, sequence decomposition and frequency estimate: whole control
// steps on synthetic grids, the order of the measurement stages, and the samples per
// grid period.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "support/harness.h"
#include "support/measurement_helpers.h"
#include "trig.h"

using namespace qm47test;

namespace {

// Expected angle of the reconstructed positive-sequence phase voltage for a locked
// PLL: the sequence frames rotate with the previous period's angle and are turned
// back with the present one (one period's advance ahead), and the 2000 Hz input
// filter lags the sample.
double reconstructedAngle(const Harness& h)
{
    const double f = h.grid.frequencyHz;
    return sampledAngle(h) + periodAngle(f) - inputFilterLag(f);
}

} // namespace

TEST(MeasurementBalancedGrid, RatedFiftyHertzSettlesOnRatedQuantities)
{
    Harness h;
    h.run(8000);
    const QM47Ctrl& c = h.c();

    // Raw vector: 2000 Hz input filter and the 9-digit 1/3 and 1/sqrt(3) constants
    // cost about 0.1 % of magnitude.
    EXPECT_NEAR(c.meas.rawVoltageMagnitude, kRatedPhaseVectorPu, 0.002);
    EXPECT_NEAR(c.meas.rawAngleStep, std::sin(periodAngle(50)), 1e-6);
    // The 6.28 divisor on the sine of the step reads 50.007 Hz; a 2*pi divisor would
    // read 49.98 Hz.
    EXPECT_NEAR(c.meas.rawFrequencySlow, estimatorReading(50), 1e-3);
    EXPECT_NEAR(c.seq.gridFrequency, estimatorReading(50), 1e-3);
    EXPECT_NEAR(c.seq.posSeqAngleStep, std::sin(periodAngle(50)), 1e-5);

    // Line-voltage set in the PLL frame: amplitude sqrt(2) on d, nothing on q and no
    // negative sequence.
    EXPECT_NEAR(c.seq.vdPosFiltered, std::sqrt(2.0), 0.003);
    EXPECT_NEAR(c.seq.vqPosFiltered, 0, 0.002);
    EXPECT_NEAR(c.seq.vdNegFiltered, 0, 0.002);
    EXPECT_NEAR(c.seq.vqNegFiltered, 0, 0.002);
    EXPECT_NEAR(std::hypot(c.seq.negSeqPhaseAlpha, c.seq.negSeqPhaseBeta), 0, 0.002);
    EXPECT_NEAR(c.seq.posSeqMagnitude, kRatedPhaseVectorPu, 0.002);
    EXPECT_NEAR(c.seq.gridVoltagePu, 1.0, 0.003);

    EXPECT_EQ(c.seq.samplesPerPeriod, 133);
    // 133 samples over a cycle of 133.33 periods: the latched RMS ripples by ~0.12 %.
    for (int k = 0; k < 3; ++k) {
        EXPECT_NEAR(c.avg.lineVoltageRms[k], 1.0, 0.003) << "line " << k;
        EXPECT_NEAR(c.avg.lineVoltageRmsFiltered[k], 1.0, 0.003) << "line " << k;
    }
    EXPECT_EQ(c.pll.pllLocked, 1);
    EXPECT_NEAR(angleDiff(std::atan2(c.seq.posSeqUnitBeta, c.seq.posSeqUnitAlpha), reconstructedAngle(h)), 0, 0.003);
}

TEST(MeasurementUnbalancedGrid, NegativeSequenceIsSeparatedFromThePositiveOne)
{
    Harness h;
    h.grid.negativePu = 0.2;
    h.grid.negativePhase = 0.7;
    h.run(10000);
    const QM47Ctrl& c = h.c();

    EXPECT_NEAR(c.seq.posSeqMagnitude, kRatedPhaseVectorPu, 0.002);
    EXPECT_NEAR(c.seq.gridVoltagePu, 1.0, 0.003);
    EXPECT_NEAR(std::hypot(c.seq.negSeqPhaseAlpha, c.seq.negSeqPhaseBeta), 0.2 * kRatedPhaseVectorPu, 0.002);
    EXPECT_NEAR(std::hypot(c.seq.vdNegFiltered, c.seq.vqNegFiltered), 0.2 * std::sqrt(2.0), 0.003);

    // Both reconstructed vectors sit at the generator's angles, shifted by one period's
    // advance of their own frame and the input filter lag (the negative sequence turns
    // the other way).
    const double lead = periodAngle(50) - inputFilterLag(50);
    const double negExpected = -sampledAngle(h) + h.grid.negativePhase - lead;
    EXPECT_NEAR(angleDiff(std::atan2(c.seq.negSeqPhaseBeta, c.seq.negSeqPhaseAlpha), negExpected), 0, 0.003);
    EXPECT_NEAR(angleDiff(std::atan2(c.seq.posSeqPhaseBeta, c.seq.posSeqPhaseAlpha), reconstructedAngle(h)), 0, 0.003);

    // The decoupling keeps the double-frequency ripple out of the PLL input.
    double worstQ = 0;
    for (int i = 0; i < 400; ++i) {
        h.step();
        worstQ = std::fmax(worstQ, std::fabs(c.seq.vqPosDecoupled));
    }
    EXPECT_LT(worstQ, 0.01);
    EXPECT_EQ(c.pll.pllLocked, 1);
    EXPECT_NEAR(c.seq.gridFrequency, estimatorReading(50), 1e-3);
}

TEST(MeasurementReversedRotation, RawAndGridFrequencyTurnNegative)
{
    Harness h;
    h.grid.reversed = true;
    h.run(8000);
    const QM47Ctrl& c = h.c();

    EXPECT_NEAR(c.meas.rawAngleStep, -std::sin(periodAngle(50)), 1e-6);
    EXPECT_NEAR(c.meas.rawFrequencySlow, -estimatorReading(50), 1e-3);
    // The whole voltage is negative sequence: the positive sequence sits on its 0.001
    // floor and its residual turns backwards.
    EXPECT_EQ(c.seq.posSeqMagnitude, 0.001);
    EXPECT_NEAR(std::hypot(c.seq.negSeqPhaseAlpha, c.seq.negSeqPhaseBeta), kRatedPhaseVectorPu, 0.005);
    EXPECT_LT(c.seq.gridFrequency, 0);
    EXPECT_EQ(c.seq.samplesPerPeriod, 166);
    EXPECT_EQ(c.pll.pllLocked, 0);
}

TEST(MeasurementVoltageLoss, MagnitudesStopAtTheirFloorsAndFrequencyDecays)
{
    Harness h;
    h.run(3000);
    h.grid.positivePu = 0;
    h.run(3000);
    const QM47Ctrl& c = h.c();

    EXPECT_EQ(c.meas.rawVoltageMagnitude, 0.001);
    EXPECT_EQ(c.seq.posSeqMagnitude, 0.001);
    EXPECT_EQ(c.seq.decoupledMagnitude, 0.001);
    EXPECT_NEAR(c.seq.gridVoltagePu, 0.001 * 1.2247448714, 1e-9);
    EXPECT_NEAR(c.meas.rawFrequencySlow, 0, 0.01);
    EXPECT_TRUE(std::isfinite(c.meas.rawUnitAlpha) && std::isfinite(c.meas.rawUnitBeta));
    EXPECT_TRUE(std::isfinite(c.seq.posSeqUnitAlpha) && std::isfinite(c.seq.posSeqUnitBeta));
    EXPECT_TRUE(std::isfinite(c.seq.gridFrequency));
}

TEST(MeasurementFrontEnd, CommonOffsetOfTheLineVoltagesIsRemoved)
{
    Harness h;
    QM47Ctrl& c = h.c();
    c.rating.ratedVoltage = 690;
    const double line[3] = {420.0, -150.0, -270.0};
    const double offset = 333.0;

    for (int k = 0; k < 3; ++k) c.in.lineVoltageVolts[k] = line[k];
    c.ConditionLineVoltages();
    double plain[3];
    for (int k = 0; k < 3; ++k) plain[k] = c.meas.lineVoltagePu[k];

    for (int k = 0; k < 3; ++k) c.in.lineVoltageVolts[k] = line[k] + offset;
    c.ConditionLineVoltages();
    for (int k = 0; k < 3; ++k) {
        EXPECT_NEAR(c.meas.lineVoltagePu[k], plain[k], 1e-12) << "line " << k; // rounding of the mean only
        EXPECT_NEAR(c.meas.lineVoltagePu[k], line[k] / 690, 1e-12) << "line " << k;
    }
}

// One measurement run on a settled controller whose angle pair is deliberately stale
// relative to pllPhase: the decoupling must rotate with the pair of the previous
// period, everything after the angle pair with the new one.
TEST(MeasureGridStageOrder, DecouplingUsesPreviousAnglePairLaterStagesTheNewOne)
{
    Harness h;
    h.run(3000);
    QM47Ctrl& c = h.c();

    const double s = c.pll.sinTheta, co = c.pll.cosTheta, s2 = c.pll.sin2Theta, c2 = c.pll.cos2Theta;
    const double vdNegF = c.seq.vdNegFiltered, vqNegF = c.seq.vqNegFiltered;
    c.pll.pllPhase = 0.3;
    c.seq.samplesPerPeriod = 150; // stale: this period's estimate gives about 133
    c.avg.prefaultSampleCount = 10;
    const double prefaultSum = c.avg.prefaultSum;
    h.in[11] = 1.5; // metering currents, kA
    h.in[12] = -0.5;
    h.in[13] = -1.0;

    h.grid.phaseVoltagesKv(h.in);
    c.LoadInputs(h.in);
    c.SelectRating();
    c.MeasureGrid();

    // Stage 4 with the old pair.
    EXPECT_EQ(c.seq.vdPos, s * c.seq.lineSetBeta + c.seq.lineSetAlpha * co);
    EXPECT_EQ(c.seq.vqPos, c.seq.lineSetBeta * co - s * c.seq.lineSetAlpha);
    EXPECT_EQ(c.seq.vqPosDecoupled, c.seq.vqPos + s2 * vdNegF - vqNegF * c2);
    EXPECT_EQ(c.pll.pllError, c.seq.vqPosDecoupled);

    // Stage 7 from the phase left by the last PLL run.
    const double sn = qm47::sine(0.3 * 6.283185307), cn = qm47::cosine(0.3 * 6.283185307);
    EXPECT_EQ(c.pll.sinTheta, sn);
    EXPECT_EQ(c.pll.cosTheta, cn);
    EXPECT_EQ(c.pll.sinGridAngle, sn * 0.866025404 - cn * 0.5);
    EXPECT_EQ(c.pll.cosGridAngle, sn * 0.5 + cn * 0.866025404);

    // Later stages with the new pair and this period's reconstruction.
    EXPECT_EQ(c.seq.posSeqAlpha, c.seq.vdPosFiltered * cn - sn * c.seq.vqPosFiltered);
    EXPECT_EQ(c.seq.negSeqAlpha, cn * c.seq.vdNegFiltered + sn * c.seq.vqNegFiltered);
    EXPECT_EQ(c.meas.currentFrameSin,
              c.pll.sinGridAngle * 0.9997224302180006 - c.pll.cosGridAngle * 0.023559764833610154);
    EXPECT_EQ(c.avg.instantActivePower,
              (-c.seq.posSeqLineVoltage[2] * c.avg.meteringCurrentPu[0]
               + c.avg.meteringCurrentPu[1] * c.seq.posSeqLineVoltage[1]) * 0.577350269);
    EXPECT_EQ(c.avg.prefaultSum, prefaultSum + c.seq.posSeqMagnitude);
    EXPECT_EQ(c.seq.posSeqUnitBeta, c.seq.posSeqPhaseBeta / c.seq.posSeqMagnitude);
    const double samples = c.seq.samplesPerPeriod;
    EXPECT_EQ(samples, std::trunc(6666.666666666667 / c.seq.gridFrequency + 0.5));
    ASSERT_NE(samples, 150);
    for (int k = 0; k < 3; ++k)
        EXPECT_EQ(c.avg.lineVoltageRms[k], std::sqrt(c.avg.lineVoltageSquareLatched[k] / samples)) << "line " << k;
    EXPECT_EQ(c.seq.gridVoltagePu, c.seq.posSeqMagnitudeSmooth * 1.2247448714);
}

// A positive sequence switched on from rest: each magnitude filter reaches about
// 1 - 1/e of the final value after one time constant of its chain (the fast 1000 Hz
// and 1500 Hz stages add about a period each).
TEST(MagnitudeFilters, StepResponsesFollowTheirTimeConstants)
{
    Harness h;
    QM47Ctrl& c = h.c();
    c.pll.cosTheta = 1; // frame at angle 0
    c.seq.vdPosFiltered = std::sqrt(2.0);

    c.ReconstructSequences();
    const double m = c.seq.posSeqMagnitude;
    ASSERT_NEAR(m, kRatedPhaseVectorPu, 1e-6);
    EXPECT_NEAR(c.seq.posSeqMagnitudeFast / m, 0.485, 0.01); // 1000 Hz: most of the step at once

    int calls = 1;
    auto runTo = [&](int n) {
        for (; calls < n; ++calls) c.ReconstructSequences();
    };
    runTo(33); // 1 / 0.03
    c.FilterDcLinkAndLimits();
    EXPECT_NEAR(c.seq.posSeqMagnitudeMedium / m, 0.62, 0.03);
    EXPECT_NEAR(c.seq.posSeqMagnitudeSmooth / m, 0.61, 0.03);
    EXPECT_NEAR(c.seq.gridVoltagePu, c.seq.posSeqMagnitudeSmooth * 1.2247448714, 1e-15);
    EXPECT_NEAR(c.seq.posSeqMagnitudeSlow / m, 1 - std::pow(1 - 0.004690286525712019, 33), 1e-9);
    runTo(213); // 1 / 0.00469: the 5 Hz filter
    EXPECT_NEAR(c.seq.posSeqMagnitudeSlow / m, 0.632, 0.01);
    runTo(2000);
    c.FilterDcLinkAndLimits();
    EXPECT_NEAR(c.seq.gridVoltagePu, 1.0, 1e-6);
}

TEST(FrequencyEstimate, SamplesPerPeriodOnlyWithinFortyToSeventyHertz)
{
    const double step40 = angleStepReading(40);
    const double step70 = angleStepReading(70);
    ASSERT_FALSE(std::isnan(step40));
    ASSERT_FALSE(std::isnan(step70));
    double below40 = step40, above70 = step70;
    while (below40 * 6666.666666666667 / 6.28 >= 40) below40 = std::nextafter(below40, 0.0);
    while (above70 * 6666.666666666667 / 6.28 <= 70) above70 = std::nextafter(above70, 1.0);

    const struct {
        const char* name;
        double step;
        double samples;
    } cases[] = {
        {"exactly 40 Hz", step40, 167},
        {"just below 40 Hz", below40, 166},
        {"50 Hz", 50 * 6.28 / 6666.666666666667, 133},
        {"60 Hz", 60 * 6.28 / 6666.666666666667, 111},
        {"exactly 70 Hz", step70, 95},
        {"just above 70 Hz", above70, 166},
        {"negative rotation", -50 * 6.28 / 6666.666666666667, 166},
        {"not a number", std::numeric_limits<double>::quiet_NaN(), 166},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        Harness h;
        QM47Ctrl& c = h.c();
        presetAngleStep(c, tc.step);
        c.EstimateFrequency();
        if (!std::isnan(tc.step)) {
            EXPECT_EQ(c.seq.gridFrequency, tc.step * 6666.666666666667 / 6.28);
        }
        EXPECT_EQ(c.seq.samplesPerPeriod, tc.samples);
    }
}

// The monitored outputs with the run command at 0, after a balanced start and a change
// of the grid: positive-sequence angle step, magnitude and unit vector (14-17), total
// loss flag (22), lock (29), frequency (31), line RMS (32-34) and grid voltage (35).
TEST(MonitoredOutputs, FollowTheGridWithTheRunCommandOff)
{
    const struct {
        const char* name;
        void (*change)(GridWaveform&);
        double positivePu;
        double frequency;
    } cases[] = {
        {"balanced", [](GridWaveform&) {}, 1.0, 50},
        {"unbalanced", [](GridWaveform& g) { g.negativePu = 0.25; g.negativePhase = -1.1; }, 1.0, 50},
        {"dipped to 0.5 pu", [](GridWaveform& g) { g.positivePu = 0.5; }, 0.5, 50},
        {"stepped to 51 Hz", [](GridWaveform& g) { g.frequencyHz = 51; }, 1.0, 51},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        Harness h;
        h.run(6000);
        tc.change(h.grid);
        h.run(6000);
        const double* y = h.out;
        ASSERT_EQ(h.in[17], 0);

        EXPECT_NEAR(y[14], 1000 * std::sin(periodAngle(tc.frequency)), 0.05);
        EXPECT_NEAR(y[15], 1000 * kRatedPhaseVectorPu * tc.positivePu, 2.0);
        const double angle = sampledAngle(h) + periodAngle(tc.frequency) - inputFilterLag(tc.frequency);
        EXPECT_NEAR(y[16], 1000 * std::sin(angle), 1.0);
        EXPECT_NEAR(y[17], 1000 * std::cos(angle), 1.0);
        EXPECT_EQ(y[22], 0);
        EXPECT_EQ(y[29], 1);
        EXPECT_NEAR(y[31], estimatorReading(tc.frequency), 0.002);
        // 133 samples per 133.33-period cycle and the slow RMS filter: ~0.1 % ripple.
        for (int k = 0; k < 3; ++k)
            EXPECT_NEAR(y[32 + k], 1000 * lineRmsPu(h.grid, k), 2.0) << "line " << k;
        EXPECT_NEAR(y[35], tc.positivePu, 0.003);
    }
}
