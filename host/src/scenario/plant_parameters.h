// What a scenario says about the plant: the parameters of the converter's surroundings and
// the shape of the grid source's voltage. The simulation builds its plant from them.
#pragma once

#include <array>

namespace qm47host {

// What the source's voltage looks like at one instant, in per unit of the rated phase
// voltage amplitude. A balanced healthy grid is {positive = 1, negative = 0, phase = 1,1,1}.
struct SourceShape {
    double positive = 1.0;             // positive-sequence magnitude
    double negative = 0.0;             // negative-sequence magnitude
    double negativeAngle = 0.0;        // rad, angle of the negative sequence against phase a
    std::array<double, 3> phase{1.0, 1.0, 1.0};  // per-phase multipliers of the positive sequence
};

struct PlantParameters {
    // Rating the per-unit values refer to.
    double ratedPowerW = 3450e3;
    double ratedVoltage = 690.0;  // line-to-line RMS, V
    double nominalFrequency = 50.0;

    // DC link. The source is either a voltage behind a resistance or a constant power.
    bool dcPowerSource = false;
    double dcSourceVoltage = 1130.0;     // V (voltage source)
    double dcSourceResistance = 0.010;   // ohm
    double dcSourcePowerW = 0.0;         // W (power source), delivered into the link
    double capacitorUpper = 15e-3;       // F, between P and the midpoint
    double capacitorLower = 15e-3;       // F, between the midpoint and N
    double bleedResistance = 10e3;       // ohm across each capacitor
    double initialUpper = 565.0;         // V
    double initialLower = 565.0;         // V

    // Filter. A capacitance of 0 makes it an L filter (L1 and L2 in series).
    double l1 = 50e-6, r1 = 0.5e-3;
    double c = 1.34e-3, rd = 0.05;
    double l2 = 26e-6, r2 = 1.0e-3;

    // Grid: short-circuit ratio against the rated power and X/R of the Thevenin impedance.
    double scr = 20.0;
    double xOverR = 10.0;

    // Parallel RLC load at the point of connection.
    bool loadEnabled = false;
    double loadPowerW = 3450e3;   // resistive power at rated voltage
    double loadQualityFactor = 1.0;
    double loadResonanceHz = 50.0;

    // Measurement: share of each phase current in the first of its two partial currents;
    // metering currents from the grid side of the filter (else the converter side).
    double currentSplit = 0.5;
    bool meteringAtGrid = true;
    // Sensor wiring as the controller sees it: currents positive out of the converter, and
    // input element 4 the lower capacitor. Reversing either is a wiring fault the closed
    // loop does not survive; the options exist to show that.
    bool currentsIntoConverter = false;
    bool capacitorInputIsUpper = false;
};

}  // namespace qm47host
