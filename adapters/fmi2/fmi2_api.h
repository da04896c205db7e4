// Our declarations of the FMI 2.0 C interface, written from the standard's published
// definition: the platform types, status and kind enumerations, the callbacks an importer
// passes in, the function types of the common and co-simulation functions, and the
// C-linkage declarations of those functions as this unit exports them.
//
// Everything but the exported functions lives in namespace qm47::fmi2, so a translation
// unit may see these declarations next to another copy of the standard's types (the
// declaration test compares the two).
#pragma once

#include <cstddef>

namespace qm47::fmi2 {

// Platform types ("default" platform).
typedef void* fmi2Component;            // an instance
typedef void* fmi2ComponentEnvironment; // the importer's pointer, handed back to its callbacks
// Opaque to the importer. The unit looks the pointer up in the instance's own lists before it
// reads through it.
typedef void* fmi2FMUstate;             // a saved state
// Used as an index into fmu::Variables(). Being unsigned, it needs a check against the upper bound
// only.
typedef unsigned int fmi2ValueReference;
typedef double fmi2Real;
typedef int fmi2Integer;
// An int, not a C++ bool. The unit compares with fmi2False, so any nonzero value counts as true.
typedef int fmi2Boolean;
typedef char fmi2Char;
typedef const fmi2Char* fmi2String;
// Plain char is signed on many platforms, which is why the reading of serialised states casts each
// byte to unsigned char before shifting it.
typedef char fmi2Byte;

constexpr fmi2Boolean fmi2True = 1;
constexpr fmi2Boolean fmi2False = 0;

constexpr const char* kTypesPlatform = "default";
constexpr const char* kVersion = "2.0";

// The enumerators cross the binary interface as numbers, from fmi2OK = 0 to fmi2Pending = 5, so
// their order is fixed. The same holds for the two enumerations below.
enum fmi2Status { fmi2OK, fmi2Warning, fmi2Discard, fmi2Error, fmi2Fatal, fmi2Pending };
enum fmi2Type { fmi2ModelExchange, fmi2CoSimulation };
// The unit answers fmi2LastSuccessfulTime through fmi2GetRealStatus and fmi2Terminated through
// fmi2GetBooleanStatus; other requests get fmi2Discard.
enum fmi2StatusKind { fmi2DoStepStatus, fmi2PendingStatus, fmi2LastSuccessfulTime, fmi2Terminated };

extern "C" {

// The message is a printf format. The unit passes no further arguments, so Emit doubles each '%'
// in its finished text: "5%" is handed over as "5%%".
typedef void (*fmi2CallbackLogger)(fmi2ComponentEnvironment componentEnvironment,
                                   fmi2String instanceName, fmi2Status status,
                                   fmi2String category, fmi2String message, ...);
// Works like calloc: a count and an element size, with null on failure. The memory has to go back
// through freeMemory of the same importer, not through free or delete.
typedef void* (*fmi2CallbackAllocateMemory)(std::size_t nobj, std::size_t size);
typedef void (*fmi2CallbackFreeMemory)(void* obj);
// Meant for steps that finish asynchronously. The unit completes its steps inside fmi2DoStep and
// does not call it.
typedef void (*fmi2StepFinished)(fmi2ComponentEnvironment componentEnvironment, fmi2Status status);

// The importer fills this structure in, so member order and types are part of the binary
// interface. fmi2Instantiate requires the two memory callbacks, whereas a null logger just
// silences the messages. The instance keeps its own copy of the structure.
struct fmi2CallbackFunctions {
    fmi2CallbackLogger logger;
    fmi2CallbackAllocateMemory allocateMemory;
    fmi2CallbackFreeMemory freeMemory;
    fmi2StepFinished stepFinished;
    fmi2ComponentEnvironment componentEnvironment;
};

// Common functions.
typedef const char* fmi2GetTypesPlatformTYPE(void);
// These typedefs name function types, not pointers to functions. That lets the macro at the end
// declare functions with them; a pointer to such a function is written fmi2GetVersionTYPE*.
typedef const char* fmi2GetVersionTYPE(void);
// With nCategories equal to 0 the switch applies to all categories and the array is not read.
typedef fmi2Status fmi2SetDebugLoggingTYPE(fmi2Component c, fmi2Boolean loggingOn,
                                           std::size_t nCategories, const fmi2String categories[]);
// There is no status to return: failure shows as a null component, with the reason sent to the
// logger if there is one.
typedef fmi2Component fmi2InstantiateTYPE(fmi2String instanceName, fmi2Type fmuType,
                                          fmi2String fmuGUID, fmi2String fmuResourceLocation,
                                          const fmi2CallbackFunctions* functions,
                                          fmi2Boolean visible, fmi2Boolean loggingOn);
typedef void fmi2FreeInstanceTYPE(fmi2Component c);
// stopTime counts only if stopTimeDefined is nonzero; otherwise the unit ignores it.
typedef fmi2Status fmi2SetupExperimentTYPE(fmi2Component c, fmi2Boolean toleranceDefined,
                                           fmi2Real tolerance, fmi2Real startTime,
                                           fmi2Boolean stopTimeDefined, fmi2Real stopTime);
// Together with the next three, this moves the instance through its modes: instantiated,
// initialization, step complete, terminated. fmi2Reset leads back to instantiated from each of
// them, and a call in the wrong mode returns fmi2Error.
typedef fmi2Status fmi2EnterInitializationModeTYPE(fmi2Component c);
typedef fmi2Status fmi2ExitInitializationModeTYPE(fmi2Component c);
typedef fmi2Status fmi2TerminateTYPE(fmi2Component c);
typedef fmi2Status fmi2ResetTYPE(fmi2Component c);
// In this family the arrays run in parallel: value[i] belongs to vr[i], and both hold nvr
// elements. The unit's variables are all Real, so its Integer, Boolean and String versions accept
// only nvr = 0.
typedef fmi2Status fmi2GetRealTYPE(fmi2Component c, const fmi2ValueReference vr[], std::size_t nvr, fmi2Real value[]);
typedef fmi2Status fmi2GetIntegerTYPE(fmi2Component c, const fmi2ValueReference vr[], std::size_t nvr, fmi2Integer value[]);
typedef fmi2Status fmi2GetBooleanTYPE(fmi2Component c, const fmi2ValueReference vr[], std::size_t nvr, fmi2Boolean value[]);
typedef fmi2Status fmi2GetStringTYPE(fmi2Component c, const fmi2ValueReference vr[], std::size_t nvr, fmi2String value[]);
typedef fmi2Status fmi2SetRealTYPE(fmi2Component c, const fmi2ValueReference vr[], std::size_t nvr, const fmi2Real value[]);
typedef fmi2Status fmi2SetIntegerTYPE(fmi2Component c, const fmi2ValueReference vr[], std::size_t nvr, const fmi2Integer value[]);
typedef fmi2Status fmi2SetBooleanTYPE(fmi2Component c, const fmi2ValueReference vr[], std::size_t nvr, const fmi2Boolean value[]);
typedef fmi2Status fmi2SetStringTYPE(fmi2Component c, const fmi2ValueReference vr[], std::size_t nvr, const fmi2String value[]);
// The pointer is both input and output: if *FMUstate is null a new state is made, otherwise the
// state it names is overwritten.
typedef fmi2Status fmi2GetFMUstateTYPE(fmi2Component c, fmi2FMUstate* FMUstate);
typedef fmi2Status fmi2SetFMUstateTYPE(fmi2Component c, fmi2FMUstate FMUstate);
// Takes the address of the state pointer so that it can be set to null after freeing.
typedef fmi2Status fmi2FreeFMUstateTYPE(fmi2Component c, fmi2FMUstate* FMUstate);
typedef fmi2Status fmi2SerializedFMUstateSizeTYPE(fmi2Component c, fmi2FMUstate FMUstate, std::size_t* size);
// The size must equal what fmi2SerializedFMUstateSize reports; the unit refuses a larger buffer as
// well as a smaller one.
typedef fmi2Status fmi2SerializeFMUstateTYPE(fmi2Component c, fmi2FMUstate FMUstate,
                                             fmi2Byte serializedState[], std::size_t size);
typedef fmi2Status fmi2DeSerializeFMUstateTYPE(fmi2Component c, const fmi2Byte serializedState[],
                                               std::size_t size, fmi2FMUstate* FMUstate);
typedef fmi2Status fmi2GetDirectionalDerivativeTYPE(fmi2Component c,
                                                    const fmi2ValueReference vUnknown_ref[], std::size_t nUnknown,
                                                    const fmi2ValueReference vKnown_ref[], std::size_t nKnown,
                                                    const fmi2Real dvKnown[], fmi2Real dvUnknown[]);

// Co-simulation functions.
typedef fmi2Status fmi2SetRealInputDerivativesTYPE(fmi2Component c, const fmi2ValueReference vr[],
                                                   std::size_t nvr, const fmi2Integer order[],
                                                   const fmi2Real value[]);
typedef fmi2Status fmi2GetRealOutputDerivativesTYPE(fmi2Component c, const fmi2ValueReference vr[],
                                                    std::size_t nvr, const fmi2Integer order[],
                                                    fmi2Real value[]);
// The unit requires currentCommunicationPoint to match the time it has reached, and it does not
// use the last argument.
typedef fmi2Status fmi2DoStepTYPE(fmi2Component c, fmi2Real currentCommunicationPoint,
                                  fmi2Real communicationStepSize,
                                  fmi2Boolean noSetFMUStatePriorToCurrentPoint);
typedef fmi2Status fmi2CancelStepTYPE(fmi2Component c);
// The const on a by-value parameter is not part of the function type, so a definition matches with
// or without it.
typedef fmi2Status fmi2GetStatusTYPE(fmi2Component c, const fmi2StatusKind s, fmi2Status* value);
typedef fmi2Status fmi2GetRealStatusTYPE(fmi2Component c, const fmi2StatusKind s, fmi2Real* value);
typedef fmi2Status fmi2GetIntegerStatusTYPE(fmi2Component c, const fmi2StatusKind s, fmi2Integer* value);
typedef fmi2Status fmi2GetBooleanStatusTYPE(fmi2Component c, const fmi2StatusKind s, fmi2Boolean* value);
typedef fmi2Status fmi2GetStringStatusTYPE(fmi2Component c, const fmi2StatusKind s, fmi2String* value);

}  // extern "C"

}  // namespace qm47::fmi2

#if defined(_WIN32)
#  define QM47_FMI2_EXPORT __declspec(dllexport)
#else
// Keeps the functions visible to the importer even when the library is built with hidden
// visibility by default.
#  define QM47_FMI2_EXPORT __attribute__((visibility("default")))
#endif

// The exported functions, declared through their function types so that a definition
// with any other signature does not compile.
#define QM47_FMI2_DECLARE(name) QM47_FMI2_EXPORT qm47::fmi2::name##TYPE name;
extern "C" {
// Expands to a declaration of fmi2GetTypesPlatform with the type
// qm47::fmi2::fmi2GetTypesPlatformTYPE. The functions are declared in the global namespace with C
// linkage because importers look them up by their plain names.
QM47_FMI2_DECLARE(fmi2GetTypesPlatform)
QM47_FMI2_DECLARE(fmi2GetVersion)
QM47_FMI2_DECLARE(fmi2SetDebugLogging)
QM47_FMI2_DECLARE(fmi2Instantiate)
QM47_FMI2_DECLARE(fmi2FreeInstance)
QM47_FMI2_DECLARE(fmi2SetupExperiment)
QM47_FMI2_DECLARE(fmi2EnterInitializationMode)
QM47_FMI2_DECLARE(fmi2ExitInitializationMode)
QM47_FMI2_DECLARE(fmi2Terminate)
QM47_FMI2_DECLARE(fmi2Reset)
QM47_FMI2_DECLARE(fmi2GetReal)
QM47_FMI2_DECLARE(fmi2GetInteger)
QM47_FMI2_DECLARE(fmi2GetBoolean)
QM47_FMI2_DECLARE(fmi2GetString)
QM47_FMI2_DECLARE(fmi2SetReal)
QM47_FMI2_DECLARE(fmi2SetInteger)
QM47_FMI2_DECLARE(fmi2SetBoolean)
QM47_FMI2_DECLARE(fmi2SetString)
QM47_FMI2_DECLARE(fmi2GetFMUstate)
QM47_FMI2_DECLARE(fmi2SetFMUstate)
QM47_FMI2_DECLARE(fmi2FreeFMUstate)
QM47_FMI2_DECLARE(fmi2SerializedFMUstateSize)
QM47_FMI2_DECLARE(fmi2SerializeFMUstate)
QM47_FMI2_DECLARE(fmi2DeSerializeFMUstate)
QM47_FMI2_DECLARE(fmi2GetDirectionalDerivative)
QM47_FMI2_DECLARE(fmi2SetRealInputDerivatives)
QM47_FMI2_DECLARE(fmi2GetRealOutputDerivatives)
QM47_FMI2_DECLARE(fmi2DoStep)
QM47_FMI2_DECLARE(fmi2CancelStep)
QM47_FMI2_DECLARE(fmi2GetStatus)
QM47_FMI2_DECLARE(fmi2GetRealStatus)
QM47_FMI2_DECLARE(fmi2GetIntegerStatus)
QM47_FMI2_DECLARE(fmi2GetBooleanStatus)
QM47_FMI2_DECLARE(fmi2GetStringStatus)
}  // extern "C"
#undef QM47_FMI2_DECLARE
