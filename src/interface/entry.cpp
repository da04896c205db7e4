// Exported entry points of the controller: instance creation, time-gated stepping
// and termination.
#include <cmath>
#include <cstdio>
#include <new>

#include "qm47_ctrl.h"

namespace {
constexpr double kControlPeriod = 0.00015; // s

void printLine(const char* text)
{
    std::fputs(text, stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}
} // namespace

void QM47Ctrl::Step(const double* inputs, double* outputs, double time)
{
    // One control step once the host's time is a control period away from the time
    // the steps have reached; the steps advance by exactly one period each, so a
    // host with a longer step never catches up, and a NaN time runs nothing.
    const double d = std::fabs(time - lastRunTime);
    if (d >= kControlPeriod) {
        lastRunTime = lastRunTime + kControlPeriod;
        ControlStep(inputs, outputs);
    }
}

extern "C" {

QM47TRX_API int InitQM47TRX(QM47Ctrl** handle, qm47_word, int, int, qm47_word, double*, double*,
                            qm47_word, void*, double, double)
{
    // Value-initialisation zeroes every state variable before SetDefaults.
    QM47Ctrl* ctrl = new (std::nothrow) QM47Ctrl();
    *handle = ctrl;
    if (ctrl == nullptr) {
        printLine("Instance create failed!");
        return 1;
    }
    ctrl->SetDefaults();
    return 0;
}

QM47TRX_API int StepQM47TRX(QM47Ctrl* handle, qm47_word, double* inputs, double* outputs,
                            qm47_word, void*, double time)
{
    // A null handle (a host stepping after a failed creation) runs nothing.
    if (handle != nullptr) handle->Step(inputs, outputs, time);
    return 0;
}

QM47TRX_API int TerminateQM47TRX(QM47Ctrl* handle)
{
    printLine("Instance execute completely!");
    delete handle;
    return 0;
}

} // extern "C"
