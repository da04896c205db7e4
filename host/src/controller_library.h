// The controller library loaded at run time, as an EMT host loads it: by path, with
// dlopen(), through its plain exported entry points (or the logging variants).
#pragma once

#include <qm47trx/qm47trx.h>

#include <array>
#include <stdexcept>
#include <string>

namespace qm47host {

class ControllerLibrary {
public:
    // Loads the library at `path`; `logging` selects the entry points that also write the
    // two log files into the current directory. Throws std::runtime_error on failure.
    ControllerLibrary(const std::string &path, bool logging);
    ~ControllerLibrary();
    ControllerLibrary(const ControllerLibrary &) = delete;
    ControllerLibrary &operator=(const ControllerLibrary &) = delete;

    // Creates the instance with the given arrays (they must outlive the instance).
    void create(double *inputs, double *outputs, double startTime);
    void step(double *inputs, double *outputs, double time);
    void terminate();

    const std::string &path() const { return path_; }

private:
    std::string path_;
    bool logging_;
    void *module_ = nullptr;
    void *instance_ = nullptr;
    QM47InitFn init_ = nullptr;
    QM47StepFn step_ = nullptr;
    QM47TerminateFn terminate_ = nullptr;
    QM47InitLoggedFn initLogged_ = nullptr;
    QM47StepLoggedFn stepLogged_ = nullptr;
    QM47TerminateLoggedFn terminateLogged_ = nullptr;
    std::array<unsigned char, QM47TRX_PARAMETER_BYTES> parameterBlock_{};
};

// Where qm47sim looks for the library when no path is given: next to the executable.
std::string defaultLibraryPath();

}  // namespace qm47host
