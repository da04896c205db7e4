// Active anti-islanding detection: arming, the alternating perturbation schedule, the
// rise/fall evidence with its timeout, the trip and its consequences for the converter.
#include <gtest/gtest.h>

#include <ostream>

#include <algorithm>
#include <cmath>
#include <limits>

#include "support/harness.h"

namespace {

using qm47test::Harness;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The detector called alone, once per control period, with the converter in current
// control from the first call on and the frequency chosen per call.
class IslandingDetection : public ::testing::Test {
protected:
    Harness h;
    QM47Ctrl& c = h.c();
    long n = 0; // calls so far

    // The call that arms the detector, and the start of perturbation k (0, 1, ...):
    // even k negative, odd k positive.
    static constexpr long kArmCall = 5001;
    static long start(int k) { return 7001 + 2401L * k; }
    // First and last call of the evaluation window of perturbation k.
    static long windowFirst(int k) { return start(k) + 351; }
    static long windowLast(int k) { return start(k) + 399; }

    void SetUp() override
    {
        h.in[22] = 1; // detection on
        c.LoadInputs(h.in);
        c.step.voltageRampDone = 1;
        c.step.startupCounter = 5000;
        c.cc.currentRefD = 0.9;
    }

    void detect(double f)
    {
        c.meas.rawFrequencySlow = f;
        c.DetectIslanding();
        ++n;
    }
    // Calls up to and including call `last`.
    void detectThrough(long last, double f = 50)
    {
        while (n < last) detect(f);
    }
};

TEST_F(IslandingDetection, ArmsAfter5000StepsThenPerturbsAlternatelyEvery2401Steps)
{
    const IslandingState& s = c.island;
    for (long call = 1; call <= start(4) + 401; ++call) {
        // The perturbation follows the d-axis reference it finds, step by step.
        c.cc.currentRefD = 0.9 + 1e-6 * call;
        detect(50);
        ASSERT_EQ(s.islandingArmed, call >= kArmCall ? 1 : 0) << "call " << call;

        int k = -1;
        for (int j = 0; j <= 4; ++j) {
            if (call >= start(j) && call < start(j) + 400) k = j;
        }
        if (k < 0) {
            ASSERT_EQ(s.perturbationMode, 0) << "call " << call;
            ASSERT_EQ(s.islandingPerturbation, 0) << "call " << call;
            ASSERT_EQ(s.deviationWindow, 0) << "call " << call;
        } else {
            const bool negative = k % 2 == 0;
            ASSERT_EQ(s.perturbationMode, negative ? 2 : 1) << "call " << call;
            ASSERT_EQ(s.islandingPerturbation, c.cc.currentRefD * (negative ? -0.07 : 0.07)) << "call " << call;
            ASSERT_EQ(s.deviationWindow, call >= windowFirst(k) && call <= windowLast(k) ? 1 : 0)
                << "call " << call;
        }
        // A stiff grid never gives evidence.
        ASSERT_EQ(s.riseDetected + s.fallDetected + s.islandingTrip, 0) << "call " << call;
    }
    EXPECT_EQ(c.step.startupCounter, 5000);
}

// Frequency excursions of more than 0.35 Hz in some steps of the evaluation windows of
// a positive and a negative perturbation.
struct EvidenceCase {
    const char* name;
    int riseWindow, riseSteps;
    int fallWindow, fallSteps;
    bool trips; // in the second step of whichever window comes later
};

// Test output names the case instead of dumping its bytes.
void PrintTo(const EvidenceCase& c, std::ostream* os) { *os << c.name; }


const EvidenceCase kEvidenceCases[] = {
    {"RisesThenFallsInTheNextWindow", 1, 2, 2, 2, true},
    {"FallsThenRisesInTheNextWindow", 1, 2, 0, 2, true},
    {"RisesKeptAcrossThreeWindows", 1, 2, 4, 2, true},
    {"OneRisingStepIsNotEnough", 1, 1, 2, 3, false},
    {"OneFallingStepIsNotEnough", 1, 3, 2, 1, false},
};

class IslandingEvidence : public IslandingDetection, public ::testing::WithParamInterface<EvidenceCase> {};

TEST_P(IslandingEvidence, TripsExactlyInTheSecondStepOfTheLaterDirection)
{
    const EvidenceCase& e = GetParam();
    const IslandingState& s = c.island;
    const int later = std::max(e.riseWindow, e.fallWindow);
    const long tripCall = windowFirst(later) + 1;
    long tripped = -1;
    while (n < windowLast(later) + 1) {
        const long call = n + 1;
        double f = 50;
        if (call >= windowFirst(e.riseWindow) && call < windowFirst(e.riseWindow) + e.riseSteps) f = 50.36;
        if (call >= windowFirst(e.fallWindow) && call < windowFirst(e.fallWindow) + e.fallSteps) f = 49.64;
        detect(f);
        if (s.islandingTrip == 1) {
            tripped = call;
            break;
        }
    }
    if (!e.trips) {
        EXPECT_EQ(tripped, -1);
        EXPECT_EQ(c.step.startupCounter, 5000);
        return;
    }
    ASSERT_EQ(tripped, tripCall);
    EXPECT_EQ(c.step.startupCounter, 2500);
    EXPECT_EQ(s.riseDetected, 0);
    EXPECT_EQ(s.fallDetected, 0);
    EXPECT_EQ(s.riseCount, 0);
    EXPECT_EQ(s.fallCount, 0);

    // The trip disables the converter, which clears voltageRampDone; the next step
    // shows the flag back at 0 and the detector disarmed.
    c.step.voltageRampDone = 0;
    detect(50);
    EXPECT_EQ(s.islandingTrip, 0);
    EXPECT_EQ(s.islandingArmed, 0);
    EXPECT_EQ(s.islandingArmCounter, 0);
    EXPECT_EQ(s.islandingPerturbation, 0);
}

INSTANTIATE_TEST_SUITE_P(Windows, IslandingEvidence, ::testing::ValuesIn(kEvidenceCases),
                         [](const ::testing::TestParamInfo<EvidenceCase>& info) { return info.param.name; });

TEST_F(IslandingDetection, DeviationMustExceedThreshold)
{
    const struct {
        bool rise;
        double snapshot, f;
        bool counts;
    } cases[] = {
        // 0.6 - 0.25 is exactly the binary value of 0.35.
        {true, 0.25, 0.6, false},
        {false, 0.6, 0.25, false},
        // The nearest frequencies around 50.35 and 49.65 Hz.
        {true, 50, 50.35, true},
        {true, 50, std::nextafter(50.35, 0.0), false},
        {false, 50, 49.65, true},
        {false, 50, std::nextafter(49.65, 100.0), false},
        {true, 50, kNaN, false},
        {false, 50, kNaN, false},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(testing::Message() << (k.rise ? "rise " : "fall ") << k.snapshot << " -> " << k.f);
        const double deviation = k.rise ? k.f - k.snapshot : k.snapshot - k.f;
        if (!std::isnan(k.f)) {
            ASSERT_EQ(deviation > 0.35, k.counts);
        }
        if (k.snapshot < 1) {
            ASSERT_EQ(deviation, 0.35);
        }

        SetUp();
        c.island = IslandingState{};
        n = 0;
        const int window = k.rise ? 1 : 0;
        detectThrough(start(window), k.snapshot);
        ASSERT_EQ(c.island.frequencySnapshot, k.snapshot);
        detectThrough(windowFirst(window) - 1, k.snapshot);
        detect(k.f);
        EXPECT_EQ(k.rise ? c.island.riseDetected : c.island.fallDetected, k.counts ? 1 : 0);
        EXPECT_EQ(k.rise ? c.island.riseCount : c.island.fallCount, k.counts ? 1 : 0);
    }
}

TEST_F(IslandingDetection, EvidenceOfOneDirectionIsForgottenAfter10000Steps)
{
    const IslandingState& s = c.island;
    const long firstRise = windowFirst(1);
    detectThrough(firstRise - 1);
    detect(50.4);
    detect(50.4);
    ASSERT_EQ(s.riseCount, 2);
    detectThrough(firstRise + 9999);
    EXPECT_EQ(s.riseDetected, 1);
    EXPECT_EQ(s.detectionMismatchCounter, 10000);
    detect(50);
    EXPECT_EQ(s.riseDetected, 0);
    EXPECT_EQ(s.riseCount, 0);
    EXPECT_EQ(s.detectionMismatchCounter, 0);

    // Falls in the next negative window alone do not trip any more.
    const long nextFall = windowFirst(6);
    ASSERT_GT(nextFall, firstRise + 10000);
    detectThrough(nextFall - 1);
    for (int i = 0; i < 5; ++i) detect(49.5);
    EXPECT_EQ(s.fallDetected, 1);
    EXPECT_EQ(s.islandingTrip, 0);
    EXPECT_EQ(c.step.startupCounter, 5000);
}

TEST_F(IslandingDetection, LeavingCurrentControlMidPerturbationDisarms)
{
    const IslandingState& s = c.island;
    detectThrough(windowFirst(0) + 10);
    ASSERT_EQ(s.perturbationMode, 2);
    ASSERT_EQ(s.deviationWindow, 1);
    const double timer = s.perturbationTimer;

    c.step.voltageRampDone = 0;
    detect(50);
    EXPECT_EQ(s.islandingArmed, 0);
    EXPECT_EQ(s.islandingArmCounter, 0);
    EXPECT_EQ(s.perturbationMode, 0);
    EXPECT_EQ(s.perturbationSign, 0);
    EXPECT_EQ(s.islandingPerturbation, 0);
    EXPECT_EQ(s.perturbationTimer, timer);
    // Only the normal end of a perturbation closes the evaluation window.
    EXPECT_EQ(s.deviationWindow, 1);

    // Arming starts again from 0; the next perturbation is negative again and is
    // evaluated from its first step on.
    c.step.voltageRampDone = 1;
    const long disarmed = n;
    detectThrough(disarmed + kArmCall - 1);
    EXPECT_EQ(s.islandingArmed, 0);
    detect(50);
    EXPECT_EQ(s.islandingArmed, 1);
    detectThrough(disarmed + start(0));
    ASSERT_EQ(s.perturbationMode, 2);
    EXPECT_EQ(s.perturbationTimer, 400);
    EXPECT_EQ(s.deviationWindow, 1);
    detect(49.6);
    EXPECT_EQ(s.fallDetected, 1);
    EXPECT_EQ(s.fallCount, 1);
}

TEST_F(IslandingDetection, DetectionOffUnlessEnableIsExactlyOne)
{
    for (double enable : {2.0, 0.0, 0.999, kNaN}) {
        SCOPED_TRACE(enable);
        SetUp();
        c.island = IslandingState{};
        n = 0;
        detectThrough(windowFirst(0) + 10);
        ASSERT_EQ(c.island.perturbationMode, 2);
        c.island.islandingTrip = 1;
        const IslandingState before = c.island;

        h.in[22] = enable;
        c.LoadInputs(h.in);
        detect(50);
        const IslandingState& s = c.island;
        EXPECT_EQ(s.islandingArmCounter, 0);
        EXPECT_EQ(s.islandingArmed, 0);
        EXPECT_EQ(s.islandingTrip, 0);
        EXPECT_EQ(s.islandingPerturbation, 0);
        EXPECT_EQ(s.perturbationMode, before.perturbationMode);
        EXPECT_EQ(s.perturbationSign, before.perturbationSign);
        EXPECT_EQ(s.perturbationTimer, before.perturbationTimer);
        EXPECT_EQ(s.deviationWindow, before.deviationWindow);

        // Large frequency swings for longer than any schedule: nothing happens.
        for (int i = 0; i < 12000; ++i) {
            detect(i % 2 ? 51 : 49);
            ASSERT_EQ(s.islandingPerturbation, 0);
            ASSERT_EQ(s.islandingTrip, 0);
        }
        EXPECT_EQ(s.riseDetected + s.fallDetected, 0);
        EXPECT_EQ(c.step.startupCounter, 5000);
        h.in[22] = 1;
    }
}

// Whole control steps: the converter runs up to current control at full active
// power on a stiff grid.
TEST(IslandingControlSteps, PerturbsFromThePreviousReferenceAndTripsForOneStep)
{
    Harness h;
    h.in[15] = 3450; // kW
    h.in[17] = 1;    // run command
    h.in[22] = 1;    // detection on
    QM47Ctrl& c = h.c();
    const IslandingState& s = c.island;
    long rampDone = -1;
    while (h.steps < 20000) {
        h.step();
        if (c.step.voltageRampDone == 1) {
            rampDone = h.steps;
            break;
        }
    }
    ASSERT_GT(rampDone, 0) << "voltage ramp did not finish";

    // The detector sees current control from the next step on.
    h.run(5000);
    EXPECT_EQ(s.islandingArmed, 0);
    h.step();
    EXPECT_EQ(s.islandingArmed, 1);

    // Perturbations alternate without a trip; each one is sized from the reference the
    // previous step left.
    for (int k = 0; k < 4; ++k) {
        const long first = rampDone + 7001 + 2401L * k;
        h.run(first - 1 - h.steps);
        ASSERT_EQ(s.perturbationMode, 0);
        const double previousRefD = c.cc.currentRefD;
        ASSERT_NE(previousRefD, 0);
        h.step();
        ASSERT_EQ(s.perturbationMode, k % 2 == 0 ? 2 : 1) << "perturbation " << k;
        // The active current is still ramping at the first perturbation, so this step's
        // reference differs from the one the perturbation must use.
        if (k == 0) {
            ASSERT_NE(c.cc.currentRefD, previousRefD);
        }
        EXPECT_EQ(s.islandingPerturbation, previousRefD * (k % 2 == 0 ? -0.07 : 0.07));
        h.run(399);
        EXPECT_NE(s.islandingPerturbation, 0);
        h.step();
        EXPECT_EQ(s.islandingPerturbation, 0);
        EXPECT_EQ(h.out[25], 0);
        EXPECT_EQ(h.out[10], 1);
    }

    // Evidence of islanding in the evaluation windows of the next positive (k = 5) and
    // negative (k = 6) perturbation: the snapshot is moved so that the measured
    // frequency stands 0.5 Hz beyond it in two steps of each window.
    const double snapshotShift[2] = {-0.5, +0.5};
    for (int w = 0; w < 2; ++w) {
        const long windowStart = rampDone + 7001 + 2401L * (5 + w) + 351;
        h.run(windowStart - 1 - h.steps);
        const double snapshot = s.frequencySnapshot;
        for (int i = 0; i < 2; ++i) {
            c.island.frequencySnapshot = c.meas.rawFrequencySlow + snapshotShift[w];
            h.step();
            if (w == 0 || i == 0) {
                EXPECT_EQ(h.out[25], 0);
                EXPECT_EQ(h.out[10], 1);
            }
        }
        if (w == 0) c.island.frequencySnapshot = snapshot;
    }
    EXPECT_EQ(h.out[25], 1);
    EXPECT_EQ(h.out[26], 2500);
    EXPECT_EQ(h.out[10], 0);
    for (int e = 0; e <= 8; ++e) EXPECT_EQ(h.out[e], 0) << "element " << e;

    // The flag shows for one step; the start-up counter then holds the converter off.
    h.step();
    EXPECT_EQ(h.out[25], 0);
    EXPECT_EQ(h.out[26], 2501);
    EXPECT_EQ(s.islandingArmed, 0);
    EXPECT_EQ(s.islandingPerturbation, 0);
    for (int i = 0; i < 2498; ++i) {
        h.step();
        ASSERT_EQ(h.out[10], 0);
    }
    h.step();
    EXPECT_EQ(h.out[26], 5000);
    EXPECT_EQ(h.out[10], 1);
}

} // namespace
