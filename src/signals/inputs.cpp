// Loading of the host's input array into the controller state, kV/kA into V/A, and
// the fixed parameters, re-established every control step.
#include "qm47_ctrl.h"

void QM47Ctrl::LoadInputs(const double* x)
{
    // Line voltages: difference of two phase voltages, scaled afterwards.
    in.lineVoltageVolts[0] = (x[0] - x[1]) * 1000;
    in.lineVoltageVolts[1] = (x[1] - x[2]) * 1000;
    in.lineVoltageVolts[2] = (x[2] - x[0]) * 1000;
    in.dcVoltageVolts = x[3] * 1000;
    in.capacitorVoltage2Volts = x[4] * 1000;
    in.capacitorVoltage1Volts = (x[3] * 1000) - (x[4] * 1000);
    for (int k = 0; k < 3; ++k) {
        in.phaseCurrentAmps[k] = (x[5 + k] * 1000) + (x[8 + k] * 1000);
        in.meteringCurrentAmps[k] = x[11 + k] * 1000;
    }

    in.activePowerSetpoint = x[15];
    in.reactivePowerSetpoint = x[16];
    in.runCommand = x[17];
    rating.ratedVoltage = x[18];
    modes.droopVoltageSetpoint = x[18];
    rating.ratedPower = x[19];
    in.reactivePowerMode = x[20];
    in.powerFactorSetting = x[21];
    in.antiIslandingEnable = x[22];

    in.underVoltageLevel1 = x[25];
    in.underVoltageDelay1 = x[26];
    in.underVoltageLevel2 = x[27];
    in.underVoltageDelay2 = x[28];
    in.underVoltageLevel3 = x[29];
    in.underVoltageDelay3 = x[30];
    in.overVoltageLevel1 = x[31];
    in.overVoltageDelay1 = x[32];
    in.overVoltageLevel2 = x[33];
    in.overVoltageDelay2 = x[34];
    in.overVoltageLevel3 = x[35];
    in.overVoltageDelay3 = x[36];
    in.underFrequencyMargin1 = x[37];
    in.underFrequencyDelay1 = x[38];
    in.underFrequencyMargin2 = x[39];
    in.underFrequencyDelay2 = x[40];
    in.underFrequencyMargin3 = x[41];
    in.underFrequencyDelay3 = x[42];
    in.overFrequencyMargin1 = x[43];
    in.overFrequencyDelay1 = x[44];
    in.overFrequencyMargin2 = x[45];
    in.overFrequencyDelay2 = x[46];
    in.overFrequencyMargin3 = x[47];
    in.overFrequencyDelay3 = x[48];
    in.lowVoltageThreshold = x[49];
    in.highVoltageThreshold = x[50];

    in.nominalPhaseStep = 0.0075;
    in.nominalFrequency = 50;
    in.lvReactiveCurrentFactor = 1.15;
    in.pllProportionalGain = 0.0002;
    in.pllIntegralGain = 7e-7;
    in.perturbationStep = 2.0;
    in.droopIntegralGain = 0.004;
    in.droopProportionalGain = 3.0;
    // Notch at 810 Hz in the current controllers (bilinear transform at 150 us).
    in.notchB0 = 0.8000809146075734;
    in.notchB1 = -1.177487110800074;
    in.notchB2 = 0.779036800355739;
    in.notchA1 = -1.177487110800074;
    in.notchA2 = 0.5791177149633124;
}
