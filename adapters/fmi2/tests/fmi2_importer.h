// An FMI 2.0 co-simulation importer of our own, written from the standard's published text
// (the C types and functions of its chapter 2 and 4, the model description schema's
// attributes, the co-simulation state machine) and independent of the unit's own
// declarations: it reads an unpacked FMU as importers do — modelDescription.xml, then
// binaries/<platform>/<modelIdentifier>.so (or .dll) — loads the functions by their
// standard names and drives instances through the calling sequence the standard allows.
// Every call's status is checked; a call that does not answer fmi2OK throws with the call's
// name and the unit's last logged message.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace fmi2import {

// ---- The standard's C types ("default" platform) -------------------------------------
extern "C" {
typedef void* fmi2Component;
typedef void* fmi2ComponentEnvironment;
typedef void* fmi2FMUstate;
typedef unsigned int fmi2ValueReference;
typedef double fmi2Real;
typedef int fmi2Integer;
typedef int fmi2Boolean;
typedef char fmi2Char;
typedef const fmi2Char* fmi2String;
typedef char fmi2Byte;

typedef enum { fmi2OK, fmi2Warning, fmi2Discard, fmi2Error, fmi2Fatal, fmi2Pending } fmi2Status;
typedef enum { fmi2ModelExchange, fmi2CoSimulation } fmi2Type;
typedef enum { fmi2DoStepStatus, fmi2PendingStatus, fmi2LastSuccessfulTime, fmi2Terminated } fmi2StatusKind;

typedef void (*fmi2CallbackLogger)(fmi2ComponentEnvironment, fmi2String, fmi2Status, fmi2String, fmi2String, ...);
typedef void* (*fmi2CallbackAllocateMemory)(size_t, size_t);
typedef void (*fmi2CallbackFreeMemory)(void*);
typedef void (*fmi2StepFinished)(fmi2ComponentEnvironment, fmi2Status);

typedef struct {
    const fmi2CallbackLogger logger;
    const fmi2CallbackAllocateMemory allocateMemory;
    const fmi2CallbackFreeMemory freeMemory;
    const fmi2StepFinished stepFinished;
    const fmi2ComponentEnvironment componentEnvironment;
} fmi2CallbackFunctions;
}  // extern "C"

constexpr fmi2Boolean fmi2True = 1;
constexpr fmi2Boolean fmi2False = 0;

const char* statusName(fmi2Status s);

// ---- The model description ------------------------------------------------------------
struct ScalarVariable {
    std::string name;
    fmi2ValueReference valueReference = 0;
    std::string causality;   // parameter, calculatedParameter, input, output, local, independent
    std::string variability; // constant, fixed, tunable, discrete, continuous
    std::string type;        // Real, Integer, Boolean, String, Enumeration
    std::optional<double> start;
};

struct ModelDescription {
    std::string fmiVersion, modelName, guid;
    std::string modelIdentifier; // of the CoSimulation element
    bool canHandleVariableCommunicationStepSize = false;
    bool canGetAndSetFMUstate = false;
    bool canSerializeFMUstate = false;
    bool canBeInstantiatedOnlyOncePerProcess = false;
    std::optional<double> defaultStepSize;
    std::vector<std::string> logCategories;
    std::vector<ScalarVariable> variables;

    // The variable of this name; throws if there is none.
    const ScalarVariable& variable(const std::string& name) const;
    std::vector<const ScalarVariable*> withCausality(const std::string& causality) const;
};

// Reads and checks modelDescription.xml (FMI 2.0, co-simulation, unique names and value
// references); throws std::runtime_error naming the file and what is wrong.
ModelDescription readModelDescription(const std::filesystem::path& file);

// The binaries/ folder of this platform: linux64, linux32, win64 or win32.
std::string platformFolder();

// ---- An unpacked FMU: its description and its loaded binary -------------------------------
struct Functions;

class Fmu {
public:
    explicit Fmu(const std::filesystem::path& unpackedDir);
    ~Fmu();
    Fmu(const Fmu&) = delete;
    Fmu& operator=(const Fmu&) = delete;

    const ModelDescription& description() const { return md_; }
    const Functions& functions() const { return *fn_; }
    const std::filesystem::path& directory() const { return dir_; }
    std::string resourceLocation() const; // file URI of resources/

private:
    std::filesystem::path dir_;
    ModelDescription md_;
    void* library_ = nullptr;
    Functions* fn_ = nullptr;
};

struct LogMessage {
    std::string instance;
    fmi2Status status;
    std::string category;
    std::string message;
};

// ---- One co-simulation instance ---------------------------------------------------------
// Created by fmi2Instantiate; the destructor calls fmi2Terminate where the state machine
// asks for it and then fmi2FreeInstance.
class Slave {
public:
    Slave(const Fmu& fmu, const std::string& instanceName, bool loggingOn);
    ~Slave();
    Slave(const Slave&) = delete;
    Slave& operator=(const Slave&) = delete;

    void setDebugLogging(bool on, const std::vector<std::string>& categories);
    void setupExperiment(double startTime, std::optional<double> stopTime);
    void enterInitializationMode();
    void exitInitializationMode();
    void setReal(const std::vector<fmi2ValueReference>& vr, const std::vector<double>& values);
    std::vector<double> getReal(const std::vector<fmi2ValueReference>& vr) const;
    // fmi2DoStep(t, h, noSetFMUStatePriorToCurrentPoint); returns the status, throws on none.
    fmi2Status doStep(double t, double h, bool noSetPrior = true);
    void terminate();

    // Saved states.
    fmi2FMUstate getState();
    void setState(fmi2FMUstate s);
    void freeState(fmi2FMUstate& s);
    std::vector<char> serialize(fmi2FMUstate s) const;
    fmi2FMUstate deserialize(const std::vector<char>& bytes);

    const std::vector<LogMessage>& log() const { return log_; }
    void clearLog() { log_.clear(); }

private:
    void check(fmi2Status s, const char* call) const;
    static void logger(fmi2ComponentEnvironment env, fmi2String instance, fmi2Status status, fmi2String category,
                       fmi2String message, ...);

    const Fmu& fmu_;
    fmi2CallbackFunctions callbacks_;
    fmi2Component c_ = nullptr;
    bool initialized_ = false, terminated_ = false;
    std::vector<LogMessage> log_;
};

}  // namespace fmi2import
