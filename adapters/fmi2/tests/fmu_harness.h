// Test harness of the co-simulation unit: its binary loaded by path and driven through
// the fmi2 functions as an importer does, a log sink for its messages, the native library
// replaying control steps one at a time, and the input array of a healthy grid.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "fmi2_api.h"
#include "support/library.h"

namespace fmutest {

namespace F = qm47::fmi2;

constexpr double kPeriod = 0.00015;   // s, control period
constexpr int kInputs = QM47TRX_INPUT_COUNT;
constexpr int kOutputs = QM47TRX_OUTPUT_COUNT;

// The unit's binary and its functions.
struct FmuBinary {
    F::fmi2GetTypesPlatformTYPE* getTypesPlatform;
    F::fmi2GetVersionTYPE* getVersion;
    F::fmi2SetDebugLoggingTYPE* setDebugLogging;
    F::fmi2InstantiateTYPE* instantiate;
    F::fmi2FreeInstanceTYPE* freeInstance;
    F::fmi2SetupExperimentTYPE* setupExperiment;
    F::fmi2EnterInitializationModeTYPE* enterInitializationMode;
    F::fmi2ExitInitializationModeTYPE* exitInitializationMode;
    F::fmi2TerminateTYPE* terminate;
    F::fmi2ResetTYPE* reset;
    F::fmi2GetRealTYPE* getReal;
    F::fmi2GetIntegerTYPE* getInteger;
    F::fmi2GetBooleanTYPE* getBoolean;
    F::fmi2GetStringTYPE* getString;
    F::fmi2SetRealTYPE* setReal;
    F::fmi2SetIntegerTYPE* setInteger;
    F::fmi2SetBooleanTYPE* setBoolean;
    F::fmi2SetStringTYPE* setString;
    F::fmi2GetFMUstateTYPE* getFMUstate;
    F::fmi2SetFMUstateTYPE* setFMUstate;
    F::fmi2FreeFMUstateTYPE* freeFMUstate;
    F::fmi2SerializedFMUstateSizeTYPE* serializedFMUstateSize;
    F::fmi2SerializeFMUstateTYPE* serializeFMUstate;
    F::fmi2DeSerializeFMUstateTYPE* deSerializeFMUstate;
    F::fmi2GetDirectionalDerivativeTYPE* getDirectionalDerivative;
    F::fmi2SetRealInputDerivativesTYPE* setRealInputDerivatives;
    F::fmi2GetRealOutputDerivativesTYPE* getRealOutputDerivatives;
    F::fmi2DoStepTYPE* doStep;
    F::fmi2CancelStepTYPE* cancelStep;
    F::fmi2GetStatusTYPE* getStatus;
    F::fmi2GetRealStatusTYPE* getRealStatus;
    F::fmi2GetIntegerStatusTYPE* getIntegerStatus;
    F::fmi2GetBooleanStatusTYPE* getBooleanStatus;
    F::fmi2GetStringStatusTYPE* getStringStatus;

    static const FmuBinary& Get(); // loaded once from QM47_FMU_BINARY
};

// The unit's GUID as its model description states it.
std::string ModelDescriptionText();
std::string ModelDescriptionGuid();

struct LogRecord {
    std::string instance;
    F::fmi2Status status;
    std::string category;
    std::string message;
};

struct LogSink {
    std::vector<LogRecord> records;
    bool Has(F::fmi2Status status, const std::string& category, const std::string& text) const;
};

// Callbacks that collect the unit's messages in `sink` and allocate with calloc/free.
F::fmi2CallbackFunctions Callbacks(LogSink* sink);

// One instance, created in the instantiated mode and freed at the end.
class Unit {
public:
    explicit Unit(const char* name = "unit", bool loggingOn = false);
    ~Unit();
    Unit(const Unit&) = delete;
    Unit& operator=(const Unit&) = delete;

    F::fmi2Component c = nullptr;
    LogSink log;
    double time = 0; // the communication point reached

    // Setup at t0, initialization, inputs set from the array's input elements.
    void Start(const double* inputs, double t0 = 0);
    void SetInputs(const double* inputs);
    void SetParameter(const char* name, double value);
    F::fmi2Status DoStep(double h);
    void Outputs(double out[kOutputs]) const;
    std::vector<char> Serialize() const;

private:
    F::fmi2CallbackFunctions callbacks_;
};

// Value reference of a variable by name (from the model description's order).
unsigned ValueReference(const char* name);

// The controller's input array as the unit starts it: inputs and parameters at their
// start values, the elements that are not variables at 0.
void StartInputs(double in[kInputs]);

// Measured elements of a healthy 690 V, 50 Hz grid with a 1.1 kV DC link at time t; the
// converter's current rises to rated current in phase with the voltage from 0.8 s to 1.2 s.
void HealthyGrid(double t, double in[kInputs]);

// The same grid with all line voltages at `dipPu` from `dipStart` on.
void DippedGrid(double t, double dipStart, double dipPu, double in[kInputs]);

// The native interface replaying control steps one at a time.
class NativeReplay {
public:
    explicit NativeReplay(const qm47test::Library& lib);
    ~NativeReplay();
    void Step(const double inputs[kInputs]); // one control step with these inputs
    const double* outputs() const { return out_; }
    int steps() const { return steps_; }

private:
    const qm47test::Library& lib_;
    QM47Ctrl* handle_ = nullptr;
    double in_[kInputs] = {};
    double out_[kOutputs] = {};
    unsigned char params_[QM47TRX_PARAMETER_BYTES] = {};
    int steps_ = 0;
};

const qm47test::Library& NativeLibrary();

}  // namespace fmutest
