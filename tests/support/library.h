// Loads the built controller library by path, as a simulation host does.
#pragma once

#include <stdexcept>
#include <string>

#include "qm47trx/qm47trx.h"
#include "support/platform.h"

namespace qm47test {

// Holds the library open for the object's lifetime and looks up the six entry points once in the
// constructor, so a missing one throws there and not at the first call. The function pointers must
// not be used after the object is destroyed.
class Library {
public:
    explicit Library(const char* path = QM47TRX_LIBRARY_PATH)
    {
        std::string error;
        handle_ = openLibrary(path, error);
        if (handle_ == nullptr) throw std::runtime_error(error);
        // These lookups read handle_, so they can run only after the library has been opened.
        init = symbol<QM47InitFn>("InitQM47TRX");
        step = symbol<QM47StepFn>("StepQM47TRX");
        terminate = symbol<QM47TerminateFn>("TerminateQM47TRX");
        initLogged = symbol<QM47InitLoggedFn>("InitQM47TRXDLL");
        stepLogged = symbol<QM47StepLoggedFn>("StepQM47TRXDLL");
        terminateLogged = symbol<QM47TerminateLoggedFn>("TerminateQM47TRXDLL");
    }
    ~Library() { closeLibrary(handle_); }
    // A copy would share the handle and close it a second time.
    Library(const Library&) = delete;
    Library& operator=(const Library&) = delete;

    QM47InitFn init;
    QM47StepFn step;
    QM47TerminateFn terminate;
    QM47InitLoggedFn initLogged;
    QM47StepLoggedFn stepLogged;
    QM47TerminateLoggedFn terminateLogged;

    void* handle() const { return handle_; }

private:
    template <typename F>
    F symbol(const char* name) { return requireEntryPoint<F>(handle_, name); }
    void* handle_;
};

} // namespace qm47test
