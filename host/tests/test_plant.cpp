// The plant on its own against results that follow from circuit theory.
#include "sim/plant.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

using namespace qm47host;

namespace {

constexpr double kPi = 3.141592653589793;

constexpr double kH = 50e-6;

// A plant whose DC link is so large and stiff that the bridge acts as an ideal voltage source.
PlantParameters stiffDcLink() {
    PlantParameters p;
    p.capacitorUpper = p.capacitorLower = 1e3;
    p.dcSourceResistance = 1e-9;
    p.bleedResistance = 0.0;
    p.dcSourceVoltage = 1100.0;
    p.initialUpper = p.initialLower = 550.0;
    return p;
}

// Compare counts that put phase a at P, b at N and c at O for the whole period.
const std::array<double, 6> kAtPNO{0.0, 4688.0, 4688.0, 0.0, 4688.0, 0.0};

}  // namespace

TEST(Plant, RlStepResponseOfLFilterIntoShortedGrid) {
    // L filter (no capacitor), grid source at zero, contactor closed: a constant bridge
    // voltage drives R = R1 + R2 + Rg, L = L1 + L2 + Lg; each phase current rises as
    // (e - mean e) / R * (1 - exp(-t R / L)).
    PlantParameters p = stiffDcLink();
    p.c = 0.0;
    p.r1 = 0.05;
    Plant plant(p);
    SourceShape off;
    off.positive = 0.0;
    plant.grid().setShape(off);
    plant.setContactor(true);
    plant.setBridge(kAtPNO, true);
    const double r = p.r1 + p.r2 + plant.gridResistance();
    const double l = p.l1 + p.l2 + plant.gridInductance();
    const auto e = plant.bridgePhaseVoltages();
    const double mean = (e[0] + e[1] + e[2]) / 3.0;
    for (int n = 1; n <= 2000; ++n) {
        plant.advance(kH);
        if (n % 400 != 0) continue;
        const double t = n * kH;
        const auto m = plant.measure();
        for (int k = 0; k < 3; ++k) {
            const double expected = (e[k] - mean) / r * (1.0 - std::exp(-t * r / l));
            EXPECT_NEAR(m.converterCurrent[k], expected, 1e-3 * std::fabs((e[0] - mean) / r))
                << "phase " << k << " at " << t << " s";
            EXPECT_NEAR(m.gridCurrent[k], m.converterCurrent[k], 1e-6 * std::fabs(m.converterCurrent[k]) + 1e-3);
        }
    }
}

TEST(Plant, AveragedPhaseVoltageFollowsTimeAtEachLevel) {
    // Upper channel count u: the phase is off P for u/4688 of the period; lower count l: at
    // N for l/4688. The mean phase voltage against the midpoint uses each capacitor's own
    // voltage, so unequal capacitors show.
    PlantParameters p = stiffDcLink();
    p.initialUpper = 600.0;
    p.initialLower = 500.0;
    Plant plant(p);
    struct Case {
        double upper, lower, expected;
    };
    const Case cases[] = {
        {0.0, 0.0, 600.0},        // P all the time
        {4688.0, 0.0, 0.0},       // O all the time
        {4688.0, 4688.0, -500.0}, // N all the time
        {2344.0, 0.0, 300.0},     // half at P, half at O
        {4688.0, 1172.0, -125.0}, // a quarter at N
        {1172.0, 0.0, 450.0},     // three quarters at P
    };
    for (const auto &c : cases) {
        plant.setBridge({c.upper, 4688.0, 4688.0, c.lower, 0.0, 0.0}, true);
        EXPECT_NEAR(plant.bridgePhaseVoltages()[0], c.expected, 1e-9) << c.upper << "/" << c.lower;
    }
}

TEST(Plant, NeutralPointCurrentMovesOnlyTheCapacitorDifference) {
    // Bridge at P/N/O into a grid at zero, DC source as a zero power source and no bleed
    // resistors: the charge drawn from the midpoint must show up as
    // C d(lower - upper)/dt = -iO; with phases b and c at O the midpoint carries their sum.
    PlantParameters p;
    p.c = 0.0;
    p.dcPowerSource = true;
    p.dcSourcePowerW = 0.0;
    p.bleedResistance = 0.0;
    p.capacitorUpper = p.capacitorLower = 1.0;
    p.initialUpper = p.initialLower = 550.0;
    Plant plant(p);
    SourceShape off;
    off.positive = 0.0;
    plant.grid().setShape(off);
    plant.setContactor(true);
    plant.setBridge({0.0, 4688.0, 4688.0, 0.0, 0.0, 0.0}, true);  // a at P, b and c at O
    for (int n = 0; n < 200; ++n) {
        const auto before = plant.measure();
        plant.advance(kH);
        const auto after = plant.measure();
        const double meanC = 0.5 * (before.converterCurrent[1] + before.converterCurrent[2] +
                                    after.converterCurrent[1] + after.converterCurrent[2]);
        EXPECT_NEAR(after.neutralPointCurrent, meanC, 1e-9);
        const double dDiff = (after.lowerCapacitor - after.upperCapacitor) -
                             (before.lowerCapacitor - before.upperCapacitor);
        EXPECT_NEAR(p.capacitorUpper * dDiff / kH, -after.neutralPointCurrent,
                    1e-6 * std::max(1.0, std::fabs(after.neutralPointCurrent)));
    }
    EXPECT_GT(std::fabs(plant.measure().neutralPointCurrent), 100.0);
}

TEST(Plant, DcLinkEnergyBalanceWhileFeedingTheGrid) {
    // Constant-power source, no bleed: over the run the source energy equals the change of
    // the stored energy plus the energy the bridge sent to the AC side.
    PlantParameters p;
    p.dcPowerSource = true;
    p.dcSourcePowerW = 2e6;
    p.bleedResistance = 0.0;
    Plant plant(p);
    plant.setContactor(true);
    // A fixed small-vector pattern: phases switch between O and P or N.
    plant.setBridge({1500.0, 4688.0, 3000.0, 0.0, 900.0, 0.0}, true);
    const double e0 = plant.dcStoredEnergy();
    double source = 0.0, bridge = 0.0;
    for (int n = 0; n < 4000; ++n) {
        plant.advance(kH);
        source += p.dcSourcePowerW * kH;
        bridge += plant.measure().bridgePower * kH;
    }
    const double stored = plant.dcStoredEnergy() - e0;
    EXPECT_GT(std::fabs(bridge), 1e3);
    EXPECT_NEAR(source, stored + bridge, 2e-3 * (std::fabs(source) + std::fabs(bridge)));
}

TEST(Plant, BleedResistorsDischargeExponentially) {
    PlantParameters p;
    p.dcPowerSource = true;
    p.dcSourcePowerW = 0.0;
    p.bleedResistance = 100.0;
    p.capacitorUpper = p.capacitorLower = 10e-3;  // tau = 1 s
    p.initialUpper = 600.0;
    p.initialLower = 400.0;
    Plant plant(p);
    for (int n = 0; n < 10000; ++n) plant.advance(kH);
    const auto m = plant.measure();
    EXPECT_NEAR(m.upperCapacitor, 600.0 * std::exp(-0.5), 1e-3);
    EXPECT_NEAR(m.lowerCapacitor, 400.0 * std::exp(-0.5), 1e-3);
}

TEST(Plant, OpenContactorLeavesPointOfConnectionAtTheSource) {
    Plant plant(PlantParameters{});
    plant.setBridge(kAtPNO, true);  // the converter side is live, the contactor open
    for (int n = 0; n < 400; ++n) plant.advance(kH);
    const auto m = plant.measure();
    for (int k = 0; k < 3; ++k) {
        EXPECT_EQ(m.gridCurrent[k], 0.0);
        EXPECT_NEAR(m.pccVoltage[k], m.sourceVoltage[k], 1e-3);
    }
}

TEST(Plant, SourceDipConvergesWithTheStep) {
    // A dip of the source with the converter's filter connected: the result at the 50 us
    // host step must match a run at a quarter of that step. An integrator that rang at half
    // the step frequency after the jump would not.
    auto run = [](double h) {
        Plant plant(PlantParameters{});
        plant.setContactor(true);
        const long quarter = std::lround(0.01 / h);
        for (long n = 0; n < quarter; ++n) plant.advance(h);
        SourceShape dip;
        dip.positive = 0.2;
        plant.grid().setShape(dip);
        std::vector<double> v;
        for (long n = 1; n <= 4 * quarter; ++n) {
            plant.advance(h);
            if (n % std::lround(1e-3 / h) == 0) v.push_back(plant.measure().pccVoltage[0]);
        }
        return v;
    };
    const auto coarse = run(kH);
    const auto fine = run(kH / 4.0);
    ASSERT_EQ(coarse.size(), fine.size());
    for (size_t k = 0; k < coarse.size(); ++k) EXPECT_NEAR(coarse[k], fine[k], 15.0) << "at " << k + 1 << " ms";
}

TEST(GridSource, SequencesAndPhaseOrder) {
    GridSource g(690.0, 50.0);
    const double amp = 690.0 * std::sqrt(2.0 / 3.0);
    // Positive sequence: phase b lags a by 120 degrees.
    g.advance(1.0 / 150.0);  // 120 degrees on
    EXPECT_NEAR(g.phaseVoltages()[1], amp, 1e-6);
    SourceShape neg;
    neg.positive = 0.0;
    neg.negative = 1.0;
    g.setShape(neg);
    // Negative sequence at the same instant: phase c is where b was.
    EXPECT_NEAR(g.phaseVoltages()[2], amp, 1e-6);
}

TEST(GridSource, FrequencyRampIntegratesTheAngleExactly) {
    GridSource g(690.0, 50.0);
    g.setFrequency(48.0, 2.0);  // 1 s of ramp
    for (int n = 0; n < 30000; ++n) g.advance(kH);  // 1.5 s
    EXPECT_DOUBLE_EQ(g.frequency(), 48.0);
    // Angle = 2 pi (49 * 1 s + 48 * 0.5 s).
    const double expected = 2.0 * kPi * (49.0 + 24.0);
    EXPECT_NEAR(std::remainder(g.angle() - expected, 2.0 * kPi), 0.0, 1e-7);
}

TEST(GridSource, VoltagesWithinANanoUnitOfTheCosineFormulaOverLongRuns) {
    // The source turns a phasor with its angle and rotates it by 120 degrees for the phases;
    // the voltages it gave before took the C library's cosine of every phase's angle. The
    // two must agree within 1e-9 pu over angles up to the 1000 turns where the angle is
    // wrapped, through long steady stretches, ramps, steps of frequency, phase jumps and
    // every kind of shape, with the voltages kept between two calls at the same angle (the
    // shape changing between them) and a zero's sign kept where it decides the result.
    const double amplitude = 690.0 * std::sqrt(2.0) / std::sqrt(3.0);
    const double third = 2.0 * kPi / 3.0;
    auto cosineFormula = [&](const GridSource &g) {
        const SourceShape &s = g.shape();
        std::array<double, 3> v{};
        for (int k = 0; k < 3; ++k) {
            const double pos = s.positive * s.phase[k] * std::cos(g.angle() - k * third);
            const double neg = s.negative * std::cos(-g.angle() + s.negativeAngle - k * third);
            v[k] = amplitude * (pos + neg);
        }
        return v;
    };
    SourceShape balanced, zero, unbalanced, turned, onePhase, negativeOnly;
    zero.positive = 0.0;
    unbalanced.negative = 0.3;
    unbalanced.negativeAngle = 0.4;
    turned = unbalanced;
    turned.negativeAngle = -1.1;
    onePhase.phase = {0.0, 1.0, -0.0};
    negativeOnly.positive = 0.0;
    negativeOnly.negative = 1.0;
    negativeOnly.negativeAngle = 7.5;
    const SourceShape shapes[] = {balanced, zero, unbalanced, turned, onePhase, negativeOnly, zero};

    GridSource g(690.0, 50.0);
    double worst = 0.0, largestAngle = 0.0;
    long checked = 0;
    auto bitsOf = [](double x) {
        unsigned long long b;
        std::memcpy(&b, &x, sizeof b);
        return b;
    };
    // Steps of 50 us with now and then one of about 1.23 s, so that the angle passes through
    // every magnitude up to the wrap several times; then 10 s of steps of 50 us alone.
    for (int n = 0; n < 400000; ++n) {
        g.advance(n < 200000 && n % 50 == 7 ? 1.2345678 : kH);
        if (n % 997 == 13) g.jumpPhase(n % 2 ? 0.5 : -2.9);
        if (n % 20011 == 5) g.setFrequency(n % 3 ? 47.5 : 51.5, n % 2 ? 2.0 : 0.0);
        largestAngle = std::max(largestAngle, g.angle());
        std::array<double, 3> first{};
        for (int call = 0; call < 3; ++call) {
            // Two shapes at the same angle, then the first again: the kept cosines give the
            // same bits whatever was asked in between.
            const SourceShape &shape = shapes[(n + (call == 1 ? 1 : 0)) % std::size(shapes)];
            g.setShape(shape);
            const auto got = g.phaseVoltages();
            if (call == 0) first = got;
            if (call == 2) {
                for (int k = 0; k < 3; ++k) ASSERT_EQ(bitsOf(got[k]), bitsOf(first[k])) << n << " " << k;
            }
            const auto want = cosineFormula(g);
            for (int k = 0; k < 3; ++k) {
                if (want[k] == 0.0) {
                    ASSERT_EQ(std::signbit(got[k]), std::signbit(want[k])) << n << " " << k;
                }
                worst = std::max(worst, std::fabs(got[k] - want[k]) / amplitude);
                ++checked;
            }
        }
    }
    EXPECT_LT(worst, 1e-9);
    EXPECT_GT(largestAngle, 0.9 * 2.0 * kPi * 1000.0);
    RecordProperty("largest_difference_pu", std::to_string(worst));
    std::printf("largest difference from the cosine formula: %.3g pu in %ld values\n", worst, checked);
}

TEST(Plant, ContactorOpeningUnderCurrentClearsEachPhaseAtItsCurrentZero) {
    // The bridge short-circuits the weak grid through the filter (every phase at the
    // midpoint) and the contactor opens under that current of several times the rated one.
    // The phase currents must end one after the other at their zeros and the voltage at the
    // point of connection stay near the source's: the grid inductance's current is never cut
    // within a step (which drove it to about twenty times its peak).
    PlantParameters p = stiffDcLink();
    p.scr = 2.0;
    p.xOverR = 3.0;
    Plant plant(p);
    plant.setContactor(true);
    const std::array<double, 6> allAtO{4688.0, 4688.0, 4688.0, 0.0, 0.0, 0.0};
    plant.setBridge(allAtO, true);
    for (int n = 0; n < 10000; ++n) plant.advance(kH);
    const double sourcePeak = p.ratedVoltage * std::sqrt(2.0);  // line to line
    double peakBefore = 0.0;
    for (int k = 0; k < 3; ++k) peakBefore = std::max(peakBefore, std::fabs(plant.measure().gridCurrent[k]));
    ASSERT_GT(peakBefore, 1000.0);
    plant.setContactor(false);
    std::array<double, 3> last = plant.measure().gridCurrent;
    std::vector<int> clearedAt(3, -1);
    double worstLine = 0.0;
    for (int n = 1; n <= 400; ++n) {  // 20 ms
        plant.advance(kH);
        const auto m = plant.measure();
        for (int k = 0; k < 3; ++k) {
            const double line = std::fabs(m.pccVoltage[k] - m.pccVoltage[(k + 1) % 3]);
            worstLine = std::max(worstLine, line);
            if (clearedAt[k] < 0 && m.gridCurrent[k] == 0.0) {
                clearedAt[k] = n;
                // At most what a normal step changes a current by is left to drop.
                EXPECT_LT(std::fabs(last[k]), 0.1 * peakBefore) << "phase " << k << " at step " << n;
            }
            if (clearedAt[k] >= 0) {
                EXPECT_EQ(m.gridCurrent[k], 0.0) << "phase " << k << " at step " << n;
            }
        }
        const bool anyCarries = clearedAt[0] < 0 || clearedAt[1] < 0 || clearedAt[2] < 0;
        EXPECT_EQ(plant.contactorConducting(), anyCarries) << "at step " << n;
        EXPECT_FALSE(plant.contactorClosed());  // the contacts have parted
        last = m.gridCurrent;
    }
    for (int k = 0; k < 3; ++k) ASSERT_GE(clearedAt[k], 1) << "phase " << k << " still carries current";
    std::vector<int> order = clearedAt;
    std::sort(order.begin(), order.end());
    EXPECT_LT(order[0], order[1]);    // one phase first,
    EXPECT_EQ(order[1], order[2]);    // then the other two together
    // The recovering voltage of the phase that clears first may reach 1.5 times the source's
    // in a three-wire system; never the twenty times of a current cut within a step.
    EXPECT_LT(worstLine, 1.5 * sourcePeak);
}
