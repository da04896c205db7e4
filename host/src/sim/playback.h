// A recorded three-phase voltage played back as the grid source: the record's samples
// interpolated linearly to any simulated time.
#pragma once

#include "formats/signal_table.h"
#include "scenario/scenario.h"

#include <array>
#include <memory>
#include <vector>

namespace qm47host {

class VoltagePlayback {
public:
    // The three channels of `table`, times `scale` (to volts), with the record's time 0 at
    // simulated time `offset`. Checks what the run needs: the channels exist, carry no
    // missing values, one sample rate throughout, and the record reaches `duration`; before
    // its first sample the record's first nominal period repeats (`nominalFrequency`).
    // Errors (FormatError) name the file and the channel.
    VoltagePlayback(const SignalTable &table, const std::array<std::string, 3> &channels, double scale,
                    double offset, double duration, double nominalFrequency);

    // Phase-to-ground voltages (V) at simulated time t.
    std::array<double, 3> at(double t) const;


private:
    std::vector<double> time_;  // s, the record's own times
    std::vector<std::array<double, 3>> v_;
    double offset_, period_;
};

// The playback a scenario asks for (its [playback] table), read from its file.
std::shared_ptr<const VoltagePlayback> loadPlayback(const PlaybackOptions &o, double duration,
                                                    double nominalFrequency);

}  // namespace qm47host
