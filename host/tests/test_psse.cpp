// PSS/E files of the RMS model: the dynamic records re-read field by field against the
// parameters written, the refusal of damaged records, and the power-flow case's load flow at
// our own operating point.
#include "formats/psse.h"
#include "sim/rms/rms_simulation.h"
#include "sim/rms/unit_mapping.h"
#include "studies/rms_export.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace qm47host;

TEST(PsseRecords, ExportedRecordsReadBackFieldByField) {
    Scenario s = defaultScenario();
    rms::MappedUnit m = rms::mapFromSettings(s);
    m.unit.regca.Tg = 0.0123456789012;  // a value that needs its digits
    m.unit.reeca.PQFLAG = 1;
    std::string text;
    for (const auto &r : unitDyrRecords(m.unit, 2)) text += formatDyrRecord(r);
    for (const auto &line : [&] {
             std::vector<std::string> l;
             size_t a = 0, b;
             while ((b = text.find('\n', a)) != std::string::npos) l.push_back(text.substr(a, b - a)), a = b + 1;
             return l;
         }())
        EXPECT_LE(line.size(), 80u) << line;
    EXPECT_EQ(text.rfind("2 'REGCA1' 1 ", 0), 0u) << text;  // name quoted, ID unquoted
    const auto back = parseDyr(text);
    ASSERT_EQ(back.size(), 2u);
    EXPECT_EQ(back[0].model, "REGCA1");
    EXPECT_EQ(findDyrLayout("REGCA1")->fields.size(), 17u);
    EXPECT_EQ(findDyrLayout("REECA1")->fields.size(), 53u);
    rms::UnitModel u = m.unit;
    for (const auto &f : rms::regcaFields(u.regca)) EXPECT_EQ(back[0].values.at(f.name), *f.value) << f.name;
    for (const auto &f : rms::reecaFields(u.reeca)) EXPECT_EQ(back[1].values.at(f.name), *f.value) << f.name;
    // Every field of the layouts is a parameter of the model (or the bus, ID, IREG).
    for (const auto &r : back) {
        EXPECT_EQ(r.bus, 2);
        EXPECT_EQ(r.id, "1");
        EXPECT_EQ(r.values.size() + 2, findDyrLayout(r.model)->fields.size()) << r.model;
    }
}

TEST(PsseRecords, DamagedRecordsAreRefused) {
    const std::string good = "2 'REGCA1' 1 1 0.02 10 0.9 0.4 1.22 1.2 0.8 0.4 0 0.02 0.7 99 -99 0.7 /\n";
    EXPECT_EQ(parseDyr(good + "/ a comment\n").size(), 1u);
    struct {
        std::string text, message;
    } cases[] = {
        {"2 'REGCA1' 1 1 0.02 10 0.9 0.4 1.22 1.2 0.8 0.4 0 0.02 0.7 99 -99 /\n", "17 fields, found 16"},
        {"2 'REGCA1' 1 1.5 0.02 10 0.9 0.4 1.22 1.2 0.8 0.4 0 0.02 0.7 99 -99 0.7 /\n", "Lvplsw is not an integer"},
        {"2 'REGCA1' 1 1 x 10 0.9 0.4 1.22 1.2 0.8 0.4 0 0.02 0.7 99 -99 0.7 /\n", "Tg is not a number"},
        {"2 'REGCA1' 1 1 nan 10 0.9 0.4 1.22 1.2 0.8 0.4 0 0.02 0.7 99 -99 0.7 /\n", "Tg is not a number"},
        {"2 'WTGT1' 1 1 /\n", "no record layout"},
        {"2 'REGCA1' 1 1 0.02\n", "not closed"},
    };
    for (const auto &c : cases) {
        try {
            parseDyr(c.text);
            ADD_FAILURE() << c.text;
        } catch (const PsseError &e) {
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
        }
    }
}

TEST(PsseCase, DamagedCasesAreRefused) {
    const std::string good = formatRaw(unitRawCase(defaultScenario()));
    EXPECT_NO_THROW(parseRaw(good));
    auto replaced = [&](const std::string &from, const std::string &to) {
        std::string t = good;
        t.replace(t.find(from), from.size(), to);
        return t;
    };
    struct {
        std::string text, message;
    } cases[] = {
        {replaced("2,'1',", "2,'1'\n"), "a generator record has 2 fields"},
        {replaced("0, 100.00, 33,", "0, 100.00, 34,"), "not a version-33 case"},
        {replaced("1,2,'1',", "1.5,2,'1',"), "is not an integer"},
        {good.substr(0, good.size() - 2), "does not end with Q"},
        {replaced("0 / END OF TRANSFORMER DATA", "1,2,0,1,1,1,'T',1,0,0,0,0\n0 / END OF TRANSFORMER DATA"),
         "a section this reader does not take"},
    };
    for (const auto &c : cases) {
        try {
            parseRaw(c.text);
            ADD_FAILURE() << c.message;
        } catch (const PsseError &e) {
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
        }
    }
}

TEST(PsseCase, LoadFlowOfTheCaseIsOurOperatingPoint) {
    for (bool gridSide : {true, false}) {
        Scenario s = defaultScenario();
        s.plant.meteringAtGrid = gridSide;
        s.plant.scr = 3.0;
        s.plant.loadEnabled = true;
        s.plant.loadQualityFactor = 1.5;
        s.controller.reactiveMode = 1;
        s.controller.reactivePowerKvar = 800;
        const RawCase c = parseRaw(formatRaw(unitRawCase(s)));
        ASSERT_EQ(c.buses.size(), gridSide ? 2u : 3u);
        EXPECT_EQ(c.generators.at(1).mbase, 3.45);
        const auto v = solveRaw(c);
        // Our own RMS start at the same point.
        rms::RmsSimulation sim(s, rms::mapFromSettings(s).unit, 1e-3);
        const size_t unit = c.buses.size() - 1;
        EXPECT_NEAR(std::abs(v[unit]), sim.v(), 1e-9) << gridSide;
        EXPECT_NEAR(std::abs(v[unit]), c.buses[unit].vm, 1e-9);
        EXPECT_NEAR(std::arg(v[1]) * 180 / 3.14159265358979323846, c.buses[1].va, 1e-7);
    }
}
