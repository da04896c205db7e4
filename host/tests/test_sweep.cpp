// Parameter sweeps and the hardening of the scenario reader: expansion into named cases,
// errors before anything runs, and mutated scenario files that must never crash the reader
// and always name file, line and key.
#include "scenario/scenario.h"
#include "scenario/sweep.h"
#include "scenario/toml_depth.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <regex>
#include <sstream>
#include <string>

using namespace qm47host;
namespace fs = std::filesystem;

namespace {

const char kDipSweep[] = R"(name = "dip"
duration_s = 4.6
[[event]]
kind = "voltage"
at_s = 2.8
duration_s = 0.625
pu = 0.2
[[expect]]
kind = "no_trip"
[sweep]
"grid.scr" = [3, 20]
"event[0].pu" = { from = 0.1, to = 0.5, step = 0.2 }
)";

std::string sweepError(const std::string &sweepLines) {
    const std::string text = "name = \"s\"\nduration_s = 4\n[[event]]\nkind = \"voltage\"\nat_s = 2\npu = 0.5\n"
                             "[sweep]\n" + sweepLines;
    try {
        expandScenarioText(text, "case.toml");
    } catch (const ScenarioError &e) {
        return e.what();
    }
    return "";
}

}  // namespace

TEST(Sweep, CartesianProductInFileOrderWithNamedCases) {
    const ScenarioCases sc = expandScenarioText(kDipSweep, "dip.toml");
    ASSERT_EQ(sc.cases.size(), 6u);
    ASSERT_EQ(sc.sweep.size(), 2u);
    EXPECT_EQ(sc.sweep[0].path, "grid.scr");
    // 0.1 + 2 * 0.2 is written as the 0.5 it stands for.
    EXPECT_EQ(sc.sweep[1].values, (std::vector<std::string>{"0.1", "0.3", "0.5"}));
    const std::vector<std::string> names{"dip-scr3-pu0.1",  "dip-scr3-pu0.3",  "dip-scr3-pu0.5",
                                         "dip-scr20-pu0.1", "dip-scr20-pu0.3", "dip-scr20-pu0.5"};
    for (size_t k = 0; k < names.size(); ++k) {
        const ScenarioCase &c = sc.cases[k];
        EXPECT_EQ(c.name, names[k]);
        EXPECT_EQ(c.group, "dip");
        EXPECT_EQ(c.scenario.name, names[k]);
        EXPECT_EQ(c.scenario.plant.scr, k < 3 ? 3.0 : 20.0);
        EXPECT_EQ(c.scenario.events.at(0).shape.positive, (std::vector<double>{0.1, 0.3, 0.5})[k % 3]);
        // What the case process reads is the same scenario.
        const Scenario again = loadScenarioText(c.toml, c.name + ".toml");
        EXPECT_EQ(again.name, c.name);
        EXPECT_EQ(again.plant.scr, c.scenario.plant.scr);
        EXPECT_EQ(again.events.at(0).shape.positive, c.scenario.events[0].shape.positive);
        EXPECT_EQ(again.events.at(0).duration, 0.625);
        EXPECT_EQ(again.expectations.size(), 1u);
        EXPECT_FALSE(again.hasSweep);
    }
}

TEST(Sweep, RangesByCountAndPlainFiles) {
    const ScenarioCases sc =
        expandScenarioText("name = \"q\"\n[sweep]\nlocal_load.quality_factor = { from = 1, to = 2, count = 3 }\n", "q.toml");
    ASSERT_EQ(sc.cases.size(), 3u);
    EXPECT_EQ(sc.cases[1].name, "q-quality_factor1.5");
    EXPECT_EQ(sc.cases[1].scenario.plant.loadQualityFactor, 1.5);
    const ScenarioCases plain = expandScenarioText("name = \"p\" # kept as written\n", "p.toml");
    ASSERT_EQ(plain.cases.size(), 1u);
    EXPECT_TRUE(plain.sweep.empty());
    EXPECT_EQ(plain.cases[0].toml, "name = \"p\" # kept as written\n");
}

TEST(Sweep, BadPathsAndValuesAreNamedByFileLineAndKey) {
    struct Case {
        const char *sweep, *message;
    } cases[] = {
        {"\"grid.scrr\" = [1, 2]", "case.toml:8:1: sweep.grid.scrr: grid.scrr: unknown key"},
        {"\"grod.scr\" = [1, 2]", "case.toml:8:1: sweep.grod.scr: grod: unknown key"},
        {"\"grid.scr\" = [0.5, 2]", "case.toml:8:1: sweep.grid.scr: value 0.5: expected a number from 1"},
        {"\"grid.scr\" = [nan]", "case.toml:8:1: sweep.grid.scr: value nan: expected a number"},
        {"\"grid.scr\" = [\"weak\"]", "case.toml:8:1: sweep.grid.scr: value weak: expected a number, found a string"},
        {"\"grid.scr\" = []", "case.toml:8:1: sweep.grid.scr: expected a list of 1 to 1000 values"},
        {"\"grid.scr\" = 5", "case.toml:8:1: sweep.grid.scr: expected a list of values or a range"},
        {"\"grid.scr\" = { from = 1, to = 3 }", "sweep.grid.scr: expected a range with exactly one of step or count"},
        {"\"grid.scr\" = { from = 3, to = 1, step = 1 }", "sweep.grid.scr: expected a range with finite numbers from <= to"},
        {"\"grid.scr\" = { from = 1, to = 3, step = -1 }", "sweep.grid.scr: expected a finite step above 0"},
        {"\"grid.scr\" = { from = 1, to = 1e9, step = 1 }", "sweep.grid.scr: expected at most 1000 values"},
        {"\"event[1].pu\" = [0.5]", "case.toml:8:1: sweep.event[1].pu: the scenario has 1 [[event]] table"},
        {"\"event[x].pu\" = [0.5]", "sweep.event[x].pu: \"event[x]\": expected a key, or name[N]"},
        {"\"grid\" = [1]", "sweep.grid: value 1: expected a table, found an integer"},
        {"\"name\" = [\"a\"]", "sweep.name: \"name\" cannot be swept"},
        {"\"duration_s\" = [1.0]", "case.toml:8:1: sweep: case s-duration_s1: event[0].at_s: expected a time within"},
        {"\"event[0].kind\" = [\"blackout\"]", "case.toml:8:1: sweep.event[0].kind: value blackout: expected one of"},
    };
    for (const auto &c : cases) {
        const std::string msg = sweepError(c.sweep);
        EXPECT_NE(msg.find(c.message), std::string::npos) << c.sweep << "\n  got: " << msg;
    }
}

TEST(ScenarioName, PlainFileNameWordsOnly) {
    for (const char *ok : {"default", "dip_0p2-625ms", "a.b", "X9"}) EXPECT_TRUE(isPlainName(ok)) << ok;
    for (const std::string &bad : std::vector<std::string>{"", ".hidden", "../../x", "a/b", "a b", "a\\b", std::string("a\0b", 3), "é",
                                  std::string(201, 'a')})
        EXPECT_FALSE(isPlainName(bad)) << bad;
    struct Case {
        const char *text, *message;
    } cases[] = {
        {"name = \"../../x\"\n", "case.toml:1:8: name: expected a plain file-name word"},
        {"name = \"a\\u0000b\"\n", "case.toml:1:8: name: expected a plain file-name word"},
        {"name = \".x\"\n", "case.toml:1:8: name: expected a plain file-name word"},
    };
    for (const auto &c : cases) {
        std::string msg;
        try {
            loadScenarioText(c.text, "case.toml");
        } catch (const ScenarioError &e) {
            msg = e.what();
        }
        EXPECT_NE(msg.find(c.message), std::string::npos) << c.text << "\n  got: " << msg;
    }
}

// Every shipped scenario file, mutated many times over (cut short, a value replaced by one
// of another type or a non-finite number, an unknown key added, a key misspelt): the reader
// either accepts the result or reports problems that each start with "FILE:LINE:COLUMN: KEY: ".
TEST(ScenarioProperty, MutatedFilesNeverCrashAndNameFileLineAndKey) {
    std::vector<std::pair<std::string, std::string>> files;
    for (const auto &entry : fs::directory_iterator(QM47_SOURCE_DIR "/scenarios")) {
        if (entry.path().extension() != ".toml") continue;
        std::ifstream in(entry.path());
        std::stringstream ss;
        ss << in.rdbuf();
        files.emplace_back(entry.path().filename().string(), ss.str());
    }
    ASSERT_FALSE(files.empty());
    const char *replacements[] = {"\"text\"", "true", "[1, 2]", "{ a = 1 }", "nan", "inf", "-inf", "-nan",
                                  "1e308",    "-1",   "0",      "[]",        "1979-05-27", "[[1], [2]]"};
    const std::regex shape(R"(^[^:]+\.toml:(\d+):(\d+): ([^:]+): .+)");
    std::mt19937 rng(1234);
    size_t rejected = 0, total = 0;
    for (const auto &[name, text] : files) {
        std::vector<std::string> lines;
        std::stringstream ss(text);
        for (std::string l; std::getline(ss, l);) lines.push_back(l);
        for (int n = 0; n < 250; ++n) {
            std::string mutated;
            const int kind = n % 4;
            std::vector<std::string> ls = lines;
            const size_t at = rng() % ls.size();
            if (kind == 0) {
                mutated = text.substr(0, rng() % text.size());
            } else {
                if (kind == 1) {
                    const size_t eq = ls[at].find('=');
                    if (eq != std::string::npos) ls[at] = ls[at].substr(0, eq + 1) + " " + replacements[rng() % 14];
                } else if (kind == 2) {
                    ls.insert(ls.begin() + static_cast<long>(at) + 1, "unknown_key_x = 1");
                } else {
                    const size_t eq = ls[at].find(" =");
                    if (eq != std::string::npos) ls[at].insert(eq, "_typo");
                }
                for (const auto &l : ls) mutated += l + "\n";
            }
            ++total;
            try {
                expandScenarioText(mutated, name);
            } catch (const ScenarioError &e) {
                ++rejected;
                ASSERT_FALSE(e.problems().empty());
                for (const auto &p : e.problems()) {
                    std::smatch m;
                    ASSERT_TRUE(std::regex_search(p, m, shape)) << "problem without file, line and key: " << p
                                                                << "\n--- mutated " << name << ":\n" << mutated;
                    EXPECT_GE(std::stoul(m[1].str()), 1u) << p;
                    EXPECT_LE(std::stoul(m[1].str()), ls.size() + 2) << p;
                }
            }
        }
    }
    // Most mutations break the file; the test must not pass by accepting everything.
    EXPECT_GT(rejected, total / 2);
}

// Two keys that TOML keeps apart but that name one parameter would give cases labelled with
// one value and run with the other.
TEST(Sweep, TheSameParameterTwiceIsRefusedWithBothPlaces) {
    for (const char *lines : {"\"grid.scr\" = [3, 5]\ngrid.scr = [7, 9]\n", "grid.scr = [3, 5]\n\"grid. scr\" = [7]\n",
                              "\"grid.scr\" = [3]\n[sweep.grid]\nscr = [7, 9]\n"}) {
        const std::string msg = sweepError(lines);
        EXPECT_NE(msg.find(": the same parameter as sweep."), std::string::npos) << lines << "\n  got: " << msg;
        EXPECT_NE(msg.find("at case.toml:8:"), std::string::npos) << lines << "\n  got: " << msg;
    }
}

// The reader, the sweep collector and the TOML parser recurse per level: deep nesting is
// refused on the text, before any of them runs, in sweeps and plain files alike.
TEST(ScenarioNesting, DeeperThanTheLimitIsRefusedBeforeParsing) {
    auto repeat = [](const std::string &s, int n) {
        std::string out;
        for (int k = 0; k < n; ++k) out += s;
        return out;
    };
    const std::string head = "name = \"deep\"\nduration_s = 0.1\n";
    struct Case {
        std::string text, where;
    } cases[] = {
        {head + "[sweep." + repeat("a.", 2000) + "a]\nx = [1]\n", "deep.toml:3:"},
        {head + "[" + repeat("a.", 100000) + "a]\n", "deep.toml:3:"},
        {head + "x = " + repeat("[", 100000) + repeat("]", 100000) + "\n", "deep.toml:3:"},
        {head + "x = " + repeat("{a = ", 100000) + "1" + repeat("}", 100000) + "\n", "deep.toml:3:"},
        {head + "[sweep]\n" + repeat("a.", 70) + "b = [1]\n", "deep.toml:4:"},
        {head + "x = [ # ]\n\"[[[\",\n" + repeat("[", 70) + repeat("]", 70) + "]\n", "deep.toml:5:"},
    };
    for (const auto &c : cases) {
        for (const bool sweep : {true, false}) {
            std::string msg;
            try {
                if (sweep) expandScenarioText(c.text, "deep.toml");
                else loadScenarioText(c.text, "deep.toml");
            } catch (const ScenarioError &e) {
                msg = e.what();
            }
            EXPECT_NE(msg.find(c.where), std::string::npos) << c.text.substr(0, 120) << "\n  got: " << msg.substr(0, 300);
            EXPECT_NE(msg.find("nested deeper than 64 levels"), std::string::npos) << msg.substr(0, 300);
        }
    }
    // 64 levels and strings or comments that only look nested are fine for the scan.
    const std::string ok = head + "description = \"[[{{\" # [[[[\n";
    EXPECT_NO_THROW(loadScenarioText(ok, "ok.toml"));
    EXPECT_NO_THROW(checkScenarioNesting("x = " + repeat("[", 63) + repeat("]", 63) + "\n", "ok.toml"));
    EXPECT_THROW(checkScenarioNesting("x = " + repeat("[", 64) + repeat("]", 64) + "\n", "ok.toml"), ScenarioError);
}

// A case's copy of its scenario is run from the case's folder: a relative playback file must
// resolve there to the record next to the original scenario, with a sweep and without.
TEST(Sweep, RelativePlaybackFileResolvesAgainstTheScenarioFolderInEveryCopy) {
    const fs::path d = fs::temp_directory_path() / "qm47_sweep_playback";
    const std::string plain = "name = \"pb\"\n[playback]\nfile = \"rec/field.csv\"\n";
    const std::string swept = plain + "[sweep]\n\"grid.x_over_r\" = [3, 10]\n";
    const std::string expected = (fs::absolute(d) / "scn" / "rec" / "field.csv").lexically_normal().string();
    for (const std::string &text : {plain, swept}) {
        const ScenarioCases cases = expandScenarioText(text, (d / "scn" / "pb.toml").string());
        ASSERT_FALSE(cases.cases.empty());
        for (const auto &c : cases.cases) {
            ASSERT_TRUE(c.scenario.playback);
            // The copy as a campaign writes it, read back from the case's folder.
            const Scenario copy = loadScenarioText(c.toml, (d / "camp" / c.name / "scenario.toml").string());
            ASSERT_TRUE(copy.playback) << c.toml;
            EXPECT_EQ(copy.playback->file, expected) << c.toml;
            EXPECT_EQ(fs::absolute(c.scenario.playback->file).lexically_normal().string(), expected);
        }
    }
    // An absolute file stays as written, and a scenario without playback keeps its text.
    const std::string absolute = "name = \"pb\"\n[playback]\nfile = \"/data/field.csv\"\n";
    EXPECT_EQ(expandScenarioText(absolute, "scn/pb.toml").cases[0].toml, absolute);
    EXPECT_EQ(expandScenarioText("name = \"x\"\n", "scn/x.toml").cases[0].toml, "name = \"x\"\n");
}
