/*
 * QM47TRX_DLL: real-time controller of a grid-connected three-level NPC converter.
 *
 * Public C interface for simulation hosts. A host loads the shared library, creates
 * an instance with InitQM47TRX, calls StepQM47TRX at every one of its integration
 * steps with the simulated time, and destroys the instance with TerminateQM47TRX.
 * The controller runs at most one 150 us control step per StepQM47TRX call.
 *
 * Arrays:   ControlInputs  - at least 51 doubles (kV, kA, kW, kvar, ms, pu, Hz)
 *           ControlOutputs - at least 40 doubles, written at every control step
 * Params:   a 100-byte block owned by the host; only the logging entry points use it.
 *
 * Arguments of type qm47_word are not used by the library; they keep the host's
 * fixed argument positions (one word each, the width of a pointer) and may be 0.
 *
 * The *DLL entry points take the same argument lists and additionally log every
 * input and output vector of the first simulated second to "QM47TRXDLLinput.txt"
 * and "QM47TRXDLLoutput.txt" in the current directory.
 */
#ifndef QM47TRX_H
#define QM47TRX_H

#include <stdint.h>

#include "qm47trx/qm47trx_version.h"

#ifdef __cplusplus
extern "C" {
class QM47Ctrl;
struct LoggedInstance;
#else
typedef struct QM47Ctrl QM47Ctrl;
typedef struct LoggedInstance LoggedInstance;
#endif

/* QM47TRX_STATIC: linked as a static library (and the library's own objects on Windows,
 * whose DLL takes its export list from a module-definition file): no import or export
 * attribute. */
#if defined(QM47TRX_STATIC)
#  define QM47TRX_API
#elif defined(_WIN32)
#  if defined(QM47TRX_BUILDING_LIBRARY)
#    define QM47TRX_API __declspec(dllexport)
#  else
#    define QM47TRX_API __declspec(dllimport)
#  endif
#else
#  define QM47TRX_API __attribute__((visibility("default")))
#endif

/* One unused argument word: accepted and ignored. */
typedef intptr_t qm47_word;

enum {
    QM47TRX_INPUT_COUNT = 51,  /* elements of ControlInputs read per control step */
    QM47TRX_OUTPUT_COUNT = 40, /* elements of ControlOutputs written per control step */
    QM47TRX_PARAMETER_BYTES = 100
};

/* Creates an instance; the handle (or null) is stored through `handle` first.
 * Returns 0 on success, 1 if the allocation failed ("Instance create failed!"). */
QM47TRX_API int InitQM47TRX(QM47Ctrl **handle, qm47_word unused2, int inputCount, int outputCount,
                            qm47_word unused5, double *inputs, double *outputs, qm47_word unused8,
                            void *parameterBlock, double startTime, double unused11);

/* Runs one control step when |time - lastRunTime| >= 150 us, else returns at once.
 * Always returns 0. */
QM47TRX_API int StepQM47TRX(QM47Ctrl *handle, qm47_word unused2, double *inputs, double *outputs,
                            qm47_word unused5, void *parameterBlock, double time);

/* Prints "Instance execute completely!" and destroys the instance (null accepted). Returns 0. */
QM47TRX_API int TerminateQM47TRX(QM47Ctrl *handle);

/* Logging variants: same arguments, the handle is a LoggedInstance. */
QM47TRX_API int InitQM47TRXDLL(LoggedInstance **handle, qm47_word unused2, int inputCount,
                               int outputCount, qm47_word unused5, double *inputs, double *outputs,
                               qm47_word unused8, void *parameterBlock, double startTime,
                               double unused11);
QM47TRX_API int StepQM47TRXDLL(LoggedInstance *handle, qm47_word unused2, double *inputs,
                               double *outputs, qm47_word unused5, void *parameterBlock,
                               double time);
QM47TRX_API int TerminateQM47TRXDLL(LoggedInstance *handle);

/* Function pointer types for hosts that load the library with dlopen()/LoadLibrary(). */
typedef int (*QM47InitFn)(QM47Ctrl **, qm47_word, int, int, qm47_word, double *, double *,
                          qm47_word, void *, double, double);
typedef int (*QM47StepFn)(QM47Ctrl *, qm47_word, double *, double *, qm47_word, void *, double);
typedef int (*QM47TerminateFn)(QM47Ctrl *);
typedef int (*QM47InitLoggedFn)(LoggedInstance **, qm47_word, int, int, qm47_word, double *,
                                double *, qm47_word, void *, double, double);
typedef int (*QM47StepLoggedFn)(LoggedInstance *, qm47_word, double *, double *, qm47_word,
                                void *, double);
typedef int (*QM47TerminateLoggedFn)(LoggedInstance *);

#ifdef __cplusplus
}
#endif

#endif /* QM47TRX_H */
