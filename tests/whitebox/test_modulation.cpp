// Three-level space-vector modulation and neutral-point balancing, driven operation by
// operation on a controller instance.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>

#include "support/control_helpers.h"

using qm47test::Channels;
using qm47test::fixedChannelsOf;
using qm47test::kCounts;
using qm47test::kSectorModulatesUpper;
using qm47test::markRawValues;
using qm47test::modulate;
using qm47test::modulated;
using qm47test::sectorWritten;

namespace {

const double kSqrt3 = std::sqrt(3.0);
const double kPi = std::acos(-1.0);

enum { A = 0, B = 1, C = 2 };

// The modulator stores 1/sqrt(3), 1/6 and similar constants truncated after about nine
// digits; against the exact values that moves a switching instant by a few 1e-9 of
// the period, a few 1e-5 counts.
constexpr double kTruncationCounts = 1e-4;

// Sector the command angle lies in: the half-open wedge from 60k - 30 deg (included)
// to 60k + 30 deg.
int sectorOfAngle(double a, double b)
{
    double deg = std::atan2(b, a) * 180 / kPi + 30;
    if (deg < 0) deg += 360;
    return static_cast<int>(deg / 60) % 6;
}

// Space vector of the three mean phase voltages through the amplitude-invariant
// Clarke transform, in volts.
void clarkeOfDuties(const Channels& ch, double dcLink, double* alpha, double* beta)
{
    const double va = ch.duty(A) * dcLink / 2;
    const double vb = ch.duty(B) * dcLink / 2;
    const double vc = ch.duty(C) * dcLink / 2;
    *alpha = (2 * va - vb - vc) / 3;
    *beta = (vb - vc) / kSqrt3;
}

class ModulatorTest : public ::testing::Test {
protected:
    qm47test::Harness h;
    QM47Ctrl& c = h.c();
};

// Sector 0, region 120..180 deg: B switches first on its lower channel, then C on its
// lower channel, then A on its upper channel.
TEST_F(ModulatorTest, EvenSectorExampleSwitchesBThenCThenA)
{
    modulate(c, 900, 250, 80, 0);

    // Local command (-50, 80) V around the sector-0 small vector (300, 0) V.
    const double d = 80 * 2 * kSqrt3 / 900;
    const double f = (80 * kSqrt3 - 150) / 900;
    const double t1 = d, t2 = -f, t0 = 1 - t1 - t2;
    const double s0 = (t0 - t1) * 0.5; // 0.186
    const Channels ch = Channels::results(c);
    EXPECT_NEAR(ch.lower[B], s0 * kCounts, kTruncationCounts);
    EXPECT_NEAR(ch.lower[C], (s0 + t1) * kCounts, kTruncationCounts);      // 0.494
    EXPECT_NEAR(ch.upper[A], (s0 + t1 + t2) * kCounts, kTruncationCounts); // 0.506
    EXPECT_EQ(ch.upper[B], kCounts);
    EXPECT_EQ(ch.upper[C], kCounts);
    EXPECT_EQ(ch.lower[A], 0);

    EXPECT_NEAR(ch.duty(A), 0.494, 0.0005);
    EXPECT_NEAR(ch.duty(B), -0.186, 0.0005);
    EXPECT_NEAR(ch.duty(C), -0.494, 0.0005);
}

// Sector 1, region 180..240 deg with a small second corner, and an offset of -40 counts
// on every modulated channel: C (lower) first, then B and A (upper).
TEST_F(ModulatorTest, OddSectorExampleWithOffset)
{
    modulate(c, 900, 80, 200, -40);

    const double aL = 80 - 900.0 / 6, bL = 200 - 900 * kSqrt3 / 6; // (-70.0, -59.8) V
    const double d = bL * 2 * kSqrt3 / 900;
    const double e = (3 * aL - kSqrt3 * bL) / 900;
    const double t1 = -d, t2 = -e, t0 = 1 - t1 - t2;
    const double s0 = t0 - (t0 - t2) * 0.5; // 0.385
    const Channels ch = Channels::results(c);
    EXPECT_NEAR(ch.lower[C], s0 * kCounts - 40, kTruncationCounts);
    EXPECT_NEAR(ch.upper[B], (s0 + t1) * kCounts - 40, kTruncationCounts);      // 0.615
    EXPECT_NEAR(ch.upper[A], (s0 + t1 + t2) * kCounts - 40, kTruncationCounts); // 0.733
    EXPECT_EQ(ch.upper[C], kCounts);
    EXPECT_EQ(ch.lower[A], 0);
    EXPECT_EQ(ch.lower[B], 0);

    // The stored raw values are the instants before the offset.
    const Channels raw = Channels::raw(c);
    EXPECT_EQ(ch.upper[A], raw.upper[A] - 40);
    EXPECT_EQ(ch.upper[B], raw.upper[B] - 40);
    EXPECT_EQ(ch.lower[C], raw.lower[C] - 40);
}

// A zero command is synthesised in sector 5 with every phase at the midpoint for the
// whole period: B's lower channel switches up at once, C and A's upper channels never.
TEST_F(ModulatorTest, ZeroCommandHoldsEveryPhaseAtTheMidpoint)
{
    markRawValues(c);
    modulate(c, 1100, 0, 0, 0);

    const Channels ch = Channels::results(c);
    EXPECT_EQ(sectorWritten(c), 5);
    EXPECT_TRUE(fixedChannelsOf(ch, 5));
    for (int ph = 0; ph < 3; ++ph) {
        EXPECT_NEAR(ch.upper[ph], kCounts, 0.00001) << "phase " << ph;
        EXPECT_NEAR(ch.lower[ph], 0, 0.00001) << "phase " << ph;
    }
    // Region 120..180 deg of sector 5: B first, then C, then A.
    const Channels raw = Channels::raw(c);
    EXPECT_LE(raw.lower[B], raw.upper[C]);
    EXPECT_LE(raw.upper[C], raw.upper[A]);
}

// A command exactly on a sector boundary, as the modulator's own boundary test defines
// it (b = a x +-0.577350269, or a = 0), belongs to the sector that starts there.
TEST_F(ModulatorTest, CommandOnASectorLineGoesToTheSectorStartingThere)
{
    const double V = 1100, m = 0.3 * V;
    const double x = m * std::cos(kPi / 6);
    struct Case {
        int degrees;
        double a, b;
        int sector;
    } cases[] = {
        {30, x, x * 0.577350269, 1},    {90, 0, m, 2},
        {150, -x, -x * -0.577350269, 3}, {210, -x, -x * 0.577350269, 4},
        {270, 0, -m, 5},                {330, x, x * -0.577350269, 0},
    };
    for (const Case& t : cases) {
        SCOPED_TRACE(t.degrees);
        markRawValues(c);
        modulate(c, V, t.a, t.b, 0);
        EXPECT_EQ(sectorWritten(c), t.sector);
        EXPECT_TRUE(fixedChannelsOf(Channels::results(c), t.sector));
    }
}

// On a sector centre the local command is zero and no dwell times can be formed: the
// results are the stored raw values of the sector's modulated channels plus the
// present offset, and the raw values stay as they were. A DC link of 0 V (with its
// infinite reciprocal) puts the zero command on sector 5's centre.
TEST_F(ModulatorTest, SectorCentreReusesTheStoredRawValues)
{
    const double V = 1000;
    struct Case {
        double dcLink, a, b;
        int sector;
    } cases[] = {
        {V, 0.333333333 * V, 0, 0},
        {V, 0.166666667 * V, 0.288675134 * V, 1},
        {V, -0.166666667 * V, 0.288675134 * V, 2},
        {V, -0.333333333 * V, 0, 3},
        {V, -0.166666667 * V, -0.288675134 * V, 4},
        {V, 0.166666667 * V, -0.288675134 * V, 5},
        {0, 0, 0, 5},
    };
    const Channels stored = {{1001, 1002, 1003}, {2001, 2002, 2003}};
    for (const Case& t : cases) {
        SCOPED_TRACE(t.sector);
        c.svm.rawCompareUpper[0] = stored.upper[A];
        c.svm.rawCompareUpper[1] = stored.upper[B];
        c.svm.rawCompareUpper[2] = stored.upper[C];
        c.svm.rawCompareLower[0] = stored.lower[A];
        c.svm.rawCompareLower[1] = stored.lower[B];
        c.svm.rawCompareLower[2] = stored.lower[C];

        modulate(c, t.dcLink, t.a, t.b, 7);

        const Channels ch = Channels::results(c);
        const Channels raw = Channels::raw(c);
        EXPECT_TRUE(fixedChannelsOf(ch, t.sector));
        for (int ph = 0; ph < 3; ++ph) {
            EXPECT_EQ(modulated(ch, t.sector, ph), modulated(stored, t.sector, ph) + 7) << "phase " << ph;
            EXPECT_EQ(raw.upper[ph], stored.upper[ph]);
            EXPECT_EQ(raw.lower[ph], stored.lower[ph]);
        }
    }
}

// Any command inside the hexagon of the six large vectors is produced exactly: every
// switching instant lies within the period (no channel limited) and the three mean
// phase voltages give back the command. An offset that keeps the modulated channels
// inside 0..4688 only adds a common-mode voltage and changes nothing.
TEST_F(ModulatorTest, CommandsInsideTheHexagonAreReproduced)
{
    std::mt19937_64 rng(0x5eed4a11);
    std::uniform_real_distribution<double> unit(-1, 1);
    std::uniform_real_distribution<double> dcLinks(50, 1500);
    std::uniform_int_distribution<int> offsets(-200, 200);

    int checked = 0, withOffset = 0;
    while (checked < 200000) {
        const double V = dcLinks(rng);
        const double a = unit(rng) * V * 2 / 3, b = unit(rng) * V * 2 / 3;
        // Inside the hexagon: the projection on each edge normal (30 + 60j deg) is below
        // the inradius V / sqrt(3). The margin of 1e-6 keeps clear of the edge, where the
        // truncated constants may put an instant a few 1e-9 beyond the period.
        bool inside = true;
        for (int j = 0; j < 6; ++j) {
            const double n = kPi / 6 + j * kPi / 3;
            if (a * std::cos(n) + b * std::sin(n) > V / kSqrt3 * (1 - 1e-6)) inside = false;
        }
        if (!inside) continue;
        ++checked;

        const double offset = (checked % 2 == 0) ? 0 : offsets(rng);
        markRawValues(c);
        modulate(c, V, a, b, offset);
        const int k = sectorOfAngle(a, b);
        ASSERT_EQ(sectorWritten(c), k);
        const Channels ch = Channels::results(c);
        const Channels raw = Channels::raw(c);
        SCOPED_TRACE(testing::Message() << "V=" << V << " a=" << a << " b=" << b << " offset=" << offset);

        ASSERT_TRUE(fixedChannelsOf(ch, k)) << "sector " << k;
        bool limited = false;
        for (int ph = 0; ph < 3; ++ph) {
            const double r = modulated(raw, k, ph);
            ASSERT_GE(r, 0);
            ASSERT_LE(r, kCounts);
            if (r + offset < 0 || r + offset > kCounts) limited = true;
        }
        if (offset == 0) {
            ASSERT_FALSE(limited);
        }
        if (limited) continue;
        if (offset != 0) ++withOffset;
        for (int ph = 0; ph < 3; ++ph) ASSERT_EQ(modulated(ch, k, ph), modulated(raw, k, ph) + offset);

        // The truncated constants leave about 6e-10 x V, under 0.9 microvolt at 1.5 kV.
        double alpha, beta;
        clarkeOfDuties(ch, V, &alpha, &beta);
        ASSERT_NEAR(alpha, a, 1e-6);
        ASSERT_NEAR(beta, b, 1e-6);
    }
    EXPECT_GT(withOffset, 10000); // offsets were exercised, not all skipped
}

// Beyond the hexagon (reachable near the corners of the square voltage limit) the
// command falls beside the sector's large corner with T1 + T2 > 1: no centre time, the
// first phase switches at count 0 and the third phase's instant lies beyond the
// period, so its channel stays at 4688.
TEST_F(ModulatorTest, OvermodulationSaturatesBesideTheLargeCorner)
{
    const double V = 1100, squareLimit = V * 0.666666667;
    // Phase that is the large corner in even sectors (switches first) and the phase
    // outside the large corner in odd sectors (switches last).
    const int cornerPhase[6] = {A, C, B, A, C, B};
    int checked = 0;
    // Whole degrees 1, 4, 7, ... stay off the sector lines at 30 + 60j deg.
    for (int deg = 1; deg < 360; deg += 3) {
        const double th = deg * kPi / 180;
        // Hexagon radius at this angle: the inradius over the cosine to the nearest
        // edge normal.
        double off = std::fmod(th, kPi / 3) - kPi / 6;
        const double radius = V / kSqrt3 / std::cos(off) * 1.03;
        const double a = radius * std::cos(th), b = radius * std::sin(th);
        if (std::fabs(a) > squareLimit || std::fabs(b) > squareLimit) continue;
        ++checked;
        SCOPED_TRACE(deg);

        markRawValues(c);
        modulate(c, V, a, b, 0);
        const int k = sectorOfAngle(a, b);
        ASSERT_EQ(sectorWritten(c), k);
        const Channels ch = Channels::results(c);
        const Channels raw = Channels::raw(c);
        ASSERT_TRUE(fixedChannelsOf(ch, k)) << "sector " << k;

        double values[3], raws[3];
        for (int ph = 0; ph < 3; ++ph) {
            values[ph] = modulated(ch, k, ph);
            raws[ph] = modulated(raw, k, ph);
        }
        const int first = static_cast<int>(std::min_element(raws, raws + 3) - raws);
        const int last = static_cast<int>(std::max_element(raws, raws + 3) - raws);
        ASSERT_NE(first, last);
        const int middle = 3 - first - last;
        EXPECT_EQ(raws[first], 0);
        EXPECT_EQ(values[first], 0);
        EXPECT_GT(raws[last], kCounts);
        EXPECT_EQ(values[last], kCounts);
        EXPECT_LE(raws[middle], kCounts);
        EXPECT_EQ(values[middle], raws[middle]);
        EXPECT_EQ(k % 2 == 0 ? first : last, cornerPhase[k]);
    }
    EXPECT_GT(checked, 60);
}

// The offset moves every modulated channel and is then limited to 0..4688: with the
// zero command, A and C (upper) sit just below 4688 and B (lower) just above 0.
TEST_F(ModulatorTest, OffsetIsLimitedAtTheChannelEnds)
{
    modulate(c, 1100, 0, 0, 0);
    const Channels raw = Channels::raw(c);
    ASSERT_GT(raw.upper[A], kCounts - 200);
    ASSERT_GT(raw.upper[C], kCounts - 200);
    ASSERT_LT(raw.lower[B], 200);

    modulate(c, 1100, 0, 0, 200);
    EXPECT_EQ(c.svm.compareUpper[0], kCounts);
    EXPECT_EQ(c.svm.compareUpper[2], kCounts);
    EXPECT_EQ(c.svm.compareLower[1], raw.lower[B] + 200);

    modulate(c, 1100, 0, 0, -200);
    EXPECT_EQ(c.svm.compareUpper[0], raw.upper[A] - 200);
    EXPECT_EQ(c.svm.compareUpper[2], raw.upper[C] - 200);
    EXPECT_EQ(c.svm.compareLower[1], 0);
}

// ---------------------------------------------------------------------------------
// Neutral-point balancing

constexpr double kImbalanceWeight = 0.01850082361174584; // 20 Hz low-pass

class NeutralPointTest : public ::testing::Test {
protected:
    qm47test::Harness h;
    QM47Ctrl& c = h.c();

    // Capacitor voltages (kV) whose difference equals the filter state, so that the
    // filter update leaves the imbalance unchanged.
    void holdImbalance(double kv)
    {
        c.meas.capacitorVoltage1 = 0.5;
        c.meas.capacitorVoltage2 = 0.5 + kv;
        c.np.npImbalanceFiltered = kv;
    }
};

TEST_F(NeutralPointTest, ImbalanceFilterRunsInEveryCall)
{
    for (double rampDone : {0.0, 1.0}) {
        SCOPED_TRACE(rampDone);
        c.step.voltageRampDone = rampDone;
        c.np.npImbalanceFiltered = 0.25;
        c.meas.capacitorVoltage1 = 0.5;
        c.meas.capacitorVoltage2 = 0.75;
        c.BalanceNeutralPoint();
        const double imbalance = 0.75 - 0.5;
        EXPECT_EQ(c.np.npImbalanceFiltered, 0.25 + (imbalance - 0.25) * kImbalanceWeight);
    }
}

// During the voltage ramp the regulator is held at zero whatever the imbalance.
TEST_F(NeutralPointTest, VoltageRampClearsIntegratorAndOffset)
{
    c.step.voltageRampDone = 0;
    c.np.npIntegrator = 150;
    c.np.npOffset = -90;
    holdImbalance(0.05);
    c.BalanceNeutralPoint();
    EXPECT_EQ(c.np.npIntegrator, 0);
    EXPECT_EQ(c.np.npOffset, 0);
}

// The regulator's sign follows the active current reference, zero counting as
// negative; the output uses this call's error and the integral of the previous call.
// The integrals are chosen so that adding this call's increment (0.195 counts) to u
// would carry it across a whole count.
TEST_F(NeutralPointTest, DirectionFollowsTheActiveCurrentReference)
{
    const double kv = 0.00390625; // 3.90625 V, exact in binary
    const double err = kv * 1000; // V
    struct Case {
        double currentRefD, integral, offset;
    } cases[] = {
        {0.5, 10.4, 29},     // u = 19.53125 + 10.4
        {1e-300, 10.4, 29},
        {0, 9.65, -9},       // u = 9.65 - 19.53125
        {-0.5, 9.65, -9},
    };
    for (const Case& t : cases) {
        SCOPED_TRACE(t.currentRefD);
        c.step.voltageRampDone = 1;
        c.cc.currentRefD = t.currentRefD;
        c.np.npIntegrator = t.integral;
        holdImbalance(kv);
        c.BalanceNeutralPoint();
        EXPECT_EQ(c.np.npOffset, t.offset);
        EXPECT_EQ(c.np.npIntegrator, t.offset > 0 ? t.integral + err * 0.05 : t.integral - err * 0.05);
    }
}

// The offset is u truncated toward zero (never -0) and limited to +-200; with no error
// u is the previous integral itself.
TEST_F(NeutralPointTest, OffsetIsTruncatedTowardZeroAndLimited)
{
    struct Case {
        double u, offset;
    } cases[] = {{12.9, 12}, {-12.9, -12}, {-0.7, 0}, {0.7, 0}, {250, 200}, {-250, -200}, {200, 200}};
    for (const Case& t : cases) {
        SCOPED_TRACE(t.u);
        c.step.voltageRampDone = 1;
        c.cc.currentRefD = 1;
        holdImbalance(0);
        c.np.npIntegrator = t.u;
        c.BalanceNeutralPoint();
        EXPECT_EQ(c.np.npOffset, t.offset);
        EXPECT_EQ(std::signbit(c.np.npOffset), t.offset < 0);
        EXPECT_EQ(c.np.npIntegrator, std::max(-200.0, std::min(200.0, t.u)));
    }
}

// A steady 0.2 kV difference with positive active current: the error saturates at
// 100 V, the offset is held at 200 and the integrator climbs 5 counts per call to 200.
TEST_F(NeutralPointTest, SteadyImbalanceSaturatesOffsetAndIntegrator)
{
    c.step.voltageRampDone = 1;
    c.cc.currentRefD = 0.8;
    c.meas.capacitorVoltage1 = 0.45;
    c.meas.capacitorVoltage2 = 0.65;
    double previousIntegral = 0;
    bool sawSaturatedError = false;
    for (int i = 0; i < 400; ++i) {
        c.BalanceNeutralPoint();
        const double err = std::min(100.0, c.np.npImbalanceFiltered * 1000);
        if (err >= 40) {
            EXPECT_EQ(c.np.npOffset, 200) << "call " << i;
        }
        if (err == 100 && previousIntegral < 195) {
            sawSaturatedError = true;
            EXPECT_EQ(c.np.npIntegrator, previousIntegral + 5) << "call " << i;
        }
        EXPECT_LE(c.np.npIntegrator, 200);
        previousIntegral = c.np.npIntegrator;
    }
    EXPECT_TRUE(sawSaturatedError);
    EXPECT_EQ(c.np.npIntegrator, 200);
    EXPECT_EQ(c.np.npOffset, 200);
}

// Non-finite capacitor voltages make the regulator output not a number; the offset
// handed to the modulator is then 0 rather than an undefined integer conversion.
TEST_F(NeutralPointTest, OutputThatIsNotANumberGivesZeroOffset)
{
    c.step.voltageRampDone = 1;
    c.cc.currentRefD = 0.5;
    c.np.npOffset = 37;
    c.meas.capacitorVoltage1 = INFINITY;
    c.meas.capacitorVoltage2 = INFINITY;
    c.BalanceNeutralPoint();
    ASSERT_TRUE(std::isnan(c.np.npImbalanceFiltered));
    EXPECT_EQ(c.np.npOffset, 0);
}

} // namespace
