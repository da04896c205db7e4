// Low- and high-voltage ride-through: event detection with hysteresis, the recovery
// windows after each event, and the references that replace the reactive-power mode
// while an event lasts.
#include <cmath>

#include "numeric.h"
#include "qm47_ctrl.h"

using qm47::clamp;

namespace {
constexpr double kRecoveryWindow = 6666; // control periods after an event
constexpr double kRatedAmplitude = 1.414213562373;
} // namespace

void QM47Ctrl::UpdateRideThrough()
{
    RideThroughState& r = frt;
    if (in.antiIslandingEnable != 0) {
        // Ride-through is off while islanding detection is configured.
        r.lvReactiveCurrent = 0;
        r.lvActive = 0;
        r.hvReactiveCurrent = 0;
        r.hvActive = 0;
        r.lvRecoveryActive = 0;
        r.hvRecoveryActive = 0;
        r.lvRecoveryCounter = 0;
        r.hvRecoveryCounter = 0;
        return;
    }

    if (presence.allLineVoltagesLost == 1) {
        r.lvActive = 1;
        r.lvReactiveCurrent = meas.lvReactiveCurrentMax;
    } else if (presence.allLineVoltagesRecovering == 1) {
        r.lvReactiveCurrent = 0;
        r.lvActive = 0;
    } else {
        const double u = seq.gridVoltagePu;
        const double L = in.lowVoltageThreshold;
        const double H = in.highVoltageThreshold;
        if (u <= L) {
            r.lvActive = 1;
            // Rises with the depth of the dip, from 0.0707 at the threshold.
            r.lvReactiveCurrent = meas.lvReactiveCurrentMax / (L - 0.2) * (L - u) + 0.0707;
        } else if (u > L + 0.05) {
            r.lvActive = 0;
            r.lvReactiveCurrent = 0;
        }
        if (u >= H) {
            const double excess = clamp(u - H, 0.2, 0);
            r.hvActive = 1;
            r.hvRecoveryActive = 0;
            r.hvRecoveryCounter = 0;
            r.hvReactiveCurrent = meas.ratedCurrentAmplitude * 5.0 * excess;
        } else if (u < H - 0.05) {
            r.hvReactiveCurrent = 0;
            r.hvActive = 0;
        }
        r.lvReactiveCurrent = clamp(r.lvReactiveCurrent, meas.lvReactiveCurrentMax, 0);
        r.hvReactiveCurrent = clamp(r.hvReactiveCurrent, std::fabs(meas.currentLimit), 0);
    }

    qm47::fallingEdgeWindow(r.lvActivePrev, r.lvActive, r.lvRecoveryActive, r.lvRecoveryCounter, kRecoveryWindow);
    qm47::fallingEdgeWindow(r.hvActivePrev, r.hvActive, r.hvRecoveryActive, r.hvRecoveryCounter, kRecoveryWindow);
}

namespace {
// Active current left within the ride-through current limit beside a reactive current.
double remainingActiveCurrent(double limit, double reactive)
{
    return (limit * limit >= reactive * reactive) ? std::sqrt(limit * limit - reactive * reactive) : 0;
}
} // namespace

void QM47Ctrl::ApplyLowVoltageReferences()
{
    cc.reactiveRefTarget = -frt.lvReactiveCurrent; // supply reactive current
    island.islandingPerturbation = 0;
    cc.perturbationRamped = 0;
    double b = remainingActiveCurrent(meas.frtCurrentLimit, frt.lvReactiveCurrent);
    // The setpoint's current amplitude scaled down with the voltage.
    const double cap = std::fabs(in.activePowerSetpoint / rating.ratedPower) * kRatedAmplitude * seq.gridVoltagePu;
    if (b >= cap) b = cap;
    if (b <= 0.015) b = 0.015;
    frt.activeCurrentBoundLv = b;
    frt.activeCurrentBoundHv = meas.currentLimit;
}

void QM47Ctrl::ApplyHighVoltageReferences()
{
    cc.reactiveRefTarget = +frt.hvReactiveCurrent; // absorb reactive current
    island.islandingPerturbation = 0;
    cc.perturbationRamped = 0;
    const double b = remainingActiveCurrent(meas.frtCurrentLimit, frt.hvReactiveCurrent);
    frt.activeCurrentBoundHv = clamp(b, 0.11000000000000001, 0.015);
    frt.activeCurrentBoundLv = meas.currentLimit;
}
