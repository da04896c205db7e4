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

using ProgressFn = std::function<void(double t, double duration)>;

// Runs the scenario; every row goes to each of `sinks` in turn (none: only the metrics and
// the expectations). A sink that throws ends the run with that exception.
RunResult runScenario(const Scenario &s, ControllerLibrary &lib, const std::vector<RecordSink *> &sinks = {},
                      const ProgressFn &progress = {});

// The closed-loop figures, accumulated row by row in constant memory.
class MetricsAccumulator : public RecordSink {
public:
    MetricsAccumulator(const Scenario &s, double step);
    void add(const double *row) override;
    RunMetrics result() const;

private:
    RunMetrics m_;
    double step_, ratedKw_, iBasePeak_;
    std::vector<double> eventStart_, eventEnd_;  // s, the windows around events
    std::vector<size_t> tripFlags_;  // indices into controllerFlags()
    std::vector<double> prevFlag_;
    double steadyFor_ = 0.0, lvSum_ = 0.0;
    size_t lvCount_ = 0, steadyCount_ = 0;
    double pErrSum_ = 0.0, qErrSum_ = 0.0;
    bool dcSeen_ = false;
    double lvStart_ = -1.0;
    double prevLocked_ = 0.0;
};

}  // namespace qm47host
