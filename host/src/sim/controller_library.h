// The controller library loaded at run time, as an EMT host loads it: by path, with
// dlopen(), through its plain exported entry points (or the logging variants), or as an
// IEEE/Cigre DLL-interface model.
#pragma once

#include <qm47trx/ieee_cigre_interface.h>
#include <qm47trx/qm47trx.h>

#include <array>
#include <stdexcept>
#include <string>
#include <vector>

namespace qm47host {

// How the controller is driven: its own entry points, or the IEEE/Cigre model interface
// (QM47TRX_IEEE_CIGRE), which the host calls once per 150 us control period with the same
// time gating as the native library, so both give the same records.
enum class ControllerInterface { Native, IeeeCigre };

class ControllerLibrary {
public:
    // Loads the library at `path`; `logging` selects the entry points that also write the
    // two log files into the current directory (native interface only). Throws
    // std::runtime_error on failure.
    ControllerLibrary(const std::string &path, bool logging,
                      ControllerInterface iface = ControllerInterface::Native);
    ~ControllerLibrary();
    ControllerLibrary(const ControllerLibrary &) = delete;
    ControllerLibrary &operator=(const ControllerLibrary &) = delete;

    // Creates the instance with the given arrays (they must outlive the instance).
    void create(double *inputs, double *outputs, double startTime);
    void step(double *inputs, double *outputs, double time);
    void terminate();

    const std::string &path() const { return path_; }

private:
    void loadIeeeCigre();
    void stepIeeeCigre(const double *inputs, double *outputs, double time);

    std::string path_;
    bool logging_;
    ControllerInterface iface_;
    void *module_ = nullptr;
    void *instance_ = nullptr;
    QM47InitFn init_ = nullptr;
    QM47StepFn step_ = nullptr;
    QM47TerminateFn terminate_ = nullptr;
    QM47InitLoggedFn initLogged_ = nullptr;
    QM47StepLoggedFn stepLogged_ = nullptr;
    QM47TerminateLoggedFn terminateLogged_ = nullptr;
    std::array<unsigned char, QM47TRX_PARAMETER_BYTES> parameterBlock_{};

    // IEEE/Cigre model: its entry points, the instance's blocks (owned here, as a
    // simulation program owns them) and the input elements each signal and parameter
    // carries.
    const CigreModelInfo *cigreInfo_ = nullptr;
    CigreModelFn modelFirstCall_ = nullptr, modelCheckParameters_ = nullptr, modelInitialize_ = nullptr,
                 modelOutputs_ = nullptr, modelTerminate_ = nullptr;
    CigreInstance cigre_{};
    std::vector<double> cigreInputs_, cigreOutputs_, cigreParameters_, cigreStates_;
    std::vector<int> cigreInputElements_, cigreParameterElements_;
    double cigreLastRunTime_ = 0.0;  // s reached by the control steps
    bool cigreCreated_ = false;
};

// Where qm47sim looks for the library when no path is given: next to the executable.
std::string defaultLibraryPath(ControllerInterface iface = ControllerInterface::Native);

}  // namespace qm47host
