// Model validation against a reference record: positive-sequence P, Q, active and reactive
// current in per unit, filtered at 15 Hz and resampled every 2 ms, compared in the pre-fault,
// fault and post-fault windows (max error, mean error, mean absolute error) against published
// acceptance limits; step-response figures for setpoint-step records.
#pragma once

#include "formats/signal_table.h"

#include <array>
#include <optional>
#include <string>
#include <vector>

namespace qm47host {

// Where a record keeps its signals. Either phase-to-ground voltages and phase currents
// (positive out of the unit toward the grid), scaled to volts and amperes, from which the
// quantities are computed; or the quantities themselves (p, q, id, iq, and u for the windows),
// scaled to per unit. Text form: "va=NAME,vb=NAME,vc=NAME,ia=NAME,ib=NAME,ic=NAME,v_scale=1,
// i_scale=1" or "p=NAME,q=NAME,id=NAME,iq=NAME,u=NAME,p_scale=...,..."; NAME is a channel name
// or "#N" (its 1-based number).
struct SignalMap {
    std::array<std::string, 3> v{"v_pcc_a", "v_pcc_b", "v_pcc_c"};
    std::array<std::string, 3> i{"i_grid_a", "i_grid_b", "i_grid_c"};
    double vScale = 1.0, iScale = 1.0;
    bool given = false;  // the quantities are given
    std::array<std::string, 5> quantity;  // p, q, id, iq, u
    std::array<double, 5> quantityScale{1.0, 1.0, 1.0, 1.0, 1.0};
};
// Throws std::invalid_argument naming the key.
SignalMap parseSignalMap(const std::string &text);

struct ValidationBase {
    double ratedPowerW = 3450e3;
    double ratedVoltage = 690.0;  // line-to-line RMS
    double nominalFrequency = 50.0;
};

enum class LimitSet { Simulation, Field };

struct ValidationOptions {
    ValidationBase base;
    LimitSet limits = LimitSet::Simulation;
    double filterHz = 15.0;  // 0: unfiltered
    double resampleS = 0.002;
    double faultLow = 0.85, faultHigh = 1.1;  // pu, positive-sequence voltage
    std::optional<std::array<double, 2>> faultTimes;  // onset, clearance (s, reference time)
    double excludeAfterOnsetS = 0.020;     // at most 0.140
    double excludeAfterClearanceS = 0.060;  // at most 0.500
    double simShift = 0.0;  // simulation time minus reference time
    // Setpoint steps to compare: quantity (p, q, id, iq) and time (s, reference time).
    std::vector<std::pair<std::string, double>> steps;
};

// The most samples a validation works on: a record's uniform grid, the 2 ms comparison grid
// and a replay's host steps. Ten million samples are about 5.5 hours on the 2 ms grid; a
// record that implies more (by its span, not its size) is refused before anything is
// allocated for it.
constexpr double kMaxValidationSamples = 1e7;

// The four quantities in per unit on a uniform time grid, and the positive-sequence voltage.
struct Quantities {
    static constexpr int kCount = 4;
    static constexpr const char *kNames[kCount] = {"P", "Q", "Id", "Iq"};
    std::string file;  // the record they come from, for messages
    std::vector<double> t;
    std::array<std::vector<double>, kCount> x;
    std::vector<double> u;
};

// Positive sequence by a one-period sliding DFT of the Clarke vector at the nominal frequency,
// after linear interpolation to a whole number of samples per period; the result starts one
// period into the record. Given quantities are taken as they are. Refused (FormatError naming
// the file and the time or channel): samples further apart than an eighth of a nominal period
// (phase records) or ten times the record's median interval (given quantities), since a gap
// interpolated is data the record does not have; a grid of more than kMaxValidationSamples;
// values that are not finite, or so large that the quantities computed from them are not.
Quantities computeQuantities(const SignalTable &table, const SignalMap &map, const ValidationBase &base);

// Second-order Butterworth low-pass at `cutoffHz`, discretised by the bilinear transform with
// the cutoff prewarped, started in its steady state at the first sample.
std::vector<double> lowPass(const std::vector<double> &x, double sampleRate, double cutoffHz);

// Linear interpolation of (t, x) at the times `at` (which lie within t).
std::vector<double> interpolate(const std::vector<double> &t, const std::vector<double> &x,
                                const std::vector<double> &at);

struct WindowMetrics {
    double maxError = 0, meanError = 0, meanAbsError = 0;  // pu; meanError is |mean(sim - ref)|
    std::array<double, 3> limit{};                          // max, mean, mean absolute
    bool held = true;
};

struct ValidationWindow {
    std::string name;        // pre_fault, fault, post_fault
    double from = 0, to = 0;  // s, reference time, exclusion left out
    double excludedFrom = 0, excludedTo = 0;  // the excluded part at its start (empty if equal)
    size_t samples = 0;
    std::array<WindowMetrics, Quantities::kCount> metrics;
};

struct StepFigures {
    double reaction = -1, rise = -1, settling = -1, overshootPct = 0;  // s after the step
};

struct StepComparison {
    std::string quantity;
    double at = 0;
    StepFigures ref, sim;
    double finalMae = 0;
    std::vector<std::string> failures;  // figure: what missed
    bool held = true;
};

struct ValidationResult {
    LimitSet limits = LimitSet::Simulation;
    bool faultFound = false;
    double faultOnset = -1, faultClearance = -1;
    std::vector<ValidationWindow> windows;
    std::vector<StepComparison> steps;
    // The compared series on the 2 ms grid (reference time), filtered.
    std::vector<double> t, uRef;
    std::array<std::vector<double>, Quantities::kCount> ref, sim;
    bool held = true;
    // "window quantity metric" of every limit that failed.
    std::vector<std::string> failures;
};

// Refuses (std::invalid_argument) what it cannot judge rather than judging it: fault times or a
// shift that are not finite, a clearance not after the onset, a reference that starts or ends
// inside the fault (a window with no data on one side), a window left without samples, a common
// span of more than kMaxValidationSamples on the 2 ms grid, filtered series that are not finite.
ValidationResult validate(const Quantities &ref, const Quantities &sim, const ValidationOptions &o);

// The step-response figures of y (uniform step dt) for a step at time `at`.
StepFigures stepFigures(const std::vector<double> &t, const std::vector<double> &y, double at);

const char *limitSetName(LimitSet s);
// The published limits: [window kind][metric], window kind 0 = before/after, 1 = during the fault.
std::array<std::array<double, 3>, 2> limitValues(LimitSet s);

// Terminal table, validation.json and the overlay plots' data file (validation_series.csv).
void printValidation(const ValidationResult &r, const std::string &refName, const std::string &simName);
void writeValidationJson(const std::string &path, const ValidationResult &r, const std::string &refName,
                         const std::string &simName);
void writeValidationSeries(const std::string &path, const ValidationResult &r);

}  // namespace qm47host
