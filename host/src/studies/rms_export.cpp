#include "studies/rms_export.h"

#include "output/writers.h"
#include "sim/rms/rms_simulation.h"
#include "studies/rms_run.h"

#include <fmt/format.h>

#include <cmath>
#include <filesystem>

namespace qm47host {

std::vector<DyrRecord> unitDyrRecords(const rms::UnitModel &u, int bus) {
    rms::UnitModel copy = u;
    DyrRecord g{"REGCA1", bus, "1", {}}, e{"REECA1", bus, "1", {}};
    for (const auto &f : rms::regcaFields(copy.regca)) g.values[f.name] = *f.value;
    for (const auto &f : rms::reecaFields(copy.reeca)) e.values[f.name] = *f.value;
    e.values["IREG"] = 0;
    return {g, e};
}

int unitBus(const Scenario &s) { return s.plant.meteringAtGrid ? 2 : 3; }

RawCase unitRawCase(const Scenario &s) {
    using rms::cplx;
    rms::Network net;
    net.build(s.plant, s.plant.scr, s.plant.xOverR);
    const double ratedKw = s.plant.ratedPowerW * 1e-3;
    const double p = s.controller.activePowerKw / ratedKw, q = expectedReactivePower(s.controller) / ratedKw;
    const cplx e = s.initialGridVoltagePu;
    const cplx vt = rms::loadFlow(net, e, p, q);
    const cplx it = std::conj(cplx(p, q) / vt);
    cplx vpcc, igrid, iconv;
    net.branches(e, vt, it, vpcc, igrid, iconv);
    const double mbase = s.plant.ratedPowerW * 1e-6;
    RawCase c;
    c.frequency = s.plant.nominalFrequency;
    c.baseKv = s.plant.ratedVoltage * 1e-3;
    c.title1 = fmt::format("qm47sim: scenario {} as a single machine on an infinite bus", s.name);
    c.title2 = fmt::format("unit {:.4g} MVA at {:.4g} MW, {:.4g} Mvar; SCR {:.4g}, X/R {:.4g}", mbase, p * mbase, q * mbase,
                           s.plant.scr, s.plant.xOverR);
    const double toSys = c.sbase / mbase;
    auto deg = [](cplx v) { return std::arg(v) * 180.0 / 3.14159265358979323846; };
    c.buses.push_back({1, "INFINITE", 3, std::abs(e), 0.0});
    c.buses.push_back({2, "POC", s.plant.meteringAtGrid ? 2 : 1, std::abs(vpcc), deg(vpcc)});
    if (!s.plant.meteringAtGrid) c.buses.push_back({3, "UNIT", 2, std::abs(vt), deg(vt)});
    // The source delivers what reaches the grid through its impedance.
    const cplx iSource = (e - vpcc) / net.zGrid;
    const cplx sSource = e * std::conj(iSource);
    c.generators.push_back({1, "S", sSource.real() * mbase, sSource.imag() * mbase, 9999, -9999, std::abs(e),
                            100.0 * s.plant.scr * mbase / 100.0, 0.0, 1e-4, 9999, -9999, 0});
    c.generators.push_back({unitBus(s), "1", p * mbase, q * mbase, 1.2 * mbase, -1.2 * mbase, std::abs(vt), mbase, 0.0,
                            9999.0, mbase, 0.0, 1});
    const cplx zg = net.zGrid * toSys;
    c.branches.push_back({1, 2, "1", zg.real(), zg.imag(), 0.0});
    if (net.yLoad != cplx(0.0)) c.shunts.push_back({2, "L", net.yLoad.real() * mbase, net.yLoad.imag() * mbase});
    if (!s.plant.meteringAtGrid) {
        const cplx z2 = net.zL2 * toSys;
        c.branches.push_back({2, 3, "F", z2.real(), z2.imag(), 0.0});
        if (net.yC != cplx(0.0)) c.shunts.push_back({3, "C", net.yC.real() * mbase, net.yC.imag() * mbase});
    }
    return c;
}

std::vector<std::string> exportRmsModel(const Scenario &s, const rms::MappedUnit &m, const std::string &dir) {
    namespace fs = std::filesystem;
    std::string dyr;
    for (const auto &r : unitDyrRecords(m.unit, unitBus(s))) dyr += formatDyrRecord(r);
    writeFileAtomically((fs::path(dir) / "unit.dyr").string(), dyr);
    writeFileAtomically((fs::path(dir) / "unit.raw").string(), formatRaw(unitRawCase(s)));
    writeParameterTable((fs::path(dir) / "parameters.csv").string(), m.table);
    return {"unit.dyr", "unit.raw", "parameters.csv"};
}

}  // namespace qm47host
