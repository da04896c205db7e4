// Test waveform generator: three phase voltages in kV for a grid described by its
// positive- and negative-sequence components, frequency, per-phase scaling and steps
// of any of them between samples.
#pragma once

namespace qm47test {

class GridWaveform {
public:
    double ratedVoltage = 690;  // V, line-to-line RMS that 1.0 pu stands for
    double positivePu = 1.0;    // positive-sequence magnitude, pu of ratedVoltage
    double negativePu = 0.0;    // negative-sequence magnitude, pu
    double negativePhase = 0.0; // rad, negative sequence relative to positive at t = 0
    double frequencyHz = 50;
    double scale[3] = {1, 1, 1}; // per-phase factors (unbalanced dips, lost phases)
    bool reversed = false;       // phases b and c swapped (negative rotation)

    // Phase voltages a, b, c in kV at the current angle.
    void phaseVoltagesKv(double out[3]) const;
    // Advances the positive-sequence angle by dt seconds at the present frequency.
    void advance(double dt);
    // Adds a phase jump to the positive sequence (rad).
    void jump(double rad) { angle_ += rad; }
    double angle() const { return angle_; }

private:
    double angle_ = 0; // rad, positive-sequence angle of phase a
};

} // namespace qm47test
