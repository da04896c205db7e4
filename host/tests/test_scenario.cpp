// Scenario files: defaults, every class of error with its message, the shipped files, and
// a bad file stopping qm47sim before anything runs.
#include "scenario/scenario.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

using namespace qm47host;
namespace fs = std::filesystem;

namespace {

constexpr double kPi = 3.141592653589793;

std::string errorOf(const std::string &text) {
    try {
        loadScenarioText(text, "case.toml");
    } catch (const ScenarioError &e) {
        return e.what();
    }
    return "";
}

}  // namespace

TEST(ScenarioFile, MinimalFileTakesTheReferenceDefaults) {
    const Scenario s = loadScenarioText("name = \"x\"\n", "x.toml");
    EXPECT_EQ(s.controller.ratedPowerKw, 3450.0);
    EXPECT_EQ(s.controller.ratedVoltageV, 690.0);
    EXPECT_EQ(s.controller.underVoltage[2].level, 0.2);
    EXPECT_EQ(s.controller.underVoltage[2].delayMs, 150.0);
    EXPECT_EQ(s.controller.overFrequency[1].level, 2.0);
    EXPECT_EQ(s.controller.lvrtThreshold, 0.9);
    EXPECT_EQ(s.controller.reactiveMode, 0.0);
    EXPECT_EQ(s.controller.antiIslanding, 0.0);
    EXPECT_DOUBLE_EQ(s.step, 50e-6);
    EXPECT_EQ(s.plant.scr, 20.0);
    EXPECT_DOUBLE_EQ(s.plant.initialUpper, s.plant.dcSourceVoltage / 2.0);
    EXPECT_DOUBLE_EQ(s.plant.loadPowerW, 3450e3);  // the load defaults to the converter's power
    EXPECT_TRUE(s.events.empty());
}

TEST(ScenarioFile, EventsAndExpectationsAreReadInTimeOrder) {
    const Scenario s = loadScenarioText(R"(
name = "x"
duration_s = 4
[[event]]
kind = "phase_jump"
at_s = 3.0
degrees = -30
[[event]]
kind = "voltage"
at_s = 2.0
duration_s = 0.5
phases = [1.0, 0.5, 0.5]
[[event]]
kind = "setpoint"
at_s = 2.5
reactive_mode = 3
[[expect]]
kind = "trip"
flag = "under_voltage_trip"
after_s = 2.1
before_s = 2.3
)",
                                        "x.toml");
    ASSERT_EQ(s.events.size(), 3u);
    EXPECT_EQ(s.events[0].kind, EventKind::Voltage);
    EXPECT_EQ(s.events[0].shape.phase[1], 0.5);
    EXPECT_EQ(s.events[1].kind, EventKind::Setpoint);
    EXPECT_FALSE(s.events[1].activePowerKw.has_value());
    EXPECT_EQ(*s.events[1].reactiveMode, 3.0);
    EXPECT_NEAR(s.events[2].phaseJump, -kPi / 6, 1e-12);
    ASSERT_EQ(s.expectations.size(), 1u);
    EXPECT_EQ(s.expectations[0].flag, "under_voltage_trip");
}

TEST(ScenarioFile, EveryErrorClassNamesFileLineKeyAndWhatWasExpected) {
    struct Case {
        const char *what;
        const char *text;
        const char *message;
    };
    const Case cases[] = {
        {"syntax", "name = \"x\"\nduration_s = = 3\n", "case.toml:2:"},
        {"unknown top-level key", "name = \"x\"\nduraton_s = 3\n", "case.toml:2:1: duraton_s: unknown key"},
        {"unknown nested key", "name = \"x\"\n[grid]\nscr = 5\nxr = 3\n", "case.toml:4:1: grid.xr: unknown key"},
        {"a slip of the keyboard", "name = \"x\"\nduraton_s = 3\n", "unknown key; did you mean \"duration_s\"?"},
        {"a slip in an event's key", "name = \"x\"\n[[event]]\nkind = \"voltage\"\nat_s = 1\npu = 0.5\nduartion_s = 0.1\n",
         "event[0].duartion_s: unknown key; did you mean \"duration_s\"?"},
        {"milliseconds in a seconds key",
         "name = \"x\"\nduration_s = 5\n[[event]]\nkind = \"voltage\"\nat_s = 1\npu = 0.2\nduration_s = 150\n",
         "case.toml:7:14: event[0].duration_s: the event would last until 151 s, beyond the end of the run "
         "(duration_s = 5 s)"},
        {"a rating the controller does not support", "name = \"x\"\n[rating]\npower_kw = 1000\nvoltage_v = 400\n",
         "rating.power_kw: 1000 kW at 400 V is not a rating the controller supports; it supports 3450 kW at 690 V, "
         "3300 kW at 660 V, 3150 kW at 630 V, 3000 kW at 600 V, 2750 kW at 550 V, 2500 kW at 550 V, 2500 kW at 630 V"},
        {"a voltage the rating does not have", "name = \"x\"\n[rating]\npower_kw = 3450\nvoltage_v = 400\n",
         "3450 kW at 400 V is not a rating the controller supports"},
        {"a setpoint beyond the rating", "name = \"x\"\n[controller]\nactive_power_kw = 9000\n",
         "controller.active_power_kw: 9000 kW is beyond the rating (3450 kW); expected -3450 to 3450"},
        {"a setpoint step beyond the rating",
         "name = \"x\"\n[rating]\npower_kw = 2500\nvoltage_v = 630\n[[event]]\nkind = \"setpoint\"\nat_s = 1\n"
         "reactive_power_kvar = -2600\n",
         "event[0].reactive_power_kvar: -2600 kvar is beyond the rating (2500 kW)"},
        {"wrong type", "name = \"x\"\n[grid]\nscr = \"strong\"\n",
         "case.toml:3:7: grid.scr: expected a number, found a string"},
        {"out of range", "name = \"x\"\n[controller]\nreactive_mode = 7\n",
         "case.toml:3:17: controller.reactive_mode: expected a number from 0 to 4, found 7"},
        {"missing name", "duration_s = 3\n", "name: missing"},
        {"missing event time", "name = \"x\"\n[[event]]\nkind = \"breaker_open\"\n", "event[0].at_s: missing"},
        {"unknown word", "name = \"x\"\n[[event]]\nkind = \"blackout\"\nat_s = 1\n",
         "event[0].kind: expected one of \"voltage\""},
        {"event after the end", "name = \"x\"\nduration_s = 2\n[[event]]\nkind = \"breaker_open\"\nat_s = 3\n",
         "event[0].at_s: expected a time within duration_s"},
        {"ambiguous voltage event", "name = \"x\"\n[[event]]\nkind = \"voltage\"\nat_s = 1\npu = 0.5\nphases = [1, 1, 0.5]\n",
         "exactly one of pu, phases"},
        {"bad stage table", "name = \"x\"\n[controller]\nunder_voltage = [[0.85, 2000], [0.5, 500]]\n",
         "controller.under_voltage: expected three [level, delay_ms] pairs"},
        {"unknown flag", "name = \"x\"\n[[expect]]\nkind = \"trip\"\nflag = \"lv_active\"\nafter_s = 1\nbefore_s = 2\n",
         "expect[0].flag: expected one of over_voltage_trip"},
        {"empty window", "name = \"x\"\n[[expect]]\nkind = \"no_trip\"\nfrom_s = 3\nto_s = 2\n",
         "expect[0].to_s: expected to_s not before from_s"},
        {"unknown signal", "name = \"x\"\n[output]\ncsv_signals = [\"t\", \"v_dc\", \"vdc\"]\n",
         "output.csv_signals: unknown signal \"vdc\""},
    };
    for (const auto &c : cases) {
        const std::string msg = errorOf(c.text);
        EXPECT_NE(msg.find(c.message), std::string::npos) << c.what << ": got \"" << msg << "\"";
    }
}

TEST(ScenarioFile, AllProblemsOfAFileAreReportedTogether) {
    try {
        loadScenarioText("name = \"x\"\nstep_us = 0\n[grid]\nscr = -1\nfoo = 1\n", "case.toml");
        FAIL() << "accepted";
    } catch (const ScenarioError &e) {
        EXPECT_EQ(e.problems().size(), 3u) << e.what();
    }
}

TEST(ScenarioFile, ShippedScenariosLoad) {
    size_t count = 0;
    for (const auto &entry : fs::directory_iterator(QM47_SOURCE_DIR "/scenarios")) {
        if (entry.path().extension() != ".toml") continue;
        ++count;
        EXPECT_NO_THROW({
            const Scenario s = loadScenarioFile(entry.path().string());
            EXPECT_FALSE(s.expectations.empty()) << entry.path();
        }) << entry.path();
    }
    EXPECT_GT(count, 0u);
}

#ifdef QM47SIM_PATH
TEST(ScenarioFile, BadFileRunsNothing) {
    const fs::path dir = fs::temp_directory_path() / "qm47sim_bad_scenario_test";
    fs::remove_all(dir);
    fs::create_directories(dir);
    const fs::path file = dir / "bad.toml";
    {
        std::FILE *f = std::fopen(file.c_str(), "w");
        std::fputs("name = \"bad\"\n[controller]\nrun_command = 1\n", f);
        std::fclose(f);
    }
    const fs::path out = dir / "out";
    const std::string cmd = std::string(QM47SIM_PATH) + " --no-plots -s " + file.string() + " --out " +
                            out.string() + " > " + (dir / "log.txt").string() + " 2>&1";
    const int rc = std::system(cmd.c_str());
    ASSERT_TRUE(WIFEXITED(rc));
    EXPECT_EQ(WEXITSTATUS(rc), 2);
    EXPECT_FALSE(fs::exists(out)) << "an output folder was created for a bad scenario";
    fs::remove_all(dir);
}
#endif
