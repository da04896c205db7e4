// FMI 2.0 co-simulation importer (see fmi2_importer.h).
#include "fmi2_importer.h"

#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <set>
#include <stdexcept>

#include "support/platform.h"

#include <rapidxml.hpp>

namespace fmi2import {

// ---- The standard's function types -------------------------------------------------------
extern "C" {
typedef const char* fmi2GetTypesPlatformTYPE(void);
typedef const char* fmi2GetVersionTYPE(void);
typedef fmi2Status fmi2SetDebugLoggingTYPE(fmi2Component, fmi2Boolean, size_t, const fmi2String[]);
typedef fmi2Component fmi2InstantiateTYPE(fmi2String, fmi2Type, fmi2String, fmi2String, const fmi2CallbackFunctions*,
                                          fmi2Boolean, fmi2Boolean);
typedef void fmi2FreeInstanceTYPE(fmi2Component);
typedef fmi2Status fmi2SetupExperimentTYPE(fmi2Component, fmi2Boolean, fmi2Real, fmi2Real, fmi2Boolean, fmi2Real);
typedef fmi2Status fmi2EnterInitializationModeTYPE(fmi2Component);
typedef fmi2Status fmi2ExitInitializationModeTYPE(fmi2Component);
typedef fmi2Status fmi2TerminateTYPE(fmi2Component);
typedef fmi2Status fmi2ResetTYPE(fmi2Component);
typedef fmi2Status fmi2GetRealTYPE(fmi2Component, const fmi2ValueReference[], size_t, fmi2Real[]);
typedef fmi2Status fmi2SetRealTYPE(fmi2Component, const fmi2ValueReference[], size_t, const fmi2Real[]);
typedef fmi2Status fmi2GetFMUstateTYPE(fmi2Component, fmi2FMUstate*);
typedef fmi2Status fmi2SetFMUstateTYPE(fmi2Component, fmi2FMUstate);
typedef fmi2Status fmi2FreeFMUstateTYPE(fmi2Component, fmi2FMUstate*);
typedef fmi2Status fmi2SerializedFMUstateSizeTYPE(fmi2Component, fmi2FMUstate, size_t*);
typedef fmi2Status fmi2SerializeFMUstateTYPE(fmi2Component, fmi2FMUstate, fmi2Byte[], size_t);
typedef fmi2Status fmi2DeSerializeFMUstateTYPE(fmi2Component, const fmi2Byte[], size_t, fmi2FMUstate*);
typedef fmi2Status fmi2DoStepTYPE(fmi2Component, fmi2Real, fmi2Real, fmi2Boolean);
typedef fmi2Status fmi2CancelStepTYPE(fmi2Component);
typedef fmi2Status fmi2GetStatusTYPE(fmi2Component, const fmi2StatusKind, fmi2Status*);
typedef fmi2Status fmi2GetRealStatusTYPE(fmi2Component, const fmi2StatusKind, fmi2Real*);
}  // extern "C"

// The functions an importer of co-simulation units loads (every one the standard names for
// them must be exported, even those this importer does not call).
struct Functions {
    fmi2GetTypesPlatformTYPE* getTypesPlatform;
    fmi2GetVersionTYPE* getVersion;
    fmi2SetDebugLoggingTYPE* setDebugLogging;
    fmi2InstantiateTYPE* instantiate;
    fmi2FreeInstanceTYPE* freeInstance;
    fmi2SetupExperimentTYPE* setupExperiment;
    fmi2EnterInitializationModeTYPE* enterInitializationMode;
    fmi2ExitInitializationModeTYPE* exitInitializationMode;
    fmi2TerminateTYPE* terminate;
    fmi2ResetTYPE* reset;
    fmi2GetRealTYPE* getReal;
    fmi2SetRealTYPE* setReal;
    fmi2GetFMUstateTYPE* getFMUstate;
    fmi2SetFMUstateTYPE* setFMUstate;
    fmi2FreeFMUstateTYPE* freeFMUstate;
    fmi2SerializedFMUstateSizeTYPE* serializedFMUstateSize;
    fmi2SerializeFMUstateTYPE* serializeFMUstate;
    fmi2DeSerializeFMUstateTYPE* deSerializeFMUstate;
    fmi2DoStepTYPE* doStep;
    fmi2CancelStepTYPE* cancelStep;
    fmi2GetStatusTYPE* getStatus;
    fmi2GetRealStatusTYPE* getRealStatus;
};

namespace {

const char* const kOtherRequiredFunctions[] = {
    "fmi2GetInteger", "fmi2GetBoolean", "fmi2GetString", "fmi2SetInteger", "fmi2SetBoolean", "fmi2SetString",
    "fmi2GetDirectionalDerivative", "fmi2SetRealInputDerivatives", "fmi2GetRealOutputDerivatives",
    "fmi2GetIntegerStatus", "fmi2GetBooleanStatus", "fmi2GetStringStatus"};

void* openLibrary(const std::filesystem::path& path)
{
    std::string error;
    void* lib = qm47test::openLibrary(path.string().c_str(), error);
    if (lib == nullptr) throw std::runtime_error("cannot load " + path.string() + ": " + error);
    return lib;
}

std::string attribute(const rapidxml::xml_node<>* node, const char* name, const std::string& fallback = "")
{
    const rapidxml::xml_attribute<>* a = node->first_attribute(name);
    return a != nullptr ? std::string(a->value(), a->value_size()) : fallback;
}

bool flag(const rapidxml::xml_node<>* node, const char* name, const std::filesystem::path& file)
{
    const std::string v = attribute(node, name, "false");
    if (v == "true") return true;
    if (v == "false") return false;
    throw std::runtime_error(file.string() + ": " + name + "=\"" + v + "\" is not a boolean");
}

double number(const std::string& text, const std::string& what, const std::filesystem::path& file)
{
    char* end = nullptr;
    const double v = std::strtod(text.c_str(), &end);
    if (text.empty() || end == nullptr || *end != '\0') {
        throw std::runtime_error(file.string() + ": " + what + " \"" + text + "\" is not a number");
    }
    return v;
}

}  // namespace

const char* statusName(fmi2Status s)
{
    switch (s) {
    case fmi2OK: return "fmi2OK";
    case fmi2Warning: return "fmi2Warning";
    case fmi2Discard: return "fmi2Discard";
    case fmi2Error: return "fmi2Error";
    case fmi2Fatal: return "fmi2Fatal";
    case fmi2Pending: return "fmi2Pending";
    }
    return "unknown status";
}

const ScalarVariable& ModelDescription::variable(const std::string& name) const
{
    for (const ScalarVariable& v : variables) {
        if (v.name == name) return v;
    }
    throw std::runtime_error("the model description has no variable " + name);
}

std::vector<const ScalarVariable*> ModelDescription::withCausality(const std::string& causality) const
{
    std::vector<const ScalarVariable*> list;
    for (const ScalarVariable& v : variables) {
        if (v.causality == causality) list.push_back(&v);
    }
    return list;
}

ModelDescription readModelDescription(const std::filesystem::path& file)
{
    std::ifstream in(file, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + file.string());
    std::vector<char> text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    text.push_back('\0');
    rapidxml::xml_document<> doc;
    try {
        doc.parse<0>(text.data());
    } catch (const rapidxml::parse_error& e) {
        throw std::runtime_error(file.string() + ": not well-formed XML: " + e.what());
    }

    const rapidxml::xml_node<>* root = doc.first_node("fmiModelDescription");
    if (root == nullptr) throw std::runtime_error(file.string() + ": no fmiModelDescription element");
    ModelDescription md;
    md.fmiVersion = attribute(root, "fmiVersion");
    md.modelName = attribute(root, "modelName");
    md.guid = attribute(root, "guid");
    if (md.fmiVersion != "2.0") throw std::runtime_error(file.string() + ": fmiVersion \"" + md.fmiVersion + "\", not 2.0");
    if (md.modelName.empty() || md.guid.empty()) throw std::runtime_error(file.string() + ": no modelName or guid");

    const rapidxml::xml_node<>* cs = root->first_node("CoSimulation");
    if (cs == nullptr) throw std::runtime_error(file.string() + ": not a co-simulation unit (no CoSimulation element)");
    md.modelIdentifier = attribute(cs, "modelIdentifier");
    if (md.modelIdentifier.empty()) throw std::runtime_error(file.string() + ": CoSimulation without modelIdentifier");
    md.canHandleVariableCommunicationStepSize = flag(cs, "canHandleVariableCommunicationStepSize", file);
    md.canGetAndSetFMUstate = flag(cs, "canGetAndSetFMUstate", file);
    md.canSerializeFMUstate = flag(cs, "canSerializeFMUstate", file);
    md.canBeInstantiatedOnlyOncePerProcess = flag(cs, "canBeInstantiatedOnlyOncePerProcess", file);

    if (const rapidxml::xml_node<>* de = root->first_node("DefaultExperiment")) {
        const std::string step = attribute(de, "stepSize");
        if (!step.empty()) md.defaultStepSize = number(step, "DefaultExperiment stepSize", file);
    }
    if (const rapidxml::xml_node<>* lc = root->first_node("LogCategories")) {
        for (const rapidxml::xml_node<>* c = lc->first_node("Category"); c != nullptr; c = c->next_sibling("Category")) {
            md.logCategories.push_back(attribute(c, "name"));
        }
    }

    const rapidxml::xml_node<>* mv = root->first_node("ModelVariables");
    if (mv == nullptr) throw std::runtime_error(file.string() + ": no ModelVariables element");
    std::set<std::string> names;
    std::set<std::pair<std::string, fmi2ValueReference>> references;
    for (const rapidxml::xml_node<>* sv = mv->first_node("ScalarVariable"); sv != nullptr;
         sv = sv->next_sibling("ScalarVariable")) {
        ScalarVariable v;
        v.name = attribute(sv, "name");
        const std::string vr = attribute(sv, "valueReference");
        const double vrNumber = number(vr, "valueReference of " + v.name, file);
        if (!(vrNumber >= 0 && vrNumber <= 4294967295.0) || vrNumber != static_cast<double>(static_cast<unsigned long>(vrNumber))) {
            throw std::runtime_error(file.string() + ": valueReference of " + v.name + " is not a whole number");
        }
        v.valueReference = static_cast<fmi2ValueReference>(vrNumber);
        v.causality = attribute(sv, "causality", "local");
        v.variability = attribute(sv, "variability", "continuous");
        const rapidxml::xml_node<>* type = sv->first_node();
        if (type == nullptr) throw std::runtime_error(file.string() + ": variable " + v.name + " has no type element");
        v.type.assign(type->name(), type->name_size());
        const std::string start = attribute(type, "start");
        if (!start.empty() && v.type == "Real") v.start = number(start, "start of " + v.name, file);
        if (!names.insert(v.name).second) throw std::runtime_error(file.string() + ": variable " + v.name + " twice");
        if (!references.insert({v.type, v.valueReference}).second) {
            throw std::runtime_error(file.string() + ": value reference " + vr + " of type " + v.type + " twice");
        }
        md.variables.push_back(v);
    }
    return md;
}

std::string platformFolder()
{
#if defined(_WIN32)
    return sizeof(void*) == 8 ? "win64" : "win32";
#elif defined(__linux__)
    return sizeof(void*) == 8 ? "linux64" : "linux32";
#else
#error "no FMI 2.0 platform folder for this system"
#endif
}

Fmu::Fmu(const std::filesystem::path& unpackedDir) : dir_(std::filesystem::absolute(unpackedDir))
{
    md_ = readModelDescription(dir_ / "modelDescription.xml");
#ifdef _WIN32
    const char* extension = ".dll";
#else
    const char* extension = ".so";
#endif
    library_ = openLibrary(dir_ / "binaries" / platformFolder() / (md_.modelIdentifier + extension));
    fn_ = new Functions;
    auto load = [&](const char* name) {
        void* p = qm47test::findEntryPoint(library_, name);
        if (p == nullptr) throw std::runtime_error("the binary does not export " + std::string(name));
        return p;
    };
    try {
#define FMI2_LOAD(field, name) fn_->field = reinterpret_cast<name##TYPE*>(load(#name))
        FMI2_LOAD(getTypesPlatform, fmi2GetTypesPlatform);
        FMI2_LOAD(getVersion, fmi2GetVersion);
        FMI2_LOAD(setDebugLogging, fmi2SetDebugLogging);
        FMI2_LOAD(instantiate, fmi2Instantiate);
        FMI2_LOAD(freeInstance, fmi2FreeInstance);
        FMI2_LOAD(setupExperiment, fmi2SetupExperiment);
        FMI2_LOAD(enterInitializationMode, fmi2EnterInitializationMode);
        FMI2_LOAD(exitInitializationMode, fmi2ExitInitializationMode);
        FMI2_LOAD(terminate, fmi2Terminate);
        FMI2_LOAD(reset, fmi2Reset);
        FMI2_LOAD(getReal, fmi2GetReal);
        FMI2_LOAD(setReal, fmi2SetReal);
        FMI2_LOAD(getFMUstate, fmi2GetFMUstate);
        FMI2_LOAD(setFMUstate, fmi2SetFMUstate);
        FMI2_LOAD(freeFMUstate, fmi2FreeFMUstate);
        FMI2_LOAD(serializedFMUstateSize, fmi2SerializedFMUstateSize);
        FMI2_LOAD(serializeFMUstate, fmi2SerializeFMUstate);
        FMI2_LOAD(deSerializeFMUstate, fmi2DeSerializeFMUstate);
        FMI2_LOAD(doStep, fmi2DoStep);
        FMI2_LOAD(cancelStep, fmi2CancelStep);
        FMI2_LOAD(getStatus, fmi2GetStatus);
        FMI2_LOAD(getRealStatus, fmi2GetRealStatus);
#undef FMI2_LOAD
        for (const char* name : kOtherRequiredFunctions) load(name);
        if (std::strcmp(fn_->getVersion(), "2.0") != 0) {
            throw std::runtime_error(std::string("fmi2GetVersion says \"") + fn_->getVersion() + "\", not 2.0");
        }
        if (std::strcmp(fn_->getTypesPlatform(), "default") != 0) {
            throw std::runtime_error(std::string("fmi2GetTypesPlatform says \"") + fn_->getTypesPlatform() +
                                     "\", not default");
        }
    } catch (...) {
        delete fn_;
        qm47test::closeLibrary(library_);
        throw;
    }
}

Fmu::~Fmu()
{
    delete fn_;
    qm47test::closeLibrary(library_);
}

std::string Fmu::resourceLocation() const
{
    // file:///C:/... on Windows, file:///... elsewhere; characters outside the unreserved set
    // and '/' are percent-encoded.
    std::string path = (dir_ / "resources").generic_string();
    std::string uri = path.front() == '/' ? "file://" : "file:///";
    const char* hex = "0123456789ABCDEF";
    for (unsigned char ch : path) {
        if (std::isalnum(ch) || std::strchr("-._~/:", ch) != nullptr) {
            uri += static_cast<char>(ch);
        } else {
            uri += '%';
            uri += hex[ch >> 4];
            uri += hex[ch & 15];
        }
    }
    return uri;
}

// ---- Slave --------------------------------------------------------------------------------
namespace {
extern "C" void* allocateZeroed(size_t n, size_t size) { return std::calloc(n, size); }
extern "C" void release(void* p) { std::free(p); }
}  // namespace

void Slave::logger(fmi2ComponentEnvironment env, fmi2String instance, fmi2Status status, fmi2String category,
                   fmi2String message, ...)
{
    char text[4096];
    std::va_list args;
    va_start(args, message);
    std::vsnprintf(text, sizeof text, message != nullptr ? message : "", args);
    va_end(args);
    static_cast<Slave*>(env)->log_.push_back(
        {instance != nullptr ? instance : "", status, category != nullptr ? category : "", text});
}

Slave::Slave(const Fmu& fmu, const std::string& instanceName, bool loggingOn)
    : fmu_(fmu), callbacks_{&Slave::logger, allocateZeroed, release, nullptr, this}
{
    const std::string resources = fmu.resourceLocation();
    c_ = fmu.functions().instantiate(instanceName.c_str(), fmi2CoSimulation, fmu.description().guid.c_str(),
                                     resources.c_str(), &callbacks_, fmi2False, loggingOn ? fmi2True : fmi2False);
    if (c_ == nullptr) {
        throw std::runtime_error("fmi2Instantiate returned no instance" +
                                 (log_.empty() ? std::string() : ": " + log_.back().message));
    }
}

Slave::~Slave()
{
    if (initialized_ && !terminated_) fmu_.functions().terminate(c_);
    fmu_.functions().freeInstance(c_);
}

void Slave::check(fmi2Status s, const char* call) const
{
    if (s == fmi2OK) return;
    std::string text = std::string(call) + " answered " + statusName(s);
    if (!log_.empty()) text += ": " + log_.back().message;
    throw std::runtime_error(text);
}

void Slave::setDebugLogging(bool on, const std::vector<std::string>& categories)
{
    std::vector<fmi2String> names;
    for (const std::string& c : categories) names.push_back(c.c_str());
    check(fmu_.functions().setDebugLogging(c_, on ? fmi2True : fmi2False, names.size(),
                                           names.empty() ? nullptr : names.data()),
          "fmi2SetDebugLogging");
}

void Slave::setupExperiment(double startTime, std::optional<double> stopTime)
{
    check(fmu_.functions().setupExperiment(c_, fmi2False, 0.0, startTime, stopTime ? fmi2True : fmi2False,
                                           stopTime.value_or(0.0)),
          "fmi2SetupExperiment");
}

void Slave::enterInitializationMode() { check(fmu_.functions().enterInitializationMode(c_), "fmi2EnterInitializationMode"); }

void Slave::exitInitializationMode()
{
    check(fmu_.functions().exitInitializationMode(c_), "fmi2ExitInitializationMode");
    initialized_ = true;
}

void Slave::setReal(const std::vector<fmi2ValueReference>& vr, const std::vector<double>& values)
{
    if (vr.size() != values.size()) throw std::logic_error("setReal: as many values as references");
    check(fmu_.functions().setReal(c_, vr.data(), vr.size(), values.data()), "fmi2SetReal");
}

std::vector<double> Slave::getReal(const std::vector<fmi2ValueReference>& vr) const
{
    std::vector<double> values(vr.size());
    check(fmu_.functions().getReal(c_, vr.data(), vr.size(), values.data()), "fmi2GetReal");
    return values;
}

fmi2Status Slave::doStep(double t, double h, bool noSetPrior)
{
    const fmi2Status s = fmu_.functions().doStep(c_, t, h, noSetPrior ? fmi2True : fmi2False);
    if (s == fmi2Pending) throw std::runtime_error("fmi2DoStep answered fmi2Pending, which this importer never asks for");
    return s;
}

void Slave::terminate()
{
    check(fmu_.functions().terminate(c_), "fmi2Terminate");
    terminated_ = true;
}

fmi2FMUstate Slave::getState()
{
    fmi2FMUstate s = nullptr;
    check(fmu_.functions().getFMUstate(c_, &s), "fmi2GetFMUstate");
    return s;
}

void Slave::setState(fmi2FMUstate s) { check(fmu_.functions().setFMUstate(c_, s), "fmi2SetFMUstate"); }

void Slave::freeState(fmi2FMUstate& s) { check(fmu_.functions().freeFMUstate(c_, &s), "fmi2FreeFMUstate"); }

std::vector<char> Slave::serialize(fmi2FMUstate s) const
{
    size_t size = 0;
    check(fmu_.functions().serializedFMUstateSize(c_, s, &size), "fmi2SerializedFMUstateSize");
    std::vector<char> bytes(size);
    check(fmu_.functions().serializeFMUstate(c_, s, bytes.data(), size), "fmi2SerializeFMUstate");
    return bytes;
}

fmi2FMUstate Slave::deserialize(const std::vector<char>& bytes)
{
    fmi2FMUstate s = nullptr;
    check(fmu_.functions().deSerializeFMUstate(c_, bytes.data(), bytes.size(), &s), "fmi2DeSerializeFMUstate");
    return s;
}

}  // namespace fmi2import
