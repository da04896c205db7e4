// Presence detection of the three line voltages: an amplitude indicator per line in
// every step, and loss/return decisions with hysteresis while current control runs.
#include <cmath>

#include "numeric.h"
#include "qm47_ctrl.h"

namespace {
constexpr double kLossThreshold = 0.2828427124746;    // 20 % of the rated line amplitude
constexpr double kReturnThreshold = 0.35355339059325; // 25 % of the rated line amplitude
constexpr double kLossCount = 13;                     // calls below the loss threshold
constexpr double kRecoveryWindow = 266;               // calls
} // namespace

void QM47Ctrl::UpdatePresenceIndicators()
{
    // A first-order section lagging each line voltage by about 90 degrees at 50 Hz, so
    // that |v| + |quadrature| does not dip at the zero crossings.
    for (int k = 0; k < 3; ++k) {
        presence.quadratureSignal[k] = (presence.lineVoltagePuPrevious[k] + presence.quadratureSignal[k]) * 0.9552238805970149
                                       - meas.lineVoltagePu[k] * 0.9104477611940298;
    }
    for (int k = 0; k < 3; ++k) {
        presence.presenceIndicator[k] = std::fabs(meas.lineVoltagePu[k]) + std::fabs(presence.quadratureSignal[k]);
    }
    for (int k = 0; k < 3; ++k) presence.lineVoltagePuPrevious[k] = meas.lineVoltagePu[k];
}

void QM47Ctrl::DetectPhaseVoltages()
{
    PresenceState& p = presence;
    for (int k = 0; k < 3; ++k) {
        if (p.presenceIndicator[k] < kLossThreshold) {
            p.lowVoltageCounter[k] += 1;
            if (p.lowVoltageCounter[k] >= kLossCount) {
                p.lowVoltageCounter[k] = kLossCount;
                p.lineVoltageLost[k] = 1;
            }
        } else if (p.presenceIndicator[k] > kReturnThreshold) {
            p.lowVoltageCounter[k] -= 2;
            if (p.lowVoltageCounter[k] < 0) {
                p.lowVoltageCounter[k] = 0;
                p.lineVoltageLost[k] = 0;
            }
        }
        qm47::fallingEdgeWindow(p.lineVoltageLostPrevious[k], p.lineVoltageLost[k], p.lineVoltageRecovering[k],
                                p.lineRecoveryCounter[k], kRecoveryWindow);
    }

    p.allLineVoltagesLost = (p.lineVoltageLost[0] != 0 && p.lineVoltageLost[1] != 0 && p.lineVoltageLost[2] != 0) ? 1 : 0;
    p.phaseHoldTrigger = (p.allLineVoltagesLostPrevious == 0 && p.allLineVoltagesLost == 1) ? 1 : 0;
    qm47::fallingEdgeWindow(p.allLineVoltagesLostPrevious, p.allLineVoltagesLost, p.allLineVoltagesRecovering,
                            p.allRecoveryCounter, kRecoveryWindow);
}
