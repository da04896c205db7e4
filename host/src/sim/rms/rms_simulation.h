// The RMS domain: the scenario's single-machine-infinite-bus network in positive sequence at
// the fundamental (Thevenin source and grid impedance, the parallel load, the LCL filter)
// with the unit as the generic converter models, at a fixed step. It reads the same scenario
// as the EMT loop and hands the same rows to the same sinks (phase quantities rebuilt from
// the phasors), so that records, summaries, plots and validation treat both domains alike.
#pragma once

#include "scenario/scenario.h"
#include "sim/record.h"
#include "sim/rms/generic_model.h"
#include "sim/simulation.h"

#include <complex>
#include <string>
#include <vector>

namespace qm47host::rms {

using cplx = std::complex<double>;

struct UnitModel {
    RegcaParams regca;
    ReecaParams reeca;
};

// What of the scenario the RMS domain cannot simulate, one line each (empty: it can): events
// that are not balanced or act on parts the phasor model does not have.
std::vector<std::string> refusals(const Scenario &s);

// The network seen from the unit's terminal (the metering point): the Thevenin voltage and
// impedance in pu of the unit's rating, and what is needed to go from the terminal to the
// point of connection and the bridge.
struct Network {
    cplx zGrid, yLoad, zL1, zL2, yC;
    bool terminalAtPcc = true;  // metering at the grid side of the filter
    cplx vth, zth;              // at the terminal, for source voltage 1 at angle 0
    void build(const PlantParameters &p, double scr, double xOverR);
    // Terminal voltage for source voltage e and unit current (ip, iq) in the terminal
    // voltage's frame (iq supplied positive); false if no solution exists (collapse).
    bool solve(cplx e, double ip, double iq, cplx &v) const;
    // Point-of-connection voltage and grid-side current, and bridge-side current.
    void branches(cplx e, cplx vt, cplx it, cplx &vpcc, cplx &igrid, cplx &iconv) const;
};

// Load flow: the terminal voltage at which the unit delivers p + jq (pu) from source e;
// throws std::invalid_argument when the operating point is not feasible.
cplx loadFlow(const Network &n, cplx e, double p, double q);

class RmsSimulation {
public:
    RmsSimulation(const Scenario &s, const UnitModel &unit, double step, std::vector<RecordSink *> sinks = {});
    void runUntil(double tEnd);
    RunResult finish();

    double time() const { return static_cast<double>(step_) * h_; }
    // Present terminal quantities, pu.
    double v() const { return std::abs(vt_); }
    double p() const { return p_; }
    double q() const { return q_; }
    const Regca &regca() const { return gc_; }
    const Reeca &reeca() const { return ec_; }
    // A reference change of the unit (pu), as a setpoint event would make it.
    void setReferences(double pref, double qref) {
        ec_.pref = pref;
        ec_.qref = qref;
    }

private:
    void solveNetwork();
    void emitRow(double t);
    void applySettings();

    const Scenario &s_;
    double h_;
    long step_ = 0;
    std::vector<RecordSink *> sinks_;
    Network net_;
    Regca gc_;
    Reeca ec_;
    ControllerSettings settings_;
    double eMag_ = 1.0, angle_ = 0.0;  // source magnitude (pu) and angle against the nominal rotation
    double freq_, freqTarget_, freqRate_ = 0.0;
    double scr_, xOverR_;
    struct Revert {
        double at;
        double magnitude;
    };
    std::vector<Revert> reverts_;
    size_t nextEvent_ = 0;
    cplx vt_, it_;
    double p_ = 0.0, q_ = 0.0;
    double prevTerminalAngle_ = 0.0;
    MetricsAccumulator metrics_;
    size_t samples_ = 0;
    double wallSeconds_ = 0.0;
};

// Runs the scenario in the RMS domain; throws std::invalid_argument with the refusals or an
// infeasible operating point before anything runs.
RunResult runRmsScenario(const Scenario &s, const UnitModel &unit, double step,
                         const std::vector<RecordSink *> &sinks = {});

}  // namespace qm47host::rms
