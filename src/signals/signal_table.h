// The one table of the controller's signals and parameters: names, units, descriptions,
// kinds and ranges of the input and output array elements. Every interface (the
// standard-model adapters, the co-simulation unit, the reference host's docs) takes
// names, order, units and ranges from here, so they cannot drift apart.
#pragma once

#include <cstddef>

namespace qm47 {

// Physical kind of an input element, in the host's units.
enum class SignalKind {
    VoltageKv,       // kV, measured voltage
    CurrentKa,       // kA, measured current
    PowerKw,         // kW
    ReactivePowerKvar, // kvar
    RatedVoltageV,   // V, rating
    Selector,        // whole-number command or mode (run command, mode, enable)
    Percent,         // percent, signed power factor
    PerUnit,         // pu, voltage level or ride-through threshold
    DelayMs,         // ms, protection delay
    FrequencyHz,     // Hz, frequency margin
};

// How a signal changes between control steps (measured quantities vary continuously;
// commands and settings change in steps).
enum class Variability { Continuous, Discrete };

// A measured or command input element, fed by the host at every control step.
struct InputSignal {
    int element;             // index in the input array
    const char* name;        // C identifier
    const char* unit;
    const char* description;
    SignalKind kind;
    Variability variability;
    double start;            // value a host starts from (the reference host's default)
};

// A setting: the rating and the protection and ride-through settings. A host sets these
// once (the rating is fixed for a run; the others may be tuned).
struct Parameter {
    int element;
    const char* name;
    const char* group;
    const char* unit;
    const char* description;
    SignalKind kind;
    bool fixed;              // true: may not change during a run
    double defaultValue;     // the reference host's default
    double minimum, maximum; // range a setting is expected in
};

// An output element, written at every control step.
struct OutputSignal {
    int element;
    const char* name;
    const char* unit;
    const char* description;
    Variability variability;
};

// Inputs in the order of the elements they feed (the ignored elements and the settings
// left out), the parameters in element order of the rating and then of the settings,
// and all outputs in element order.
extern const InputSignal kInputSignals[];
extern const std::size_t kInputSignalCount;
extern const Parameter kParameters[];
extern const std::size_t kParameterCount;
extern const OutputSignal kOutputSignals[];
extern const std::size_t kOutputSignalCount;

}  // namespace qm47
