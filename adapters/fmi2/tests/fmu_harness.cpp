// Test harness of the co-simulation unit (see fmu_harness.h).
#include "fmu_harness.h"
#include "qm47trx/qm47trx_io.h"

#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <regex>
#include <sstream>
#include <stdexcept>

#include "qm47trx/qm47trx_io.h"
#include "signals/signal_table.h"
#include "support/platform.h"
#ifndef QM47_FMU_MODEL_DESCRIPTION
#include "fmu_variables.h"
#endif

namespace fmutest {

namespace {

// Drives the co-simulation unit through its exported C functions and runs the native controller
// beside it as the reference. The function pointers are resolved once and shared by every Unit,
// while each Unit owns one instance, its log and its current time. Start takes a Unit through
// setup and initialization, after which the caller alternates SetInputs, DoStep and Outputs. The
// signal tables link the two sides: a variable's place in them gives its value reference, and its
// element gives its index in the controller's arrays. Calls wrapped in Check throw on failure, but
// DoStep hands its status back to the test.
template <typename T>
T* Symbol(void* handle, const char* name)
{
    return qm47test::requireEntryPoint<T*>(handle, name);
}

// Nothing here closes the library handle, so the pointers copied into the result stay usable for
// the rest of the process.
FmuBinary Load()
{
    std::string error;
    void* h = qm47test::openLibrary(QM47_FMU_BINARY, error);
    if (h == nullptr) throw std::runtime_error(error);
    FmuBinary b;
// One name gives both the function type and the symbol: QM47_LOAD(getReal, fmi2GetReal) becomes
// b.getReal = Symbol<F::fmi2GetRealTYPE>(h, "fmi2GetReal").
#define QM47_LOAD(field, name) b.field = Symbol<F::name##TYPE>(h, #name)
    QM47_LOAD(getTypesPlatform, fmi2GetTypesPlatform);
    QM47_LOAD(getVersion, fmi2GetVersion);
    QM47_LOAD(setDebugLogging, fmi2SetDebugLogging);
    QM47_LOAD(instantiate, fmi2Instantiate);
    QM47_LOAD(freeInstance, fmi2FreeInstance);
    QM47_LOAD(setupExperiment, fmi2SetupExperiment);
    QM47_LOAD(enterInitializationMode, fmi2EnterInitializationMode);
    QM47_LOAD(exitInitializationMode, fmi2ExitInitializationMode);
    QM47_LOAD(terminate, fmi2Terminate);
    QM47_LOAD(reset, fmi2Reset);
    QM47_LOAD(getReal, fmi2GetReal);
    QM47_LOAD(getInteger, fmi2GetInteger);
    QM47_LOAD(getBoolean, fmi2GetBoolean);
    QM47_LOAD(getString, fmi2GetString);
    QM47_LOAD(setReal, fmi2SetReal);
    QM47_LOAD(setInteger, fmi2SetInteger);
    QM47_LOAD(setBoolean, fmi2SetBoolean);
    QM47_LOAD(setString, fmi2SetString);
    QM47_LOAD(getFMUstate, fmi2GetFMUstate);
    QM47_LOAD(setFMUstate, fmi2SetFMUstate);
    QM47_LOAD(freeFMUstate, fmi2FreeFMUstate);
    QM47_LOAD(serializedFMUstateSize, fmi2SerializedFMUstateSize);
    QM47_LOAD(serializeFMUstate, fmi2SerializeFMUstate);
    QM47_LOAD(deSerializeFMUstate, fmi2DeSerializeFMUstate);
    QM47_LOAD(getDirectionalDerivative, fmi2GetDirectionalDerivative);
    QM47_LOAD(setRealInputDerivatives, fmi2SetRealInputDerivatives);
    QM47_LOAD(getRealOutputDerivatives, fmi2GetRealOutputDerivatives);
    QM47_LOAD(doStep, fmi2DoStep);
    QM47_LOAD(cancelStep, fmi2CancelStep);
    QM47_LOAD(getStatus, fmi2GetStatus);
    QM47_LOAD(getRealStatus, fmi2GetRealStatus);
    QM47_LOAD(getIntegerStatus, fmi2GetIntegerStatus);
    QM47_LOAD(getBooleanStatus, fmi2GetBooleanStatus);
    QM47_LOAD(getStringStatus, fmi2GetStringStatus);
#undef QM47_LOAD
    return b;
}

// The unit calls this as a C function with printf-style arguments, hence the C linkage and the
// va_list.
extern "C" void CollectLog(F::fmi2ComponentEnvironment env, F::fmi2String instance, F::fmi2Status status,
                           F::fmi2String category, F::fmi2String message, ...)
{
    // vsnprintf cuts a longer message to 1999 characters plus the terminator.
    char text[2000];
    std::va_list args;
    va_start(args, message);
    std::vsnprintf(text, sizeof text, message, args);
    va_end(args);
    // env is the LogSink pointer that Callbacks stored as the component environment. Null names
    // become empty strings, because a std::string must not be built from a null pointer.
    static_cast<LogSink*>(env)->records.push_back(
        {instance != nullptr ? instance : "", status, category != nullptr ? category : "", text});
}

// calloc returns zeroed memory, which FMI expects from this callback.
void* Allocate(std::size_t n, std::size_t size) { return std::calloc(n, size); }
void Release(void* p) { std::free(p); }

// Only fmi2OK passes: a warning or a discard throws just as an error does.
void Check(F::fmi2Status s, const char* what)
{
    if (s != F::fmi2OK) throw std::runtime_error(std::string(what) + " failed");
}

}  // namespace

// The first call loads the binary. If Load throws, the static stays uninitialized and the next
// call tries again.
const FmuBinary& FmuBinary::Get()
{
    static const FmuBinary binary = Load();
    return binary;
}

#ifdef QM47_FMU_MODEL_DESCRIPTION
std::string ModelDescriptionText()
{
    std::ifstream file(QM47_FMU_MODEL_DESCRIPTION);
    // The macro must be a string literal, since it is joined to the message at compile time.
    if (!file) throw std::runtime_error("cannot read " QM47_FMU_MODEL_DESCRIPTION);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

std::string ModelDescriptionGuid()
{
    // The lambda runs once, so the file is read and searched a single time per process.
    static const std::string guid = [] {
        std::smatch m;
        // The match results point into this string, so it has to be a named variable that lives
        // until m[1] is copied.
        const std::string text = ModelDescriptionText();
        if (!std::regex_search(text, m, std::regex("guid=\"([^\"]+)\""))) throw std::runtime_error("no guid");
        return m[1].str();
    }();
    return guid;
}
#else
// Cross builds generate no model description: the GUID it would state.
std::string ModelDescriptionGuid() { return qm47::fmu::Guid(); }
#endif

// Status and category must match exactly, while text may appear anywhere in the message.
bool LogSink::Has(F::fmi2Status status, const std::string& category, const std::string& text) const
{
    for (const LogRecord& r : records) {
        if (r.status == status && r.category == category && r.message.find(text) != std::string::npos) return true;
    }
    return false;
}

// The null entry is stepFinished, which tells the unit that steps are to complete synchronously.
// The sink is held by pointer, so it must outlive the instance.
F::fmi2CallbackFunctions Callbacks(LogSink* sink) { return {CollectLog, Allocate, Release, nullptr, sink}; }

// The unit gets the address of callbacks_, which stays fixed because a Unit cannot be copied. If
// instantiation fails, the constructor throws and the destructor never runs, so freeInstance is
// not called with null.
Unit::Unit(const char* name, bool loggingOn) : callbacks_(Callbacks(&log))
{
    c = FmuBinary::Get().instantiate(name, F::fmi2CoSimulation, ModelDescriptionGuid().c_str(), "file:///tmp/",
                                     &callbacks_, F::fmi2False, loggingOn ? F::fmi2True : F::fmi2False);
    if (c == nullptr) throw std::runtime_error("fmi2Instantiate failed");
}

// The instance is freed before the members are destroyed, so messages logged while freeing still
// find the log.
Unit::~Unit() { FmuBinary::Get().freeInstance(c); }

void Unit::Start(const double* inputs, double t0)
{
    const FmuBinary& b = FmuBinary::Get();
    // Both fmi2False flags mark the value after them as undefined: no tolerance and no stop time
    // are given.
    Check(b.setupExperiment(c, F::fmi2False, 0, t0, F::fmi2False, 0), "fmi2SetupExperiment");
    Check(b.enterInitializationMode(c), "fmi2EnterInitializationMode");
    // The inputs go in between entering and leaving initialization mode, so the unit has them when
    // initialization ends.
    SetInputs(inputs);
    Check(b.exitInitializationMode(c), "fmi2ExitInitializationMode");
    time = t0;
}

void Unit::SetInputs(const double* inputs)
{
    // The input variables come first, in the table's order.
    F::fmi2ValueReference vr[64];
    // Both arrays have 64 places, so the input table may hold at most 64 rows.
    double values[64];
    std::size_t n = 0;
    for (std::size_t k = 0; k < qm47::kInputSignalCount; ++k) {
        vr[n] = static_cast<F::fmi2ValueReference>(k);
        // The row number is the value reference, but the value comes from the row's element: if
        // row 3 named element 7, inputs[7] would be sent under reference 3.
        values[n++] = inputs[qm47::kInputSignals[k].element];
    }
    Check(FmuBinary::Get().setReal(c, vr, n, values), "fmi2SetReal");
}

// An unknown name throws in ValueReference, before the unit is called.
void Unit::SetParameter(const char* name, double value)
{
    const F::fmi2ValueReference vr = ValueReference(name);
    Check(FmuBinary::Get().setReal(c, &vr, 1, &value), "fmi2SetReal");
}

F::fmi2Status Unit::DoStep(double h)
{
    const F::fmi2Status s = FmuBinary::Get().doStep(c, time, h, F::fmi2True);
    // On any other status, time stays at the last point reached, so a test can try again from
    // there.
    if (s == F::fmi2OK) time = time + h;
    return s;
}

// Output references follow the inputs: with 20 inputs, the 40 outputs are 20 to 59. The array is
// filled in the order of the output table.
void Unit::Outputs(double out[kOutputs]) const
{
    F::fmi2ValueReference vr[kOutputs];
    for (int k = 0; k < kOutputs; ++k) vr[k] = static_cast<F::fmi2ValueReference>(qm47::kInputSignalCount + k);
    Check(FmuBinary::Get().getReal(c, vr, kOutputs, out), "fmi2GetReal");
}

// Takes a snapshot, asks for its size, copies it into a buffer of that size and frees the
// snapshot. The bytes returned are independent of the instance.
std::vector<char> Unit::Serialize() const
{
    const FmuBinary& b = FmuBinary::Get();
    F::fmi2FMUstate s = nullptr;
    Check(b.getFMUstate(c, &s), "fmi2GetFMUstate");
    std::size_t size = 0;
    Check(b.serializedFMUstateSize(c, s, &size), "fmi2SerializedFMUstateSize");
    std::vector<char> bytes(size);
    Check(b.serializeFMUstate(c, s, bytes.data(), size), "fmi2SerializeFMUstate");
    Check(b.freeFMUstate(c, &s), "fmi2FreeFMUstate");
    return bytes;
}

// One counter runs on through the three tables. With 20 inputs and 40 outputs, the first output is
// 20 and the first parameter 60.
unsigned ValueReference(const char* name)
{
    // Inputs, outputs, parameters: the order the model description states.
    unsigned vr = 0;
    for (std::size_t k = 0; k < qm47::kInputSignalCount; ++k, ++vr) {
        if (std::strcmp(qm47::kInputSignals[k].name, name) == 0) return vr;
    }
    for (std::size_t k = 0; k < qm47::kOutputSignalCount; ++k, ++vr) {
        if (std::strcmp(qm47::kOutputSignals[k].name, name) == 0) return vr;
    }
    for (std::size_t k = 0; k < qm47::kParameterCount; ++k, ++vr) {
        if (std::strcmp(qm47::kParameters[k].name, name) == 0) return vr;
    }
    throw std::runtime_error(std::string("no variable ") + name);
}

// The zeroing comes first, so that the tables then overwrite just the elements they name.
void StartInputs(double in[kInputs])
{
    for (int k = 0; k < kInputs; ++k) in[k] = 0;
    for (std::size_t k = 0; k < qm47::kInputSignalCount; ++k) in[qm47::kInputSignals[k].element] = qm47::kInputSignals[k].start;
    for (std::size_t k = 0; k < qm47::kParameterCount; ++k) in[qm47::kParameters[k].element] = qm47::kParameters[k].defaultValue;
}

namespace {

// Writes only the voltages, currents and DC link elements and leaves the rest as they are, so
// callers fill the array with StartInputs first.
void Grid(double t, double voltagePu, double in[kInputs])
{
    const double pi = 3.141592653589793;
    // Line-to-line RMS to phase peak: 0.69 kV * sqrt(2/3) is about 0.563 kV at 1.0 per unit.
    const double phasePeakKv = 0.69 * std::sqrt(2.0 / 3.0) * voltagePu;
    // 3450 / (sqrt(3) * 0.69) is about 2887 A RMS, or 4.08 kA peak. It does not depend on
    // voltagePu, so a dip leaves the current unchanged.
    const double ratedPeakKa = 3450.0 / (std::sqrt(3.0) * 0.69) * std::sqrt(2.0) / 1000.0;
    // Clamped to 0 before 0.8 s and to 1 after 1.2 s; at 1.0 s it is 0.5.
    const double ramp = std::fmin(std::fmax((t - 0.8) / 0.4, 0.0), 1.0);
    const double angle = 2 * pi * 50 * t;
    for (int p = 0; p < 3; ++p) {
        const double a = angle - p * 2 * pi / 3;
        const double current = ramp * ratedPeakKa * std::cos(a);
        in[QM47_IN_PHASE_VOLTAGE_A + p] = phasePeakKv * std::cos(a);
        // The two measured currents are halves that add up to the metering current.
        in[QM47_IN_PHASE_CURRENT_A1 + p] = 0.5 * current;
        in[QM47_IN_PHASE_CURRENT_A2 + p] = 0.5 * current;
        in[QM47_IN_METERING_CURRENT_A + p] = current;
    }
    in[QM47_IN_DC_VOLTAGE_TOTAL] = 1.1;
    in[QM47_IN_DC_CAPACITOR2] = 0.55;
}

}  // namespace

void HealthyGrid(double t, double in[kInputs]) { Grid(t, 1.0, in); }

// The dip is a step that already applies at t == dipStart. The angle runs on, so there is no phase
// jump; at 0.2 per unit the phase peak falls to about 0.113 kV.
void DippedGrid(double t, double dipStart, double dipPu, double in[kInputs])
{
    Grid(t, t < dipStart ? 1.0 : dipPu, in);
}

NativeReplay::NativeReplay(const qm47test::Library& lib) : lib_(lib)
{
    // The host's output array starts as the record of a fresh controller, as the unit's
    // outputs do before its first control step.
    out_[QM47_OUT_ALWAYS_55] = 55;
    // A failed init throws from the constructor, so the destructor does not run and terminate is
    // not called.
    if (lib_.init(&handle_, 0, kInputs, kOutputs, 0, in_, out_, 0, params_, 0.0, 0.0) != 0) {
        throw std::runtime_error("InitQM47TRX failed");
    }
}

NativeReplay::~NativeReplay()
{
    // TerminateQM47TRX announces the end on standard output; keep it out of the test log.
    std::fflush(stdout);
    lib_.terminate(handle_);
}

void NativeReplay::Step(const double inputs[kInputs])
{
    // The size is taken from the member array, because the parameter is really a pointer and its
    // sizeof would be that of a pointer.
    std::memcpy(in_, inputs, sizeof in_);
    // Counted before the call, so the first step is number 1 and runs at 1.5 * 150 us = 225 us.
    ++steps_;
    // Half a period past step k's due time: the native gate runs exactly step k there.
    lib_.step(handle_, 0, in_, out_, 0, params_, (steps_ + 0.5) * kPeriod);
}

// Replays keep a reference to this library, which its static lifetime keeps valid.
const qm47test::Library& NativeLibrary()
{
    static const qm47test::Library lib(QM47TRX_LIBRARY_PATH);
    return lib;
}

}  // namespace fmutest
