// Identification: Nelder-Mead on a function with a known minimum, and the fit recovering
// known time constants from RMS responses it generated itself before it is trusted on EMT.
#include "sim/rms/rms_simulation.h"
#include "sim/rms/unit_mapping.h"
#include "studies/rms_identify.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>

using namespace qm47host;

TEST(RmsFit, NelderMeadFindsTheMinimumOfARosenbrockValley) {
    double best = 0;
    int evals = 0;
    const auto x = nelderMead(
        [](const std::vector<double> &v) {
            return 100 * std::pow(v[1] - v[0] * v[0], 2) + std::pow(1 - v[0], 2);
        },
        {-1.2, 1.0}, {0.5, 0.5}, 2000, 1e-14, best, evals);
    EXPECT_NEAR(x[0], 1.0, 1e-4);
    EXPECT_NEAR(x[1], 1.0, 1e-4);
    EXPECT_LE(evals, 2000);
}

namespace {
Scenario baseCase(const std::string &name, double duration) {
    Scenario s = defaultScenario();
    s.name = name;
    s.events.clear();
    s.expectations.clear();
    s.controller.reactiveMode = 1;
    s.controller.reactivePowerKvar = 0;
    s.duration = duration;
    return s;
}
}  // namespace

TEST(RmsFit, RecoversKnownTimeConstantsFromItsOwnResponses) {
    std::vector<Scenario> scenarios;
    {
        Scenario s = baseCase("dip", 2.0);
        Event e;
        e.kind = EventKind::Voltage;
        e.at = 1.0;
        e.duration = 0.2;
        e.shape.positive = 0.5;
        s.events.push_back(e);
        scenarios.push_back(s);
    }
    {
        Scenario s = baseCase("q_step", 1.5);
        Event e;
        e.kind = EventKind::Setpoint;
        e.at = 0.5;
        e.reactivePowerKvar = 1000.0;
        s.events.push_back(e);
        scenarios.push_back(s);
    }
    {
        Scenario s = baseCase("p_step", 2.0);
        Event e;
        e.kind = EventKind::Setpoint;
        e.at = 0.5;
        e.activePowerKw = 1725.0;
        s.events.push_back(e);
        scenarios.push_back(s);
    }
    const rms::MappedUnit start = rms::mapFromSettings(scenarios[0]);
    rms::UnitModel truth = start.unit;
    truth.regca.Tg = 0.02;
    truth.reeca.Trv = 0.015;
    truth.reeca.Tiq = 0.05;
    truth.reeca.Tpord = 0.08;
    std::vector<FitCase> cases;
    for (const auto &s : scenarios) cases.push_back({s.name, s, rmsQuantities(s, truth, 1e-3), 0.2});
    EXPECT_LT(fitResidual(cases, truth, 1e-3), 1e-12);

    FitOptions o;
    o.maxEvaluations = 1500;
    const FitResult r = identify(cases, start, o);
    EXPECT_GT(r.residualBefore, 1e-3);
    std::printf("fit: residual %.3g -> %.3g pu in %d evaluations\n", r.residualBefore, r.residualAfter, r.evaluations);
    EXPECT_LT(r.residualAfter, 1e-5);
    EXPECT_NEAR(r.mapped.unit.regca.Tg, 0.02, 0.0002);
    EXPECT_NEAR(r.mapped.unit.reeca.Trv, 0.015, 0.00015);
    EXPECT_NEAR(r.mapped.unit.reeca.Tiq, 0.05, 0.0005);
    EXPECT_NEAR(r.mapped.unit.reeca.Tpord, 0.08, 0.0008);
    // The table marks them as fitted, with a sensitivity above zero.
    int fitted = 0;
    for (const auto &row : r.mapped.table)
        if (row.origin == rms::Origin::Fit) {
            ++fitted;
            EXPECT_GT(row.sensitivity, 0.0) << row.name;
        }
    EXPECT_EQ(fitted, 4);
}
