// Exported entry points of the controller as an IEEE/Cigre DLL-interface model.
//
// The simulation program owns every block of an instance; the model keeps nothing of its
// own between calls. The controller state lives in DoubleStates[1..]: a call copies it
// into a controller on the stack, runs one control step and copies it back, so a program
// may save, restore and multiply instances by copying their arrays. The last element is
// the checksum of the controller state, written as the state is copied out and checked as
// it is copied in: a state changed outside the model is refused, never stepped. Messages go through
// LastGeneralMessage and LastErrorMessage (set by every call), never to standard output.
#include <cmath>
#include <cstdio>
#include <cstring>

#include "model_description.h"
#include "qm47trx/qm47trx.h"
#include "signals/signal_table.h"
#include "state_checksum.h"

#if defined(_WIN32)
#  define QM47_CIGRE_EXPORT extern "C" // exported by name through exports.def
#else
#  define QM47_CIGRE_EXPORT extern "C" __attribute__((visibility("default")))
#endif

namespace {

using namespace qm47::cigre;

int32_t reply(CigreInstance* instance, int32_t code, const char* message)
{
    instance->LastGeneralMessage = code == CIGRE_RETURN_MESSAGE ? message : "";
    instance->LastErrorMessage = code == CIGRE_RETURN_ERROR ? message : "";
    return code;
}

// A fresh controller, as the native interface creates one, behind the layout number.
void writeInitialState(double* states)
{
    QM47Ctrl fresh{}; // value-initialised: every state variable 0
    fresh.SetDefaults();
    states[0] = kStateLayout;
    std::memcpy(states + 1, &fresh.State(), sizeof(ControllerState));
    states[kChecksumElement] = qm47::StateChecksum(states + 1, kControllerStateDoubles);
}

// Why a DoubleStates block whose checksum does not match is refused; names the first
// element that is not finite, if there is one.
const char* damagedStateMessage(const double* states)
{
    thread_local char text[240];
    for (int i = 1; i < kChecksumElement; ++i) {
        if (!std::isfinite(states[i])) {
            std::snprintf(text, sizeof text, "DoubleStates was changed outside the model since its last call "
                          "(DoubleStates[%d] = %s, and the checksum in DoubleStates[%d] does not match): "
                          "restore a state saved whole, or call Model_Initialize", i,
                          std::isnan(states[i]) ? "NaN" : states[i] > 0 ? "+inf" : "-inf", kChecksumElement);
            return text;
        }
    }
    std::snprintf(text, sizeof text, "DoubleStates was changed outside the model since its last call (the "
                  "checksum in DoubleStates[%d] does not match): restore a state saved whole, or call "
                  "Model_Initialize", kChecksumElement);
    return text;
}

} // namespace

QM47_CIGRE_EXPORT const CigreModelInfo* CIGRE_CALL Model_GetInfo(void) { return &ModelInfo(); }

QM47_CIGRE_EXPORT int32_t CIGRE_CALL Model_FirstCall(CigreInstance* instance)
{
    if (instance == nullptr) return CIGRE_RETURN_ERROR;
    if (instance->DoubleStates == nullptr) {
        return reply(instance, CIGRE_RETURN_ERROR, "the instance has no DoubleStates array");
    }
    writeInitialState(instance->DoubleStates);
    return reply(instance, CIGRE_RETURN_OK, "");
}

QM47_CIGRE_EXPORT int32_t CIGRE_CALL Model_CheckParameters(CigreInstance* instance)
{
    if (instance == nullptr) return CIGRE_RETURN_ERROR;
    if (instance->Parameters == nullptr) {
        return reply(instance, CIGRE_RETURN_ERROR, "the instance has no Parameters block");
    }
    const CheckResult r = CheckParameterValues(static_cast<const double*>(instance->Parameters));
    return reply(instance, r.code, r.message);
}

QM47_CIGRE_EXPORT int32_t CIGRE_CALL Model_Initialize(CigreInstance* instance)
{
    // Any number of calls leave the same starting state (a program may hold the model at
    // its initial conditions). The outputs stay as the program set them until the first
    // control step.
    if (instance == nullptr) return CIGRE_RETURN_ERROR;
    if (instance->DoubleStates == nullptr) {
        return reply(instance, CIGRE_RETURN_ERROR, "the instance has no DoubleStates array");
    }
    writeInitialState(instance->DoubleStates);
    return reply(instance, CIGRE_RETURN_OK, "");
}

QM47_CIGRE_EXPORT int32_t CIGRE_CALL Model_Outputs(CigreInstance* instance)
{
    if (instance == nullptr) return CIGRE_RETURN_ERROR;
    double* states = instance->DoubleStates;
    const double* u = static_cast<const double*>(instance->ExternalInputs);
    const double* p = static_cast<const double*>(instance->Parameters);
    double* y = static_cast<double*>(instance->ExternalOutputs);
    if (states == nullptr || u == nullptr || p == nullptr || y == nullptr) {
        return reply(instance, CIGRE_RETURN_ERROR, "the instance lacks one of its blocks (inputs, outputs, "
                                                   "parameters, DoubleStates)");
    }
    if (states[0] != kStateLayout) {
        return reply(instance, CIGRE_RETURN_ERROR, "DoubleStates holds no state of this model build: call "
                                                   "Model_Initialize first, or restore a state saved by the same build");
    }

    // The native input array: signals and parameters at their elements, the ignored
    // elements 0.
    double x[QM47TRX_INPUT_COUNT] = {};
    for (std::size_t i = 0; i < qm47::kInputSignalCount; ++i) x[qm47::kInputSignals[i].element] = u[i];
    for (std::size_t i = 0; i < qm47::kParameterCount; ++i) x[qm47::kParameters[i].element] = p[i];

    // One control step; the time reached by the steps advances as in the native
    // interface, so the state stays the native one step for step.
    QM47Ctrl ctrl;
    double* working = reinterpret_cast<double*>(&ctrl.State());
    if (qm47::CopyWithChecksum(working, states + 1, kControllerStateDoubles) != states[kChecksumElement]) {
        return reply(instance, CIGRE_RETURN_ERROR, damagedStateMessage(states));
    }
    ctrl.lastRunTime = ctrl.lastRunTime + kControlPeriod;
    ctrl.ControlStep(x, y);
    states[kChecksumElement] = qm47::CopyWithChecksum(states + 1, working, kControllerStateDoubles);
    return reply(instance, CIGRE_RETURN_OK, "");
}

QM47_CIGRE_EXPORT int32_t CIGRE_CALL Model_Terminate(CigreInstance* instance)
{
    // Nothing to release: every block belongs to the program.
    if (instance == nullptr) return CIGRE_RETURN_ERROR;
    return reply(instance, CIGRE_RETURN_OK, "");
}

QM47_CIGRE_EXPORT int32_t CIGRE_CALL Model_PrintInfo(void)
{
    // The one call without an instance to carry a message: the model's identity goes to
    // standard error, leaving the program's standard output alone.
    const CigreModelInfo& info = ModelInfo();
    std::fprintf(stderr, "IEEE/Cigre DLL model %s %s: %s; sample time %g s, EMT; %d inputs, %d outputs, "
                         "%d parameters, %d double states\n",
                 info.ModelName, info.ModelVersion, info.ModelDescription, info.FixedStepBaseSampleTime,
                 info.NumInputPorts, info.NumOutputPorts, info.NumParameters, info.NumDoubleStates);
    return CIGRE_RETURN_OK;
}
