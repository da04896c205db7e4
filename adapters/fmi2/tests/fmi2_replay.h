// A reference recording of the native library replayed through an FMU instance at a fixed
// communication step of a whole number of the recording's 50 us host steps, the outputs at
// every communication point compared bit for bit with what the native library gives.
//
// Communication point n is at n * h. The unit runs every control step due in [t, t + h)
// with the inputs set at t, so:
//   - at h = 50 us and 150 us every control step sees the inputs of the recorded call
//     that ran it (the native host ran a step at the first call at or after its due time,
//     which is one host step late where the sum of its steps fell short), and the outputs
//     at a communication point are those that call recorded for the last step before it;
//   - at a longer step (600 us: four control steps) the inputs are held over the step, as
//     an importer holds them, and the native library is replayed with the same held
//     inputs beside the unit.
// The controller's elements are connected to the unit's variables by the names of the
// model description.
#pragma once

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "fmi2_importer.h"
#include "support/recording.h"

namespace fmi2replay {

using fmi2import::fmi2ValueReference;

constexpr double kHostStep = 50e-6;     // s, the recordings' host step
constexpr double kControlPeriod = 150e-6; // s

struct Connections {
    std::vector<std::pair<fmi2ValueReference, int>> inputs;   // (value reference, native element)
    std::vector<std::pair<fmi2ValueReference, int>> fixed;    // parameters set before initialisation only
    std::vector<std::pair<fmi2ValueReference, int>> tunable;  // parameters that may change between steps
    std::vector<std::pair<fmi2ValueReference, int>> outputs;

    // From the model description, by the controller's signal names; throws when a signal
    // has no variable or a variable's causality is not the signal's.
    static Connections of(const fmi2import::ModelDescription& md);
};

// The result of a replay: communication points compared, and the first difference.
struct Outcome {
    std::size_t points = 0;
    std::string firstDifference; // empty: every output at every point as expected
};

class Replay {
public:
    // hostSteps: communication step as a number of 50 us host steps (1, 3, 12, ...).
    Replay(const fmi2import::Fmu& fmu, const qm47test::Recording& rec, int hostSteps);

    // Instantiated, parameters set from the recording, experiment set up at 0 and
    // initialised with the inputs of time 0: the unit ready for communication point 0.
    void start(fmi2import::Slave& s) const;
    // As start, then the serialised state given (saved at communication point `point`).
    void startFrom(fmi2import::Slave& s, const std::vector<char>& state) const;

    // Communication steps [from, to) (points from..to-1 set their inputs and step); outputs
    // compared after each. `from` must be where the slave stands.
    Outcome run(fmi2import::Slave& s, long from, long to) const;

    // The number of whole communication steps the recording covers.
    long points() const;
    double step() const { return h_; }

private:
    const std::vector<double>& inputsAt(long point) const;
    long firstStepIn(long point) const; // the first control step communication step `point` runs, or 0
    // [point]: the outputs after the communication step from `point`, for every point of the
    // recording (worked out once, on the first run).
    const std::vector<std::vector<double>> &expectedOutputs() const;
    std::vector<std::vector<double>> computeExpectedOutputs() const;

    const fmi2import::Fmu& fmu_;
    const qm47test::Recording& rec_;
    int hostSteps_;
    double h_;
    Connections c_;
    std::vector<std::size_t> stepCalls_; // [k]: the recorded call that ran control step k
    mutable std::vector<std::vector<double>> expected_;
};

}  // namespace fmi2replay
