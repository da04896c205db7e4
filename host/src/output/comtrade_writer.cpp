#include "output/writers.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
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

const AnalogSpec kAnalogs[] = {
    {kPccVoltageA, "A", "PCC"},   {kPccVoltageB, "B", "PCC"},   {kPccVoltageC, "C", "PCC"},
    {kGridCurrentA, "A", "PCC"},  {kGridCurrentB, "B", "PCC"},  {kGridCurrentC, "C", "PCC"},
    {kConverterCurrentA, "A", "Converter"}, {kConverterCurrentB, "B", "Converter"},
    {kConverterCurrentC, "C", "Converter"}, {kDcVoltage, "", "DC link"},
    {kUpperCapacitor, "", "DC link"}, {kLowerCapacitor, "", "DC link"},
    {kPllFrequency, "", "Controller"}, {kActivePower, "", "PCC"}, {kReactivePower, "", "PCC"},
};

// Digital channels: the controller's flags, then contactor and breaker.
constexpr std::array<int, ComtradeWriter::kDigitalCount> kDigitals = [] {
    std::array<int, ComtradeWriter::kDigitalCount> d{};
    int n = 0;
    for (int c = kFirstFlagChannel; c < kChannelCount; ++c) d[n++] = c;
    d[n++] = kContactorClosed;
    d[n++] = kBreakerClosed;
    return d;
}();

// The stored integer of a scaled value q: q rounded half away from zero and limited to
// +-32767, or -32768 (0x8000, "missing") where q is not finite - what
// clamp(std::round(q), -32767, 32767) gives, without the C library's call and without a
// branch on the fraction (which goes either way at random). Limiting first to +-40000 keeps
// the truncation to an integer exact and changes no result; q minus its whole part is then
// exactly its fraction.
inline int16_t storedValue(double q) {
    const bool finite = std::fabs(q) <= 1.7976931348623157e308;
    const double c = finite ? std::min(std::max(q, -40000.0), 40000.0) : 0.0;
    const int whole = static_cast<int>(c);
    const double fraction = c - static_cast<double>(whole);
    int r = whole + static_cast<int>(fraction >= 0.5) - static_cast<int>(fraction <= -0.5);
    r = std::min(std::max(r, -32767), 32767);
    return static_cast<int16_t>(finite ? r : -32768);
}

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

ComtradeWriter::ComtradeWriter(const std::string &basePath, const ComtradeOptions &opt)
    : base_(basePath), opt_(opt) {
    static_assert(std::size(kAnalogs) == kAnalogCount);
    countdown_ = static_cast<size_t>(std::max(opt_.decimation, 1));
}

ComtradeWriter::~ComtradeWriter() {
    if (spool_ != nullptr) std::fclose(spool_);
}

void ComtradeWriter::add(const double *row) {
    if (--countdown_ != 0) return;
    countdown_ = static_cast<size_t>(std::max(opt_.decimation, 1));
    const double t = row[kTime];
    if (samples_ == 0) t0_ = t;
    if (samples_ == 1) t1_ = t;
    ++samples_;
    Sample smp;
    smp.timeUs = static_cast<uint32_t>(std::llround((t - t0_) * 1e6));
    for (int a = 0; a < kAnalogCount; ++a) {
        smp.analog[a] = row[kAnalogs[a].channel];
        peak_[a] = std::max(peak_[a], std::fabs(smp.analog[a]));
    }
    for (int w = 0; w < kDigitalWords; ++w) {
        uint16_t bits = 0;
        for (int b = 0; b < 16 && w * 16 + b < kDigitalCount; ++b)
            if (row[kDigitals[w * 16 + b]] == 1.0) bits |= static_cast<uint16_t>(1u << b);
        smp.digital[w] = bits;
    }
    held_.push_back(smp);
    if (held_.size() == kMemorySamples) spill();
}

void ComtradeWriter::spill() {
    if (spool_ == nullptr) {
        spool_ = openScratchFile(base_ + ".dat.spool");  // removed at once; the open stream keeps it
    }
    if (std::fwrite(held_.data(), sizeof(Sample), held_.size(), spool_) != held_.size())
        throw std::runtime_error("COMTRADE: cannot write the spool file for " + base_ + ".dat");
    spooled_ += held_.size();
    held_.clear();
}

void ComtradeWriter::finish() {
    if (samples_ < 2) throw std::runtime_error("COMTRADE: too few samples");
    const double dt = t1_ - t0_;
    const size_t nA = kAnalogCount;
    const int nD = kDigitalCount;

    // Per channel scale so that the largest magnitude uses the full 16-bit range.
    double scale[kAnalogCount];
    for (size_t a = 0; a < nA; ++a) scale[a] = peak_[a] > 0 ? peak_[a] / 32767.0 : 1.0;

    OutputStream cfg(base_ + ".cfg");
    auto line = [&](const std::string &s) { cfg << s << "\r\n"; };
    line(fmt::format("{},{},2013", opt_.station, opt_.device));
    line(fmt::format("{},{}A,{}D", nA + nD, nA, nD));
    for (size_t a = 0; a < nA; ++a) {
        const ChannelInfo &ci = channelInfo(kAnalogs[a].channel);
        line(fmt::format("{},{},{},{},{},{:.9g},0,0,-32767,32767,1,1,P", a + 1, ci.name, kAnalogs[a].phase,
                         kAnalogs[a].component, ci.unit, scale[a]));
    }
    for (int d = 0; d < nD; ++d) line(fmt::format("{},{},,,0", d + 1, channelInfo(kDigitals[d]).name));
    line(fmt::format("{:g}", opt_.nominalFrequency));
    line("1");
    line(fmt::format("{:.9g},{}", 1.0 / dt, samples_));
    line(timestamp(opt_.startEpochSeconds, t0_));
    line(timestamp(opt_.startEpochSeconds, opt_.triggerTime));
    line("BINARY");
    line("1");
    line("+0h00,+0h00");
    line("0,0");
    cfg.commit();

    OutputStream dat(base_ + ".dat");
    constexpr size_t kRecordBytes = 8 + 2 * kAnalogCount + 2 * kDigitalWords;
    std::vector<unsigned char> out;
    auto put32 = [&](unsigned char *at, uint32_t v) {
        for (int b = 0; b < 4; ++b) at[b] = static_cast<unsigned char>(v >> (8 * b));
    };
    auto put16 = [&](unsigned char *at, uint16_t v) {
        at[0] = static_cast<unsigned char>(v);
        at[1] = static_cast<unsigned char>(v >> 8);
    };
    uint32_t sampleNumber = 0;
    auto writeSamples = [&](const Sample *smp, size_t n) {
        out.resize(n * kRecordBytes);
        unsigned char *p = out.data();
        for (size_t i = 0; i < n; ++i, p += kRecordBytes) {
            put32(p, ++sampleNumber);
            put32(p + 4, smp[i].timeUs);
            for (size_t a = 0; a < nA; ++a)
                put16(p + 8 + 2 * a, static_cast<uint16_t>(storedValue(smp[i].analog[a] / scale[a])));
            for (int w = 0; w < kDigitalWords; ++w) put16(p + 8 + 2 * nA + 2 * w, smp[i].digital[w]);
        }
        dat.write(reinterpret_cast<const char *>(out.data()), static_cast<std::streamsize>(out.size()));
    };
    if (spool_ != nullptr) {
        std::rewind(spool_);
        std::vector<Sample> chunk(kMemorySamples);
        for (size_t left = spooled_; left > 0;) {
            const size_t n = std::min(left, chunk.size());
            if (std::fread(chunk.data(), sizeof(Sample), n, spool_) != n)
                throw std::runtime_error("COMTRADE: cannot read back the spool file for " + base_ + ".dat");
            writeSamples(chunk.data(), n);
            left -= n;
        }
        std::fclose(spool_);
        spool_ = nullptr;
    }
    writeSamples(held_.data(), held_.size());
    held_.clear();
    dat.commit();
}

void writeComtrade(const std::string &basePath, const Record &rec, const ComtradeOptions &opt) {
    ComtradeWriter w(basePath, opt);
    for (size_t i = 0; i < rec.samples(); ++i) w.add(&rec.data[i * kChannelCount]);
    w.finish();
}

}  // namespace qm47host
