// Stand-ins for the controller that turn the converter into a known passive network, for
// checking measurements against closed-form impedances. Built twice:
//   HELD_BRIDGE: enabled with current control from the first step and every phase held at
//                the DC midpoint (bridge voltage 0), so the LCL filter is seen from the grid;
//   otherwise:   disabled all along, so the bridge is blocked and the contactor stays open.
#include <qm47trx/qm47trx.h>
#include <qm47trx/qm47trx_io.h>

struct QM47Ctrl {
    int unused = 0;
};

extern "C" {

QM47TRX_API int InitQM47TRX(QM47Ctrl **handle, qm47_word, int, int, qm47_word, double *, double *, qm47_word,
                            void *, double, double) {
    *handle = new QM47Ctrl;
    return 0;
}

QM47TRX_API int StepQM47TRX(QM47Ctrl *, qm47_word, double *, double *out, qm47_word, void *, double) {
#ifdef HELD_BRIDGE
    const double on = 1.0;
#else
    const double on = 0.0;
#endif
    out[QM47_OUT_CONTROL_ENABLED] = on;
    out[QM47_OUT_CURRENT_CONTROL_RUNNING] = on;
    for (int k = 0; k < 3; ++k) {
        out[QM47_OUT_COMPARE_UPPER_A + k] = on * 4688.0;  // never at P
        out[QM47_OUT_COMPARE_LOWER_A + k] = 0.0;          // never at N
    }
    return 0;
}

QM47TRX_API int TerminateQM47TRX(QM47Ctrl *h) {
    delete h;
    return 0;
}
}
