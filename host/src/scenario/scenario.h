// A scenario: plant parameters, controller settings, a timeline of grid and operator
// events, the expected outcome and the output options. Loaded from TOML or built in.
#pragma once

#include "scenario/plant_parameters.h"

#include <array>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace qm47host {

struct ProtectionStage {
    double level = 0.0;    // pu of rated line RMS voltage, or Hz margin for frequency stages
    double delayMs = 0.0;
};

struct ControllerSettings {
    double ratedPowerKw = 3450.0;
    double ratedVoltageV = 690.0;
    double activePowerKw = 3450.0;
    double reactivePowerKvar = 0.0;
    double run = 1.0;
    double reactiveMode = 0.0;
    double powerFactor = 100.0;
    double antiIslanding = 0.0;
    std::array<ProtectionStage, 3> underVoltage{{{0.85, 2000.0}, {0.5, 500.0}, {0.2, 150.0}}};
    std::array<ProtectionStage, 3> overVoltage{{{1.1, 2000.0}, {1.2, 500.0}, {1.3, 100.0}}};
    std::array<ProtectionStage, 3> underFrequency{{{1.0, 2000.0}, {2.0, 500.0}, {3.0, 200.0}}};
    std::array<ProtectionStage, 3> overFrequency{{{1.0, 2000.0}, {2.0, 500.0}, {3.0, 200.0}}};
    double lvrtThreshold = 0.9;
    double hvrtThreshold = 1.1;
};

enum class EventKind {
    Voltage, PhaseJump, Frequency, BreakerOpen, BreakerClose, Setpoint, DcSource, MidpointShift,
    GridStrength  // new SCR and/or X/R of the grid's Thevenin impedance from `at` on
};

struct Event {
    EventKind kind = EventKind::Voltage;
    double at = 0.0;        // s
    double duration = 0.0;  // s; 0 means the change stays (voltage events only revert)
    std::string label;
    SourceShape shape;          // voltage
    double phaseJump = 0.0;     // rad
    double frequencyHz = 50.0;  // frequency target
    double rateHzPerS = 0.0;    // 0: step
    std::optional<double> activePowerKw, reactivePowerKvar, reactiveMode, powerFactor, run,
        antiIslanding;
    std::optional<double> dcSourceVoltage, dcSourcePowerKw;
    double midpointShift = 0.0;  // V, change of upper - lower capacitor voltage
    std::optional<double> gridScr, gridXOverR;  // grid strength
};

enum class ExpectKind {
    NoTrip,            // no protection trip flag in [from, to]
    CurrentControlBy,  // current control running at or before `time`
    ActivePower,       // mean active power at the point of connection in [from, to]
    ReactivePower,     // mean reactive power at the point of connection in [from, to]
    ReactiveCurrent,   // supplied reactive current reaches min within `within` of `from`, held to `to`
    Trip,              // the named trip flag rises in [after, before]
    FlagSeen,          // the named flag is 1 at some time in [from, to]
    FlagNever,         // the named flag stays 0 in [from, to]
    NpDeviation,       // |upper - lower capacitor voltage| stays below max in [from, to]
};

struct Expectation {
    ExpectKind kind = ExpectKind::NoTrip;
    std::string flag;
    double from = 0.0, to = 1e30;
    double time = 0.0;
    double value = 0.0, tolerance = 0.0;
    double withinMs = 0.0;
    int sourceLine = 0;
    std::string text() const;  // one line saying what is expected
};

struct OutputOptions {
    int csvDecimation = 20;       // host steps per CSV row
    int comtradeDecimation = 2;   // host steps per COMTRADE sample
    std::vector<std::string> csvSignals;  // empty: all
    // The records a run writes (`records = ["csv", "comtrade"]`): run.csv, run.cfg + run.dat.
    // By default the binary COMTRADE record alone; the CSV (every channel, full precision)
    // when asked for. summary.json is always written.
    bool csv = false, comtrade = true;
};

enum class ContactorMode { Auto, AlwaysClosed };

// The grid voltage played back from a record instead of the source's own waveform.
struct PlaybackOptions {
    std::string file;  // COMTRADE (.cfg/.dat) or CSV; relative to the scenario file's folder
    std::array<std::string, 3> channels{"v_pcc_a", "v_pcc_b", "v_pcc_c"};  // names or "#N"
    double scale = 1.0;    // record value times scale gives volts, phase to ground
    double offsetS = 0.0;  // simulated time at which the record's time 0 plays
    bool atPcc = true;     // the record is the voltage at the point of connection: a stiff source
};

struct ReportOptions {
    std::string heatmapFigure;  // figure a campaign report maps over two swept parameters
};

struct Scenario {
    std::string name = "default";
    std::string description;
    std::string sourceFile;  // empty for the built-in scenario
    double duration = 5.0;   // s
    double step = 50e-6;     // s
    PlantParameters plant;
    double initialGridVoltagePu = 1.0;
    double initialGridFrequency = 50.0;
    ContactorMode contactor = ContactorMode::Auto;
    ControllerSettings controller;
    std::vector<Event> events;
    std::vector<Expectation> expectations;
    OutputOptions output;
    ReportOptions report;
    std::optional<PlaybackOptions> playback;
    bool hasSweep = false;  // the file declares a [sweep] (expanded by `qm47sim campaign`)
};

// A scenario file that cannot be used. `what()` lists every problem, one per line, each as
// "FILE:LINE:COLUMN: KEY: what was expected".
class ScenarioError : public std::runtime_error {
public:
    explicit ScenarioError(const std::vector<std::string> &problems);
    const std::vector<std::string> &problems() const { return problems_; }

private:
    std::vector<std::string> problems_;
};

// The built-in scenario: start-up, ramp to rated power, a dip to 0.2 pu for 625 ms, recovery.
Scenario defaultScenario();

// Scenario names become folder and file names: letters, digits, '_', '-' and '.', not
// starting with '.', at most 200 characters.
bool isPlainName(const std::string &name);

Scenario loadScenarioFile(const std::string &path);
Scenario loadScenarioText(const std::string &text, const std::string &nameForMessages);

// Names of the controller flags that expectations and records use, and their output element.
struct FlagInfo {
    const char *name;
    int element;
    bool isTrip;
};
const std::vector<FlagInfo> &controllerFlags();
const FlagInfo *findFlag(const std::string &name);

}  // namespace qm47host
