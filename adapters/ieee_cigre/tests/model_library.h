// The IEEE/Cigre model library loaded by path, and one instance with its blocks owned by
// the test, as a simulation program owns them.
#pragma once

#include <stdexcept>
#include <string>
#include <vector>

#include "qm47trx/ieee_cigre_interface.h"
#include "support/platform.h"

namespace cigretest {

class ModelLibrary {
public:
    explicit ModelLibrary(const char* path = QM47TRX_IEEE_CIGRE_PATH)
    {
        std::string error;
        handle_ = qm47test::openLibrary(path, error);
        if (handle_ == nullptr) throw std::runtime_error(error);
        getInfo = symbol<CigreGetInfoFn>("Model_GetInfo");
        firstCall = symbol<CigreModelFn>("Model_FirstCall");
        checkParameters = symbol<CigreModelFn>("Model_CheckParameters");
        initialize = symbol<CigreModelFn>("Model_Initialize");
        outputs = symbol<CigreModelFn>("Model_Outputs");
        terminate = symbol<CigreModelFn>("Model_Terminate");
        printInfo = symbol<CigrePrintInfoFn>("Model_PrintInfo");
        info = getInfo();
    }
    ~ModelLibrary() { qm47test::closeLibrary(handle_); }
    ModelLibrary(const ModelLibrary&) = delete;
    ModelLibrary& operator=(const ModelLibrary&) = delete;

    CigreGetInfoFn getInfo;
    CigreModelFn firstCall, checkParameters, initialize, outputs, terminate;
    CigrePrintInfoFn printInfo;
    const CigreModelInfo* info;

private:
    template <typename F>
    F symbol(const char* name) { return qm47test::requireEntryPoint<F>(handle_, name); }
    void* handle_;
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
