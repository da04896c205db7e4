// Neutral-point balancing: a PI regulator on the capacitor-voltage difference whose
// whole-count output shifts the split between the redundant centre states.
#include <cmath>

#include "numeric.h"
#include "qm47_ctrl.h"

namespace {
constexpr double kImbalanceFilterWeight = 0.01850082361174584; // 20 Hz
constexpr double kErrorLimit = 100;  // V
constexpr double kProportionalGain = 5; // counts per V
constexpr double kIntegralGain = 0.05;  // counts per V and control period
constexpr double kOffsetLimit = 200;    // counts
} // namespace

void QM47Ctrl::BalanceNeutralPoint()
{
    const double imbalance = meas.capacitorVoltage2 - meas.capacitorVoltage1; // kV
    np.npImbalanceFiltered = np.npImbalanceFiltered + (imbalance - np.npImbalanceFiltered) * kImbalanceFilterWeight;

    if (step.voltageRampDone == 1) {
        const double err = qm47::clampSym(np.npImbalanceFiltered * 1000, kErrorLimit);
        const double integral = np.npIntegrator;
        double u;
        // The midpoint current changes sign with the active power, and so does the
        // regulator; this call's increment acts from the next call on.
        if (cc.currentRefD > 0) {
            u = err * kProportionalGain + integral;
            np.npIntegrator = integral + err * kIntegralGain;
        } else {
            u = integral - err * kProportionalGain;
            np.npIntegrator = integral - err * kIntegralGain;
        }
        // Whole counts, truncated toward zero, as an integer would hold them (+ 0.0
        // turns the -0 of a small negative u into 0). A u that is not a number (only
        // after non-finite capacitor voltages) gives no offset.
        double offset = std::isnan(u) ? 0.0 : qm47::truncate(u) + 0.0;
        if (offset > kOffsetLimit) {
            offset = kOffsetLimit;
        } else if (offset < -kOffsetLimit) {
            offset = -kOffsetLimit;
        }
        np.npOffset = offset;
        np.npIntegrator = qm47::clampSym(np.npIntegrator, kOffsetLimit);
    } else {
        np.npIntegrator = 0;
        np.npOffset = 0;
    }
}
