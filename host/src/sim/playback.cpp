#include "sim/playback.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

namespace qm47host {

VoltagePlayback::VoltagePlayback(const SignalTable &table, const std::array<std::string, 3> &channels,
                                 double scale, double offset, double duration, double nominalFrequency)
    : time_(table.time), offset_(offset), period_(1.0 / nominalFrequency) {
    std::array<size_t, 3> col{};
    for (int k = 0; k < 3; ++k) col[k] = table.require(channels[k]);
    const size_t n = time_.size();
    if (n < 2) throw FormatError(fmt::format("{}: the record has fewer than two samples", table.file));
    if (!(period_ > 0) || !std::isfinite(period_) || !std::isfinite(offset) || !std::isfinite(scale))
        throw FormatError(fmt::format("{}: playback: the nominal frequency, offset and scale must be finite",
                                      table.file));
    for (size_t i = 0; i < n; ++i)
        if (!std::isfinite(time_[i]) || (i > 0 && !(time_[i] > time_[i - 1])))
            throw FormatError(fmt::format("{}: time: sample {} ({:g} s) is not a finite time after the one before",
                                          table.file, i + 1, time_[i]));
    v_.resize(n);
    for (size_t i = 0; i < n; ++i)
        for (int k = 0; k < 3; ++k) {
            const double x = table.columns[col[k]][i];
            if (!std::isfinite(x))
                throw FormatError(fmt::format("{}: channel \"{}\": sample {} is missing (not a number)", table.file,
                                              channels[k], i + 1));
            v_[i][k] = x * scale;
            if (!std::isfinite(v_[i][k]))
                throw FormatError(fmt::format("{}: channel \"{}\": sample {} ({:g} times the scale {:g}) is not a "
                                              "finite number",
                                              table.file, channels[k], i + 1, x, scale));
        }
    const double dt0 = time_[1] - time_[0];
    for (size_t i = 1; i < n; ++i) {
        const double dt = time_[i] - time_[i - 1];
        if (std::fabs(dt - dt0) > 0.01 * dt0)
            throw FormatError(fmt::format("{}: channel \"{}\": the sample rate changes at {:.6f} s (from {:.6g} to "
                                          "{:.6g} samples/s); playback needs one rate",
                                          table.file, channels[0], time_[i - 1], 1.0 / dt0, 1.0 / dt));
    }
    // A voltage waveform needs at least eight samples per nominal period; between sparser
    // samples the straight lines the playback draws are not the record's voltage.
    if (dt0 > 0.125 * period_)
        throw FormatError(fmt::format("{}: channel \"{}\": samples {:g} s apart ({:g} samples/s); playback needs at "
                                      "least 8 per nominal period, at most {:g} s apart",
                                      table.file, channels[0], dt0, 1.0 / dt0, 0.125 * period_));
    if (time_.back() - time_.front() < period_)
        throw FormatError(fmt::format("{}: channel \"{}\": the record is too short: {:.6f} s, less than one nominal "
                                      "period ({:.6f} s)",
                                      table.file, channels[0], time_.back() - time_.front(), period_));
    // One sample interval of slack at the end: the record's last sample may fall a sample
    // before the run's last step.
    if (offset_ + time_.back() + dt0 < duration - 1e-9)
        throw FormatError(fmt::format("{}: channel \"{}\": the record is too short: it plays from {:.6f} s to {:.6f} "
                                      "s of the run, which lasts {:.6f} s",
                                      table.file, channels[0], offset_ + time_.front(), offset_ + time_.back(), duration));
}

std::array<double, 3> VoltagePlayback::at(double t) const {
    double tr = t - offset_;
    // Before the record: its first nominal period, repeated.
    if (tr < time_.front()) tr += std::ceil((time_.front() - tr) / period_) * period_;
    const auto it = std::upper_bound(time_.begin(), time_.end(), tr);
    size_t i = static_cast<size_t>(it - time_.begin());
    i = std::clamp<size_t>(i, 1, time_.size() - 1);  // beyond the ends: the nearest segment, extended
    const double w = (tr - time_[i - 1]) / (time_[i] - time_[i - 1]);
    std::array<double, 3> v{};
    for (int k = 0; k < 3; ++k) v[k] = v_[i - 1][k] + w * (v_[i][k] - v_[i - 1][k]);
    return v;
}

std::shared_ptr<const VoltagePlayback> loadPlayback(const PlaybackOptions &o, double duration,
                                                    double nominalFrequency) {
    return std::make_shared<const VoltagePlayback>(readSignalTable(o.file), o.channels, o.scale, o.offsetS,
                                                   duration, nominalFrequency);
}

}  // namespace qm47host
