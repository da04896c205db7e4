// Windowed averages: active power over 0.2 s, the prefault voltage over 66 periods
// outside ride-through, and the RMS of each line voltage over one grid period.
#include <cmath>

#include "numeric.h"
#include "qm47_ctrl.h"

using qm47::lowPass;

void QM47Ctrl::AverageActivePower()
{
    for (int k = 0; k < 3; ++k) avg.meteringCurrentPu[k] = in.meteringCurrentAmps[k] * meas.currentBaseInverse;
    // Two-wattmeter sum v_ac * i_a + v_bc * i_b over sqrt(3), positive-sequence voltages.
    avg.instantActivePower = (-seq.posSeqLineVoltage[2] * avg.meteringCurrentPu[0]
                              + avg.meteringCurrentPu[1] * seq.posSeqLineVoltage[1]) * 0.577350269;
    avg.activePowerSum += avg.instantActivePower;
    avg.powerSampleCount += 1;
    if (avg.powerSampleCount >= 1333.3333333333335) { // 0.2 s
        avg.activePowerWindowSum = avg.activePowerSum;
        avg.activePowerSum = 0;
        avg.powerSampleCount = 0;
    }
    avg.averageActivePower = avg.activePowerWindowSum / 1333.3333333333335;
    lowPass(avg.averageActivePowerFiltered, avg.averageActivePower, 0.004690286525712019); // 5 Hz
}

void QM47Ctrl::AveragePrefaultVoltage()
{
    // Paused while a ride-through event (previous step's flags) is active.
    if (frt.lvActive == 0 && frt.hvActive == 0) {
        avg.prefaultSum += seq.posSeqMagnitude;
        avg.prefaultSampleCount += 1;
        if (avg.prefaultSampleCount >= 66) {
            avg.prefaultWindowSum = avg.prefaultSum;
            avg.prefaultSum = 0;
            avg.prefaultSampleCount = 0;
        }
    }
    // Restart the running window once at the start of current control.
    if (step.voltageRampDone == 1 && avg.prefaultAverageRestarted == 0) {
        avg.prefaultSum = 0;
        avg.prefaultSampleCount = 0;
        avg.prefaultAverageRestarted = 1;
    }
    avg.prefaultVoltage = avg.prefaultWindowSum * 0.015;
}

void QM47Ctrl::AverageLineVoltageRms()
{
    for (int k = 0; k < 3; ++k) avg.lineVoltageSquareSum[k] += meas.lineVoltagePu[k] * meas.lineVoltagePu[k];
    avg.rmsSampleCount += 1;
    if (avg.rmsSampleCount >= seq.samplesPerPeriod) {
        for (int k = 0; k < 3; ++k) {
            avg.lineVoltageSquareLatched[k] = avg.lineVoltageSquareSum[k];
            avg.lineVoltageSquareSum[k] = 0;
        }
        avg.rmsSampleCount = 0;
    }
    for (int k = 0; k < 3; ++k) {
        avg.lineVoltageRms[k] = std::sqrt(avg.lineVoltageSquareLatched[k] / seq.samplesPerPeriod);
        lowPass(avg.lineVoltageRmsFiltered[k], avg.lineVoltageRms[k], 0.00375);
    }
}
