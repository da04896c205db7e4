// Averaged model of the converter's surroundings: a three-level NPC bridge driven by the
// six compare values, a split DC link with its source, an L or LCL filter, the main
// contactor, the grid breaker with an optional parallel RLC load at the point of
// connection, and a Thevenin grid.
//
// Electrical layout (each phase, three-wire, no zero-sequence path):
//
//   DC source -- P ==C1== O ==C2== N      bridge phase x: fraction fP at P, fN at N, rest at O
//   bridge x --R1-L1--> node 1 (filter capacitor C with series Rd to a floating star)
//            --R2-L2--> contactor --> PCC (measurement point, optional RLC load)
//            --> grid breaker --> Rg-Lg --> grid source
//
// Integration: the AC network is solved in the stationary alpha-beta frame (all passive
// elements are symmetric, so the two axes are independent single-phase circuits) by nodal
// analysis with trapezoidal companion models; the DC link is a separate trapezoidal step
// coupled through the bridge with the bridge's currents averaged over the step.
#pragma once

#include "sim/grid_source.h"

#include <algorithm>
#include <array>

namespace qm47host {

// Values the controller and the records need at one instant.
struct PlantMeasurements {
    std::array<double, 3> pccVoltage{};        // V, phase to ground at the point of connection
    std::array<double, 3> converterCurrent{};  // A, bridge side, out of the converter
    std::array<double, 3> gridCurrent{};       // A, through the contactor toward the grid
    std::array<double, 3> sourceVoltage{};     // V, grid source behind the impedance
    std::array<double, 3> capacitorNodeVoltage{};  // V, filter capacitor node
    double dcVoltage = 0.0;                    // V, P to N
    double upperCapacitor = 0.0;               // V, P to midpoint
    double lowerCapacitor = 0.0;               // V, midpoint to N
    double dcSourceCurrent = 0.0;              // A, into P
    double neutralPointCurrent = 0.0;          // A, drawn from the midpoint by the bridge (step mean)
    double bridgePower = 0.0;                  // W, AC power leaving the bridge (step mean)
};

class Plant {
public:
    explicit Plant(const PlantParameters &p);

    // Compare counts as the controller wrote them (upper A, B, C, lower A, B, C) and
    // whether the bridge switches; a blocked bridge carries no current.
    void setBridge(const std::array<double, 6> &compare, bool switching);
    // Closing closes the three poles at once; opening parts the contacts, and each phase's
    // current is interrupted at its next zero (the first phase, then the other two together),
    // as a real contactor's arcs go out; a current that does not pass zero within 0.1 s is
    // cut then.
    void setContactor(bool closed);
    void setBreaker(bool closed);
    void setDcSourceVoltage(double volts) { p_.dcSourceVoltage = volts; p_.dcPowerSource = false; }
    void setDcSourcePower(double watts) { p_.dcSourcePowerW = watts; p_.dcPowerSource = true; }
    void setLoadEnabled(bool on) { p_.loadEnabled = on; updateLoad(); }
    // Moves charge between the two DC capacitors so that upper - lower changes by `volts`
    // with the total voltage kept (equal capacitors), as a disturbance of the midpoint.
    void shiftMidpoint(double volts);
    // A new Thevenin impedance of the grid (short-circuit ratio against the rated power and
    // X/R); the current through it carries on.
    void setGridStrength(double scr, double xOverR);

    // A source term at the point of connection for the next step, as values at its end: a
    // voltage in series between the grid impedance and the point of connection, and a
    // current injected into the point of connection (alpha-beta, V and A). The series
    // voltage is taken as linear over the step like the source's own voltage.
    void setSourceTerm(const std::array<double, 2> &seriesVoltage, const std::array<double, 2> &shuntCurrent) {
        seriesVoltage_ = seriesVoltage;
        shuntCurrent_ = shuntCurrent;
    }
    // Alpha-beta values at the end of the last step: point-of-connection voltage (V), the
    // current through the contactor toward it (A) and the current from it into the grid
    // impedance (A).
    std::array<double, 2> pccVoltageAlphaBeta() const { return {net_.v2[0], net_.v2[1]}; }
    std::array<double, 2> contactorCurrentAlphaBeta() const { return {net_.i2[0], net_.i2[1]}; }
    std::array<double, 2> gridBranchCurrentAlphaBeta() const { return {net_.ig[0], net_.ig[1]}; }

    // The contacts' position (what the contactor's auxiliary contact reports): open from the
    // moment the opening is commanded. contactorConducting(): while a pole still carries
    // current, during an opening until the last one clears.
    bool contactorClosed() const { return contactor_ && !opening_; }
    bool contactorConducting() const { return contactor_; }
    bool breakerClosed() const { return breaker_; }
    bool bridgeSwitching() const { return switching_; }

    GridSource &grid() { return grid_; }
    const GridSource &grid() const { return grid_; }
    const PlantParameters &parameters() const { return p_; }

    // Mean bridge phase voltages against the DC midpoint (V) for the held compare values.
    std::array<double, 3> bridgePhaseVoltages() const;

    // Moves the whole plant forward by h seconds.
    void advance(double h);
    // Moves the grid source forward by h and works out its voltages for the next advance(h)
    // now: nothing of the rest of the plant enters them, so the loop can have them made
    // while it is busy with the step's row. Until that advance(), the source (grid()) is at
    // the next step's time.
    void prepareSource(double h) {
        grid_.advance(h);
        grid_.phaseVoltages();
        sourcePrepared_ = true;
    }

    PlantMeasurements measure() const;

    // Energy stored in the two DC capacitors (J).
    double dcStoredEnergy() const;

    // Thevenin impedance of the grid (ohm, H) derived from SCR and X/R.
    double gridResistance() const { return rg_; }
    double gridInductance() const { return lg_; }

private:
    // The network's states on its two axes (alpha and beta, or the turned frame's), each
    // quantity's two values side by side: the step solves both axes at once, lane by lane.
    struct alignas(16) Network {
        double i1[2]{};    // bridge current
        double vc[2]{};    // filter capacitor voltage (without Rd)
        double ic[2]{};    // filter capacitor current
        double i2[2]{};    // contactor current toward the point of connection
        double ig[2]{};    // current from the point of connection into the grid
        double iLoadL[2]{}, vLoadC[2]{}, iLoadC[2]{};
        double v1[2]{};    // node 1 voltage
        double v2[2]{};    // point-of-connection voltage
    };

    void updateLoad();
    void openAllPoles();
    // During an opening: the poles whose current passed zero in the step just made clear.
    void interruptAtCurrentZero(const std::array<double, 2> &before);
    // After a switching action the node voltages of the previous step no longer belong to
    // the circuit; the next steps use backward Euler, which needs only the states.
    void markDiscontinuity(int steps) { dampedSteps_ = std::max(dampedSteps_, steps); }

    // The step's companion conductances and the factors of its history terms: they change
    // only with the step, the integration rule, the switches and the network's parameters
    // (networkVersion_, counted up by setGridStrength and updateLoad), so they are kept
    // for the key they were computed for. Each is the same expression, in the same order,
    // as it would be in the step itself: the same bits.
    struct Coefficients {
        unsigned long long hBits = 0;
        unsigned version = 0;
        bool valid = false, be = false, switching = false, contactor = false, breaker = false, dcPower = false;
        double k1, kc, k2, kg, gR, kL, kC;
        double h1i, h2i, hgi;  // history factors of i1, i2, ig
        double hc, hcc;        // h / C (backward Euler), h / (2 C) (trapezoidal)
        double hLoad, hLoad2;  // the same for the load's capacitor
        double g11, g12, g22, invDet;  // invDet: 1 / the determinant of the node equations
        double g11Open, g22Open, invDetOpen;  // on an axis where the contactor is open
        double m11, m12, m21, m22, a11, a12, a21, a22, invDcDet, invC1, invC2, gs, gb;
    };
    const Coefficients &coefficients(double h, bool be);

    PlantParameters p_;
    unsigned networkVersion_ = 0;
    Coefficients co_;
    GridSource grid_;
    double rg_ = 0, lg_ = 0;
    double loadR_ = 0, loadL_ = 0, loadC_ = 0;
    bool contactor_ = false;   // at least two poles conduct
    bool opening_ = false;     // opening commanded, a pole still conducts
    int openPole_ = -1;        // the phase whose pole has cleared first (-1: none yet)
    double openingFor_ = 0.0;  // s since the opening was commanded
    bool breaker_ = true;
    bool switching_ = false;
    std::array<double, 3> fP_{}, fN_{};
    bool sourcePrepared_ = false;           // prepareSource() has moved the source for advance()
    std::array<double, 6> lastCompare_{};  // the compare values fP_ and fN_ were set from
    bool bridgeSet_ = false;
    Network net_;
    std::array<double, 2> lastSource_{};  // source voltage at the end of the last step
    std::array<double, 2> seriesVoltage_{}, shuntCurrent_{};  // source term (setSourceTerm)
    int dampedSteps_ = 0;
    double vUpper_ = 0, vLower_ = 0;
    double dcSourceCurrent_ = 0, npCurrent_ = 0, bridgePower_ = 0;
};

// Clarke transform (amplitude invariant) and its inverse for a three-wire system.
std::array<double, 2> toAlphaBeta(const std::array<double, 3> &abc);
std::array<double, 3> fromAlphaBeta(double alpha, double beta);

}  // namespace qm47host
