#include "sim/controller_library.h"

#include <dlfcn.h>
#include <unistd.h>

#include <qm47trx/qm47trx_io.h>

#include <climits>
#include <cmath>
#include <fmt/format.h>

namespace qm47host {

namespace {
void *symbol(void *module, const char *name, const std::string &path) {
    dlerror();
    void *s = dlsym(module, name);
    if (!s) throw std::runtime_error(fmt::format("{}: entry point {} not found", path, name));
    return s;
}
}  // namespace

ControllerLibrary::ControllerLibrary(const std::string &path, bool logging, ControllerInterface iface)
    : path_(path), logging_(logging), iface_(iface) {
    if (iface_ == ControllerInterface::IeeeCigre && logging_)
        throw std::runtime_error("the logging entry points belong to the native interface");
    module_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!module_) {
        const char *err = dlerror();
        throw std::runtime_error(fmt::format("cannot load the controller library: {}", err ? err : path));
    }
    if (iface_ == ControllerInterface::IeeeCigre) {
        loadIeeeCigre();
    } else if (logging_) {
        initLogged_ = reinterpret_cast<QM47InitLoggedFn>(symbol(module_, "InitQM47TRXDLL", path));
        stepLogged_ = reinterpret_cast<QM47StepLoggedFn>(symbol(module_, "StepQM47TRXDLL", path));
        terminateLogged_ = reinterpret_cast<QM47TerminateLoggedFn>(symbol(module_, "TerminateQM47TRXDLL", path));
    } else {
        init_ = reinterpret_cast<QM47InitFn>(symbol(module_, "InitQM47TRX", path));
        step_ = reinterpret_cast<QM47StepFn>(symbol(module_, "StepQM47TRX", path));
        terminate_ = reinterpret_cast<QM47TerminateFn>(symbol(module_, "TerminateQM47TRX", path));
    }
}

ControllerLibrary::~ControllerLibrary() {
    terminate();
    if (module_) dlclose(module_);
}

void ControllerLibrary::create(double *inputs, double *outputs, double startTime) {
    if (iface_ == ControllerInterface::IeeeCigre) {
        // The program's part of a model's start: blocks filled, first call, parameter
        // check, initialisation. The outputs start as the host holds them.
        for (size_t i = 0; i < cigreParameterElements_.size(); ++i)
            cigreParameters_[i] = inputs[cigreParameterElements_[i]];
        for (size_t i = 0; i < cigreInputElements_.size(); ++i) cigreInputs_[i] = inputs[cigreInputElements_[i]];
        std::copy(outputs, outputs + QM47TRX_OUTPUT_COUNT, cigreOutputs_.begin());
        cigre_.Time = startTime;
        cigreLastRunTime_ = 0.0;
        const CigreModelFn calls[] = {modelFirstCall_, modelCheckParameters_, modelInitialize_};
        const char *names[] = {"Model_FirstCall", "Model_CheckParameters", "Model_Initialize"};
        for (int k = 0; k < 3; ++k) {
            const int rc = calls[k](&cigre_);
            if (rc == CIGRE_RETURN_ERROR)
                throw std::runtime_error(fmt::format("{}: {}", names[k], cigre_.LastErrorMessage));
            // A parameter check's message is a parameter the model refused: nothing runs on it.
            if (rc == CIGRE_RETURN_MESSAGE && calls[k] == modelCheckParameters_)
                throw std::runtime_error(
                    fmt::format("{}: {}; nothing was run", names[k], cigre_.LastGeneralMessage));
            if (rc == CIGRE_RETURN_MESSAGE)
                fmt::print(stderr, "qm47sim: {}: {}\n", names[k], cigre_.LastGeneralMessage);
        }
        cigreCreated_ = true;
        return;
    }
    int rc;
    if (logging_) {
        LoggedInstance *h = nullptr;
        rc = initLogged_(&h, 0, QM47TRX_INPUT_COUNT, QM47TRX_OUTPUT_COUNT, 0, inputs, outputs, 0,
                         parameterBlock_.data(), startTime, 0.0);
        instance_ = h;
    } else {
        QM47Ctrl *h = nullptr;
        rc = init_(&h, 0, QM47TRX_INPUT_COUNT, QM47TRX_OUTPUT_COUNT, 0, inputs, outputs, 0,
                   parameterBlock_.data(), startTime, 0.0);
        instance_ = h;
    }
    if (rc != 0 || !instance_) throw std::runtime_error("the controller library could not create an instance");
}

void ControllerLibrary::step(double *inputs, double *outputs, double time) {
    if (iface_ == ControllerInterface::IeeeCigre)
        stepIeeeCigre(inputs, outputs, time);
    else if (logging_)
        stepLogged_(static_cast<LoggedInstance *>(instance_), 0, inputs, outputs, 0, parameterBlock_.data(), time);
    else
        step_(static_cast<QM47Ctrl *>(instance_), 0, inputs, outputs, 0, parameterBlock_.data(), time);
}

void ControllerLibrary::terminate() {
    if (cigreCreated_) {
        modelTerminate_(&cigre_);
        cigreCreated_ = false;
    }
    if (!instance_) return;
    if (logging_) terminateLogged_(static_cast<LoggedInstance *>(instance_));
    else terminate_(static_cast<QM47Ctrl *>(instance_));
    instance_ = nullptr;
}

void ControllerLibrary::loadIeeeCigre() {
    const auto getInfo = reinterpret_cast<CigreGetInfoFn>(symbol(module_, "Model_GetInfo", path_));
    modelFirstCall_ = reinterpret_cast<CigreModelFn>(symbol(module_, "Model_FirstCall", path_));
    modelCheckParameters_ = reinterpret_cast<CigreModelFn>(symbol(module_, "Model_CheckParameters", path_));
    modelInitialize_ = reinterpret_cast<CigreModelFn>(symbol(module_, "Model_Initialize", path_));
    modelOutputs_ = reinterpret_cast<CigreModelFn>(symbol(module_, "Model_Outputs", path_));
    modelTerminate_ = reinterpret_cast<CigreModelFn>(symbol(module_, "Model_Terminate", path_));
    cigreInfo_ = getInfo();

    // The model's signals are the measured and command elements of the native input array
    // in element order (the ignored elements and the settings left out), its parameters
    // the rating and the protection and ride-through settings in element order.
    for (int e = 0; e < QM47TRX_INPUT_COUNT; ++e) {
        const bool ignored = e == QM47_IN_UNUSED_14 || e == QM47_IN_UNUSED_23 || e == QM47_IN_UNUSED_24;
        const bool setting = e == QM47_IN_RATED_VOLTAGE || e == QM47_IN_RATED_POWER || e >= QM47_IN_UNDER_VOLTAGE_LEVEL1;
        if (setting) cigreParameterElements_.push_back(e);
        else if (!ignored) cigreInputElements_.push_back(e);
    }
    const CigreModelInfo &m = *cigreInfo_;
    bool allReal = true;
    for (int i = 0; i < m.NumInputPorts; ++i) allReal = allReal && m.InputPortsInfo[i].DataType == CIGRE_REAL64;
    for (int i = 0; i < m.NumOutputPorts; ++i) allReal = allReal && m.OutputPortsInfo[i].DataType == CIGRE_REAL64;
    for (int i = 0; i < m.NumParameters; ++i) allReal = allReal && m.ParametersInfo[i].DataType == CIGRE_REAL64;
    if (m.NumInputPorts != static_cast<int>(cigreInputElements_.size()) ||
        m.NumParameters != static_cast<int>(cigreParameterElements_.size()) ||
        m.NumOutputPorts != QM47TRX_OUTPUT_COUNT || !allReal || m.FixedStepBaseSampleTime != 0.00015)
        throw std::runtime_error(fmt::format("{}: not the converter controller's IEEE/Cigre model "
                                             "({} inputs, {} outputs, {} parameters, sample time {} s)",
                                             path_, m.NumInputPorts, m.NumOutputPorts, m.NumParameters,
                                             m.FixedStepBaseSampleTime));
    cigreInputs_.assign(m.NumInputPorts, 0.0);
    cigreOutputs_.assign(m.NumOutputPorts, 0.0);
    cigreParameters_.assign(m.NumParameters, 0.0);
    cigreStates_.assign(m.NumDoubleStates, 0.0);
    cigre_.ExternalInputs = cigreInputs_.data();
    cigre_.ExternalOutputs = cigreOutputs_.data();
    cigre_.Parameters = cigreParameters_.data();
    cigre_.SimTool_EMT_RMS_Mode = 1;
    cigre_.DoubleStates = cigreStates_.data();
}

void ControllerLibrary::stepIeeeCigre(const double *inputs, double *outputs, double time) {
    // The model runs one control step per call; the host calls it once its time is a
    // control period past the time the steps have reached, exactly as the native library
    // gates its own steps, and leaves its output array alone in between.
    const double period = cigreInfo_->FixedStepBaseSampleTime;
    if (!(std::fabs(time - cigreLastRunTime_) >= period)) return;
    cigreLastRunTime_ = cigreLastRunTime_ + period;
    for (size_t i = 0; i < cigreInputElements_.size(); ++i) cigreInputs_[i] = inputs[cigreInputElements_[i]];
    for (size_t i = 0; i < cigreParameterElements_.size(); ++i)
        cigreParameters_[i] = inputs[cigreParameterElements_[i]];
    cigre_.Time = time;
    if (modelOutputs_(&cigre_) == CIGRE_RETURN_ERROR)
        throw std::runtime_error(fmt::format("Model_Outputs: {}", cigre_.LastErrorMessage));
    std::copy(cigreOutputs_.begin(), cigreOutputs_.end(), outputs);
}

std::string defaultLibraryPath(ControllerInterface iface) {
    char buf[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", buf, sizeof(buf) - 1);
    std::string dir = ".";
    if (n > 0) {
        buf[n] = '\0';
        dir = buf;
        const auto slash = dir.rfind('/');
        dir = slash == std::string::npos ? "." : dir.substr(0, slash);
    }
    return dir + (iface == ControllerInterface::IeeeCigre ? "/QM47TRX_IEEE_CIGRE.so" : "/QM47TRX_DLL.so");
}

}  // namespace qm47host
