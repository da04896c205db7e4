#include "sim/rms/unit_mapping.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <map>

namespace qm47host::rms {

const char *originName(Origin o) {
    switch (o) {
        case Origin::Setting: return "setting";
        case Origin::Fit: return "fit";
        case Origin::Default: return "default";
    }
    return "default";
}

MappedUnit mapFromSettings(const Scenario &s) {
    MappedUnit m;
    RegcaParams &g = m.unit.regca;
    ReecaParams &e = m.unit.reeca;
    std::map<std::string, std::string> from;  // parameter -> the setting it comes from
    const ControllerSettings &c = s.controller;
    const double ratedKw = s.plant.ratedPowerW * 1e-3;
    const double L = c.lvrtThreshold, H = c.hvrtThreshold;

    // Current limits, rms pu of the rated current (the controller's amplitudes / sqrt 2):
    // 1.2 in normal operation (one Imax serves both; in a dip the voltage-dependent limits
    // below take over), 1.15 for the reactive current of a dip.
    e.Imax = 1.2;
    from["Imax"] = "current limit (1.2 x rated)";
    e.IQ = {1.15, 1.15, 1.15, 1.15};
    e.Iqh1 = 1.15;
    from["Iqh1"] = "largest reactive current of a dip (1.15 x rated)";
    for (int k = 1; k <= 4; ++k) from["IQ" + std::to_string(k)] = from["Iqh1"];
    // Ride-through entry and exit thresholds.
    e.Vdip = L;
    e.Vup = H;
    from["Vdip"] = "low-voltage threshold";
    from["Vup"] = "high-voltage threshold";
    // The dip's reactive current: 1.15 / (L - 0.2) per pu below L, plus 0.05 at L, taken as
    // Kqv beyond the dead band around Vref0 = 1.
    e.Kqv = 1.15 / (L - 0.2);
    e.Vref0 = 1.0;
    e.dbd2 = 1.0 - (L + 0.05 / e.Kqv);
    e.dbd1 = -(H - 1.0);
    e.Iql1 = -1.0;
    from["Kqv"] = "reactive-current rule of a dip (slope)";
    from["dbd2"] = "reactive-current rule of a dip (0.05 pu at the threshold)";
    from["dbd1"] = "high-voltage threshold";
    from["Vref0"] = "nominal voltage";
    from["Iql1"] = "largest absorbed reactive current (1 x rated)";
    // Active current during a dip: the setpoint's current scaled by the voltage, down to the
    // voltage at which the reactive current takes the whole ride-through limit (1.1) and the
    // active current falls to its floor of 0.015: a voltage-dependent limit below the threshold.
    const double p0 = std::max(0.0, c.activePowerKw / ratedKw);
    const double uFull = L - (1.1 - 0.05) / e.Kqv;
    const double uKnee = uFull + 0.02;
    const double iqKnee = std::min(1.15, e.Kqv * (L - uKnee) + 0.05);
    e.VP = {uFull, uKnee, L, L + 1e-3};
    e.IP = {0.015, std::max(0.015, std::min(p0 * uKnee, std::sqrt(std::max(0.0, 1.21 - iqKnee * iqKnee)))),
            std::max(0.015, p0 * L), 1.2};
    for (int k = 1; k <= 4; ++k)
        from["VP" + std::to_string(k)] = from["IP" + std::to_string(k)] =
            "active current of a dip (setpoint x voltage; 0.015 where the reactive current takes 1.1)";
    // Active power ramp of normal operation; recovery after ride-through moves at the
    // ride-through ramp (0.6 pu per 150 us).
    e.dPmax = 2500.0 / ratedKw;
    e.dPmin = -99.0;
    from["dPmax"] = "active-power ramp (2500 kW/s)";
    from["dPmin"] = "the ramp bounds the current's rise only: a lower setpoint is followed at once";
    g.Rrpwr = 0.6 / 150e-6;
    from["Rrpwr"] = "current ramp during and after ride-through (0.6 pu per control period)";
    e.PQFLAG = 0;
    from["PQFLAG"] = "reactive current has priority in ride-through";
    e.PFFLAG = c.reactiveMode == 3.0 ? 1 : 0;
    from["PFFLAG"] = "reactive-power mode";
    e.QFLAG = 0;
    e.VFLAG = 0;
    from["QFLAG"] = from["VFLAG"] = "reactive-power mode (constant Q or power factor)";
    e.PMAX = 1.2;
    e.PMIN = 0.0;
    from["PMAX"] = "current limit (1.2 x rated)";
    e.QMax = 1.2;
    e.QMin = -1.2;
    from["QMax"] = from["QMin"] = "current limit (1.2 x rated)";
    // No trip of the low-voltage logic inside the threshold: the low-voltage power logic off,
    // the active-current management only below the deepest dip the controller rides through.
    g.Lvplsw = 0;
    g.Lvpnt1 = 0.02;
    g.Lvpnt0 = 0.01;
    from["Lvplsw"] = "the controller has no low-voltage power logic";
    from["Lvpnt1"] = from["Lvpnt0"] = "active current is kept down to all-lines-lost";
    g.Volim = H + 0.2;
    g.Khv = 0.0;
    from["Khv"] = "no clamp beyond the high-voltage rule";
    // Time constants: defaults until fitted.
    g.Tg = 0.005;
    e.Trv = 0.01;
    e.Tiq = 0.02;
    e.Tpord = 0.001;
    e.Tp = 0.02;
    e.Thld = 0;
    e.Thld2 = 0;

    for (auto &f : regcaFields(g))
        m.table.push_back({"REGCA1", f.name, *f.value, from.count(f.name) ? Origin::Setting : Origin::Default,
                           from.count(f.name) ? from[f.name] : "", 0.0});
    for (auto &f : reecaFields(e))
        m.table.push_back({"REECA1", f.name, *f.value, from.count(f.name) ? Origin::Setting : Origin::Default,
                           from.count(f.name) ? from[f.name] : "", 0.0});
    return m;
}

}  // namespace qm47host::rms
