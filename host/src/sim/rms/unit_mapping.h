// The generic model's parameters from the controller's settings, wherever the controller has
// a counterpart, with where each value came from; the rest are defaults until identified
// from EMT responses.
#pragma once

#include "scenario/scenario.h"
#include "sim/rms/rms_simulation.h"

#include <string>
#include <vector>

namespace qm47host::rms {

enum class Origin { Setting, Fit, Default };
const char *originName(Origin o);

struct ParameterRow {
    std::string model;  // "REGCA1" or "REECA1"
    std::string name;
    double value = 0.0;
    Origin origin = Origin::Default;
    std::string note;          // the setting it comes from, or what the fit used
    double sensitivity = 0.0;  // fitted ones: change of the fit's residual (pu RMS) per 10 % of the value
};

struct MappedUnit {
    UnitModel unit;
    std::vector<ParameterRow> table;  // every parameter of both models, in record order
};

MappedUnit mapFromSettings(const Scenario &s);

}  // namespace qm47host::rms
