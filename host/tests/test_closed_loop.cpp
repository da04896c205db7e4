// The host in closed loop with the real controller library: the sign conventions the host
// documents are the ones under which the loop is stable, and either one reversed breaks it.
#include "sim/controller_library.h"
#include "sim/grid_source.h"
#include "sim/simulation.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

using namespace qm47host;

namespace {

struct Outcome {
    double maxCurrentPu = 0;   // converter current, after current control began
    double maxNpDeviation = 0; // V, after current control began
    double exportedKw = 0;     // mean over the last 50 ms
    double suppliedKvar = 0;
};

Outcome run(bool currentsReversed, bool capacitorReversed, double reactiveKvar, double duration = 1.45) {
    Scenario s;
    s.duration = duration;
    s.events.clear();
    s.expectations.clear();
    s.controller.activePowerKw = 3450.0;
    s.controller.reactiveMode = 1.0;
    s.controller.reactivePowerKvar = reactiveKvar;
    s.plant.currentsIntoConverter = currentsReversed;
    s.plant.capacitorInputIsUpper = capacitorReversed;
    ControllerLibrary lib(CONTROLLER_LIBRARY_PATH, false);
    Record rec;
    runScenario(s, lib, {&rec});
    const double iPeak = 3450e3 / (std::sqrt(3.0) * 690.0) * std::sqrt(2.0);
    Outcome o;
    size_t tail = 0;
    for (size_t i = 0; i < rec.samples(); ++i) {
        const double t = rec.at(i, kTime);
        if (t < 1.16) continue;  // current control starts at 1.157 s
        for (int k = 0; k < 3; ++k)
            o.maxCurrentPu = std::max(o.maxCurrentPu, std::fabs(rec.at(i, kConverterCurrentA + k)) / iPeak);
        o.maxNpDeviation = std::max(o.maxNpDeviation, std::fabs(rec.at(i, kNeutralPointDeviation)));
        if (t > s.duration - 0.05) {
            o.exportedKw += rec.at(i, kActivePower);
            o.suppliedKvar += rec.at(i, kReactivePower);
            ++tail;
        }
    }
    o.exportedKw /= tail;
    o.suppliedKvar /= tail;
    return o;
}

}  // namespace

TEST(SignConventions, DocumentedConventionsGiveAStableLoop) {
    // Positive d reference exports power; a positive reactive setpoint (negative q target)
    // supplies reactive power; the midpoint stays balanced.
    const Outcome o = run(false, false, 400.0);
    EXPECT_LT(o.maxCurrentPu, 0.5);
    EXPECT_LT(o.maxNpDeviation, 60.0);
    EXPECT_GT(o.exportedKw, 100.0);  // the ramp has started: 0.29 s at 2500 kW/s
    EXPECT_GT(o.suppliedKvar, 100.0);
}

TEST(SignConventions, ReversedCurrentsRunAway) {
    const Outcome o = run(true, false, 0.0);
    EXPECT_GT(o.maxCurrentPu, 1.5);
}

TEST(SignConventions, CapacitorInputOfTheUpperCapacitorDrivesTheMidpointAway) {
    // The regulator turns into positive feedback and pins its offset at the limit in the
    // wrong direction: the deviation grows with the power instead of staying near zero.
    const Outcome reversed = run(false, true, 0.0, 2.2);
    const Outcome right = run(false, false, 0.0, 2.2);
    EXPECT_GT(reversed.maxNpDeviation, 200.0);
    EXPECT_LT(right.maxNpDeviation, 60.0);
}

// A sink that keeps every fifth row, as the writers keep theirs: the loop leaves values
// only a record reads out of the rows it does not keep. The rows it keeps, the metrics and
// the verdicts are those of a run whose every row is kept, bit for bit, through a dip
// (the reactive current read by the metrics and by an expectation).
TEST(RecordRate, RowsLeftOutOfTheRecordChangeNothingTheRunReports) {
    struct EveryFifth : RecordSink {
        std::vector<double> data;
        int countdown = 5;
        bool takesNext() const override { return countdown == 1; }
        void add(const double *row) override {
            if (--countdown != 0) return;
            countdown = 5;
            data.insert(data.end(), row, row + kChannelCount);
        }
    };
    const Scenario s = defaultScenario();  // a dip with a reactive-current expectation
    ASSERT_TRUE(std::any_of(s.expectations.begin(), s.expectations.end(),
                            [](const Expectation &x) { return x.kind == ExpectKind::ReactiveCurrent; }));
    ControllerLibrary lib(CONTROLLER_LIBRARY_PATH, false);
    Record all;
    const RunResult a = runScenario(s, lib, {&all});
    EveryFifth fifth;
    const RunResult b = runScenario(s, lib, {&fifth});
    const RunResult none = runScenario(s, lib);  // no sink: only the metrics and expectations
    ASSERT_EQ(all.samples(), a.samples);
    ASSERT_EQ(fifth.data.size(), (all.samples() / 5) * kChannelCount);
    for (size_t i = 0; i < fifth.data.size() / kChannelCount; ++i)
        ASSERT_EQ(std::memcmp(&fifth.data[i * kChannelCount], &all.data[(5 * i + 4) * kChannelCount],
                              kChannelCount * sizeof(double)),
                  0)
            << "row " << 5 * i + 4;
    EXPECT_GT(a.metrics.lvEntryTime, 0.0);
    EXPECT_GT(a.metrics.steadySeconds, 0.0);
    auto figures = [](const RunMetrics &m) {
        return std::vector<double>{m.lvEntryTime,      m.lvReactiveCurrentMean, m.lvReactiveCurrentMax,
                                   m.lvReactiveCurrentReachTime, m.ratedPowerTime, m.pTrackingMeanPct,
                                   m.pTrackingMaxPct,  m.qTrackingMeanPct,      m.qTrackingMaxPct,
                                   m.maxConverterCurrentPu, m.npDeviationMax,   m.dcVoltageMin,
                                   m.steadySeconds};
    };
    for (const RunResult *r : {&b, &none}) {
        const auto fa = figures(a.metrics), fr = figures(r->metrics);
        EXPECT_EQ(std::memcmp(fa.data(), fr.data(), fa.size() * sizeof(double)), 0);
        ASSERT_EQ(a.checks.size(), r->checks.size());
        for (size_t k = 0; k < a.checks.size(); ++k) {
            EXPECT_EQ(a.checks[k].observed, r->checks[k].observed) << a.checks[k].expected;
            EXPECT_EQ(a.checks[k].held, r->checks[k].held) << a.checks[k].expected;
        }
    }
}

// A run in pieces is the run in one go, row for row and bit for bit, and between two pieces
// the plant is at the time the loop has reached (the source's angle included: the loop makes
// a step's source voltages ahead of that step only within a piece).
TEST(RunInPieces, SameRowsAsOneRunAndThePlantAtItsTimeBetweenPieces) {
    const Scenario s = defaultScenario();
    Record whole;
    {
        ControllerLibrary lib(CONTROLLER_LIBRARY_PATH, false);
        runScenario(s, lib, {&whole});
    }
    // Each simulation drives an instance of its own.
    ControllerLibrary lib(CONTROLLER_LIBRARY_PATH, false);
    Record pieces;
    Simulation sim(s, lib, {&pieces});
    // The source alone, stepped as the plant steps it (the default scenario changes neither
    // its frequency nor its phase).
    GridSource source(s.plant.ratedVoltage, s.plant.nominalFrequency);
    source.setFrequency(s.initialGridFrequency, 0.0);
    long sourceSteps = 0;
    for (const double until : {0.00005, 1.2345, 3.2, 3.21, 5.5}) {
        sim.runUntil(until);
        for (; sourceSteps < sim.stepIndex(); ++sourceSteps) source.advance(s.step);
        EXPECT_EQ(sim.plant().grid().angle(), source.angle()) << until;
    }
    sim.finish();
    ASSERT_EQ(pieces.data.size(), whole.data.size());
    EXPECT_EQ(std::memcmp(pieces.data.data(), whole.data.data(), whole.data.size() * sizeof(double)), 0);
}
