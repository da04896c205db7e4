// The controller as an FMI 2.0 co-simulation unit: instance life cycle, variable access,
// communication steps at the controller's own 150 us period, saved states and logging.
//
// Control step k (k = 1, 2, ...) falls due at startTime + k * 150 us, as the native
// interface runs step k at the first host time at least k periods after the start.
// fmi2DoStep(t, h) runs every step due in [t, t + h) with the inputs set before the call,
// so the outputs at a communication point are those of all control steps due before it.
//
// Nothing from the importer is trusted: a communication step runs at most
// kMaxStepsPerCall control steps, times stay where the control period is resolved, and a
// state (saved or serialised) carries a checksum and is checked whole before it is taken.
#include <cmath>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include "fmi2_api.h"
#include "fmu_variables.h"
#include "qm47_ctrl.h"
#include "state_checksum.h"

namespace {

using namespace qm47::fmi2;
namespace fmu = qm47::fmu;

// Two communication times closer than this are the same point; a control step due
// within it of the end of a communication step belongs to the next one.
constexpr double kTimeTolerance = 1e-9; // s

// Times the unit steps to lie within +-kTimeLimit: there a double resolves 1.2e-10 s, so
// the control period and the tolerance above keep their meaning (beyond 2^53 ulp the
// period would vanish in a sum). 1e6 s is 11.6 days of simulated time.
constexpr double kTimeLimit = 1e6; // s

// The most control steps one fmi2DoStep runs (150 s of simulated time; about 0.3 s of
// computing on the development machine). A longer communication step is refused, so that
// no call keeps the importer waiting: it can be split into several.
constexpr double kMaxStepsPerCall = 1000000;
constexpr double kMaxStepsRun = 2 * kTimeLimit / 0.00015 + 1; // a state's step count is below this

enum Mode : int { kInstantiated = 1, kInitializationMode = 2, kStepComplete = 3, kTerminated = 4 };
constexpr unsigned Bit(Mode m) { return 1u << m; }
constexpr unsigned kAnyMode = Bit(kInstantiated) | Bit(kInitializationMode) | Bit(kStepComplete) | Bit(kTerminated);
constexpr unsigned kReadableModes = Bit(kInitializationMode) | Bit(kStepComplete) | Bit(kTerminated);
constexpr unsigned kWritableModes = Bit(kInstantiated) | Bit(kInitializationMode) | Bit(kStepComplete);

const char* ModeName(double mode)
{
    switch (static_cast<int>(mode)) {
    case kInstantiated: return "instantiated";
    case kInitializationMode: return "initialization";
    case kStepComplete: return "step complete";
    case kTerminated: return "terminated";
    }
    return "unknown";
}

// Log categories, in the order of the model description's LogCategories.
enum Category { kLogStatusWarning, kLogStatusError, kLogCalls, kCategoryCount };
const char* const kCategoryNames[kCategoryCount] = {"logStatusWarning", "logStatusError", "logCalls"};

// The adapter's own fields that belong to a saved state: all doubles, like the controller's.
struct AdapterState {
    double mode;
    double startTime;       // s
    double stopTimeDefined;
    double stopTime;        // s
    double time;            // s, the communication point reached
    double stepsRun;        // control steps run since the start
    double inputs[QM47TRX_INPUT_COUNT];   // the controller's input array
    double outputs[QM47TRX_OUTPUT_COUNT]; // the controller's output array
};
constexpr std::size_t kAdapterStateDoubles = sizeof(AdapterState) / sizeof(double);
static_assert(sizeof(AdapterState) % sizeof(double) == 0, "adapter state is made of doubles only");

constexpr std::uint32_t kInstanceMagic = 0x514d3446;  // "QM4F"
constexpr std::uint32_t kSavedStateMagic = 0x514d3453; // "QM4S"
constexpr std::uint32_t kSpareStateMagic = 0x514d3458;  // "QM4X"

// An fmi2FMUstate. The states of an instance are kept in a list, so that a pointer is
// recognised as one of them without reading through it. A freed state's memory stays with
// the instance (a spare, reused by the next state) until the instance is freed, so that a
// pointer to a freed state is recognised as well, never read, and never the importer's.
struct SavedState {
    std::uint32_t magic;
    SavedState* next; // the instance's next live (or spare) state
    AdapterState adapter;
    ControllerState controller;
    double checksum; // of adapter and controller, as written by the unit
};

// Serialised form: a fixed header, then the adapter's and the controller's doubles and
// their checksum as little-endian IEEE 754 numbers.
constexpr char kSerialTag[8] = {'Q', 'M', '4', '7', 'F', 'M', 'U', 'S'};
constexpr std::size_t kSerialHeaderBytes = 8 + 3 * 4;
constexpr std::size_t kStateDoubles = kAdapterStateDoubles + static_cast<std::size_t>(kControllerStateDoubles);
constexpr std::size_t kSerialBytes = kSerialHeaderBytes + 8 * (kStateDoubles + 1);

struct Instance {
    std::uint32_t magic;
    fmi2CallbackFunctions callbacks;
    char* name;
    bool logging[kCategoryCount];
    SavedState* states; // live saved states
    SavedState* spares; // freed saved states, for reuse
    AdapterState a;
    QM47Ctrl ctrl;
};

// ---- logging --------------------------------------------------------------------------

void Emit(const fmi2CallbackFunctions& cb, const char* instanceName, fmi2Status status,
          Category category, const char* format, std::va_list args)
{
    if (cb.logger == nullptr) return;
    char text[600];
    std::vsnprintf(text, sizeof text, format, args);
    // The logger takes a printf format: hand it the text with every '%' doubled.
    char message[1200];
    std::size_t n = 0;
    for (const char* p = text; *p != '\0' && n + 2 < sizeof message; ++p) {
        if (*p == '%') message[n++] = '%';
        message[n++] = *p;
    }
    message[n] = '\0';
    cb.logger(cb.componentEnvironment, instanceName, status, kCategoryNames[category], message);
}

#if defined(__GNUC__)
#define QM47_PRINTF(f, a) __attribute__((format(printf, f, a)))
#else
#define QM47_PRINTF(f, a)
#endif

QM47_PRINTF(5, 6) void EmitFormatted(const fmi2CallbackFunctions& cb, const char* instanceName,
                                     fmi2Status status, Category category, const char* format, ...)
{
    std::va_list args;
    va_start(args, format);
    Emit(cb, instanceName, status, category, format, args);
    va_end(args);
}

// Errors reach the logger always; warnings and call traces when their category is on.
QM47_PRINTF(4, 5) void Log(const Instance* c, fmi2Status status, Category category, const char* format, ...)
{
    if (category != kLogStatusError && !c->logging[category]) return;
    std::va_list args;
    va_start(args, format);
    Emit(c->callbacks, c->name, status, category, format, args);
    va_end(args);
}

QM47_PRINTF(3, 4) fmi2Status Fail(const Instance* c, const char* function, const char* format, ...)
{
    char reason[500];
    std::va_list args;
    va_start(args, format);
    std::vsnprintf(reason, sizeof reason, format, args);
    va_end(args);
    Log(c, fmi2Error, kLogStatusError, "%s: %s", function, reason);
    return fmi2Error;
}

// ---- checks ---------------------------------------------------------------------------

Instance* AsInstance(fmi2Component c)
{
    Instance* inst = static_cast<Instance*>(c);
    return inst != nullptr && inst->magic == kInstanceMagic ? inst : nullptr;
}

// The instance if the call is allowed in its present mode, else null (reason logged).
Instance* Enter(fmi2Component c, unsigned modes, const char* function)
{
    Instance* inst = AsInstance(c);
    if (inst == nullptr) return nullptr;
    if ((modes & (1u << static_cast<int>(inst->a.mode))) == 0) {
        Fail(inst, function, "not allowed in %s mode", ModeName(inst->a.mode));
        return nullptr;
    }
    Log(inst, fmi2OK, kLogCalls, "%s", function);
    return inst;
}

// ---- instance set-up --------------------------------------------------------------------

void StartInstance(Instance* c)
{
    static_cast<ControllerState&>(c->ctrl) = ControllerState{};
    c->ctrl.SetDefaults();
    c->a = AdapterState{};
    c->a.mode = kInstantiated;
    for (const fmu::Variable& v : fmu::Variables()) {
        if (v.causality != fmu::Causality::Output) c->a.inputs[v.element] = v.start;
    }
    // Until the first control step the outputs are the record of a fresh controller
    // (every element 0 except 39, which is 55).
    c->ctrl.WriteOutputs(c->a.outputs);
}

// Due time of control step k: from the step count, never from a running sum.
double DueTime(const AdapterState& a, double k) { return a.startTime + k * fmu::kControlPeriod; }

// Checksum of a state's adapter and controller doubles, in their serialised order.
// Always inlined, like the checksum itself: no double returned from a call (x87 on 32-bit x86).
QM47_CHECKSUM_INLINE double Checksum(const AdapterState& adapter, const ControllerState& controller)
{
    double all[kStateDoubles];
    std::memcpy(all, &adapter, sizeof adapter);
    std::memcpy(all + kAdapterStateDoubles, &controller, sizeof controller);
    return qm47::StateChecksum(all, kStateDoubles);
}

bool ValidMode(double mode)
{
    return mode == kInstantiated || mode == kInitializationMode || mode == kStepComplete || mode == kTerminated;
}

// Null if the adapter's fields could have been written by this unit, else why not: the
// mode, times within the limit, the step count a whole number that matches the time
// reached, parameters within their ranges, the unused input elements 0, outputs finite.
const char* InvalidAdapterState(const AdapterState& a)
{
    if (!ValidMode(a.mode)) return "no valid mode";
    if (!(std::fabs(a.startTime) <= kTimeLimit && std::fabs(a.time) <= kTimeLimit)) return "a time beyond the limit";
    if (!(a.stopTimeDefined == 0 || a.stopTimeDefined == 1)) return "no valid stop-time flag";
    if (!(std::fabs(a.stopTime) <= kTimeLimit) || (a.stopTimeDefined == 1 && !(a.stopTime >= a.startTime))) {
        return "no valid stop time";
    }
    if (!(a.stepsRun >= 0 && a.stepsRun < kMaxStepsRun && a.stepsRun == std::floor(a.stepsRun))) {
        return "no valid count of control steps";
    }
    if (DueTime(a, a.stepsRun + 1) < a.time - kTimeTolerance
        || (a.stepsRun > 0 && !(DueTime(a, a.stepsRun) < a.time - kTimeTolerance))) {
        return "a count of control steps that does not match its time";
    }
    bool used[QM47TRX_INPUT_COUNT] = {};
    for (const fmu::Variable& v : fmu::Variables()) {
        if (v.causality == fmu::Causality::Output) continue;
        used[v.element] = true;
        if (v.causality == fmu::Causality::Parameter && !(a.inputs[v.element] >= v.minimum && a.inputs[v.element] <= v.maximum)) {
            return "a parameter outside its range";
        }
    }
    for (int e = 0; e < QM47TRX_INPUT_COUNT; ++e) {
        if (!used[e] && a.inputs[e] != 0) return "a value in an unused input element";
    }
    for (double y : a.outputs) {
        if (!std::isfinite(y)) return "an output that is not finite";
    }
    return nullptr;
}

// Null if a state's adapter fields could have been written by this unit and its outputs are
// the record its controller writes (every control step ends with that record, and an
// instance starts with a fresh controller's), else why not.
const char* InvalidState(const AdapterState& a, const ControllerState& controller)
{
    if (const char* why = InvalidAdapterState(a)) return why;
    QM47Ctrl view;
    view.State() = controller;
    double record[QM47TRX_OUTPUT_COUNT];
    view.WriteOutputs(record);
    if (std::memcmp(record, a.outputs, sizeof record) != 0) return "outputs that are not its controller's record";
    return nullptr;
}

// The saved state `s` if it is a live state of this instance, else null.
SavedState* AsSavedState(const Instance* c, const void* s)
{
    for (SavedState* p = c->states; p != nullptr; p = p->next) {
        if (p == s) return p;
    }
    return nullptr;
}

// The state `s` if it is a freed state of this instance, else null.
SavedState* AsSpareState(const Instance* c, const void* s)
{
    for (SavedState* p = c->spares; p != nullptr; p = p->next) {
        if (p == s) return p;
    }
    return nullptr;
}

SavedState* NewSavedState(Instance* c)
{
    void* memory = c->spares;
    if (memory != nullptr) {
        c->spares = c->spares->next;
    } else {
        memory = c->callbacks.allocateMemory(1, sizeof(SavedState));
        if (memory == nullptr) return nullptr;
    }
    SavedState* saved = new (memory) SavedState();
    saved->magic = kSavedStateMagic;
    saved->next = c->states;
    c->states = saved;
    return saved;
}

void DeleteSavedState(Instance* c, SavedState* saved)
{
    for (SavedState** p = &c->states; *p != nullptr; p = &(*p)->next) {
        if (*p == saved) {
            *p = saved->next;
            break;
        }
    }
    saved->magic = kSpareStateMagic;
    saved->next = c->spares;
    c->spares = saved;
}

// Writes a state from the unit's own fields.
void FillSavedState(SavedState* saved, const AdapterState& adapter, const ControllerState& controller)
{
    saved->adapter = adapter;
    saved->controller = controller;
    saved->checksum = Checksum(adapter, controller);
}

// Null if a saved state is as the unit wrote it, else why not.
const char* DamagedSavedState(const SavedState& saved)
{
    if (saved.checksum != Checksum(saved.adapter, saved.controller)) return "its checksum does not match";
    return InvalidState(saved.adapter, saved.controller);
}

void PutU32(fmi2Byte* p, std::uint32_t x)
{
    for (int k = 0; k < 4; ++k) p[k] = static_cast<fmi2Byte>((x >> (8 * k)) & 0xff);
}

std::uint32_t GetU32(const fmi2Byte* p)
{
    std::uint32_t x = 0;
    for (int k = 0; k < 4; ++k) x |= static_cast<std::uint32_t>(static_cast<unsigned char>(p[k])) << (8 * k);
    return x;
}

void PutDoubles(fmi2Byte*& p, const double* x, std::size_t n)
{
    for (std::size_t i = 0; i < n; ++i) {
        std::uint64_t bits;
        std::memcpy(&bits, &x[i], 8);
        for (int k = 0; k < 8; ++k) *p++ = static_cast<fmi2Byte>((bits >> (8 * k)) & 0xff);
    }
}

void GetDoubles(const fmi2Byte*& p, double* x, std::size_t n)
{
    for (std::size_t i = 0; i < n; ++i) {
        std::uint64_t bits = 0;
        for (int k = 0; k < 8; ++k) bits |= static_cast<std::uint64_t>(static_cast<unsigned char>(*p++)) << (8 * k);
        std::memcpy(&x[i], &bits, 8);
    }
}

fmi2Status NoVariablesOfType(Instance* c, const char* function, const fmi2ValueReference vr[], std::size_t nvr)
{
    if (nvr == 0) return fmi2OK;
    if (vr == nullptr) return Fail(c, function, "null value reference array");
    return Fail(c, function, "unknown value reference %u (all variables are Real)", vr[0]);
}

}  // namespace

extern "C" {

const char* fmi2GetTypesPlatform(void) { return kTypesPlatform; }

const char* fmi2GetVersion(void) { return kVersion; }

fmi2Status fmi2SetDebugLogging(fmi2Component comp, fmi2Boolean loggingOn, std::size_t nCategories,
                               const fmi2String categories[])
{
    Instance* c = Enter(comp, kAnyMode, "fmi2SetDebugLogging");
    if (c == nullptr) return fmi2Error;
    bool chosen[kCategoryCount] = {};
    if (nCategories == 0) {
        for (bool& b : chosen) b = true;
    } else {
        if (categories == nullptr) return Fail(c, "fmi2SetDebugLogging", "null category array");
        for (std::size_t i = 0; i < nCategories; ++i) {
            int found = -1;
            for (int k = 0; k < kCategoryCount; ++k) {
                if (categories[i] != nullptr && std::strcmp(categories[i], kCategoryNames[k]) == 0) found = k;
            }
            if (found < 0) {
                return Fail(c, "fmi2SetDebugLogging", "unknown log category \"%s\"",
                            categories[i] != nullptr ? categories[i] : "(null)");
            }
            chosen[found] = true;
        }
    }
    for (int k = 0; k < kCategoryCount; ++k) {
        if (chosen[k]) c->logging[k] = loggingOn != fmi2False;
    }
    return fmi2OK;
}

fmi2Component fmi2Instantiate(fmi2String instanceName, fmi2Type fmuType, fmi2String fmuGUID,
                              fmi2String, const fmi2CallbackFunctions* functions, fmi2Boolean,
                              fmi2Boolean loggingOn)
{
    if (functions == nullptr) return nullptr;
    const char* name = instanceName != nullptr ? instanceName : "";
    auto reject = [&](const char* format, const char* detail) -> fmi2Component {
        EmitFormatted(*functions, name, fmi2Error, kLogStatusError, format, detail);
        return nullptr;
    };
    if (functions->allocateMemory == nullptr || functions->freeMemory == nullptr) {
        return reject("%s", "the memory callbacks are missing");
    }
    if (name[0] == '\0') return reject("%s", "the instance name is empty");
    if (fmuType != fmi2CoSimulation) return reject("%s", "only co-simulation is provided");
    static const std::string guid = fmu::Guid();
    if (fmuGUID == nullptr || guid != fmuGUID) {
        return reject("the GUID %s is not this unit's (its model description does not match this binary)",
                      fmuGUID != nullptr ? fmuGUID : "(null)");
    }
    void* memory = functions->allocateMemory(1, sizeof(Instance));
    const std::size_t nameBytes = std::strlen(name) + 1;
    char* nameCopy = static_cast<char*>(functions->allocateMemory(nameBytes, 1));
    if (memory == nullptr || nameCopy == nullptr) {
        if (memory != nullptr) functions->freeMemory(memory);
        if (nameCopy != nullptr) functions->freeMemory(nameCopy);
        return reject("%s", "out of memory");
    }
    std::memcpy(nameCopy, name, nameBytes);
    Instance* c = new (memory) Instance();
    c->magic = kInstanceMagic;
    c->callbacks = *functions;
    c->name = nameCopy;
    for (bool& b : c->logging) b = loggingOn != fmi2False;
    StartInstance(c);
    Log(c, fmi2OK, kLogCalls, "fmi2Instantiate: %lu-byte instance", static_cast<unsigned long>(sizeof(Instance)));
    return c;
}

void fmi2FreeInstance(fmi2Component comp)
{
    Instance* c = AsInstance(comp);
    if (c == nullptr) return;
    Log(c, fmi2OK, kLogCalls, "fmi2FreeInstance");
    while (c->states != nullptr) DeleteSavedState(c, c->states); // states live no longer than their instance
    const fmi2CallbackFreeMemory freeMemory = c->callbacks.freeMemory;
    while (c->spares != nullptr) {
        SavedState* spare = c->spares;
        c->spares = spare->next;
        spare->magic = 0;
        freeMemory(spare);
    }
    char* name = c->name;
    c->magic = 0;
    c->~Instance();
    freeMemory(name);
    freeMemory(c);
}

fmi2Status fmi2SetupExperiment(fmi2Component comp, fmi2Boolean, fmi2Real, fmi2Real startTime,
                               fmi2Boolean stopTimeDefined, fmi2Real stopTime)
{
    Instance* c = Enter(comp, Bit(kInstantiated), "fmi2SetupExperiment");
    if (c == nullptr) return fmi2Error;
    if (!(std::fabs(startTime) <= kTimeLimit)) {
        return Fail(c, "fmi2SetupExperiment", "start time %g is not a finite time within +-%g s (beyond it the "
                    "150 us control period is not resolved)", startTime, kTimeLimit);
    }
    if (stopTimeDefined != fmi2False && !(stopTime >= startTime && stopTime <= kTimeLimit)) {
        return Fail(c, "fmi2SetupExperiment", "stop time %g is not a time from the start time %g up to %g s",
                    stopTime, startTime, kTimeLimit);
    }
    c->a.startTime = startTime;
    c->a.time = startTime;
    c->a.stopTimeDefined = stopTimeDefined != fmi2False ? 1 : 0;
    c->a.stopTime = stopTimeDefined != fmi2False ? stopTime : 0;
    return fmi2OK;
}

fmi2Status fmi2EnterInitializationMode(fmi2Component comp)
{
    Instance* c = Enter(comp, Bit(kInstantiated), "fmi2EnterInitializationMode");
    if (c == nullptr) return fmi2Error;
    c->a.mode = kInitializationMode;
    return fmi2OK;
}

fmi2Status fmi2ExitInitializationMode(fmi2Component comp)
{
    Instance* c = Enter(comp, Bit(kInitializationMode), "fmi2ExitInitializationMode");
    if (c == nullptr) return fmi2Error;
    c->a.mode = kStepComplete;
    return fmi2OK;
}

fmi2Status fmi2Terminate(fmi2Component comp)
{
    Instance* c = Enter(comp, Bit(kStepComplete), "fmi2Terminate");
    if (c == nullptr) return fmi2Error;
    c->a.mode = kTerminated;
    return fmi2OK;
}

fmi2Status fmi2Reset(fmi2Component comp)
{
    Instance* c = Enter(comp, kAnyMode, "fmi2Reset");
    if (c == nullptr) return fmi2Error;
    StartInstance(c);
    return fmi2OK;
}

fmi2Status fmi2GetReal(fmi2Component comp, const fmi2ValueReference vr[], std::size_t nvr, fmi2Real value[])
{
    Instance* c = Enter(comp, kReadableModes, "fmi2GetReal");
    if (c == nullptr) return fmi2Error;
    if (nvr == 0) return fmi2OK;
    if (vr == nullptr || value == nullptr) return Fail(c, "fmi2GetReal", "null array");
    const std::vector<fmu::Variable>& vars = fmu::Variables();
    for (std::size_t i = 0; i < nvr; ++i) {
        if (vr[i] >= vars.size()) return Fail(c, "fmi2GetReal", "unknown value reference %u", vr[i]);
    }
    for (std::size_t i = 0; i < nvr; ++i) {
        const fmu::Variable& v = vars[vr[i]];
        value[i] = v.causality == fmu::Causality::Output ? c->a.outputs[v.element] : c->a.inputs[v.element];
    }
    return fmi2OK;
}

fmi2Status fmi2SetReal(fmi2Component comp, const fmi2ValueReference vr[], std::size_t nvr, const fmi2Real value[])
{
    Instance* c = Enter(comp, kWritableModes, "fmi2SetReal");
    if (c == nullptr) return fmi2Error;
    if (nvr == 0) return fmi2OK;
    if (vr == nullptr || value == nullptr) return Fail(c, "fmi2SetReal", "null array");
    // Every value is checked before any is taken, so a rejected call changes nothing.
    const std::vector<fmu::Variable>& vars = fmu::Variables();
    for (std::size_t i = 0; i < nvr; ++i) {
        if (vr[i] >= vars.size()) return Fail(c, "fmi2SetReal", "unknown value reference %u", vr[i]);
        const fmu::Variable& v = vars[vr[i]];
        if (v.causality == fmu::Causality::Output) {
            return Fail(c, "fmi2SetReal", "%s (value reference %u) is an output and cannot be set", v.name, vr[i]);
        }
        if (v.causality != fmu::Causality::Parameter) continue; // inputs take any value, NaN included
        if (v.variability == fmu::Variability::Fixed && c->a.mode == kStepComplete) {
            return Fail(c, "fmi2SetReal", "%s is a fixed parameter and can only be set before initialization ends",
                        v.name);
        }
        if (!std::isfinite(value[i])) {
            return Fail(c, "fmi2SetReal", "%s = %g: a parameter must be a finite number", v.name, value[i]);
        }
        if (!(value[i] >= v.minimum && value[i] <= v.maximum)) {
            return Fail(c, "fmi2SetReal", "%s = %.17g is outside its range [%.17g, %.17g] %s", v.name, value[i],
                        v.minimum, v.maximum, v.unit);
        }
    }
    for (std::size_t i = 0; i < nvr; ++i) c->a.inputs[vars[vr[i]].element] = value[i];
    return fmi2OK;
}

fmi2Status fmi2GetInteger(fmi2Component comp, const fmi2ValueReference vr[], std::size_t nvr, fmi2Integer[])
{
    Instance* c = Enter(comp, kReadableModes, "fmi2GetInteger");
    return c == nullptr ? fmi2Error : NoVariablesOfType(c, "fmi2GetInteger", vr, nvr);
}

fmi2Status fmi2GetBoolean(fmi2Component comp, const fmi2ValueReference vr[], std::size_t nvr, fmi2Boolean[])
{
    Instance* c = Enter(comp, kReadableModes, "fmi2GetBoolean");
    return c == nullptr ? fmi2Error : NoVariablesOfType(c, "fmi2GetBoolean", vr, nvr);
}

fmi2Status fmi2GetString(fmi2Component comp, const fmi2ValueReference vr[], std::size_t nvr, fmi2String[])
{
    Instance* c = Enter(comp, kReadableModes, "fmi2GetString");
    return c == nullptr ? fmi2Error : NoVariablesOfType(c, "fmi2GetString", vr, nvr);
}

fmi2Status fmi2SetInteger(fmi2Component comp, const fmi2ValueReference vr[], std::size_t nvr, const fmi2Integer[])
{
    Instance* c = Enter(comp, kWritableModes, "fmi2SetInteger");
    return c == nullptr ? fmi2Error : NoVariablesOfType(c, "fmi2SetInteger", vr, nvr);
}

fmi2Status fmi2SetBoolean(fmi2Component comp, const fmi2ValueReference vr[], std::size_t nvr, const fmi2Boolean[])
{
    Instance* c = Enter(comp, kWritableModes, "fmi2SetBoolean");
    return c == nullptr ? fmi2Error : NoVariablesOfType(c, "fmi2SetBoolean", vr, nvr);
}

fmi2Status fmi2SetString(fmi2Component comp, const fmi2ValueReference vr[], std::size_t nvr, const fmi2String[])
{
    Instance* c = Enter(comp, kWritableModes, "fmi2SetString");
    return c == nullptr ? fmi2Error : NoVariablesOfType(c, "fmi2SetString", vr, nvr);
}

fmi2Status fmi2GetFMUstate(fmi2Component comp, fmi2FMUstate* state)
{
    Instance* c = Enter(comp, kAnyMode, "fmi2GetFMUstate");
    if (c == nullptr) return fmi2Error;
    if (state == nullptr) return Fail(c, "fmi2GetFMUstate", "null state pointer");
    SavedState* saved = nullptr;
    if (*state != nullptr) {
        saved = AsSavedState(c, *state);
        if (saved == nullptr) return Fail(c, "fmi2GetFMUstate", "the state to overwrite is not one of this unit's");
    } else {
        saved = NewSavedState(c);
        if (saved == nullptr) return Fail(c, "fmi2GetFMUstate", "out of memory");
    }
    FillSavedState(saved, c->a, c->ctrl.State());
    *state = saved;
    return fmi2OK;
}

fmi2Status fmi2SetFMUstate(fmi2Component comp, fmi2FMUstate state)
{
    Instance* c = Enter(comp, kAnyMode, "fmi2SetFMUstate");
    if (c == nullptr) return fmi2Error;
    const SavedState* saved = AsSavedState(c, state);
    if (saved == nullptr) return Fail(c, "fmi2SetFMUstate", "not a state of this unit");
    if (const char* why = DamagedSavedState(*saved)) {
        return Fail(c, "fmi2SetFMUstate", "the state was changed since it was saved (%s)", why);
    }
    c->a = saved->adapter;
    c->ctrl.State() = saved->controller;
    return fmi2OK;
}

fmi2Status fmi2FreeFMUstate(fmi2Component comp, fmi2FMUstate* state)
{
    Instance* c = Enter(comp, kAnyMode, "fmi2FreeFMUstate");
    if (c == nullptr) return fmi2Error;
    if (state == nullptr) return Fail(c, "fmi2FreeFMUstate", "null state pointer");
    // Some importers pass the state itself rather than its address: a live state of this
    // instance is never where an importer keeps its pointer, so that is unambiguous.
    // A pointer to a state this instance freed before is recognised as such and not read.
    if (SavedState* given = AsSavedState(c, state)) {
        Log(c, fmi2OK, kLogStatusWarning, "fmi2FreeFMUstate: given the state instead of its address; freed it");
        DeleteSavedState(c, given);
        return fmi2OK;
    }
    if (AsSpareState(c, state) != nullptr) {
        Log(c, fmi2OK, kLogStatusWarning, "fmi2FreeFMUstate: given a state that was freed before; nothing to do");
        return fmi2OK;
    }
    if (*state == nullptr) return fmi2OK;
    SavedState* saved = AsSavedState(c, *state);
    if (saved == nullptr) return Fail(c, "fmi2FreeFMUstate", "not a state of this unit");
    DeleteSavedState(c, saved);
    *state = nullptr;
    return fmi2OK;
}

fmi2Status fmi2SerializedFMUstateSize(fmi2Component comp, fmi2FMUstate state, std::size_t* size)
{
    Instance* c = Enter(comp, kAnyMode, "fmi2SerializedFMUstateSize");
    if (c == nullptr) return fmi2Error;
    if (AsSavedState(c, state) == nullptr) return Fail(c, "fmi2SerializedFMUstateSize", "not a state of this unit");
    if (size == nullptr) return Fail(c, "fmi2SerializedFMUstateSize", "null size pointer");
    *size = kSerialBytes;
    return fmi2OK;
}

fmi2Status fmi2SerializeFMUstate(fmi2Component comp, fmi2FMUstate state, fmi2Byte bytes[], std::size_t size)
{
    Instance* c = Enter(comp, kAnyMode, "fmi2SerializeFMUstate");
    if (c == nullptr) return fmi2Error;
    const SavedState* saved = AsSavedState(c, state);
    if (saved == nullptr) return Fail(c, "fmi2SerializeFMUstate", "not a state of this unit");
    if (const char* why = DamagedSavedState(*saved)) {
        return Fail(c, "fmi2SerializeFMUstate", "the state was changed since it was saved (%s)", why);
    }
    if (bytes == nullptr || size != kSerialBytes) {
        return Fail(c, "fmi2SerializeFMUstate", "needs a buffer of exactly %lu bytes, got %lu",
                    static_cast<unsigned long>(kSerialBytes), static_cast<unsigned long>(size));
    }
    fmi2Byte* p = bytes;
    std::memcpy(p, kSerialTag, 8);
    PutU32(p + 8, fmu::kSavedStateFormatVersion);
    PutU32(p + 12, static_cast<std::uint32_t>(kAdapterStateDoubles));
    PutU32(p + 16, static_cast<std::uint32_t>(kControllerStateDoubles));
    p += kSerialHeaderBytes;
    PutDoubles(p, reinterpret_cast<const double*>(&saved->adapter), kAdapterStateDoubles);
    PutDoubles(p, reinterpret_cast<const double*>(&saved->controller), kControllerStateDoubles);
    PutDoubles(p, &saved->checksum, 1);
    return fmi2OK;
}

fmi2Status fmi2DeSerializeFMUstate(fmi2Component comp, const fmi2Byte bytes[], std::size_t size, fmi2FMUstate* state)
{
    Instance* c = Enter(comp, kAnyMode, "fmi2DeSerializeFMUstate");
    if (c == nullptr) return fmi2Error;
    const char* fn = "fmi2DeSerializeFMUstate";
    if (state == nullptr) return Fail(c, fn, "null state pointer");
    if (bytes == nullptr || size < kSerialHeaderBytes || std::memcmp(bytes, kSerialTag, 8) != 0) {
        return Fail(c, fn, "not a serialised state of this unit");
    }
    const std::uint32_t version = GetU32(bytes + 8);
    const std::uint32_t adapterDoubles = GetU32(bytes + 12);
    const std::uint32_t controllerDoubles = GetU32(bytes + 16);
    if (version != fmu::kSavedStateFormatVersion) {
        return Fail(c, fn, "state format version %u, this unit reads version %u", version, fmu::kSavedStateFormatVersion);
    }
    if (adapterDoubles != kAdapterStateDoubles || controllerDoubles != static_cast<std::uint32_t>(kControllerStateDoubles)) {
        return Fail(c, fn, "state of %u + %u numbers, this build keeps %lu + %d", adapterDoubles, controllerDoubles,
                    static_cast<unsigned long>(kAdapterStateDoubles), kControllerStateDoubles);
    }
    if (size != kSerialBytes) return Fail(c, fn, "%lu bytes, a state takes %lu", static_cast<unsigned long>(size),
                                           static_cast<unsigned long>(kSerialBytes));
    // Read and checked whole before anything is changed.
    AdapterState adapter{};
    ControllerState controller{};
    double checksum = 0;
    const fmi2Byte* p = bytes + kSerialHeaderBytes;
    GetDoubles(p, reinterpret_cast<double*>(&adapter), kAdapterStateDoubles);
    GetDoubles(p, reinterpret_cast<double*>(&controller), kControllerStateDoubles);
    GetDoubles(p, &checksum, 1);
    if (checksum != Checksum(adapter, controller)) {
        return Fail(c, fn, "the state is damaged: its checksum does not match its contents");
    }
    if (const char* why = InvalidState(adapter, controller)) return Fail(c, fn, "the state is damaged: it holds %s", why);
    SavedState* saved = nullptr;
    if (*state != nullptr) {
        saved = AsSavedState(c, *state);
        if (saved == nullptr) return Fail(c, fn, "the state to overwrite is not one of this unit's");
    } else {
        saved = NewSavedState(c);
        if (saved == nullptr) return Fail(c, fn, "out of memory");
    }
    FillSavedState(saved, adapter, controller);
    *state = saved;
    return fmi2OK;
}

fmi2Status fmi2GetDirectionalDerivative(fmi2Component comp, const fmi2ValueReference[], std::size_t,
                                        const fmi2ValueReference[], std::size_t, const fmi2Real[], fmi2Real[])
{
    Instance* c = Enter(comp, kReadableModes, "fmi2GetDirectionalDerivative");
    if (c == nullptr) return fmi2Error;
    return Fail(c, "fmi2GetDirectionalDerivative", "not provided by this unit");
}

fmi2Status fmi2SetRealInputDerivatives(fmi2Component comp, const fmi2ValueReference[], std::size_t,
                                       const fmi2Integer[], const fmi2Real[])
{
    Instance* c = Enter(comp, kWritableModes, "fmi2SetRealInputDerivatives");
    if (c == nullptr) return fmi2Error;
    return Fail(c, "fmi2SetRealInputDerivatives", "this unit does not interpolate inputs");
}

fmi2Status fmi2GetRealOutputDerivatives(fmi2Component comp, const fmi2ValueReference[], std::size_t,
                                        const fmi2Integer[], fmi2Real[])
{
    Instance* c = Enter(comp, kReadableModes, "fmi2GetRealOutputDerivatives");
    if (c == nullptr) return fmi2Error;
    return Fail(c, "fmi2GetRealOutputDerivatives", "this unit provides no output derivatives");
}

fmi2Status fmi2DoStep(fmi2Component comp, fmi2Real t, fmi2Real h, fmi2Boolean)
{
    Instance* c = Enter(comp, Bit(kStepComplete), "fmi2DoStep");
    if (c == nullptr) return fmi2Error;
    if (!std::isfinite(t) || !std::isfinite(h) || h < 0) {
        return Fail(c, "fmi2DoStep", "communication point %g and step size %g must be finite, the step size not negative", t, h);
    }
    if (std::fabs(t - c->a.time) > kTimeTolerance) {
        return Fail(c, "fmi2DoStep", "communication point %.17g is not the unit's time %.17g", t, c->a.time);
    }
    const double end = t + h;
    if (!(std::fabs(end) <= kTimeLimit)) {
        return Fail(c, "fmi2DoStep", "the step ends at %g, beyond the unit's time limit of %g s", end, kTimeLimit);
    }
    if (c->a.stopTimeDefined != 0 && end > c->a.stopTime + kTimeTolerance) {
        return Fail(c, "fmi2DoStep", "the step to %.17g goes past the stop time %.17g", end, c->a.stopTime);
    }
    // Due times grow with the step number, so this one comparison tells whether the step
    // would run more control steps than one call may.
    if (DueTime(c->a, c->a.stepsRun + kMaxStepsPerCall + 1) < end - kTimeTolerance) {
        return Fail(c, "fmi2DoStep", "the step from %.17g to %.17g would run more than %.0f control steps, the "
                    "most one call runs: split it into shorter communication steps", t, end, kMaxStepsPerCall);
    }
    // Every control step due before the end of this communication step (by more than the
    // tolerance), each exactly as the native interface runs it.
    for (double n = 0; n < kMaxStepsPerCall; ++n) {
        const double due = DueTime(c->a, c->a.stepsRun + 1);
        if (!(due < end - kTimeTolerance)) break;
        c->ctrl.lastRunTime = c->ctrl.lastRunTime + fmu::kControlPeriod;
        c->ctrl.ControlStep(c->a.inputs, c->a.outputs);
        c->a.stepsRun = c->a.stepsRun + 1;
    }
    c->a.time = end;
    return fmi2OK;
}

fmi2Status fmi2CancelStep(fmi2Component comp)
{
    Instance* c = Enter(comp, kAnyMode, "fmi2CancelStep");
    if (c == nullptr) return fmi2Error;
    return Fail(c, "fmi2CancelStep", "no step in progress (steps run synchronously)");
}

fmi2Status fmi2GetStatus(fmi2Component comp, const fmi2StatusKind, fmi2Status*)
{
    Instance* c = Enter(comp, Bit(kStepComplete) | Bit(kTerminated), "fmi2GetStatus");
    if (c == nullptr) return fmi2Error;
    Log(c, fmi2Discard, kLogStatusWarning, "fmi2GetStatus: no asynchronous step status (steps run synchronously)");
    return fmi2Discard;
}

fmi2Status fmi2GetRealStatus(fmi2Component comp, const fmi2StatusKind s, fmi2Real* value)
{
    Instance* c = Enter(comp, Bit(kStepComplete) | Bit(kTerminated), "fmi2GetRealStatus");
    if (c == nullptr) return fmi2Error;
    if (s != fmi2LastSuccessfulTime) {
        Log(c, fmi2Discard, kLogStatusWarning, "fmi2GetRealStatus: only fmi2LastSuccessfulTime is provided");
        return fmi2Discard;
    }
    if (value == nullptr) return Fail(c, "fmi2GetRealStatus", "null value pointer");
    *value = c->a.time;
    return fmi2OK;
}

fmi2Status fmi2GetIntegerStatus(fmi2Component comp, const fmi2StatusKind, fmi2Integer*)
{
    Instance* c = Enter(comp, Bit(kStepComplete) | Bit(kTerminated), "fmi2GetIntegerStatus");
    if (c == nullptr) return fmi2Error;
    Log(c, fmi2Discard, kLogStatusWarning, "fmi2GetIntegerStatus: no integer status is provided");
    return fmi2Discard;
}

fmi2Status fmi2GetBooleanStatus(fmi2Component comp, const fmi2StatusKind s, fmi2Boolean* value)
{
    Instance* c = Enter(comp, Bit(kStepComplete) | Bit(kTerminated), "fmi2GetBooleanStatus");
    if (c == nullptr) return fmi2Error;
    if (s != fmi2Terminated) {
        Log(c, fmi2Discard, kLogStatusWarning, "fmi2GetBooleanStatus: only fmi2Terminated is provided");
        return fmi2Discard;
    }
    if (value == nullptr) return Fail(c, "fmi2GetBooleanStatus", "null value pointer");
    *value = fmi2False; // the unit never asks to end the simulation
    return fmi2OK;
}

fmi2Status fmi2GetStringStatus(fmi2Component comp, const fmi2StatusKind, fmi2String*)
{
    Instance* c = Enter(comp, Bit(kStepComplete) | Bit(kTerminated), "fmi2GetStringStatus");
    if (c == nullptr) return fmi2Error;
    Log(c, fmi2Discard, kLogStatusWarning, "fmi2GetStringStatus: no string status is provided");
    return fmi2Discard;
}

}  // extern "C"
