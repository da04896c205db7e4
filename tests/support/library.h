// Loads the built controller library by path, as a simulation host does.
#pragma once

#include <dlfcn.h>

#include <stdexcept>
#include <string>

#include "qm47trx/qm47trx.h"

namespace qm47test {

class Library {
public:
    explicit Library(const char* path = QM47TRX_LIBRARY_PATH)
    {
        handle_ = dlopen(path, RTLD_NOW | RTLD_LOCAL);
        if (handle_ == nullptr) throw std::runtime_error(std::string("dlopen failed: ") + dlerror());
        init = symbol<QM47InitFn>("InitQM47TRX");
        step = symbol<QM47StepFn>("StepQM47TRX");
        terminate = symbol<QM47TerminateFn>("TerminateQM47TRX");
        initLogged = symbol<QM47InitLoggedFn>("InitQM47TRXDLL");
        stepLogged = symbol<QM47StepLoggedFn>("StepQM47TRXDLL");
        terminateLogged = symbol<QM47TerminateLoggedFn>("TerminateQM47TRXDLL");
    }
    ~Library() { dlclose(handle_); }
    Library(const Library&) = delete;
    Library& operator=(const Library&) = delete;

    QM47InitFn init;
    QM47StepFn step;
    QM47TerminateFn terminate;
    QM47InitLoggedFn initLogged;
    QM47StepLoggedFn stepLogged;
    QM47TerminateLoggedFn terminateLogged;

private:
    template <typename F>
    F symbol(const char* name)
    {
        void* p = dlsym(handle_, name);
        if (p == nullptr) throw std::runtime_error(std::string("missing entry point ") + name);
        return reinterpret_cast<F>(p);
    }
    void* handle_;
};

} // namespace qm47test
