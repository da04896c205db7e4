#include "sim/grid_source.h"

#include "sim/playback.h"
#include "trig.h"

#include <cmath>
#include <cstring>

namespace qm47host {

namespace {
constexpr double kTwoPi = 6.283185307179586;
constexpr double kThirdTurn = kTwoPi / 3.0;
}  // namespace

GridSource::GridSource(double ratedLineVoltageRms, double nominalFrequency)
    : amplitude_(ratedLineVoltageRms * std::sqrt(2.0) / std::sqrt(3.0)),
      nominalFrequency_(nominalFrequency),
      frequency_(nominalFrequency),
      targetFrequency_(nominalFrequency) {}

void GridSource::setFrequency(double target, double rateHzPerSecond) {
    targetFrequency_ = target;
    rate_ = std::fabs(rateHzPerSecond);
    if (rate_ == 0.0) frequency_ = target;
}

namespace {
unsigned long long bitsOf(double x) {
    unsigned long long b;
    std::memcpy(&b, &x, sizeof b);
    return b;
}

// cos(x - 2 pi / 3) = -cos(x) / 2 + sin(x) sqrt(3) / 2 and cos(x + 2 pi / 3) = -cos(x) / 2 -
// sin(x) sqrt(3) / 2: the three phases' cosines from the cosine and sine of phase a's angle.
constexpr double kHalfSqrt3 = 0.8660254037844386;
void threePhases(double c, double s, std::array<double, 3> &out) {
    out[0] = c;
    out[1] = -0.5 * c + kHalfSqrt3 * s;
    out[2] = -0.5 * c - kHalfSqrt3 * s;
}

// Steps the phasor turns by its fixed increment before it is set again from the angle.
constexpr int kPhasorSteps = 64;
}  // namespace

void GridSource::advance(double dt) {
    // The frequency is piecewise linear in time, so the angle is integrated exactly:
    // the ramp part that ends inside the step is split off.
    time_ += dt;
    double remaining = dt;
    bool steady = true;
    if (frequency_ != targetFrequency_ && rate_ > 0.0) {
        const double gap = targetFrequency_ - frequency_;
        const double tReach = std::fabs(gap) / rate_;
        const double tRamp = tReach < remaining ? tReach : remaining;
        const double slope = gap > 0 ? rate_ : -rate_;
        angle_ += kTwoPi * (frequency_ * tRamp + 0.5 * slope * tRamp * tRamp);
        frequency_ = tRamp == tReach ? targetFrequency_ : frequency_ + slope * tRamp;
        remaining -= tRamp;
        steady = false;
    }
    const double increment = kTwoPi * frequency_ * remaining;
    angle_ += increment;
    if (angle_ > kTwoPi * 1000.0) {
        angle_ = std::fmod(angle_, kTwoPi);
        steady = false;
    }

    // The phasor (cos, sin of the angle) follows a steady step by turning through the same
    // increment: (c, s) times (cos d, sin d), then scaled by 3/2 - (c^2 + s^2)/2, which
    // puts its length back on 1 to within rounding (one Newton step of 1/sqrt). Every
    // kPhasorSteps steps, and after a ramp, a jump, a wrap or a new increment, it is set
    // again from the angle itself, so that the angle's own rounding and the turns' never
    // add up: the phasor stays within 1e-10 rad of the angle.
    if (!steady) {
        phasorValid_ = false;
    } else if (bitsOf(increment) != incrementBits_) {
        qm47::sineCosine(increment, sinIncrement_, cosIncrement_);
        incrementBits_ = bitsOf(increment);
        phasorValid_ = false;
    } else if (phasorValid_ && ++phasorSteps_ < kPhasorSteps) {
        const double c = cosAngle_ * cosIncrement_ - sinAngle_ * sinIncrement_;
        const double s = sinAngle_ * cosIncrement_ + cosAngle_ * sinIncrement_;
        const double k = 1.5 - 0.5 * (c * c + s * s);
        cosAngle_ = c * k;
        sinAngle_ = s * k;
    } else {
        phasorValid_ = false;
    }
}

void GridSource::evaluatePhasor() const {
    if (!phasorValid_) {
        // The angle runs up to 1000 turns before it is wrapped (advance()); the sine and
        // cosine take it less whole turns, so that they stay on their fast evaluation
        // (|x| < 12.5).
        const double turns = static_cast<double>(static_cast<long long>(angle_ * (1.0 / kTwoPi)));
        qm47::sineCosine(angle_ - kTwoPi * turns, sinAngle_, cosAngle_);
        phasorValid_ = true;
        phasorSteps_ = 0;
    }
    threePhases(cosAngle_, sinAngle_, posCos_);
}

const std::array<double, 3> &GridSource::phaseVoltages() const {
    // The voltages are written into the member element by element and handed out by
    // reference: a copy of an array just stored one element at a time would make the
    // processor wait for the stores (a wide load cannot take its data from them).
    if (playback_) {
        const auto v = playback_->at(time_);
        for (int k = 0; k < 3; ++k) played_[k] = v[k];
        return played_;
    }
    const unsigned long long angleBits = bitsOf(angle_);
    if (voltagesValid_ && posValid_ && angleBits == cachedAngle_) return voltages_;
    if (!posValid_ || angleBits != cachedAngle_) {
        evaluatePhasor();
        cachedAngle_ = angleBits;
        posValid_ = true;
    }
    std::array<double, 3> &v = voltages_;
    for (int k = 0; k < 3; ++k) {
        const double pos = shape_.positive * shape_.phase[k] * posCos_[k];
        // With no negative sequence its term is a zero (of either sign), which leaves a
        // non-zero positive-sequence term exactly as it is: its cosine is not needed.
        if (shape_.negative == 0.0 && pos != 0.0) {
            v[k] = amplitude_ * pos;
            continue;
        }
        const unsigned long long shiftBits = bitsOf(shape_.negativeAngle);
        if (!negValid_ || angleBits != cachedNegAngle_ || shiftBits != cachedNegShift_) {
            // Phase a's negative-sequence angle is shift - angle.
            if (!shiftValid_ || shiftBits != cachedShift_) {
                qm47::sineCosine(shape_.negativeAngle, sinShift_, cosShift_);
                cachedShift_ = shiftBits;
                shiftValid_ = true;
            }
            threePhases(cosShift_ * cosAngle_ + sinShift_ * sinAngle_, sinShift_ * cosAngle_ - cosShift_ * sinAngle_,
                        negCos_);
            cachedNegAngle_ = angleBits;
            cachedNegShift_ = shiftBits;
            negValid_ = true;
        }
        const double neg = shape_.negative * negCos_[k];
        v[k] = amplitude_ * (pos + neg);
    }
    voltagesValid_ = true;
    return v;
}

}  // namespace qm47host
