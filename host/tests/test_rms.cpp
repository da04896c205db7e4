// The RMS domain: each block of the generic model against its analytical response, the
// load-flow start without drift, the refusal of what positive sequence cannot show, and the
// qm47sim rms command's folder.
#include "sim/rms/rms_simulation.h"
#include "sim/rms/unit_mapping.h"
#include "studies/rms_run.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

using namespace qm47host;
using namespace qm47host::rms;
namespace fs = std::filesystem;

namespace {
constexpr double h = 1e-3;
}

TEST(RmsBlocks, LagStepRampAndLimitAgainstClosedForm) {
    // Step of a lag: 1 - e^(-t/T) at every sample, exactly for a held input.
    Lag lag;
    lag.setup(0.05, h);
    for (int n = 1; n <= 300; ++n) {
        lag.step(1.0, h);
        EXPECT_NEAR(lag.x, 1.0 - std::exp(-n * h / 0.05), 1e-12) << n;
    }
    // A rate limit bounds dx/dt (not T dx/dt): a step of 1 with rate 2/s takes 0.5 s, a
    // slope of exactly 2 pu/s, whatever T is.
    for (double T : {0.0, 0.01, 0.2}) {
        Lag r;
        r.setup(T, h);
        r.rateUp = 2.0;
        double prev = 0.0;
        int limited = 0;
        for (int n = 1; n <= 100; ++n) {
            r.step(1.0, h);
            if (std::fabs((r.x - prev) / h - 2.0) < 1e-9) ++limited;
            EXPECT_LE(r.x - prev, 2.0 * h + 1e-15);
            prev = r.x;
        }
        if (T <= 0.01) {
            EXPECT_EQ(limited, 100) << T;  // still below the target at 0.1 s
        }
    }
    // Non-windup limit: the state stops at hi and leaves it at once when the input turns back.
    Lag w;
    w.setup(0.02, h);
    w.hi = 0.5;
    for (int n = 0; n < 500; ++n) w.step(1.0, h);
    EXPECT_EQ(w.x, 0.5);
    w.step(0.0, h);
    EXPECT_NEAR(w.x, 0.5 * std::exp(-h / 0.02), 1e-15);
    // Frozen: no change.
    w.step(1.0, h, true);
    EXPECT_NEAR(w.x, 0.5 * std::exp(-h / 0.02), 1e-15);
}

TEST(RmsBlocks, DeadbandPiecewiseAndPi) {
    struct {
        double x, out;
    } cases[] = {{0.0, 0.0}, {0.05, 0.0}, {0.1, 0.0}, {0.3, 0.2}, {-0.05, 0.0}, {-0.25, -0.2}};
    for (const auto &c : cases) EXPECT_DOUBLE_EQ(deadband(c.x, -0.05, 0.1), c.out) << c.x;
    const double xs[] = {0.0, 0.5, 1.0, 1.5}, ys[] = {0.2, 0.2, 1.2, 1.2};
    EXPECT_DOUBLE_EQ(piecewise(xs, ys, 4, -1.0), 0.2);
    EXPECT_DOUBLE_EQ(piecewise(xs, ys, 4, 0.75), 0.7);
    EXPECT_DOUBLE_EQ(piecewise(xs, ys, 4, 3.0), 1.2);
    // PI: ramps at ki*u, stops at its limit (non-windup), leaves it as soon as u turns.
    PiNonWindup pi;
    pi.hi = 0.3;
    for (int n = 0; n < 1000; ++n) pi.step(1.0, 0.0, 1.0, h);
    EXPECT_DOUBLE_EQ(pi.x, 0.3);
    EXPECT_LT(pi.step(-1.0, 0.0, 1.0, h), 0.3);
}

TEST(RmsConverterInterface, LowVoltageLogicsAndHighVoltageClamp) {
    Regca g;
    g.prm.Zerox = 0.4;
    g.prm.Brkpt = 0.9;
    g.prm.Lvpl1 = 1.2;
    EXPECT_EQ(g.lvplLimit(0.3), 0.0);
    EXPECT_DOUBLE_EQ(g.lvplLimit(0.65), 0.6);
    EXPECT_GT(g.lvplLimit(0.95), 1e20);
    g.prm.Lvplsw = 0;
    EXPECT_GT(g.lvplLimit(0.3), 1e20);  // switched off
    g.prm.Lvpnt0 = 0.4;
    g.prm.Lvpnt1 = 0.8;
    EXPECT_EQ(g.lvacmGain(0.3), 0.0);
    EXPECT_DOUBLE_EQ(g.lvacmGain(0.6), 0.5);
    EXPECT_EQ(g.lvacmGain(0.9), 1.0);

    // Rrpwr bounds the active current's rise: after a command step the slope is Rrpwr.
    Regca r;
    r.prm.Tg = 0.001;
    r.prm.Rrpwr = 5.0;
    r.setup(h);
    r.init(0.0, 0.0, 1.0);
    r.step(1.0, 0.0, 1.0, h);
    EXPECT_NEAR(r.ipOut, 5.0 * h, 1e-15);
    for (int n = 1; n < 100; ++n) r.step(1.0, 0.0, 1.0, h);
    EXPECT_NEAR(r.ipOut, 0.5, 1e-12);
    // Falling is not rate limited.
    r.step(0.0, 0.0, 1.0, h);
    EXPECT_LT(r.ipOut, 0.5 * std::exp(-h / 0.001) + 1e-12);

    // High voltage: the reactive current falls by Khv per pu above Volim, not below Iolim.
    Regca hv;
    hv.prm.Volim = 1.2;
    hv.prm.Khv = 2.0;
    hv.prm.Iolim = -0.1;
    hv.setup(h);
    hv.init(0.5, 0.3, 1.0);
    hv.output(1.25);
    EXPECT_NEAR(hv.iqOut, 0.2, 1e-12);
    EXPECT_TRUE(hv.hvActive);
    hv.output(1.5);
    EXPECT_DOUBLE_EQ(hv.iqOut, -0.1);
    hv.output(1.1);
    EXPECT_DOUBLE_EQ(hv.iqOut, 0.3);
}

TEST(RmsElectricalControl, DipInjectionHoldFreezeAndPriority) {
    Reeca e;
    e.prm.Trv = 0.0;
    e.prm.Vdip = 0.9;
    e.prm.Kqv = 2.0;
    e.prm.dbd1 = -0.05;
    e.prm.dbd2 = 0.05;
    e.prm.Iqh1 = 0.8;
    e.prm.Imax = 1.1;
    e.prm.Thld = 0.1;
    e.prm.Iqfrz = 0.25;
    e.prm.Tpord = 0.02;
    e.setup(h);
    e.init({1.0, 0.8, 0.0});
    e.step(1.0, 0.8, 0.0, h);
    EXPECT_FALSE(e.dip);
    EXPECT_DOUBLE_EQ(e.iqinj, 0.0);
    // Dip to 0.7: injection 2 (1 - 0.7 - 0.05) = 0.5; Pord frozen; Q priority leaves the
    // active current sqrt(1.1^2 - 0.5^2).
    e.pref = 0.2;  // a new reference during the dip is not followed
    e.step(0.7, 0.56, 0.0, h);
    EXPECT_TRUE(e.dip);
    EXPECT_NEAR(e.iqinj, 0.5, 1e-12);
    EXPECT_NEAR(e.iqcmd, 0.5, 1e-12);
    EXPECT_DOUBLE_EQ(e.pord.x, 0.8);
    EXPECT_NEAR(e.ipcmd, std::min(0.8 / 0.7, std::sqrt(1.21 - 0.25)), 1e-12);
    // Deeper: the injection stops at Iqh1.
    e.step(0.2, 0.1, 0.0, h);
    EXPECT_DOUBLE_EQ(e.iqinj, 0.8);
    // After the dip Iqinj is held at Iqfrz for Thld, then 0.
    e.step(1.0, 0.8, 0.0, h);
    EXPECT_FALSE(e.dip);
    EXPECT_DOUBLE_EQ(e.iqinj, 0.25);
    for (int n = 0; n < 100; ++n) e.step(1.0, 0.8, 0.0, h);
    EXPECT_DOUBLE_EQ(e.iqinj, 0.0);
    // Pord follows its reference again.
    EXPECT_LT(e.pord.x, 0.8);

    // P priority: the active current takes Imax first.
    Reeca p;
    p.prm.Trv = 0.0;
    p.prm.PQFLAG = 1;
    p.prm.Imax = 1.0;
    p.prm.Kqv = 5.0;
    p.prm.dbd1 = p.prm.dbd2 = 0.0;
    p.prm.Iqh1 = 2.0;
    p.setup(h);
    p.init({1.0, 0.8, 0.0});
    p.step(0.85, 0.8, 0.0, h);
    EXPECT_NEAR(p.ipcmd, std::min(0.8 / 0.85, 1.0), 1e-12);
    EXPECT_NEAR(p.iqcmd, std::sqrt(1.0 - p.ipcmd * p.ipcmd), 1e-12);
}

namespace {
Scenario steadyScenario(double pPu, double qPu, double scr) {
    Scenario s = defaultScenario();
    s.events.clear();
    s.expectations.clear();
    s.controller.activePowerKw = pPu * s.controller.ratedPowerKw;
    s.controller.reactiveMode = 1.0;
    s.controller.reactivePowerKvar = qPu * s.controller.ratedPowerKw;
    s.plant.scr = scr;
    s.duration = 10.0;
    return s;
}
}  // namespace

TEST(RmsSimulation, FourCornersStartWithoutDrift) {
    // Corners of the P-Q range on a strong and a weak grid, with the filter's capacitor
    // inside the unit (metering at the grid side) and outside it (at the converter side).
    for (bool gridSide : {true, false})
        for (double scr : {20.0, 5.0})
            for (auto [p, q] : {std::pair{1.0, 0.3}, {1.0, -0.3}, {0.05, 0.3}, {0.05, -0.3}}) {
                Scenario s = steadyScenario(p, q, scr);
                s.plant.meteringAtGrid = gridSide;
                SCOPED_TRACE(testing::Message() << "P " << p << " Q " << q << " SCR " << scr << " grid side " << gridSide);
                MappedUnit m = mapFromSettings(s);
                Record rec;
                RmsSimulation sim(s, m.unit, h, {&rec});
                const double v0 = sim.v(), p0 = sim.p(), q0 = sim.q();
                EXPECT_NEAR(p0, p, 1e-9);
                EXPECT_NEAR(q0, q, 1e-9);
                sim.runUntil(10.0);
                double worst = 0.0;
                for (size_t i = 0; i < rec.samples(); ++i)
                    worst = std::max(worst, std::fabs(rec.at(i, kPccVoltagePu) - rec.at(0, kPccVoltagePu)));
                EXPECT_LT(std::fabs(sim.v() - v0), 1e-6);
                EXPECT_LT(std::fabs(sim.p() - p0), 1e-6);
                EXPECT_LT(std::fabs(sim.q() - q0), 1e-6);
                EXPECT_LT(worst, 1e-6) << "P " << p << " Q " << q << " SCR " << scr << " grid side " << gridSide;
            }
}

TEST(RmsSimulation, NetworkSolutionAgreesWithTheLoadFlow) {
    Network n;
    PlantParameters pl;
    n.build(pl, 2.5, 5.0);
    const cplx e = std::polar(1.02, 0.3);
    const cplx v = loadFlow(n, e, 0.9, -0.3);
    const double ip = 0.9 / std::abs(v), iq = -0.3 / std::abs(v);
    cplx w;
    ASSERT_TRUE(n.solve(e, ip, iq, w));
    EXPECT_NEAR(std::abs(w - v), 0.0, 1e-12);
    // A power the grid cannot carry has no solution.
    EXPECT_THROW(loadFlow(n, 1.0, 5.0, 0.0), std::invalid_argument);
}

TEST(RmsSimulation, BalancedDipRidesThroughAndUnbalancedEventsAreRefused) {
    Scenario s = steadyScenario(1.0, 0.0, 20.0);
    Event dip;
    dip.kind = EventKind::Voltage;
    dip.at = 1.0;
    dip.duration = 0.2;
    dip.shape.positive = 0.5;
    s.events.push_back(dip);
    s.duration = 2.0;
    MappedUnit m = mapFromSettings(s);
    Record rec;
    runRmsScenario(s, m.unit, h, {&rec});
    // In the dip: the reactive current of the rule (Kqv beyond the dead band, capped),
    // after it back to the operating point.
    const size_t mid = 1100;
    const double u = rec.at(mid, kPccVoltagePu);
    const double expected = std::min(1.15, 1.15 / 0.7 * (0.9 - u) + 0.05);
    EXPECT_EQ(rec.at(mid, kFlagLvActive), 1.0);
    EXPECT_NEAR(rec.at(mid, kReactiveCurrent), expected, 0.02);
    EXPECT_NEAR(rec.at(rec.samples() - 1, kActivePower), 3450.0, 1.0);
    EXPECT_NEAR(rec.at(rec.samples() - 1, kReactivePower), 0.0, 1.0);

    Scenario u2 = s;
    u2.events[0].shape.negative = 0.2;
    Event open;
    open.kind = EventKind::BreakerOpen;
    open.at = 1.5;
    u2.events.push_back(open);
    const auto why = refusals(u2);
    ASSERT_EQ(why.size(), 2u);
    EXPECT_NE(why[0].find("unbalanced"), std::string::npos);
    EXPECT_NE(why[1].find("islanding"), std::string::npos);
    EXPECT_THROW(RmsSimulation(u2, m.unit, h), std::invalid_argument);
}

#ifdef QM47SIM_PATH
TEST(RmsCommand, WritesTheRunFolderAndRefusesAnUnbalancedScenario) {
    const fs::path out = fs::temp_directory_path() / ("qm47_rms_cli_" + std::to_string(getpid()));
    fs::remove_all(out);
    const std::string cmd = std::string(QM47SIM_PATH) + " rms --plots off -o " + out.string() + " >/dev/null";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    for (const char *f : {"run.csv", "run.cfg", "run.dat", "summary.json", "parameters.csv"})
        EXPECT_TRUE(fs::exists(out / f)) << f;
    std::ifstream table(out / "parameters.csv");
    std::string header;
    std::getline(table, header);
    EXPECT_EQ(header, "model,name,value,origin,note,sensitivity");
    const std::string bad = std::string(QM47SIM_PATH) + " rms " + QM47_SOURCE_DIR +
                            "/scenarios/dip_two_phase.toml --plots off -o " + (out / "bad").string() +
                            " >/dev/null 2>" + (out / "err.txt").string();
    EXPECT_EQ(WEXITSTATUS(std::system(bad.c_str())), 2);
    std::ifstream err(out / "err.txt");
    const std::string text((std::istreambuf_iterator<char>(err)), {});
    EXPECT_NE(text.find("unbalanced"), std::string::npos) << text;
    EXPECT_FALSE(fs::exists(out / "bad" / "run.csv"));
    fs::remove_all(out);
}
#endif

#if defined(QM47SIM_PATH) && defined(CONTROLLER_LIBRARY_PATH)
#include <nlohmann/json.hpp>

TEST(RmsBench, ReducedBenchPassesTheDipAndFailsThePhaseJump) {
    const fs::path out = fs::temp_directory_path() / ("qm47_rms_bench_" + std::to_string(getpid()));
    fs::remove_all(out);
    const std::string cmd = std::string(QM47SIM_PATH) + " rms-bench " + QM47_SOURCE_DIR +
                            "/host/tests/data/rms_bench_reduced.toml --no-plots -j 2 --lib " + CONTROLLER_LIBRARY_PATH +
                            " -o " + out.string() + " >" + (out.string() + ".log") + " 2>&1";
    const int rc = std::system(cmd.c_str());
    EXPECT_EQ(WEXITSTATUS(rc), 1);  // one case fails
    std::ifstream in(out / "rms_bench.json");
    ASSERT_TRUE(in) << "no rms_bench.json";
    const auto j = nlohmann::json::parse(in);
    std::map<std::string, nlohmann::json> byFamily;
    for (const auto &c : j["cases"]) byFamily[c["family"].get<std::string>()] = c;
    ASSERT_TRUE(byFamily.count("fault"));
    ASSERT_TRUE(byFamily.count("phase_jump"));
    const auto &dip = byFamily["fault"];
    EXPECT_TRUE(dip["held"].get<bool>()) << dip.dump(1);
    for (const char *q : {"P", "Q", "Id", "Iq"}) EXPECT_TRUE(dip["quantities"][q].get<bool>()) << q;
    const auto &jump = byFamily["phase_jump"];
    EXPECT_FALSE(jump["held"].get<bool>());
    ASSERT_FALSE(jump["causes"].empty());
    EXPECT_NE(jump["causes"][0].get<std::string>().find("PLL"), std::string::npos);
    // The overlays' data and the exported model are in the folder.
    EXPECT_TRUE(fs::exists(out / dip["name"].get<std::string>() / "rms" / "validation_series.csv"));
    for (const char *f : {"unit.dyr", "unit.raw", "parameters.csv"}) EXPECT_TRUE(fs::exists(out / f)) << f;
    fs::remove_all(out);
    fs::remove(out.string() + ".log");
}
#endif

TEST(RmsElectricalControl, HoldsAfterADipWithNegativeThldAndThld2) {
    Reeca e;
    e.prm.Trv = 0.0;
    e.prm.Kqv = 2.0;
    e.prm.dbd1 = e.prm.dbd2 = 0.0;
    e.prm.Iqh1 = 1.0;
    e.prm.Imax = 1.1;
    e.prm.Thld = -0.02;  // the last value, for 20 ms
    e.prm.Thld2 = 0.05;  // the active-current limit of the dip, for 50 ms
    e.setup(h);
    e.init({1.0, 0.9, 0.0});
    e.step(0.7, 0.6, 0.0, h);
    ASSERT_TRUE(e.dip);
    const double last = e.iqinj, ipmaxInDip = e.ipmax;
    EXPECT_NEAR(last, 0.6, 1e-12);
    EXPECT_NEAR(ipmaxInDip, std::sqrt(1.21 - 0.36), 1e-12);
    int heldInj = 0, heldIp = 0;
    for (int n = 0; n < 100; ++n) {
        e.step(1.0, 0.9, 0.0, h);
        if (e.iqinj == last) ++heldInj;
        if (e.ipmax == ipmaxInDip) ++heldIp;
    }
    EXPECT_EQ(heldInj, 20);
    EXPECT_EQ(heldIp, 50);
    EXPECT_EQ(e.iqinj, 0.0);
}

TEST(RmsSimulation, ReactiveFlagsRegulateWhatTheySay) {
    Scenario s = steadyScenario(0.8, 0.0, 5.0);
    s.duration = 6.0;
    // QFLAG = 1, VFLAG = 1: the Q loop drives the voltage loop to the Q reference.
    {
        MappedUnit m = mapFromSettings(s);
        m.unit.reeca.QFLAG = 1;
        m.unit.reeca.VFLAG = 1;
        m.unit.reeca.Kqi = 2.0;
        m.unit.reeca.Kvi = 20.0;
        RmsSimulation sim(s, m.unit, h);
        sim.runUntil(0.5);
        sim.setReferences(0.8, 0.2);
        sim.runUntil(6.0);
        EXPECT_NEAR(sim.q(), 0.2, 1e-4);
        EXPECT_NEAR(sim.p(), 0.8, 1e-4);
    }
    // QFLAG = 1, VFLAG = 0: the voltage loop holds the terminal at Vref1 (the load flow's)
    // when the source falls by 3 %.
    {
        Scenario v = s;
        Event e;
        e.kind = EventKind::Voltage;
        e.at = 0.5;
        e.shape.positive = 0.97;
        v.events.push_back(e);
        MappedUnit m = mapFromSettings(v);
        m.unit.reeca.QFLAG = 1;
        m.unit.reeca.VFLAG = 0;
        m.unit.reeca.Kvi = 20.0;
        RmsSimulation sim(v, m.unit, h);
        const double v0 = sim.v();
        sim.runUntil(0.6);
        EXPECT_LT(sim.v(), v0 - 0.01);
        sim.runUntil(6.0);
        EXPECT_NEAR(sim.v(), v0, 1e-4);
        EXPECT_GT(sim.q(), 0.05);  // it supplies reactive power to do so
    }
    // PFFLAG = 1 (reactive mode 3): Q follows P at the set power factor after a P step.
    {
        Scenario pf = s;
        pf.controller.reactiveMode = 3;
        pf.controller.powerFactor = 95;
        Event e;
        e.kind = EventKind::Setpoint;
        e.at = 0.5;
        e.activePowerKw = 0.5 * pf.controller.ratedPowerKw;
        pf.events.push_back(e);
        MappedUnit m = mapFromSettings(pf);
        EXPECT_EQ(m.unit.reeca.PFFLAG, 1);
        RmsSimulation sim(pf, m.unit, h);
        const double tanPhi = std::sqrt(1 - 0.95 * 0.95) / 0.95;
        EXPECT_NEAR(sim.q() / sim.p(), tanPhi, 1e-9);
        sim.runUntil(6.0);
        EXPECT_NEAR(sim.p(), 0.5, 1e-4);
        EXPECT_NEAR(sim.q() / sim.p(), tanPhi, 1e-4);
    }
}
