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
    // This does not compile if the flags and the two switches exceed kDigitalCount; if they are
    // fewer, the spare entries stay 0 and would point at channel 0.
    std::array<int, ComtradeWriter::kDigitalCount> d{};
    int n = 0;
    for (int c = kFirstFlagChannel; c < kChannelCount; ++c) d[n++] = c;
    d[n++] = kContactorClosed;
    d[n++] = kBreakerClosed;
    return d;
}();

// Analog channels: where each sits in a row.
constexpr std::array<int, ComtradeWriter::kAnalogCount> kAnalogChannels = [] {
    std::array<int, ComtradeWriter::kAnalogCount> c{};
    for (int a = 0; a < ComtradeWriter::kAnalogCount; ++a) c[a] = kAnalogs[a].channel;
    return c;
}();

// std::llround(x) without the call where |x| < 2^51: x's magnitude plus 1.5 * 2^52 rounds
// to the nearest integer with halves to even, a half left below is taken up.
inline long long roundHalfAway(double x) {
    const double a = std::fabs(x);
    if (!(a < 0x1p51)) return std::llround(x);
    const double nearest = (a + 0x1.8p52) - 0x1.8p52;
    const double r = a - nearest == 0.5 ? nearest + 1.0 : nearest;
    const long long whole = static_cast<long long>(r);
    return x < 0 ? -whole : whole;
}

// The stored integer of a scaled value q: q rounded half away from zero and limited to
// +-32767, or -32768 (0x8000, "missing") where q is not finite - what
// clamp(std::round(q), -32767, 32767) gives, without the C library's call. Limiting first to
// +-40000 keeps the truncation to an integer exact and changes no result; q minus its whole
// part is then exactly its fraction.
inline int16_t storedValue(double q) {
    const bool finite = std::fabs(q) <= 1.7976931348623157e308;
    const double c = finite ? std::min(std::max(q, -40000.0), 40000.0) : 0.0;
    const int whole = static_cast<int>(c);
    const double fraction = c - static_cast<double>(whole);
    int r = whole + static_cast<int>(fraction >= 0.5) - static_cast<int>(fraction <= -0.5);
    r = std::min(std::max(r, -32767), 32767);
    return static_cast<int16_t>(finite ? r : -32768);
}

// Two doubles, two or four integers at a time (SSE2 on x86, NEON on ARM, plain code where a
// target has neither). A comparison gives all ones where it holds.
using F64x2 = double __attribute__((vector_size(16)));
using I64x2 = long long __attribute__((vector_size(16)));
using I32x4 = int __attribute__((vector_size(16)));
using I16x4 = short __attribute__((vector_size(8)));

constexpr size_t kAnalogPairs = (ComtradeWriter::kAnalogCount + 1) / 2;
constexpr size_t kRecordBytes = 8 + 2 * ComtradeWriter::kAnalogCount + 2 * ComtradeWriter::kDigitalWords;

// The stored integers of one sample's analog values v (kAnalogCount of them) with the
// scales' reciprocals `inverse` in pairs, as storedValue(v / scale) gives them, written to
// `to` little-endian; false where that cannot be told without the division.
//
// q' = v * (1 / scale) is within a few units in the last place of v / scale, far less than
// 2^-24 for magnitudes up to 32767. Where q' is at most 32767 in magnitude and more than
// 2^-24 from a half, both round to the same integer, and q' + 1.5 * 2^52 is that integer
// (rounded to nearest, no half to break) plus 1.5 * 2^52, its low 32 bits the integer. Any
// other value (a half or near one, a peak a hair above 32767, NaN, infinity) leaves the
// whole sample to the division and storedValue.
inline bool storedValuesByProduct(const double *v, const F64x2 (&inverse)[kAnalogPairs], unsigned char *to) {
    constexpr int nA = ComtradeWriter::kAnalogCount;
    constexpr long long kMagnitude = 0x7fffffffffffffffLL;
    const F64x2 shift = {0x1.8p52, 0x1.8p52}, nearHalf = {0.5 - 0x1p-24, 0.5 - 0x1p-24},
                top = {32767.0, 32767.0};
    I64x2 unsure = {0, 0};
    I32x4 words[kAnalogPairs + kAnalogPairs % 2];
#pragma GCC unroll 8
    for (size_t k = 0; k < kAnalogPairs; ++k) {
        F64x2 x;
        if (2 * k + 1 < nA) {
            std::memcpy(&x, v + 2 * k, sizeof x);
        } else {
            x = F64x2{v[2 * k], 0.0};
        }
        const F64x2 q = x * inverse[k];
        const F64x2 w = q + shift;
        const F64x2 fraction = q - (w - shift);
        const F64x2 absFraction = reinterpret_cast<F64x2>(reinterpret_cast<I64x2>(fraction) & kMagnitude);
        const F64x2 absQ = reinterpret_cast<F64x2>(reinterpret_cast<I64x2>(q) & kMagnitude);
        unsure |= ~((absFraction < nearHalf) & (absQ <= top));
        words[k] = reinterpret_cast<I32x4>(w);
    }
    if ((unsure[0] | unsure[1]) != 0) return false;
    if (kAnalogPairs % 2) words[kAnalogPairs] = I32x4{0, 0, 0, 0};
#pragma GCC unroll 4
    for (size_t j = 0; 4 * j < nA; ++j) {
        // The low 32 bits of four lanes (little-endian: the first int of each double).
#if defined(__clang__)
        const I32x4 ints = __builtin_shufflevector(words[2 * j], words[2 * j + 1], 0, 2, 4, 6);
#else
        const I32x4 ints = __builtin_shuffle(words[2 * j], words[2 * j + 1], I32x4{0, 2, 4, 6});
#endif
        const I16x4 stored = __builtin_convertvector(ints, I16x4);
        std::memcpy(to + 8 * j, &stored, 4 * j + 4 <= nA ? 8 : 2 * (nA - 4 * j));
    }
    return true;
}

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__,
              "the COMTRADE record is packed from the integers' bytes as they lie in memory");

inline void put16(unsigned char *at, uint16_t v) {
    at[0] = static_cast<unsigned char>(v);
    at[1] = static_cast<unsigned char>(v >> 8);
}

inline void put32(unsigned char *at, uint32_t v) {
    for (int b = 0; b < 4; ++b) at[b] = static_cast<unsigned char>(v >> (8 * b));
}

// One sample's record of the .dat file: its number, time stamp, analog integers and status
// words, little-endian.
template <typename Sample>
inline void packRecord(const Sample &smp, uint32_t number, const double (&scale)[ComtradeWriter::kAnalogCount],
                       const F64x2 (&inverse)[kAnalogPairs], unsigned char *to) {
    constexpr int nA = ComtradeWriter::kAnalogCount;
    unsigned char rec[kRecordBytes];
    put32(rec, number);
    put32(rec + 4, smp.timeUs);
    if (!storedValuesByProduct(smp.analog, inverse, rec + 8)) {
        for (int a = 0; a < nA; ++a) put16(rec + 8 + 2 * a, static_cast<uint16_t>(storedValue(smp.analog[a] / scale[a])));
    }
    for (int w = 0; w < ComtradeWriter::kDigitalWords; ++w) put16(rec + 8 + 2 * nA + 2 * w, smp.digital[w]);
    std::memcpy(to, rec, kRecordBytes);
}

std::string timestamp(long long epochSeconds, double offset) {
    // floor keeps the fraction non-negative for negative offsets: -0.25 gives -1 s and 750000 us.
    const long long whole = epochSeconds + static_cast<long long>(std::floor(offset));
    const long micro = std::lround((offset - std::floor(offset)) * 1e6);
    // Rounding can yield a full 1000000 us, as for an offset of 1.9999997, so that second is
    // carried here and the modulo below prints 000000.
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
    decimation_ = static_cast<size_t>(std::max(opt_.decimation, 1));
    countdown_ = decimation_;
    held_.reset(new Sample[kMemorySamples]);
}

ComtradeWriter::~ComtradeWriter() {
    if (spool_ != nullptr) std::fclose(spool_);
}

void ComtradeWriter::add(const double *row) {
    if (--countdown_ != 0) return;
    countdown_ = decimation_;
    const double t = row[kTime];
    if (samples_ == 0) t0_ = t;
    if (samples_ == 1) t1_ = t;
    ++samples_;
    Sample &smp = held_[heldCount_];
    smp.timeUs = static_cast<uint32_t>(roundHalfAway((t - t0_) * 1e6));
    for (int a = 0; a < kAnalogCount; ++a) {
        const double v = row[kAnalogChannels[a]];
        smp.analog[a] = v;
        peak_[a] = std::max(peak_[a], std::fabs(v));
    }
    // A status bit is set where its channel holds exactly 1; two channels at a time (an even
    // channel and the next share a word).
    I64x2 bits[kDigitalWords] = {};
#pragma GCC unroll 16
    for (int c = 0; c < kDigitalCount; c += 2) {
        const F64x2 pair = {row[kDigitals[c]], c + 1 < kDigitalCount ? row[kDigitals[c + 1]] : 0.0};
        bits[c / 16] |= (pair == F64x2{1.0, 1.0}) & I64x2{1LL << (c % 16), 1LL << ((c + 1) % 16)};
    }
    for (int w = 0; w < kDigitalWords; ++w) smp.digital[w] = static_cast<uint16_t>(bits[w][0] | bits[w][1]);
    if (++heldCount_ == kMemorySamples) spill();
}

void ComtradeWriter::spill() {
    if (spool_ == nullptr) {
        spool_ = openScratchFile(base_ + ".dat.spool");  // removed at once; the open stream keeps it
    }
    if (std::fwrite(held_.get(), sizeof(Sample), heldCount_, spool_) != heldCount_)
        throw std::runtime_error("COMTRADE: cannot write the spool file for " + base_ + ".dat");
    spooled_ += heldCount_;
    heldCount_ = 0;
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

    // The scales' reciprocals in pairs, the last channel's with 1 (that lane is not stored).
    F64x2 inverse[kAnalogPairs];
    for (size_t k = 0; k < kAnalogPairs; ++k)
        inverse[k] = F64x2{1.0 / scale[2 * k], 2 * k + 1 < nA ? 1.0 / scale[2 * k + 1] : 1.0};

    OutputFile dat(base_ + ".dat");
    std::vector<unsigned char> out(kMemorySamples * kRecordBytes);
    uint32_t sampleNumber = 0;
    // A block of samples into `out`, then one write.
    auto writeSamples = [&](const Sample *smp, size_t n) {
        unsigned char *p = out.data();
        for (size_t i = 0; i < n; ++i) packRecord(smp[i], ++sampleNumber, scale, inverse, p + i * kRecordBytes);
        dat.write(out.data(), n * kRecordBytes);
    };
    if (spool_ != nullptr) {
        std::rewind(spool_);
        const std::unique_ptr<Sample[]> chunk(new Sample[kMemorySamples]);
        for (size_t left = spooled_; left > 0;) {
            const size_t n = std::min(left, kMemorySamples);
            if (std::fread(chunk.get(), sizeof(Sample), n, spool_) != n)
                throw std::runtime_error("COMTRADE: cannot read back the spool file for " + base_ + ".dat");
            writeSamples(chunk.get(), n);
            left -= n;
        }
        std::fclose(spool_);
        spool_ = nullptr;
    }
    writeSamples(held_.get(), heldCount_);
    heldCount_ = 0;
    dat.commit();
}

void writeComtrade(const std::string &basePath, const Record &rec, const ComtradeOptions &opt) {
    ComtradeWriter w(basePath, opt);
    for (size_t i = 0; i < rec.samples(); ++i) w.add(&rec.data[i * kChannelCount]);
    w.finish();
}

}  // namespace qm47host
