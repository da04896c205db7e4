// qm47sim compare on small runs the test makes: the table and its differences, the regression
// check's exit code against a baseline and its tolerance, refused inputs and output folders.
#include "qm47sim_fixture.h"
#include "output/waveform_view.h"
#include "studies/compare.h"

#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdlib>
#include <string>

namespace {

TEST(FigureMoved, RelativeToTheBaselineExactlyAtZeroAndMissingOnOneSide) {
    struct Case {
        double base, value, tolerance;
        bool moved;
    } cases[] = {
        {1.0, 1.0, 0.0, false},  {1.0, 1.009, 0.01, false}, {1.0, 1.011, 0.01, true}, {-2.0, -2.03, 0.01, true},
        {0.0, 0.0, 0.01, false}, {0.0, 1e-12, 0.5, true},   {NAN, NAN, 0.01, false},  {NAN, 1.0, 0.01, true},
        {1.0, NAN, 1e6, true},
    };
    for (const auto &c : cases)
        EXPECT_EQ(qm47host::figureMoved(c.base, c.value, c.tolerance), c.moved)
            << c.base << " -> " << c.value << " at " << c.tolerance;
}

TEST(WaveformFromTable, ChannelsInTheOrderAskedForWithTheirValues) {
    qm47host::SignalTable t;
    t.time = {0.0, 0.5};
    t.names = {"p_kw", "v_dc", "f_pll"};
    t.columns = {{1.0, 2.0}, {700.0, 701.0}, {50.0, 49.5}};
    const auto r = qm47host::waveformFromTable(t, {"f_pll", "p_kw"});
    ASSERT_EQ(r.channels.size(), 2u);
    EXPECT_EQ(r.channels[0].name, "f_pll");
    EXPECT_EQ(r.channels[0].values, (std::vector<float>{50.0f, 49.5f}));
    EXPECT_EQ(r.channels[0].unit, "Hz");
    EXPECT_EQ(r.channels[1].name, "p_kw");
    EXPECT_EQ(r.find("v_dc"), -1);
    EXPECT_EQ(qm47host::waveformFromTable(t).channels.size(), 3u);
}

class Compare : public Qm47sim {
protected:
    // Runs of the built-in scenario: a and b alike, c longer (its figures differ).
    // Runs a, b (1.5 s) and c (2 s), with the CSV beside the default COMTRADE record, or with
    // the default record alone.
    void makeRuns(const std::string &records = " --records csv,comtrade") {
        for (const auto &[name, seconds] : {std::pair{"a", "1.5"}, {"b", "1.5"}, {"c", "2"}}) {
            const Result r = run(std::string("--no-plots --duration ") + seconds + " --out " + name + records + kLib);
            ASSERT_EQ(r.code, 0) << r.output;
        }
    }
    nlohmann::json json(const std::string &name) { return nlohmann::json::parse(read(name)); }
    // Whether this build has the plotting library (npm at build time); a machine that could not
    // install it skips what needs it, with the reason, except where CI=true.
    static bool interactive() {
        if (qm47host::waveformLibraryAvailable()) return true;
        const char *ci = std::getenv("CI");
        EXPECT_FALSE(ci != nullptr && std::string(ci) == "true") << "CI=true: the plotting library is required";
        return false;
    }
};

TEST_F(Compare, TableOfFiguresSideBySideWithLabelsFromTheFolders) {
    makeRuns();
    const Result r = run("compare a c --no-plots --window 1.0:1.4 --out cmp");
    ASSERT_EQ(r.code, 0) << r.output;  // no baseline: nothing to fail
    const auto j = json("cmp/compare.json");
    ASSERT_EQ(j["runs"].size(), 2u);
    EXPECT_EQ(j["runs"][0]["label"], "a");
    EXPECT_EQ(j["runs"][1]["label"], "c");
    EXPECT_EQ(j["channels"], nlohmann::json({"v_pcc_pu", "i_react_pu", "p_kw", "q_kvar", "v_dc", "f_pll"}));
    // The figures are the runs' own summaries'.
    const auto a = json("a/summary.json"), c = json("c/summary.json");
    bool differs = false;
    for (const auto &f : j["figures"]) {
        const std::string key = f["key"];
        if (!a["metrics"].contains(key)) continue;
        EXPECT_EQ(f["values"][0], a["metrics"][key]) << key;
        EXPECT_EQ(f["values"][1], c["metrics"][key]) << key;
        differs = differs || f["values"][0] != f["values"][1];
    }
    EXPECT_TRUE(differs);
    const std::string page = read("cmp/compare.html");
    EXPECT_NE(page.find("<th>c − a</th>"), std::string::npos);
    if (!interactive()) GTEST_SKIP() << "this qm47sim was built without its plotting library (web/)";
    EXPECT_NE(page.find("\"from\":1.0"), std::string::npos) << "the window is the span shown first";
}

// Runs that wrote only the default COMTRADE record are compared from it: the channels it
// holds, drawn by the PNG plotting from the same record.
TEST_F(Compare, RunsWithTheDefaultRecordAloneAreComparedFromTheirComtrade) {
    makeRuns("");
    ASSERT_FALSE(fs::exists(dir_ / "a" / "run.csv"));
    const Result r = run("compare a c --window 1.0:1.4 --out cmp");
    ASSERT_EQ(r.code, 0) << r.output;
    const auto j = json("cmp/compare.json");
    EXPECT_EQ(j["channels"], nlohmann::json({"p_kw", "q_kvar", "v_dc", "f_pll"}));
    for (const char *png : {"compare_p_kw.png", "compare_f_pll.png"})
        EXPECT_TRUE(fs::exists(dir_ / "cmp" / png)) << png << "\n" << r.output;
    const Result missing = run("compare a c --channels v_pcc_pu --no-plots --out cmp2");
    EXPECT_EQ(missing.code, 2);
    EXPECT_NE(missing.output.find("run.cfg has no channel \"v_pcc_pu\""), std::string::npos) << missing.output;
}

TEST_F(Compare, AgainstABaselineTheExitCodeSaysWhetherAFigureMovedBeyondTheTolerance) {
    makeRuns();
    Result r = run("compare b --against a --labels new --no-plots --out same");
    EXPECT_EQ(r.code, 0) << r.output;
    EXPECT_NE(r.output.find("no figure moved"), std::string::npos) << r.output;
    EXPECT_TRUE(json("same/compare.json")["moved"].empty());

    r = run("compare c --against a --no-plots --out moved");
    EXPECT_EQ(r.code, 1) << r.output;
    const auto j = json("moved/compare.json");
    ASSERT_FALSE(j["moved"].empty());
    EXPECT_NE(r.output.find(j["moved"][0].get<std::string>()), std::string::npos) << r.output;
    EXPECT_EQ(j["baseline"]["label"], "baseline a");

    // A tolerance wide enough lets every figure that both runs have pass.
    r = run("compare c --against a --tolerance 1000000 --no-plots --out wide");
    for (const auto &m : json("wide/compare.json")["moved"]) EXPECT_NE(m.get<std::string>().find("–"), std::string::npos) << m;
}

TEST_F(Compare, RefusedInputsAndFoldersOfOtherStudies) {
    makeRuns();
    const std::string before = read("a/summary.json");
    for (const auto &[args, message] : std::vector<std::pair<std::string, std::string>>{
             {"compare a b --labels one --no-plots --out x", "1 labels for 2 runs"},
             {"compare a b --window 2:1 --no-plots --out x", "--window 2:1"},
             {"compare a b --window 1:x --no-plots --out x", "--window 1:x"},
             {"compare a nowhere --no-plots --out x", "nowhere: no such run folder"},
             {"compare a b --channels v_dc,nothing --no-plots --out x", "no channel \"nothing\""},
             {"compare a b --no-plots --out a", "belongs to another study"},
         }) {
        const Result r = run(args);
        EXPECT_EQ(r.code, 2) << args << "\n" << r.output;
        EXPECT_NE(r.output.find(message), std::string::npos) << args << "\n" << r.output;
    }
    EXPECT_EQ(read("a/summary.json"), before);
    EXPECT_FALSE(fs::exists(dir_ / "a" / "compare.html"));
}

// Without the plotting library the pages still come, with the PNGs and a note saying why.
TEST_F(Compare, WithoutThePlottingLibraryThePagesShowThePngsAndSaySo) {
    const Result r = run("--plots wait --out run" + kLib, "env QM47SIM_WEB_MODULES=" + (dir_ / "none").string());
    ASSERT_EQ(r.code, 0) << r.output;
    const std::string page = read("run/report.html");
    EXPECT_NE(page.find("Interactive waveforms are not available"), std::string::npos);
    EXPECT_NE(page.find("<img src=\"grid.png\""), std::string::npos);
    EXPECT_NE(page.find("<img src=\"event_1.png\""), std::string::npos);
    EXPECT_EQ(page.find("qm47wave"), std::string::npos) << "no script that could not run";
    EXPECT_TRUE(fs::exists(dir_ / "run" / "event_1.png"));
    // With it, the same run's page is interactive.
    ASSERT_EQ(run("--plots off --out plain" + kLib).code, 0);
    EXPECT_FALSE(fs::exists(dir_ / "plain" / "report.html")) << "--plots off writes no page";
    if (!interactive()) GTEST_SKIP() << "this qm47sim was built without its plotting library (web/)";
    ASSERT_EQ(run("--plots data --out live" + kLib).code, 0);
    EXPECT_NE(read("live/report.html").find("qm47wave.view(\"wave-event-1\""), std::string::npos);
}

}  // namespace
