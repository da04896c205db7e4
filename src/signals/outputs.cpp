// The output record written at the end of every control step.
#include "lanes.h"
#include "qm47_ctrl.h"

void QM47Ctrl::WriteOutputs(double* y) const
{
    if (step.controlEnabled == 1) {
        // Read before the first write, which the compiler cannot tell from a write to the state.
        const double ua = svm.compareUpper[0], ub = svm.compareUpper[1], uc = svm.compareUpper[2];
        const double la = svm.compareLower[0], lb = svm.compareLower[1], lc = svm.compareLower[2];
        y[0] = ua;
        y[1] = ub;
        y[2] = uc;
        y[3] = la;
        y[4] = lb;
        y[5] = lc;
        // Mean phase voltage against the midpoint in units of half the DC link; phases a
        // and b side by side.
        const qm47::Pair upper = {ua, ub}, lower = {la, lb};
        const qm47::Pair meanAB = (1 - upper / 4688) - lower / 4688;
        y[6] = meanAB[0];
        y[7] = meanAB[1];
        y[8] = (1 - uc / 4688) - lc / 4688;
    } else {
        for (int i = 0; i <= 8; ++i) y[i] = 0;
    }
    y[9] = step.currentControlRunning;
    y[10] = step.controlEnabled;
    y[11] = 0;
    y[12] = frt.lvActive;
    y[13] = frt.hvActive;
    y[14] = seq.posSeqAngleStep * 1000;
    y[15] = seq.posSeqMagnitude * 1000;
    y[16] = seq.posSeqUnitBeta * 1000;
    y[17] = seq.posSeqUnitAlpha * 1000;
    y[18] = prot.overVoltageTrip;
    y[19] = prot.underVoltageTrip;
    y[20] = prot.overFrequencyTrip;
    y[21] = prot.underFrequencyTrip;
    y[22] = presence.allLineVoltagesLost;
    y[23] = prot.dcOverVoltageTrip;
    y[24] = prot.dcUnderVoltageTrip;
    y[25] = island.islandingTrip;
    y[26] = step.startupCounter;
    y[27] = cc.currentRefQ * 1000;
    y[28] = cc.currentRefD * 1000;
    y[29] = pll.pllLocked;
    y[30] = frt.activeCurrentBoundLv * 1000;
    y[31] = seq.gridFrequency;
    y[32] = avg.lineVoltageRmsFiltered[0] * 1000;
    y[33] = avg.lineVoltageRmsFiltered[1] * 1000;
    y[34] = avg.lineVoltageRmsFiltered[2] * 1000;
    y[35] = seq.gridVoltagePu;
    y[36] = frt.lvRecoveryActive;
    y[37] = cc.activeCurrentSetpoint * 1000;
    y[38] = cc.currentRefDTarget * 1000;
    y[39] = 55;
}
