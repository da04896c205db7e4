// The unit in the positive-sequence domain as the generic second-generation converter models:
// the converter interface (REGC_A: current lags, active-current ramp on recovery, low-voltage
// power logic, low-voltage active-current management, high-voltage reactive-current
// management) and the electrical control (REEC_A: voltage dip detection, reactive-current
// injection with its hold, P and Q/V loops frozen during a dip, the current limit with its
// voltage-dependent limits and priority). Per unit of the unit's own rating; reactive current
// and power positive when supplied (capacitive).
#pragma once

#include "sim/rms/blocks.h"

#include <array>
#include <string>
#include <vector>

namespace qm47host::rms {

struct RegcaParams {
    double Lvplsw = 1;    // low-voltage power logic on (1) or off (0)
    double Tg = 0.02;     // s, converter current lag
    double Rrpwr = 10.0;  // pu/s, upward rate of the active current
    double Brkpt = 0.9;   // pu, low-voltage power logic breakpoint
    double Zerox = 0.4;   // pu, low-voltage power logic zero crossing
    double Lvpl1 = 1.22;  // pu, active-current limit at the breakpoint
    double Volim = 1.2;   // pu, voltage above which the high-voltage reactive-current logic acts
    double Lvpnt1 = 0.8;  // pu, low-voltage active-current management: full current from here
    double Lvpnt0 = 0.4;  // pu, ... zero current below here
    double Iolim = 0.0;   // pu, lowest reactive current the high-voltage logic drives to
    double Tfltr = 0.02;  // s, voltage filter of the low-voltage power logic
    double Khv = 0.7;     // pu/pu, gain of the high-voltage reactive-current logic
    double Iqrmax = 99.0; // pu/s, upward rate of the reactive current
    double Iqrmin = -99.0;// pu/s, downward rate of the reactive current
    double Accel = 0.7;   // network-solution acceleration factor (kept for the record; unused)
};

struct ReecaParams {
    double PFFLAG = 0, VFLAG = 0, QFLAG = 0, PFLAG = 0, PQFLAG = 0;
    double Vdip = 0.9, Vup = 1.1, Trv = 0.005;
    double dbd1 = -0.1, dbd2 = 0.1, Kqv = 2.0, Iqh1 = 1.1, Iql1 = -1.1;
    double Vref0 = 0.0;  // 0: the load-flow voltage
    double Iqfrz = 0.0, Thld = 0.0, Thld2 = 0.0, Tp = 0.02;
    double QMax = 1.0, QMin = -1.0, VMAX = 1.1, VMIN = 0.9;
    double Kqp = 0.0, Kqi = 1.0, Kvp = 0.0, Kvi = 1.0, Vref1 = 0.0, Tiq = 0.02;
    double dPmax = 99.0, dPmin = -99.0, PMAX = 1.0, PMIN = 0.0, Imax = 1.1, Tpord = 0.02;
    // Voltage-dependent limits of the reactive (VQ, IQ) and active (VP, IP) current.
    std::array<double, 4> VQ{0.0, 0.5, 1.0, 1.5}, IQ{1.1, 1.1, 1.1, 1.1};
    std::array<double, 4> VP{0.0, 0.5, 1.0, 1.5}, IP{1.1, 1.1, 1.1, 1.1};
};

// A named parameter: the value by name, for the record layouts, the mapping and the fit.
struct ParamRef {
    std::string name;
    double *value;
};
std::vector<ParamRef> regcaFields(RegcaParams &p);
std::vector<ParamRef> reecaFields(ReecaParams &p);

// The steady operating point both models start from (the load flow's result).
struct OperatingPoint {
    double v = 1.0;  // terminal voltage magnitude, pu
    double p = 0.0;  // active power, pu
    double q = 0.0;  // reactive power, pu (supplied positive)
};

struct Regca {
    RegcaParams prm;
    Lag ip, iq;    // current lags: ip with its upward ramp, iq with its rates
    Lag vfilter;   // the low-voltage power logic's voltage filter
    double ipOut = 0.0, iqOut = 0.0;  // currents injected, after the terminal-voltage logics
    bool hvActive = false;

    void setup(double h);
    void init(double ipcmd, double iqcmd, double v);
    // Low-voltage power logic: the active-current limit at filtered voltage vf.
    double lvplLimit(double vf) const;
    // Low-voltage active-current management gain at terminal voltage v.
    double lvacmGain(double v) const;
    // Advances the lags by one step with the commands held over it, then sets the output
    // currents for terminal voltage v.
    void step(double ipcmd, double iqcmd, double v, double h);
    void output(double v);
};

struct Reeca {
    ReecaParams prm;
    Lag vt, pe, pord, iqLag;
    PiNonWindup qPi, vPi;
    double vref0 = 1.0;      // the reference of the reactive-current injection
    double vref1 = 1.0;      // the voltage loop's reference when VFLAG = 0 (Vref1 = 0: the load flow's)
    double pfAngle = 0.0;    // rad, power-factor angle (PFFLAG = 1)
    double qref = 0.0;       // pu, external reactive-power reference (PFFLAG = 0)
    double pref = 0.0;       // pu
    double ipcmd = 0.0, iqcmd = 0.0, iqinj = 0.0;
    double ipmax = 1.1, iqmax = 1.1, iqmin = -1.1;
    bool dip = false;
    double sinceDip = 1e30;  // s since the last dip ended
    double iqinjAtEnd = 0.0, ipmaxAtEnd = 1.1;

    void setup(double h);
    // Sets every state so that the derivatives are zero at the operating point.
    void init(const OperatingPoint &op);
    // Advances by one step with the terminal voltage, active and reactive power measured.
    void step(double v, double p, double q, double h);

};

}  // namespace qm47host::rms
