/*
 * Sums two cosine sets turning in opposite directions at the stored angle; sampling leaves that
 * angle unchanged, so repeated samples agree until it is moved.
 */
#include "waveform.h"

#include <cmath>

namespace qm47test {

void GridWaveform::phaseVoltagesKv(double out[3]) const
{
    const double twoPiOver3 = 2.0 * M_PI / 3.0;
    // 690 V gives a phase peak of about 0.563 kV.
    const double peakKv = ratedVoltage * std::sqrt(2.0) / std::sqrt(3.0) / 1000.0;
    for (int k = 0; k < 3; ++k) {
        const double pos = positivePu * std::cos(angle_ - k * twoPiOver3);
        const double neg = negativePu * std::cos(-angle_ + negativePhase - k * twoPiOver3);
        out[k] = scale[k] * peakKv * (pos + neg);
    }
    if (reversed) {
        const double b = out[1];
        out[1] = out[2];
        out[2] = b;
    }
}

void GridWaveform::advance(double dt) { angle_ += 2.0 * M_PI * frequencyHz * dt; }

} // namespace qm47test
