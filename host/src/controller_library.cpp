/*
 * Loads the controller library at run time and drives one controller instance through its C entry
 * points. The logging flag given at construction selects one of two entry point sets, and every
 * later call follows that choice. The order is create, step as often as needed, then terminate,
 * which the destructor also runs.
 */
#include "controller_library.h"

#include <dlfcn.h>
#include <unistd.h>

#include <climits>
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

ControllerLibrary::ControllerLibrary(const std::string &path, bool logging)
    : path_(path), logging_(logging) {
    // RTLD_NOW makes unresolved symbols fail here rather than in the middle of a run.
    module_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!module_) {
        const char *err = dlerror();
        throw std::runtime_error(fmt::format("cannot load the controller library: {}", err ? err : path));
    }
    if (logging_) {
        initLogged_ = reinterpret_cast<QM47InitLoggedFn>(symbol(module_, "InitQM47TRXDLL", path));
        stepLogged_ = reinterpret_cast<QM47StepLoggedFn>(symbol(module_, "StepQM47TRXDLL", path));
        terminateLogged_ = reinterpret_cast<QM47TerminateLoggedFn>(symbol(module_, "TerminateQM47TRXDLL", path));
    } else {
        init_ = reinterpret_cast<QM47InitFn>(symbol(module_, "InitQM47TRX", path));
        step_ = reinterpret_cast<QM47StepFn>(symbol(module_, "StepQM47TRX", path));
        terminate_ = reinterpret_cast<QM47TerminateFn>(symbol(module_, "TerminateQM47TRX", path));
    }
}

// The instance has to end before the library is unloaded, because its termination code lives
// there.
ControllerLibrary::~ControllerLibrary() {
    terminate();
    if (module_) dlclose(module_);
}

void ControllerLibrary::create(double *inputs, double *outputs, double startTime) {
    int rc;
    if (logging_) {
        LoggedInstance *h = nullptr;
        rc = initLogged_(&h, 0, QM47TRX_INPUT_COUNT, QM47TRX_OUTPUT_COUNT, 0, inputs, outputs, 0,
                         parameterBlock_.data(), startTime, 0.0);
        // Stored before the result is checked, so a handle returned along with an error code can
        // still be terminated.
        instance_ = h;
    } else {
        QM47Ctrl *h = nullptr;
        rc = init_(&h, 0, QM47TRX_INPUT_COUNT, QM47TRX_OUTPUT_COUNT, 0, inputs, outputs, 0,
                   parameterBlock_.data(), startTime, 0.0);
        instance_ = h;
    }
    if (rc != 0 || !instance_) throw std::runtime_error("the controller library could not create an instance");
}

// Needs a successful create first, as the handle is not checked here. The cast back is valid
// because logging_ also chose the type stored.
void ControllerLibrary::step(double *inputs, double *outputs, double time) {
    if (logging_)
        stepLogged_(static_cast<LoggedInstance *>(instance_), 0, inputs, outputs, 0, parameterBlock_.data(), time);
    else
        step_(static_cast<QM47Ctrl *>(instance_), 0, inputs, outputs, 0, parameterBlock_.data(), time);
}

void ControllerLibrary::terminate() {
    if (!instance_) return;
    if (logging_) terminateLogged_(static_cast<LoggedInstance *>(instance_));
    else terminate_(static_cast<QM47Ctrl *>(instance_));
    // Clearing the handle makes a second call, such as the destructor's, do nothing.
    instance_ = nullptr;
}

std::string defaultLibraryPath() {
    char buf[PATH_MAX];
    // readlink adds no terminator, so one byte is kept free for it.
    const ssize_t n = readlink("/proc/self/exe", buf, sizeof(buf) - 1);
    std::string dir = ".";
    if (n > 0) {
        buf[n] = '\0';
        dir = buf;
        const auto slash = dir.rfind('/');
        // An executable at /opt/sim/host gives /opt/sim. If the link cannot be read, the current
        // directory is used.
        dir = slash == std::string::npos ? "." : dir.substr(0, slash);
    }
    return dir + "/QM47TRX_DLL.so";
}

}  // namespace qm47host
