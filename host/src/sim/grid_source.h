// Three-phase grid source behind the Thevenin impedance: magnitude per phase and per
// sequence, phase angle with jumps, and a frequency that can step or ramp.
#pragma once

#include "scenario/plant_parameters.h"

#include <array>
#include <memory>

namespace qm47host {

class VoltagePlayback;

class GridSource {
public:
    GridSource(double ratedLineVoltageRms, double nominalFrequency);

    void setShape(const SourceShape &shape) {
        shape_ = shape;
        voltagesValid_ = false;
    }
    const SourceShape &shape() const { return shape_; }

    // Frequency change: a step when rate is 0, else a ramp at `rate` Hz/s until `target`.
    void setFrequency(double target, double rateHzPerSecond);
    void jumpPhase(double radians) {
        angle_ += radians;
        phasorValid_ = false;
    }
    // From now on the phase voltages come from a record (shape, frequency and phase
    // changes no longer show in them).
    void setPlayback(std::shared_ptr<const VoltagePlayback> playback) { playback_ = std::move(playback); }

    // Moves the source angle and frequency forward by dt.
    void advance(double dt);

    double frequency() const { return frequency_; }
    double angle() const { return angle_; }
    double nominalFrequency() const { return nominalFrequency_; }

    // Instantaneous phase-to-ground voltages (V) at the present angle. A phasor, the cosine
    // and sine of the angle, gives the three phases' cosines by the 120-degree rotation; the
    // negative sequence's follow from the same pair and the sine and cosine of its shift.
    // The phasor turns with the angle from step to step and is set again from it (the
    // controller library's correctly rounded sine and cosine, src/trig.cpp) every few
    // steps and after every change but a steady step (advance()); the voltages are within
    // about 1e-11 pu of the three cosines of the phases' angles. The plant asks for the
    // voltages twice per step at the same angle; they are kept for the angle and shape they
    // were last evaluated at.
    // Valid until the source changes (the next call of a non-const member).
    const std::array<double, 3> &phaseVoltages() const;

private:
    double amplitude_;  // rated phase voltage amplitude, V
    double nominalFrequency_;
    double frequency_;
    double targetFrequency_;
    double rate_ = 0.0;
    double angle_ = 0.0;  // rad, angle of phase a's positive-sequence voltage
    SourceShape shape_{};
    double time_ = 0.0;  // s, the time the source has advanced to (for playback)
    std::shared_ptr<const VoltagePlayback> playback_;

    // Cosines of the positive-sequence angles (per phase) for the angle whose bit pattern
    // is cachedAngle_, and of the negative-sequence angles for (cachedNegAngle_,
    // cachedNegShift_); valid once the flags are set.
    // The sine and cosine of the angle and of the negative sequence's shift (cachedShift_).
    void evaluatePhasor() const;
    mutable bool posValid_ = false, negValid_ = false, shiftValid_ = false;
    mutable unsigned long long cachedAngle_ = 0, cachedNegAngle_ = 0, cachedNegShift_ = 0, cachedShift_ = 0;
    mutable std::array<double, 3> posCos_{}, negCos_{};
    mutable double sinAngle_ = 0.0, cosAngle_ = 1.0, sinShift_ = 0.0, cosShift_ = 1.0;
    // The phasor holds the cosine and sine of angle_ while phasorValid_, turned through
    // phasorSteps_ increments (of incrementBits_) since it was last set from the angle.
    mutable bool phasorValid_ = false;
    mutable int phasorSteps_ = 0;
    unsigned long long incrementBits_ = 0;
    double sinIncrement_ = 0.0, cosIncrement_ = 1.0;
    // The voltages last returned, for the angle cachedAngle_ and the present shape.
    mutable bool voltagesValid_ = false;
    mutable std::array<double, 3> voltages_{};
    mutable std::array<double, 3> played_{};  // the playback's voltages last returned
};

}  // namespace qm47host
