// Reactive-power modes of normal operation: reactive-current setpoint (1), Q(U)
// characteristic (2), power factor (3) and voltage droop (4).
#include <cmath>

#include "numeric.h"
#include "qm47_ctrl.h"

using qm47::clamp;
using qm47::clampSym;

void QM47Ctrl::ApplyReactivePowerMode()
{
    const double mode = in.reactivePowerMode;
    const double reactiveLimit = 0.6 * meas.currentLimit;

    if (mode == 3) {
        // Power factor in percent, the sign choosing the direction; |pf| within 80..100.
        double pf = in.powerFactorSetting;
        if (pf > 0) {
            if (pf <= 80) pf = 80;
            if (pf >= 100) pf = 100;
        } else if (pf <= 0) {
            // Zero lands in this branch too and becomes -80, so the division by pf below never
            // meets a zero.
            if (pf >= -80) pf = -80;
            if (pf <= -100) pf = -100;
        }
        in.powerFactorSetting = pf;
        const double cap = std::fabs((meas.currentLimit * pf) * 0.01);
        if (cc.activeCurrentSetpoint > cap) cc.activeCurrentSetpoint = cap;
        // For pf = 90, t is 1900 and k about 43.6, so k / pf is 0.484, the tangent of the angle
        // whose cosine is 0.9. In both branches k is not negative; the sign of the ratio comes
        // from pf.
        const double t = clamp(10000 - pf * pf, 3600, 0);
        double k;
        if (pf > 0) {
            const double sine = std::sqrt(t) * 0.01;
            k = sine * 100;
        } else {
            const double sine = std::sqrt(t) * -0.01;
            k = sine * -100;
        }
        modes.pfReactiveCurrent = clampSym(cc.currentRefD * (k / pf), reactiveLimit);
        cc.reactiveRefTarget = -modes.pfReactiveCurrent;
    } else if (mode == 1) {
        // Reactive current first: the active setpoint gives way within the current limit.
        const double r = std::sqrt(meas.currentLimit * meas.currentLimit
                                   - cc.reactiveCurrentSetpoint * cc.reactiveCurrentSetpoint);
        // With a limit of 1 and a reactive setpoint of 0.6, r is 0.8. ConvertSetpoints has already
        // held the reactive setpoint within the limit, so the root's argument does not go
        // negative.
        if (std::fabs(cc.activeCurrentSetpoint) > r) cc.activeCurrentSetpoint = cc.activeCurrentSetpoint >= 0 ? r : -r;
        cc.reactiveRefTarget = -cc.reactiveCurrentSetpoint;
    } else if (mode == 4) {
        const double n = modes.droopNominalVoltage;
        modes.droopVoltageSetpoint = clamp(modes.droopVoltageSetpoint, 1.2 * n, 0.8 * n);
        modes.droopError = clamp(seq.posSeqMagnitudeFast - modes.droopVoltageSetpoint * 0.471404521, 0.06 * n, -0.06 * n);
        // The stored sum itself is limited, so a lasting error cannot wind it up and it turns back
        // once the error changes sign.
        modes.droopIntegral = clampSym(in.droopIntegralGain * modes.droopError + modes.droopIntegral, reactiveLimit);
        modes.voltageReactiveCurrent = clampSym(in.droopProportionalGain * modes.droopError + modes.droopIntegral,
                                                reactiveLimit);
        cc.reactiveRefTarget = +modes.voltageReactiveCurrent; // above the setpoint: absorb
    } else if (mode == 2) {
        const double u = seq.gridVoltagePu;
        if (avg.averageActivePowerFiltered > modes.quPowerThreshold && std::fabs(u - 1) > modes.quDeadBand) {
            const double* U = modes.quVoltagePoint;
            const double* S = modes.quSinePoint;
            double s = S[0];
            if (u >= U[6]) {
                s = S[6];
            } else {
                bool found = false;
                // Searching down from the top segment makes the first hit the one containing u,
                // provided the points ascend. Below U[0] nothing matches and s stays S[0].
                for (int k = 5; k >= 0 && !found; --k) {
                    if (u >= U[k]) {
                        s = ((u - U[k]) / (U[k + 1] - U[k])) * (S[k + 1] - S[k]) + S[k];
                        found = true;
                    }
                }
                if (u < U[0]) s = S[0];
            }
            if (s > 0.6) {
                s = 0.6;
            } else if (s < -0.6) {
                s = -0.6;
            }
            // At s = 0.6, c is 0.8 and the ratio s / c reaches its largest value, 0.75.
            const double c = clamp(std::sqrt(1 - s * s), 1, 0.8);
            // Reactive current giving the active current the angle whose sine is s.
            modes.voltageReactiveCurrent = cc.currentRefD * (s / c);
        } else {
            modes.voltageReactiveCurrent = 0;
        }
        modes.voltageReactiveCurrent = clampSym(modes.voltageReactiveCurrent, reactiveLimit);
        cc.reactiveRefTarget = -modes.voltageReactiveCurrent;
    } else {
        cc.reactiveRefTarget = 0;
        modes.voltageReactiveCurrent = 0;
    }

    // In normal operation the d-axis target is bounded by the setpoint only.
    frt.activeCurrentBoundLv = cc.activeCurrentSetpoint;
    // Both bounds are copied only now because modes 1 and 3 may have reduced the setpoint;
    // UpdateCurrentReferences takes their absolute value, so a negative setpoint works as well.
    frt.activeCurrentBoundHv = cc.activeCurrentSetpoint;
}
