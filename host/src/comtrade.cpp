/*
 * Turns a recorded simulation run into a COMTRADE pair: a text .cfg that describes the channels
 * and a binary .dat that holds the samples. The rows are picked first, then a scale is found for
 * each analog channel from those rows, and both files are built from the same rows, scales and
 * channel order. A change to one side must therefore be made to the other, or readers will decode
 * the data wrongly.
 */
#include "writers.h"

#include <cmath>
#include <cstdint>
#include <ctime>
#include <fmt/format.h>
#include <fstream>
#include <stdexcept>

namespace qm47host {

namespace {
struct AnalogSpec {
    int channel;
    const char *phase;
    const char *component;
};

// The order here sets both the analog channel numbers in the .cfg and the word positions in each
// .dat record.
const AnalogSpec kAnalogs[] = {
    {kPccVoltageA, "A", "PCC"},   {kPccVoltageB, "B", "PCC"},   {kPccVoltageC, "C", "PCC"},
    {kGridCurrentA, "A", "PCC"},  {kGridCurrentB, "B", "PCC"},  {kGridCurrentC, "C", "PCC"},
    {kConverterCurrentA, "A", "Converter"}, {kConverterCurrentB, "B", "Converter"},
    {kConverterCurrentC, "C", "Converter"}, {kDcVoltage, "", "DC link"},
    {kUpperCapacitor, "", "DC link"}, {kLowerCapacitor, "", "DC link"},
    {kPllFrequency, "", "Controller"}, {kActivePower, "", "PCC"}, {kReactivePower, "", "PCC"},
};

// Flooring keeps the fraction non-negative for negative offsets: -0.25 s gives one second earlier
// plus 750000 us. A fraction that rounds up to 1000000 us carries into the seconds.
std::string timestamp(long long epochSeconds, double offset) {
    const long long whole = epochSeconds + static_cast<long long>(std::floor(offset));
    const long micro = std::lround((offset - std::floor(offset)) * 1e6);
    const std::time_t tt = static_cast<std::time_t>(whole + micro / 1000000);
    std::tm tm{};
    gmtime_r(&tt, &tm);
    return fmt::format("{:02d}/{:02d}/{:04d},{:02d}:{:02d}:{:02d}.{:06d}", tm.tm_mday, tm.tm_mon + 1,
                       tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec, micro % 1000000);
}
}  // namespace

void writeComtrade(const std::string &basePath, const Record &rec, const ComtradeOptions &opt) {
    const size_t dec = static_cast<size_t>(std::max(opt.decimation, 1));
    std::vector<size_t> rows;
    // Takes the last sample of each group: a decimation of 4 picks rows 3, 7, 11. Zero or negative
    // decimation counts as 1.
    for (size_t i = dec - 1; i < rec.samples(); i += dec) rows.push_back(i);
    if (rows.size() < 2) throw std::runtime_error("COMTRADE: too few samples");
    const double t0 = rec.at(rows.front(), kTime);
    // The spacing of the first two rows stands for the whole record in the sampling rate written
    // below.
    const double dt = rec.at(rows[1], kTime) - t0;

    const size_t nA = std::size(kAnalogs);
    // Must equal the size of the list filled below, since it bounds the loops that index it.
    const int nD = kChannelCount - kFirstFlagChannel + 2;  // flags, contactor, breaker
    std::vector<int> digital;
    for (int c = kFirstFlagChannel; c < kChannelCount; ++c) digital.push_back(c);
    digital.push_back(kContactorClosed);
    digital.push_back(kBreakerClosed);

    // Per channel scale so that the largest magnitude uses the full 16-bit range.
    std::vector<double> scale(nA, 1.0);
    for (size_t a = 0; a < nA; ++a) {
        double peak = 0;
        for (size_t i : rows) peak = std::max(peak, std::fabs(rec.at(i, kAnalogs[a].channel)));
        // A peak of 3.2767 gives a scale of 0.0001, so 1.5 is stored as 15000. An all-zero channel
        // keeps 1.0 to avoid dividing by zero.
        scale[a] = peak > 0 ? peak / 32767.0 : 1.0;
    }

    std::ofstream cfg(basePath + ".cfg", std::ios::binary);
    auto line = [&](const std::string &s) { cfg << s << "\r\n"; };
    line(fmt::format("{},{},2013", opt.station, opt.device));
    line(fmt::format("{},{}A,{}D", nA + nD, nA, nD));
    for (size_t a = 0; a < nA; ++a) {
        const ChannelInfo &ci = channelInfo(kAnalogs[a].channel);
        line(fmt::format("{},{},{},{},{},{:.9g},0,0,-32767,32767,1,1,P", a + 1, ci.name, kAnalogs[a].phase,
                         kAnalogs[a].component, ci.unit, scale[a]));
    }
    for (int d = 0; d < nD; ++d) line(fmt::format("{},{},,,0", d + 1, channelInfo(digital[d]).name));
    line(fmt::format("{:g}", opt.nominalFrequency));
    line("1");
    line(fmt::format("{:.9g},{}", 1.0 / dt, rows.size()));
    line(timestamp(opt.startEpochSeconds, t0));
    line(timestamp(opt.startEpochSeconds, opt.triggerTime));
    line("BINARY");
    line("1");
    line("+0h00,+0h00");
    line("0,0");

    std::ofstream dat(basePath + ".dat", std::ios::binary);
    // Rounds up to whole 16-bit words: 17 digital channels take two.
    const int words = (nD + 15) / 16;
    std::vector<unsigned char> buf(8 + 2 * nA + 2 * words);
    // Both helpers store the low byte first, whatever the byte order of the host.
    auto put32 = [&](size_t off, uint32_t v) {
        for (int b = 0; b < 4; ++b) buf[off + b] = static_cast<unsigned char>(v >> (8 * b));
    };
    auto put16 = [&](size_t off, uint16_t v) {
        buf[off] = static_cast<unsigned char>(v);
        buf[off + 1] = static_cast<unsigned char>(v >> 8);
    };
    uint32_t sampleNumber = 0;
    for (size_t i : rows) {
        put32(0, ++sampleNumber);
        // Microseconds since the first row written, so the first stamp is 0.
        put32(4, static_cast<uint32_t>(std::llround((rec.at(i, kTime) - t0) * 1e6)));
        for (size_t a = 0; a < nA; ++a) {
            double raw = std::round(rec.at(i, kAnalogs[a].channel) / scale[a]);
            raw = std::isfinite(raw) ? std::clamp(raw, -32767.0, 32767.0) : -32768.0;  // 0x8000: missing
            put16(8 + 2 * a, static_cast<uint16_t>(static_cast<int16_t>(raw)));
        }
        for (int w = 0; w < words; ++w) {
            uint16_t bits = 0;
            // Channel d lands in word d / 16 at bit d % 16, so index 17 is bit 1 of the second
            // word. Unused high bits stay 0.
            for (int b = 0; b < 16 && w * 16 + b < nD; ++b)
                if (rec.at(i, digital[w * 16 + b]) == 1.0) bits |= static_cast<uint16_t>(1u << b);
            put16(8 + 2 * nA + 2 * w, bits);
        }
        dat.write(reinterpret_cast<const char *>(buf.data()), static_cast<std::streamsize>(buf.size()));
    }
}

}  // namespace qm47host
