// A stand-in for the controller library with the same entry points and a scripted
// behaviour, so that the host's own sequencing can be tested on its own: enabled from
// 0.1 s, current control from 0.2 s, disabled again from 0.3 s. While enabled it modulates
// the measured phase voltages back, so the converter voltage matches the grid.
#include <qm47trx/qm47trx.h>
#include <qm47trx/qm47trx_io.h>

#include <cstdlib>

struct QM47Ctrl {
    double lastRunTime = 0.0;
};

extern "C" {

QM47TRX_API int InitQM47TRX(QM47Ctrl **handle, qm47_word, int, int, qm47_word, double *, double *, qm47_word,
                            void *, double, double) {
    *handle = new QM47Ctrl;
    return 0;
}

QM47TRX_API int StepQM47TRX(QM47Ctrl *h, qm47_word, double *in, double *out, qm47_word, void *, double t) {
    if (std::abs(t - h->lastRunTime) < 0.00015) return 0;
    h->lastRunTime += 0.00015;
    const bool enabled = t >= 0.1 && t < 0.3;
    out[QM47_OUT_CONTROL_ENABLED] = enabled ? 1.0 : 0.0;
    out[QM47_OUT_CURRENT_CONTROL_RUNNING] = (t >= 0.2 && t < 0.3) ? 1.0 : 0.0;
    out[QM47_OUT_ALWAYS_55] = 55.0;
    const double halfDc = in[QM47_IN_DC_VOLTAGE_TOTAL] / 2.0;
    const double mean = (in[0] + in[1] + in[2]) / 3.0;
    for (int k = 0; k < 3; ++k) {
        double duty = enabled && halfDc > 0 ? (in[k] - mean) / halfDc : 0.0;
        out[QM47_OUT_COMPARE_UPPER_A + k] = enabled ? (duty > 0 ? (1.0 - duty) * 4688.0 : 4688.0) : 0.0;
        out[QM47_OUT_COMPARE_LOWER_A + k] = enabled && duty < 0 ? -duty * 4688.0 : 0.0;
        out[QM47_OUT_PHASE_DUTY_A + k] = enabled ? duty : 0.0;
    }
    return 0;
}

QM47TRX_API int TerminateQM47TRX(QM47Ctrl *h) {
    delete h;
    return 0;
}
}
