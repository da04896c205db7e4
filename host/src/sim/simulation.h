// The closed loop: the plant advanced by one host step, its measurements handed to the
// controller, the controller's compare values and flags driving the bridge and the
// contactor, every step's row handed to the run's sinks (writers) as it is made. Nothing
// of the run is kept beyond what the metrics and the expectations need.
#pragma once

#include "sim/expectations.h"
#include "sim/plant.h"
#include "sim/record.h"
#include "scenario/scenario.h"

#include <qm47trx/qm47trx.h>
#include <qm47trx/qm47trx_io.h>

#include <array>
#include <functional>
#include <string>
#include <vector>

namespace qm47host {

class ControllerLibrary;

struct TripRecord {
    std::string flag;
    double time = 0.0;
};

// Closed-loop figures of one run; times are -1 when the thing never happened.
struct RunMetrics {
    double lockTime = -1, lockSettledTime = -1, enableTime = -1, currentControlTime = -1, ratedPowerTime = -1;
    double pTrackingMeanPct = 0, pTrackingMaxPct = 0;  // |P - setpoint| in % of rated power
    double qTrackingMeanPct = 0, qTrackingMaxPct = 0;  // |Q - expected Q| in % of rated power
    double steadySeconds = 0;                          // time the tracking figures cover
    double lvEntryTime = -1, lvReactiveCurrentMean = 0, lvReactiveCurrentMax = 0;
    double lvReactiveCurrentReachTime = -1;  // first time the reactive current reached 0.9 pu in a dip
    double npDeviationMax = 0;               // V, while the bridge switches
    double npDeviationSteadyMax = 0;         // V, in the steady samples
    double maxConverterCurrentPu = 0;
    double dcVoltageMin = 0, dcVoltageMax = 0;  // V, while the bridge switches
    std::vector<TripRecord> trips;
};

struct RunResult {
    RunMetrics metrics;
    std::vector<ExpectationResult> checks;  // the scenario's expectations, in its order
    double simulatedSeconds = 0.0;
    double wallSeconds = 0.0;  // the loop, including the sinks' work
    double step = 0.0;
    size_t samples = 0;        // rows produced
};

// The controller's input array for the given settings and measurements (kV, kA, ...).
void fillSettings(const ControllerSettings &c, std::array<double, QM47TRX_INPUT_COUNT> &in);
void fillMeasurements(const PlantMeasurements &m, const PlantParameters &p,
                      std::array<double, QM47TRX_INPUT_COUNT> &in);

// The reactive power (kvar) the settings' reactive-power mode asks for.
double expectedReactivePower(const ControllerSettings &c);

using ProgressFn = std::function<void(double t, double duration)>;

// Running mean over a fixed number of samples (one grid period), which removes the
// double-frequency ripple of unbalanced operation from power values exactly.
class MovingMean {
public:
    explicit MovingMean(size_t n);
    // add(x) then mean().
    double push(double x);
    void add(double x) {
        sum_ += x - buf_[pos_];
        buf_[pos_] = x;
        if (++pos_ == buf_.size()) wrap();
        if (filled_ < buf_.size()) invCount_ = 1.0 / static_cast<double>(++filled_);
    }
    // After at least one add(). The sum times the reciprocal of the count (within an ulp of
    // the quotient).
    double mean() const { return sum_ * invCount_; }
    double sum() const { return sum_; }

private:
    void wrap();
    std::vector<double> buf_;
    size_t pos_ = 0, filled_ = 0;
    double invCount_ = 0.0;  // 1 / filled_
    double sum_ = 0.0;
};

// The closed-loop figures, accumulated row by row in constant memory.
class MetricsAccumulator : public RecordSink {
public:
    MetricsAccumulator(const Scenario &s, double step);
    void add(const double *row) override;
    // The same, told whether the row's flag channels hold the previous row's bits (false is
    // always correct: it only makes the accumulator look at the flags again).
    void add(const double *row, bool sameFlagsAsLastRow);
    // Whether add() reads the active and reactive power of this row: every channel but
    // those two is as add() will see it.
    bool readsPowers(const double *row);
    RunMetrics result() const;

private:
    bool steady(const double *row) const;

    RunMetrics m_;
    double step_, ratedKw_, iBasePeak_;
    std::vector<double> eventStart_, eventEnd_;  // s, the windows around events
    std::vector<size_t> tripFlags_;  // indices into controllerFlags()
    std::array<double, kFlagChannelCount> prevFlag_{};  // every flag channel of the previous row
    // The largest |converter current| (A) while the bridge switches: dividing by the base
    // is monotonic, so the largest of the quotients is the quotient of the largest.
    double maxConverterCurrent_ = 0.0;
    double steadyFor_ = 0.0, lvSum_ = 0.0;
    double steadyAt_ = -1.0;  // time of the row readsPowers() found steady or not (steadyNow_)
    bool steadyNow_ = false;
    size_t lvCount_ = 0, steadyCount_ = 0;
    double pErrSum_ = 0.0, qErrSum_ = 0.0;
    bool dcSeen_ = false;
    double lvStart_ = -1.0;
    double prevLocked_ = 0.0;
};

// A source term added to the plant at the point of connection, asked for its value at the
// end of every host step: a voltage in series between the grid impedance and the point of
// connection (V, alpha-beta), and a current injected into the point of connection (A,
// alpha-beta).
class SourceTerm {
public:
    virtual ~SourceTerm() = default;
    virtual void at(double t, std::array<double, 2> &seriesVoltage, std::array<double, 2> &shuntCurrent) = 0;
};

// The loop as an object that can be run in pieces: created at t = 0 (the controller
// instance with it), advanced with runUntil() as often as needed, and finished once. Its
// whole state, the controller's included, lives in this process, so a copy of the process
// (fork()) continues from the same instant: that is how a run starts from a snapshot.
class Simulation {
public:
    Simulation(const Scenario &s, ControllerLibrary &lib, std::vector<RecordSink *> sinks = {});
    Simulation(const Simulation &) = delete;
    Simulation &operator=(const Simulation &) = delete;

    // Advances host step by host step until the step nearest to tEnd.
    void runUntil(double tEnd, const ProgressFn &progress = {});
    // Terminates the controller and returns the run's figures.
    RunResult finish();

    double time() const { return static_cast<double>(step_) * h_; }
    long stepIndex() const { return step_; }
    double step() const { return h_; }
    const Plant &plant() const { return plant_; }
    const Scenario &scenario() const { return s_; }
    // Rows of the steps from now on go to these sinks (replacing the ones given before).
    void setSinks(std::vector<RecordSink *> sinks) { sinks_ = std::move(sinks); }
    // Adds `term` to the plant from the next step on (nullptr: none); not owned.
    void setSourceTerm(SourceTerm *term) { sourceTerm_ = term; }

private:
    struct Revert {
        double at;
        SourceShape shape;
    };
    const Scenario &s_;
    ControllerLibrary &lib_;
    std::vector<RecordSink *> sinks_;
    SourceTerm *sourceTerm_ = nullptr;
    double h_;
    long step_ = 0;
    Plant plant_;
    ControllerSettings settings_;
    std::array<double, QM47TRX_INPUT_COUNT> in_{};
    std::array<double, QM47TRX_OUTPUT_COUNT> out_{};
    std::vector<Revert> reverts_;  // voltage events that end restore the source shape they found
    size_t nextEvent_ = 0;
    size_t perPeriod_;
    MovingMean pMean_, qMean_, vMean_;
    MetricsAccumulator metrics_;
    ExpectationChecker checker_;
    std::array<int, kFlagChannelCount> flagElements_{};  // output element of each flag channel
    std::array<double, kFlagChannelCount> lastFlags_{};  // the flag channels of the last row
    size_t samples_ = 0;
    double wallSeconds_ = 0.0;
};

// Runs the scenario; every row goes to each of `sinks` in turn (none: only the metrics and
// the expectations). A sink that throws ends the run with that exception.
RunResult runScenario(const Scenario &s, ControllerLibrary &lib, const std::vector<RecordSink *> &sinks = {},
                      const ProgressFn &progress = {});

}  // namespace qm47host
