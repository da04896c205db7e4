#include "sim/rms/generic_model.h"

#include <cmath>
#include <stdexcept>
#include <string>

namespace qm47host::rms {

std::vector<ParamRef> regcaFields(RegcaParams &p) {
    return {{"Lvplsw", &p.Lvplsw}, {"Tg", &p.Tg},         {"Rrpwr", &p.Rrpwr},   {"Brkpt", &p.Brkpt},
            {"Zerox", &p.Zerox},   {"Lvpl1", &p.Lvpl1},   {"Volim", &p.Volim},   {"Lvpnt1", &p.Lvpnt1},
            {"Lvpnt0", &p.Lvpnt0}, {"Iolim", &p.Iolim},   {"Tfltr", &p.Tfltr},   {"Khv", &p.Khv},
            {"Iqrmax", &p.Iqrmax}, {"Iqrmin", &p.Iqrmin}, {"Accel", &p.Accel}};
}

std::vector<ParamRef> reecaFields(ReecaParams &p) {
    std::vector<ParamRef> f{{"PFFLAG", &p.PFFLAG}, {"VFLAG", &p.VFLAG}, {"QFLAG", &p.QFLAG},  {"PFLAG", &p.PFLAG},
                            {"PQFLAG", &p.PQFLAG}, {"Vdip", &p.Vdip},   {"Vup", &p.Vup},      {"Trv", &p.Trv},
                            {"dbd1", &p.dbd1},     {"dbd2", &p.dbd2},   {"Kqv", &p.Kqv},      {"Iqh1", &p.Iqh1},
                            {"Iql1", &p.Iql1},     {"Vref0", &p.Vref0}, {"Iqfrz", &p.Iqfrz},  {"Thld", &p.Thld},
                            {"Thld2", &p.Thld2},   {"Tp", &p.Tp},       {"QMax", &p.QMax},    {"QMin", &p.QMin},
                            {"VMAX", &p.VMAX},     {"VMIN", &p.VMIN},   {"Kqp", &p.Kqp},      {"Kqi", &p.Kqi},
                            {"Kvp", &p.Kvp},       {"Kvi", &p.Kvi},     {"Vref1", &p.Vref1},  {"Tiq", &p.Tiq},
                            {"dPmax", &p.dPmax},   {"dPmin", &p.dPmin}, {"PMAX", &p.PMAX},    {"PMIN", &p.PMIN},
                            {"Imax", &p.Imax},     {"Tpord", &p.Tpord}};
    for (int k = 0; k < 4; ++k) {
        f.push_back({"VQ" + std::to_string(k + 1), &p.VQ[k]});
        f.push_back({"IQ" + std::to_string(k + 1), &p.IQ[k]});
    }
    for (int k = 0; k < 4; ++k) {
        f.push_back({"VP" + std::to_string(k + 1), &p.VP[k]});
        f.push_back({"IP" + std::to_string(k + 1), &p.IP[k]});
    }
    return f;
}

// ---- converter interface ----

void Regca::setup(double h) {
    ip.setup(prm.Tg, h);
    iq.setup(prm.Tg, h);
    vfilter.setup(prm.Tfltr, h);
    ip.rateUp = prm.Rrpwr;
    iq.rateUp = prm.Iqrmax;
    iq.rateDown = prm.Iqrmin;
}

double Regca::lvplLimit(double vf) const {
    if (prm.Lvplsw == 0.0 || vf >= prm.Brkpt) return 1e30;
    if (vf <= prm.Zerox) return 0.0;
    return prm.Lvpl1 * (vf - prm.Zerox) / (prm.Brkpt - prm.Zerox);
}

double Regca::lvacmGain(double v) const {
    if (v >= prm.Lvpnt1) return 1.0;
    if (v <= prm.Lvpnt0) return 0.0;
    return (v - prm.Lvpnt0) / (prm.Lvpnt1 - prm.Lvpnt0);
}

void Regca::init(double ipcmd, double iqcmd, double v) {
    vfilter.init(v);
    ip.hi = lvplLimit(v);
    if (ipcmd > ip.hi) throw std::invalid_argument("the operating point's active current is above the low-voltage power limit");
    if (lvacmGain(v) != 1.0)
        throw std::invalid_argument("the operating point's voltage is below the full-current point Lvpnt1");
    ip.init(ipcmd);
    iq.init(iqcmd);
    output(v);
}

void Regca::output(double v) {
    ipOut = ip.x * lvacmGain(v);
    // High-voltage reactive-current management: above Volim the reactive current is reduced
    // by Khv per pu of excess voltage, no further than Iolim (a current already below Iolim
    // is left as it is).
    const double ihv = prm.Khv * (v - prm.Volim);
    hvActive = ihv > 0.0;
    iqOut = hvActive ? std::max(iq.x - ihv, std::min(iq.x, prm.Iolim)) : iq.x;
}

void Regca::step(double ipcmd, double iqcmd, double v, double h) {
    const double vf = vfilter.step(v, h);
    ip.hi = lvplLimit(vf);
    ip.step(ipcmd, h);
    iq.step(iqcmd, h);
    output(v);
}

// ---- electrical control ----

void Reeca::setup(double h) {
    vt.setup(prm.Trv, h);
    pe.setup(prm.Tp, h);
    pord.setup(prm.Tpord, h);
    pord.rateUp = prm.dPmax;
    pord.rateDown = prm.dPmin;
    pord.hi = prm.PMAX;
    pord.lo = prm.PMIN;
    iqLag.setup(prm.Tiq, h);
    qPi.hi = prm.VMAX;
    qPi.lo = prm.VMIN;
}

void Reeca::init(const OperatingPoint &op) {
    if (!(op.v > 0.0)) throw std::invalid_argument("the operating point has no voltage");
    vt.init(op.v);
    vref0 = prm.Vref0 == 0.0 ? op.v : prm.Vref0;
    vref1 = prm.Vref1 == 0.0 ? op.v : prm.Vref1;
    pe.init(op.p);
    pref = op.p;
    if (op.p > prm.PMAX || op.p < prm.PMIN) throw std::invalid_argument("the operating point's P is outside PMIN ... PMAX");
    pord.init(op.p);
    qref = op.q;
    pfAngle = std::atan2(op.q, op.p);
    ipcmd = op.p / std::max(op.v, 0.01);
    iqcmd = op.q / std::max(op.v, 0.01);
    iqinj = 0.0;
    iqLag.init(iqcmd);
    vPi.x = iqcmd;
    qPi.x = op.v;
    dip = op.v < prm.Vdip || op.v > prm.Vup;
    if (dip) throw std::invalid_argument("the operating point's voltage is outside Vdip ... Vup");
    sinceDip = 1e30;
    // The limits at the operating point must hold the commands.
    const double vdlq = piecewise(prm.VQ.data(), prm.IQ.data(), 4, op.v);
    const double vdlp = piecewise(prm.VP.data(), prm.IP.data(), 4, op.v);
    if (prm.PQFLAG == 0.0) {
        iqmax = std::min(vdlq, prm.Imax);
        ipmax = std::min(vdlp, std::sqrt(std::max(0.0, prm.Imax * prm.Imax - iqcmd * iqcmd)));
    } else {
        ipmax = std::min(vdlp, prm.Imax);
        iqmax = std::min(vdlq, std::sqrt(std::max(0.0, prm.Imax * prm.Imax - ipcmd * ipcmd)));
    }
    iqmin = -iqmax;
    if (iqcmd > iqmax || iqcmd < iqmin || ipcmd > ipmax)
        throw std::invalid_argument("the operating point's current is beyond the current limit Imax");
    vPi.hi = iqmax;
    vPi.lo = iqmin;
    ipmaxAtEnd = ipmax;
    iqinjAtEnd = 0.0;
}

void Reeca::step(double v, double p, double q, double h) {
    const double vf = vt.step(v, h);
    const bool dipNow = vf < prm.Vdip || vf > prm.Vup;
    if (dip && !dipNow) {
        sinceDip = 0.0;
        iqinjAtEnd = iqinj;
        ipmaxAtEnd = ipmax;
    } else if (!dipNow && sinceDip < 1e30) {
        sinceDip += h;
    }
    dip = dipNow;

    // Reactive-current injection: during a dip from the voltage error beyond the dead band;
    // after it held at Iqfrz for Thld (Thld > 0) or at its last value for -Thld (Thld < 0).
    if (dip) {
        iqinj = std::max(std::min(prm.Kqv * deadband(vref0 - vf, prm.dbd1, prm.dbd2), prm.Iqh1), prm.Iql1);
    } else if (prm.Thld > 0.0 && sinceDip < prm.Thld) {
        iqinj = prm.Iqfrz;
    } else if (prm.Thld < 0.0 && sinceDip < -prm.Thld) {
        iqinj = iqinjAtEnd;
    } else {
        iqinj = 0.0;
    }

    const double vdiv = std::max(vf, 0.01);
    const double vdlq = piecewise(prm.VQ.data(), prm.IQ.data(), 4, vf);
    const double vdlp = piecewise(prm.VP.data(), prm.IP.data(), 4, vf);

    // Reactive path: constant Q or power factor through Tiq (QFLAG = 0), or the Q loop and
    // the voltage loop (QFLAG = 1); every state frozen during a dip.
    const double pf = pe.step(p, h, dip);
    double qset = prm.PFFLAG != 0.0 ? pf * std::tan(pfAngle) : qref;
    qset = std::max(std::min(qset, prm.QMax), prm.QMin);
    // The priority decides which command is limited first; the other gets what Imax leaves.
    const double imax2 = prm.Imax * prm.Imax;
    const double pordNow = pord.step(pref, h, dip);
    if (prm.PQFLAG == 0.0) {
        iqmax = std::min(vdlq, prm.Imax);
        iqmin = -iqmax;
    } else {
        ipmax = std::min(vdlp, prm.Imax);
        if (!dip && prm.Thld2 > 0.0 && sinceDip < prm.Thld2) ipmax = ipmaxAtEnd;
        ipcmd = std::max(std::min(pordNow / vdiv, ipmax), 0.0);
        iqmax = std::min(vdlq, std::sqrt(std::max(0.0, imax2 - ipcmd * ipcmd)));
        iqmin = -iqmax;
    }
    double iqc;
    if (prm.QFLAG == 0.0) {
        iqc = iqLag.step(qset / vdiv, h, dip);
    } else {
        const double vcmd = prm.VFLAG != 0.0 ? qPi.step(qset - q, prm.Kqp, prm.Kqi, h, dip) : vref1;
        vPi.hi = iqmax;
        vPi.lo = iqmin;
        iqc = vPi.step(vcmd - vf, prm.Kvp, prm.Kvi, h, dip);
    }
    iqcmd = std::max(std::min(iqc + iqinj, iqmax), iqmin);
    if (prm.PQFLAG == 0.0) {
        ipmax = std::min(vdlp, std::sqrt(std::max(0.0, imax2 - iqcmd * iqcmd)));
        if (!dip && prm.Thld2 > 0.0 && sinceDip < prm.Thld2) ipmax = ipmaxAtEnd;
        ipcmd = std::max(std::min(pordNow / vdiv, ipmax), 0.0);
    }
}

}  // namespace qm47host::rms
