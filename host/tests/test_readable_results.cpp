// What a reader is shown: heat-map colours that mean the case's verdict, swept parameters
// in plain words, and the limits a run reached marked wherever its result appears.
#include "output/report.h"
#include "qm47sim_fixture.h"

#include <nlohmann/json.hpp>

using qm47host::CaseJudgement;

TEST(HeatMap, ColourIsTheCaseVerdictNotTheFigure) {
    struct Case {
        const char *status;
        int held, total;
        CaseJudgement judged;
        const char *colour;
    };
    const char *green = "#b9e3b0", *red = "#f2b8b0", *grey = "#dcdcdc";
    const Case cases[] = {
        {"held", 2, 2, CaseJudgement::Held, green},
        {"FAILED", 1, 2, CaseJudgement::Failed, red},
        {"FAILED", 0, 1, CaseJudgement::Failed, red},
        {"held", 0, 0, CaseJudgement::NotJudged, grey},  // nothing to judge
        {"not run", 0, 0, CaseJudgement::NotJudged, grey},
        {"damaged", 0, 0, CaseJudgement::NotJudged, grey},
    };
    for (const auto &c : cases) {
        qm47host::CaseRow r;
        r.status = c.status;
        r.expectationsHeld = c.held;
        r.expectationsTotal = c.total;
        const auto j = qm47host::caseJudgement(r);
        EXPECT_EQ(j, c.judged) << c.status << " " << c.held << "/" << c.total;
        EXPECT_STREQ(qm47host::judgementColour(j), c.colour) << c.status << " " << c.held << "/" << c.total;
    }
}

TEST(HeatMap, SweptParametersInPlainWordsWithUnits) {
    const std::pair<const char *, const char *> cases[] = {
        {"grid.scr", "grid strength: short-circuit ratio"},
        {"grid.x_over_r", "grid X/R ratio"},
        {"event[0].pu", "event 1: voltage (pu)"},
        {"event[2].duration_s", "event 3: duration (s)"},
        {"local_load.quality_factor", "local load's quality factor"},
        {"controller.active_power_kw", "controller: active power (kW)"},
        {"plant.dc_capacitance", "plant: dc capacitance"},
    };
    for (const auto &[path, words] : cases) EXPECT_EQ(qm47host::sweepPathLabel(path), words) << path;
}

// A dip to zero collapses the midpoint (one DC capacitor at 0 V) although every expectation
// holds; a shallow dip does not, and misses the expectation that all lines are lost.
TEST_F(Qm47sim, DeepDipMidpointCollapseIsMarkedInSummaryTableAndReport) {
    const std::string scenario = R"(name = "deep"
duration_s = 3.3
[controller]
under_voltage = [[0.85, 2000], [0.5, 1200], [0.2, 250]]
[[event]]
kind = "voltage"
at_s = 2.8
duration_s = 0.15
pu = 0.0
[[expect]]
kind = "no_trip"
[[expect]]
kind = "flag_seen"
flag = "all_lines_lost"
from_s = 2.8
to_s = 2.95
)";
    write("one.toml", scenario);
    Result r = run("--scenario one.toml --out one --plots off" + kLib);
    ASSERT_EQ(r.code, 0) << r.output;
    const std::string collapse = "a DC capacitor at 0 V (midpoint collapsed";
    EXPECT_NE(r.output.find("limits reached\n  WARNING " + collapse), std::string::npos) << r.output;
    const auto summary = nlohmann::json::parse(read("one/summary.json"));
    ASSERT_TRUE(summary["warnings"].is_array());
    ASSERT_GE(summary["warnings"].size(), 1u);
    EXPECT_EQ(summary["warnings"][0].get<std::string>().rfind(collapse, 0), 0u) << summary["warnings"];
    EXPECT_EQ(summary["limits_reached"]["capacitor_min_v"].get<double>(), 0.0);
    EXPECT_GT(summary["limits_reached"]["np_deviation_max_v"].get<double>(), 1000.0);
    EXPECT_TRUE(summary["all_expectations_held"].get<bool>());

    write("scn/deep.toml", scenario + "[sweep]\n\"event[0].pu\" = [0.0, 0.8]\n");
    r = run("campaign scn --out camp --no-plots" + kLib);
    ASSERT_EQ(r.code, 1) << r.output;  // the shallow dip fails its expectation
    EXPECT_NE(r.output.find("deep-pu0    held !"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("limits reached\n  deep-pu0 (held): " + collapse), std::string::npos) << r.output;
    EXPECT_EQ(r.output.find("deep-pu0.8 (FAILED): "), std::string::npos) << r.output;
    const std::string html = read("camp/report.html");
    // The heat map: rows named in words, green for the held case (marked), red for the failed.
    EXPECT_NE(html.find("<th class=\"axis\">event 1: voltage (pu) &darr;</th>"), std::string::npos);
    EXPECT_EQ(html.find("event[0].pu"), std::string::npos);
    EXPECT_NE(html.find("<td class=\"held\" style=\"background:#b9e3b0\"><a href=\"deep-pu0/summary.json\" title=\"deep-pu0: "
                        "held; limit reached: " + collapse),
              std::string::npos);
    EXPECT_NE(html.find("<td class=\"failed\" style=\"background:#f2b8b0\"><a href=\"deep-pu0.8/summary.json\""),
              std::string::npos);
    EXPECT_NE(html.find("class=\"legend\""), std::string::npos);
    EXPECT_EQ(html.find("hsl("), std::string::npos);  // no colour by value
    // The case table's own column.
    EXPECT_NE(html.find("<td data-key=\"limits\" class=\"warn\">&#9888; " + collapse), std::string::npos);
}
