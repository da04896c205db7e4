// qm47sim as a user runs it: option values and scenario names refused before anything runs
// (exit code 2 and the reason), the files a run lists, and a small campaign with its report,
// --resume and the Slurm job scripts.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>
#include <sys/wait.h>

#include "qm47sim_fixture.h"

TEST_F(Qm47sim, BadOptionValuesAndNamesRunNothing) {
    write("escape.toml", "name = \"../../escaped\"\nduration_s = 0.05\n");
    write("nul.toml", "name = \"a\\u0000b\"\nduration_s = 0.05\n");
    write("dot.toml", "name = \".hidden\"\nduration_s = 0.05\n");
    write("ok.toml", "name = \"ok\"\nduration_s = 0.05\n");
    write("slurm.toml", "name = \"slurm\"\nduration_s = 0.05\n");
    struct Case {
        std::string args, message;
    } cases[] = {
        {"-s ok.toml --duration nan", "--duration: expected a finite number above 0, found \"nan\""},
        {"-s ok.toml --duration inf", "--duration: expected a finite number above 0, found \"inf\""},
        {"-s ok.toml --duration -1", "--duration: expected a finite number above 0, found \"-1\""},
        {"-s ok.toml --duration 0", "--duration: expected a finite number above 0, found \"0\""},
        {"-s ok.toml --duration 3601", "--duration: Value 3601 not in range"},
        {"-s ok.toml --step nan", "--step: expected a finite number above 0, found \"nan\""},
        {"-s ok.toml --step -inf", "--step: expected a finite number above 0, found \"-inf\""},
        {"-s ok.toml --step 1e-9", "--step: Value 1e-9 not in range"},
        {"-s ok.toml --duration 0.05x", "--duration: expected a finite number above 0, found \"0.05x\""},
        {"-s ok.toml --plots sometimes", "--plots: sometimes not in {background,wait,off,data}"},
        {"--scenaro ok.toml", "qm47sim: unknown option --scenaro; did you mean \"--scenario\"?"},
        {"-s ok.toml --duratoin=1", "unknown option --duratoin; did you mean \"--duration\"?"},
        {"-s ok.toml --frobnicate", "qm47sim: unknown option --frobnicate\n"},
        {"campain ok.toml", "qm47sim: unexpected argument \"campain\"; did you mean \"campaign\"?"},
        {"campaign ok.toml --out runs --resum", "qm47sim campaign: unknown option --resum; did you mean \"--resume\"?"},
        {"-s escape.toml", "escape.toml:1:8: name: expected a plain file-name word"},
        {"-s nul.toml", "nul.toml:1:8: name: expected a plain file-name word"},
        {"-s dot.toml", "dot.toml:1:8: name: expected a plain file-name word"},
        {"campaign ok.toml --out runs -j 0", "--jobs: Value 0 not in range 1 to 4096"},
        {"campaign ok.toml --out runs --dry-run", "--dry-run goes with --slurm"},
        {"campaign escape.toml ok.toml --out runs", "escape.toml:1:8: name: expected a plain file-name word"},
        {"campaign missing.toml --out runs", "missing.toml: no such scenario file or folder"},
        {"campaign ok.toml ok.toml --out runs", "case \"ok\" is also a case of"},
        {"campaign slurm.toml --out runs", "slurm.toml:1:1: name: \"slurm\" is taken by the campaign's own files"},
    };
    for (const auto &c : cases) {
        const Result r = run(c.args + kLib + (c.args.find("campaign") == 0 ? "" : " --out runs/x --plots off"));
        EXPECT_EQ(r.code, 2) << c.args << "\n" << r.output;
        EXPECT_NE(r.output.find(c.message), std::string::npos) << c.args << "\n  got: " << r.output;
        EXPECT_FALSE(fs::exists(dir_ / "runs")) << c.args << ": something was written";
        EXPECT_FALSE(fs::exists(dir_.parent_path() / "escaped")) << c.args;
        fs::remove_all(dir_ / "runs");
    }
}

TEST_F(Qm47sim, SummaryListsOnlyFilesThatExist) {
    write("ok.toml", "name = \"ok\"\nduration_s = 0.2\n");
    for (const std::string &mode : {"--wrapped --plots off", "--plots data", "--plots background"}) {
        const Result r = run("-s ok.toml --out run " + mode + kLib);
        ASSERT_EQ(r.code, 0) << mode << "\n" << r.output;
        std::ifstream in(dir_ / "run" / "summary.json");
        const auto j = nlohmann::json::parse(in);
        for (const auto &f : j.at("files")) EXPECT_TRUE(fs::exists(dir_ / "run" / f.get<std::string>())) << mode << ": " << f;
        if (mode.find("wrapped") != std::string::npos)
            EXPECT_NE(j.at("files").dump().find("QM47TRXDLLoutput.txt"), std::string::npos);
        fs::remove_all(dir_ / "run");
    }
}

TEST_F(Qm47sim, RunWritesTheRecordsItIsAskedFor) {
    // The scenario's output.records chooses the records, --records overrides it; summary.json
    // lists exactly the files written, and the results are the same whichever records go out.
    write("default.toml", "name = \"default\"\nduration_s = 0.1\n");
    write("both.toml", "name = \"both\"\nduration_s = 0.1\n[output]\nrecords = [\"csv\", \"comtrade\"]\n");
    write("csv.toml", "name = \"csv\"\nduration_s = 0.1\n[output]\nrecords = [\"csv\"]\n");
    write("none.toml", "name = \"none\"\nduration_s = 0.1\n[output]\nrecords = []\n");
    write("bad.toml", "name = \"bad\"\nduration_s = 0.1\n[output]\nrecords = [\"pdf\"]\n");
    struct Case {
        std::string args;
        std::vector<std::string> files;
    } cases[] = {
        {"-s default.toml", {"run.cfg", "run.dat", "summary.json"}},  // the binary COMTRADE record by default
        {"-s both.toml", {"run.csv", "run.cfg", "run.dat", "summary.json"}},
        {"-s csv.toml", {"run.csv", "summary.json"}},
        {"-s none.toml", {"summary.json"}},
        {"-s both.toml --records comtrade", {"run.cfg", "run.dat", "summary.json"}},
        {"-s csv.toml --records csv,comtrade", {"run.csv", "run.cfg", "run.dat", "summary.json"}},
        {"-s both.toml --records none", {"summary.json"}},
    };
    std::string metrics;
    for (const auto &c : cases) {
        const Result r = run(c.args + " --out run --plots off" + kLib);
        ASSERT_EQ(r.code, 0) << c.args << "\n" << r.output;
        std::vector<std::string> present;
        for (const auto &e : fs::directory_iterator(dir_ / "run")) {
            const std::string name = e.path().filename().string();
            if (name != "qm47sim-files.json" && name != "run.lock") present.push_back(name);  // the folder's own
        }
        std::sort(present.begin(), present.end());
        std::vector<std::string> want = c.files;
        std::sort(want.begin(), want.end());
        EXPECT_EQ(present, want) << c.args;
        std::ifstream in(dir_ / "run" / "summary.json");
        const auto j = nlohmann::json::parse(in);
        std::vector<std::string> listed = j.at("files").get<std::vector<std::string>>();
        std::sort(listed.begin(), listed.end());
        EXPECT_EQ(listed, want) << c.args;
        if (metrics.empty()) metrics = j.at("metrics").dump();
        EXPECT_EQ(j.at("metrics").dump(), metrics) << c.args;
        fs::remove_all(dir_ / "run");
    }
    for (const std::string &bad : {"-s bad.toml", "-s both.toml --records xml"}) {
        const Result r = run(bad + " --out run --plots off" + kLib);
        EXPECT_EQ(r.code, 2) << bad << "\n" << r.output;
        EXPECT_NE(r.output.find(bad.find("xml") != std::string::npos ? "--records" : "unknown record \"pdf\""),
                  std::string::npos)
            << r.output;
        EXPECT_FALSE(fs::exists(dir_ / "run")) << bad;
    }
}

// What a run never did is said in words, and summary.json holds null for it, never 0 or "never"
// where a time or a figure belongs; counts of one are singular; a campaign's time for its cases
// is told apart from the plots' and the report's.
TEST_F(Qm47sim, FiguresOfStatesNeverReachedAreSaidSo) {
    write("short.toml", "name = \"short\"\nduration_s = 0.2\n[[event]]\nkind = \"breaker_open\"\nat_s = 0.1\n");
    Result r = run("-s short.toml --check");
    EXPECT_NE(r.output.find("is valid (1 event, 0 expectations)"), std::string::npos) << r.output;
    r = run("-s short.toml --out run --plots off" + kLib);
    ASSERT_EQ(r.code, 0) << r.output;
    for (const char *said : {"no steady operation", "neutral-point deviation   none: the converter never switched"})
        EXPECT_NE(r.output.find(said), std::string::npos) << said << "\n" << r.output;
    for (const char *wrong : {"at never", "V in steady operation", "0 ... 0 V"})
        EXPECT_EQ(r.output.find(wrong), std::string::npos) << wrong << "\n" << r.output;
    std::ifstream in(dir_ / "run" / "summary.json");
    const auto m = nlohmann::json::parse(in).at("metrics");
    for (const char *key : {"np_deviation_steady_max_v", "np_deviation_max_v", "dc_voltage_min_v",
                            "p_tracking_error_max_pct", "lvrt_reactive_current_max_pu", "lvrt_reactive_current_0p9_time_s"})
        EXPECT_TRUE(m.at(key).is_null()) << key << " = " << m.at(key);

    r = run("campaign short.toml --out camp -j 1 --no-plots" + kLib);
    ASSERT_EQ(r.code, 0) << r.output;
    EXPECT_NE(r.output.find("campaign: 1 case from 1 file, "), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("1 case in "), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("s running them (1 at a time)"), std::string::npos) << r.output;
    EXPECT_NE(read("camp/report.html").find(">1 case: "), std::string::npos);
}

TEST_F(Qm47sim, CampaignRunsEveryCaseAndResumes) {
    write("scn/plain.toml", "name = \"plain\"\nduration_s = 0.3\n[[expect]]\nkind = \"no_trip\"\n");
    write("scn/sweep.toml", "name = \"sw\"\nduration_s = 0.3\n[[expect]]\nkind = \"no_trip\"\n"
                            "[sweep]\n\"grid.scr\" = [5, 20]\n\"grid.x_over_r\" = [3, 10]\n");
    Result r = run("campaign scn --out camp -j 2 --no-plots --run-option=--wrapped" + kLib);
    ASSERT_EQ(r.code, 0) << r.output;
    const char *cases[] = {"plain", "sw-scr5-x_over_r3", "sw-scr5-x_over_r10", "sw-scr20-x_over_r3",
                           "sw-scr20-x_over_r10"};
    std::ifstream in(dir_ / "camp" / "report.html");
    std::stringstream html;
    html << in.rdbuf();
    for (const char *c : cases) {
        EXPECT_TRUE(fs::exists(dir_ / "camp" / c / "summary.json")) << c;
        EXPECT_TRUE(fs::exists(dir_ / "camp" / c / "scenario.toml")) << c;
        EXPECT_NE(html.str().find(std::string("data-case=\"") + c + "\""), std::string::npos) << c;
        EXPECT_NE(r.output.find(std::string("held    ") + c), std::string::npos) << c;
    }
    // The swept parameters in words, as the heat maps name them.
    EXPECT_NE(html.str().find("grid strength: short-circuit ratio = 20, grid X/R ratio = 3"), std::string::npos);
    EXPECT_TRUE(fs::exists(dir_ / "camp" / "plain" / "QM47TRXDLLoutput.txt"));  // --run-option reached the case
    EXPECT_NE(r.output.find("5 cases in"), std::string::npos) << r.output;

    // A case that lost its results runs again; the others are kept (with the same run options:
    // other options would make them stale).
    fs::remove(dir_ / "camp" / "plain" / "summary.json");
    r = run("campaign scn --out camp -j 2 --no-plots --resume --run-option=--wrapped" + kLib);
    ASSERT_EQ(r.code, 0) << r.output;
    EXPECT_NE(r.output.find("(4 kept from an earlier run)"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("[1/1] held    plain"), std::string::npos) << r.output;

    // The report is rebuilt from the folder alone (what the Slurm gather job does).
    fs::remove(dir_ / "camp" / "report.html");
    r = run("report camp");
    EXPECT_EQ(r.code, 0) << r.output;
    EXPECT_TRUE(fs::exists(dir_ / "camp" / "report.html"));
}

TEST_F(Qm47sim, SlurmDryRunWritesTheJobScriptsOnly) {
    write("sweep.toml", "name = \"sw\"\nduration_s = 0.3\n[sweep]\n\"grid.scr\" = { from = 5, to = 20, count = 3 }\n");
    const Result r = run("campaign sweep.toml --out camp -j 2 --slurm --dry-run --sbatch=--partition=ci" + kLib);
    ASSERT_EQ(r.code, 0) << r.output;
    EXPECT_NE(r.output.find("would submit: sbatch --parsable --partition=ci "), std::string::npos) << r.output;
    std::ifstream a(dir_ / "camp" / "slurm" / "cases.sbatch");
    std::stringstream script;
    script << a.rdbuf();
    EXPECT_NE(script.str().find("#SBATCH --array=0-2%2"), std::string::npos) << script.str();
    std::ifstream l(dir_ / "camp" / "slurm" / "cases.txt");
    std::stringstream list;
    list << l.rdbuf();
    EXPECT_EQ(list.str(), "sw-scr5\nsw-scr12.5\nsw-scr20\n");
    EXPECT_TRUE(fs::exists(dir_ / "camp" / "slurm" / "report.sbatch"));
    EXPECT_FALSE(fs::exists(dir_ / "camp" / "slurm" / "jobs.txt"));  // nothing submitted
    EXPECT_FALSE(fs::exists(dir_ / "camp" / "sw-scr5" / "summary.json"));
}

// The longest duration --check accepts must run to the end in bounded memory (with the
// whole run in memory, 3600 s at 50 us needed about 14 GB and ended in std::bad_alloc).
TEST_F(Qm47sim, LongestAcceptedDurationRuns) {
    write("long.toml", "name = \"long\"\nduration_s = 3600\n[output]\ncsv_decimation = 20000\n"
                       "comtrade_decimation = 20000\n[[expect]]\nkind = \"no_trip\"\n");
    Result r = run("-s long.toml --check");
    ASSERT_EQ(r.code, 0) << r.output;
    r = run("-s long.toml --out run --plots off" + kLib);
    EXPECT_EQ(r.code, 0) << r.output;
    EXPECT_EQ(r.output.find("bad_alloc"), std::string::npos) << r.output;
    EXPECT_TRUE(fs::exists(dir_ / "run" / "summary.json"));
}

// A relative [playback] file is relative to the scenario file, in a single run and in every
// case of a campaign (whose copy of the scenario lies in the case's folder).
TEST_F(Qm47sim, RelativePlaybackFileWorksInACampaign) {
    std::string rec = "t,va,vb,vc\n";
    const double v = 690.0 * std::sqrt(2.0 / 3.0), pi = 3.141592653589793;
    for (int k = 0; k <= 400; ++k) {
        const double t = k * 1e-3;
        rec += std::to_string(t);
        for (int p = 0; p < 3; ++p) rec += "," + std::to_string(v * std::cos(2 * pi * 50 * t - p * 2 * pi / 3));
        rec += "\n";
    }
    write("scn/rec/grid.csv", rec);
    const std::string scenario = "duration_s = 0.3\n[playback]\nfile = \"rec/grid.csv\"\nchannels = [\"va\", \"vb\", "
                                 "\"vc\"]\n[[expect]]\nkind = \"no_trip\"\n";
    write("scn/pb.toml", "name = \"pb\"\n" + scenario);
    write("scn/pbs.toml", "name = \"pbs\"\n" + scenario + "[sweep]\n\"grid.x_over_r\" = [3, 10]\n");
    Result r = run("--scenario scn/pb.toml --out single --no-plots" + kLib);
    ASSERT_EQ(r.code, 0) << r.output;
    r = run("campaign scn --out camp -j 2 --no-plots" + kLib);
    ASSERT_EQ(r.code, 0) << r.output << read("camp/pb/qm47sim.log");
    for (const char *c : {"pb", "pbs-x_over_r3", "pbs-x_over_r10"})
        EXPECT_NE(r.output.find(std::string("held    ") + c), std::string::npos) << c << "\n" << r.output;
}

// The IEEE/Cigre model's own parameter check refusing a parameter ends the run before its
// first step (it used to print the message and run on).
TEST_F(Qm47sim, AParameterTheModelRefusesRunsNothing) {
    write("stages.toml", "name = \"stages\"\nduration_s = 0.2\n[controller]\n"
                         "under_voltage = [[0.5, 500], [0.85, 2000], [0.2, 150]]\n");
    const Result r = run("-s stages.toml --interface ieee-cigre --out run --plots off");
    EXPECT_EQ(r.code, 2) << r.output;
    EXPECT_NE(r.output.find("Model_CheckParameters: under-voltage stages out of order"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("nothing was run"), std::string::npos) << r.output;
    for (const char *f : {"run.csv", "run.cfg", "summary.json"}) EXPECT_FALSE(fs::exists(dir_ / "run" / f)) << f;
}
