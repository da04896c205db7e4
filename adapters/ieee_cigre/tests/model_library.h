// The IEEE/Cigre model library loaded by path, and one instance with its blocks owned by
// the test, as a simulation program owns them.
#pragma once

#include <stdexcept>
#include <string>
#include <vector>

#include "cigre_program.h"
#include "qm47trx/ieee_cigre_interface.h"

namespace cigretest {

// The model library with its checked description (cigre_program.h), by default the one built.
struct ModelLibrary : cigreprogram::Model {
    explicit ModelLibrary(const char* path = QM47TRX_IEEE_CIGRE_PATH) : cigreprogram::Model(path) {}
};

// One instance: every signal and parameter is a real64 scalar, so each block is an array
// of doubles in the model's order. Parameters start at the model's defaults.
struct Instance {
    explicit Instance(const CigreModelInfo& info)
        : inputs(info.NumInputPorts, 0.0), outputs(info.NumOutputPorts, 0.0), parameters(info.NumParameters),
          states(info.NumDoubleStates, 0.0)
    {
        for (int i = 0; i < info.NumParameters; ++i) parameters[i] = info.ParametersInfo[i].DefaultValue.Real64_Val;
        block.ExternalInputs = inputs.data();
        block.ExternalOutputs = outputs.data();
        block.Parameters = parameters.data();
        block.DoubleStates = states.data();
        block.SimTool_EMT_RMS_Mode = 1;
    }
    Instance(const Instance&) = delete;
    Instance& operator=(const Instance&) = delete;

    std::vector<double> inputs, outputs, parameters, states;
    CigreInstance block{};
};

} // namespace cigretest
