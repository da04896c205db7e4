// A COMTRADE record written by the host, read back field by field as the 2013 standard
// lays out the configuration file and the binary data file.
#include "output/writers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <random>
#include <regex>
#include <sstream>
#include <unistd.h>

using namespace qm47host;
namespace fs = std::filesystem;

namespace {

constexpr double kPi = 3.141592653589793;

std::vector<std::string> split(const std::string &line) {
    std::vector<std::string> f;
    std::stringstream ss(line);
    std::string item;
    while (std::getline(ss, item, ',')) f.push_back(item);
    if (!line.empty() && line.back() == ',') f.push_back("");
    return f;
}

// A short record: sinusoidal voltages and currents, a few flags switching.
Record syntheticRecord(size_t n, double h) {
    Record rec;
    rec.data.assign(n * kChannelCount, 0.0);
    for (size_t i = 0; i < n; ++i) {
        double *row = &rec.data[i * kChannelCount];
        const double t = (i + 1) * h;
        row[kTime] = t;
        for (int k = 0; k < 3; ++k) {
            row[kPccVoltageA + k] = 563.0 * std::cos(2 * kPi * 50 * t - k * 2 * kPi / 3);
            row[kGridCurrentA + k] = 4000.0 * std::sin(2 * kPi * 50 * t - k * 2 * kPi / 3);
        }
        row[kDcVoltage] = 1100.0 + 10.0 * std::sin(2 * kPi * 150 * t);
        row[kFlagPllLocked] = t > 0.01 ? 1.0 : 0.0;
        row[kFlagLvActive] = (t > 0.02 && t < 0.03) ? 1.0 : 0.0;
        row[kBreakerClosed] = 1.0;
    }
    return rec;
}

}  // namespace

TEST(Comtrade, WrittenRecordReadsBackPerTheStandard) {
    const double h = 50e-6;
    const size_t n = 1000;
    const Record rec = syntheticRecord(n, h);
    const fs::path dir = fs::temp_directory_path() / "qm47sim_comtrade_test";
    fs::create_directories(dir);
    const std::string base = (dir / "rec").string();
    ComtradeOptions opt;
    opt.decimation = 2;
    opt.triggerTime = 0.02;
    opt.startEpochSeconds = 1700000000;  // 14 Nov 2023 22:13:20 UTC
    writeComtrade(base, rec, opt);

    std::ifstream cfg(base + ".cfg", std::ios::binary);
    std::vector<std::string> lines;
    for (std::string l; std::getline(cfg, l);) {
        ASSERT_FALSE(l.empty());
        ASSERT_EQ(l.back(), '\r') << "lines end in CR/LF";
        l.pop_back();
        lines.push_back(l);
    }
    size_t at = 0;
    auto f = split(lines[at++]);
    ASSERT_EQ(f.size(), 3u);
    EXPECT_FALSE(f[0].empty());
    EXPECT_FALSE(f[1].empty());
    EXPECT_EQ(f[2], "2013");

    f = split(lines[at++]);
    ASSERT_EQ(f.size(), 3u);
    const int total = std::stoi(f[0]);
    ASSERT_EQ(f[1].back(), 'A');
    ASSERT_EQ(f[2].back(), 'D');
    const int nA = std::stoi(f[1]), nD = std::stoi(f[2]);
    EXPECT_EQ(total, nA + nD);

    struct Analog {
        std::string id;
        double a, b;
    };
    std::vector<Analog> analog;
    for (int k = 0; k < nA; ++k) {
        f = split(lines[at++]);
        ASSERT_EQ(f.size(), 13u) << "An,ch_id,ph,ccbm,uu,a,b,skew,min,max,primary,secondary,PS";
        EXPECT_EQ(std::stoi(f[0]), k + 1);
        EXPECT_FALSE(f[1].empty());
        EXPECT_EQ(std::stoi(f[8]), -32767);
        EXPECT_EQ(std::stoi(f[9]), 32767);
        EXPECT_TRUE(f[12] == "P" || f[12] == "S");
        analog.push_back({f[1], std::stod(f[5]), std::stod(f[6])});
    }
    std::vector<std::string> digital;
    for (int k = 0; k < nD; ++k) {
        f = split(lines[at++]);
        ASSERT_EQ(f.size(), 5u) << "Dn,ch_id,ph,ccbm,y";
        EXPECT_EQ(std::stoi(f[0]), k + 1);
        EXPECT_TRUE(f[4] == "0" || f[4] == "1");
        digital.push_back(f[1]);
    }
    EXPECT_EQ(std::stod(lines[at++]), 50.0);  // line frequency
    EXPECT_EQ(std::stoi(lines[at++]), 1);     // one sampling rate
    f = split(lines[at++]);
    ASSERT_EQ(f.size(), 2u);
    EXPECT_NEAR(std::stod(f[0]), 1.0 / (2 * h), 1e-6);
    const long samples = std::stol(f[1]);
    EXPECT_EQ(samples, static_cast<long>(n / 2));
    const std::regex stamp(R"(\d{2}/\d{2}/\d{4},\d{2}:\d{2}:\d{2}\.\d{6})");
    EXPECT_TRUE(std::regex_match(lines[at], stamp)) << lines[at];
    EXPECT_EQ(lines[at++], "14/11/2023,22:13:20.000100");  // first sample at 2 h
    EXPECT_EQ(lines[at++], "14/11/2023,22:13:20.020000");  // trigger
    EXPECT_EQ(lines[at++], "BINARY");
    EXPECT_EQ(std::stod(lines[at++]), 1.0);  // timemult
    EXPECT_EQ(split(lines[at++]).size(), 2u);  // time_code,local_code
    EXPECT_EQ(split(lines[at++]).size(), 2u);  // tmq_code,leapsec
    EXPECT_EQ(at, lines.size());

    // Data file: per sample a 4-byte number, a 4-byte time stamp (us), 2 bytes per analog
    // channel and one 16-bit word per 16 digital channels, little-endian.
    std::ifstream dat(base + ".dat", std::ios::binary);
    std::vector<unsigned char> bytes((std::istreambuf_iterator<char>(dat)), std::istreambuf_iterator<char>());
    const size_t words = (nD + 15) / 16;
    const size_t recordSize = 8 + 2 * nA + 2 * words;
    ASSERT_EQ(bytes.size(), recordSize * samples);
    auto u32 = [&](size_t off) {
        return uint32_t(bytes[off]) | uint32_t(bytes[off + 1]) << 8 | uint32_t(bytes[off + 2]) << 16 |
               uint32_t(bytes[off + 3]) << 24;
    };
    auto i16 = [&](size_t off) { return int16_t(uint16_t(bytes[off]) | uint16_t(bytes[off + 1]) << 8); };
    const int vA = 0;  // first analog channel: phase a voltage at the point of connection
    ASSERT_EQ(analog[vA].id, "v_pcc_a");
    int lockedBit = -1;
    for (int d = 0; d < nD; ++d)
        if (digital[d] == "pll_locked") lockedBit = d;
    ASSERT_GE(lockedBit, 0);
    for (long s = 0; s < samples; ++s) {
        const size_t off = s * recordSize;
        EXPECT_EQ(u32(off), static_cast<uint32_t>(s + 1));
        const size_t row = 2 * s + 1;
        EXPECT_EQ(u32(off + 4), static_cast<uint32_t>(std::llround((rec.at(row, kTime) - rec.at(1, kTime)) * 1e6)));
        const double v = analog[vA].a * i16(off + 8 + 2 * vA) + analog[vA].b;
        EXPECT_NEAR(v, rec.at(row, kPccVoltageA), analog[vA].a);
        const uint16_t word = uint16_t(bytes[off + 8 + 2 * nA + 2 * (lockedBit / 16)]) |
                              uint16_t(bytes[off + 9 + 2 * nA + 2 * (lockedBit / 16)]) << 8;
        EXPECT_EQ((word >> (lockedBit % 16)) & 1u, rec.at(row, kFlagPllLocked) == 1.0 ? 1u : 0u);
    }
    fs::remove_all(dir);
}

TEST(Comtrade, AnalogValuesRoundHalfAwayFromZero) {
    // With the channel's peak at 32767 its scale is exactly 1, so the stored integers are the
    // values rounded as std::round rounds: halves away from zero, the double just below a half
    // down, missing values (NaN) as 0x8000; then thousands of values with every kind of
    // fraction against std::round itself.
    std::vector<double> values = {32767.0, 2.5, -2.5, 0.49999999999999994, -0.49999999999999994, -7.5,
                                  32766.5, 1e-300, -3.4999999999999996, NAN, 12.0, -32767.0, -0.0};
    std::vector<int16_t> expected = {32767, 3, -3, 0, 0, -8, 32767, 0, -3, -32768, 12, -32767, 0};
    std::mt19937_64 random(47);
    std::uniform_real_distribution<double> uniform(-32767.0, 32767.0);
    for (int k = 0; k < 5000; ++k) {
        double v = uniform(random);
        if (k % 3 == 0) v = std::floor(v) + 0.5;  // an exact half
        if (k % 7 == 0) v = std::nextafter(std::floor(v) + 0.5, k % 2 ? 0.0 : 1e9);
        values.push_back(v);
        expected.push_back(static_cast<int16_t>(std::clamp(std::round(v), -32767.0, 32767.0)));
    }
    const size_t n = values.size();
    Record rec;
    rec.data.assign(n * kChannelCount, 0.0);
    for (size_t i = 0; i < n; ++i) {
        rec.data[i * kChannelCount + kTime] = (i + 1) * 1e-4;
        rec.data[i * kChannelCount + kDcVoltage] = values[i];
    }
    const fs::path dir = fs::temp_directory_path() / "qm47sim_comtrade_rounding";
    fs::create_directories(dir);
    writeComtrade((dir / "rec").string(), rec, ComtradeOptions{});
    std::ifstream dat(dir / "rec.dat", std::ios::binary);
    std::vector<unsigned char> bytes((std::istreambuf_iterator<char>(dat)), std::istreambuf_iterator<char>());
    const size_t recordSize = 8 + 2 * ComtradeWriter::kAnalogCount + 2 * ComtradeWriter::kDigitalWords;
    ASSERT_EQ(bytes.size(), recordSize * n);
    const size_t dcColumn = 9;  // the tenth analog channel: DC link
    size_t wrong = 0;
    for (size_t i = 0; i < n; ++i) {
        const size_t off = i * recordSize + 8 + 2 * dcColumn;
        const auto stored = int16_t(uint16_t(bytes[off]) | uint16_t(bytes[off + 1]) << 8);
        if (stored != expected[i] && ++wrong <= 5) ADD_FAILURE() << values[i] << ": " << stored << ", not " << expected[i];
    }
    EXPECT_EQ(wrong, 0u);
    fs::remove_all(dir);
}

TEST(Comtrade, StoredIntegersAreTheRoundedQuotientsWhateverTheScale) {
    // Channels with unround peaks (scales that are not powers of two, their reciprocals
    // rounded up or down), their values random, on an exact half of the scale or a few
    // doubles either side of one, the peak itself, zeros of both signs, now and then NaN.
    // Each stored integer must be what clamp(round(v / scale)) gives, 0x8000 where v / scale
    // is not finite. The record is written as it is and once more with awkward channels
    // beside it: a subnormal peak, an infinity, nothing but zeros and NaN. The time stamps
    // fall on exact halves of a microsecond every other sample (t = i / 128 s: 7812.5 us
    // apart), the status bit is set for exactly 1 and nothing else. More samples than are
    // held in memory.
    const int channels[] = {kPccVoltageA, kGridCurrentB, kConverterCurrentC, kUpperCapacitor,
                            kDcVoltage,   kPllFrequency, kActivePower};
    const size_t columns[] = {0, 4, 8, 10, 9, 12, 13};  // their places among the analog channels
    const double peaks[] = {563.3809359812, 4123.765432109, 0.0123456789, 1129.99937, 3e-310, 50.0, 0.0};
    const size_t ordinary = 4;
    const size_t n = ComtradeWriter::kMemorySamples + 1904;
    const double flagValues[] = {1.0, 0.0, NAN, 1.0000000000000002, 0.5, -1.0, 0.9999999999999999};
    const fs::path dir = fs::temp_directory_path() / ("qm47sim_comtrade_scales_" + std::to_string(getpid()));
    fs::create_directories(dir);
    for (const size_t nC : {ordinary, std::size(channels)}) {
        Record rec;
        rec.data.assign(n * kChannelCount, 0.0);
        std::mt19937_64 random(3510);
        std::uniform_real_distribution<double> unit(-1.0, 1.0);
        for (size_t i = 0; i < n; ++i) {
            double *row = &rec.data[i * kChannelCount];
            row[kTime] = static_cast<double>(i) / 128.0;
            row[kFlagPllLocked] = flagValues[i % std::size(flagValues)];
            for (size_t c = 0; c < nC; ++c) {
                const double peak = peaks[c], scale = peak > 0 ? peak / 32767.0 : 1.0;
                double v = unit(random) * peak;
                const size_t kind = (i + 3 * c) % 13;
                if (kind < 7) {  // on a half of the scale or up to three doubles from it
                    v = (std::floor(unit(random) * 32767.0) + 0.5) * scale;
                    for (size_t s = 0; s < kind / 2; ++s) v = std::nextafter(v, kind % 2 ? 1e300 : -1e300);
                    v = std::clamp(v, -peak, peak);
                } else if (kind == 7) {
                    v = (i & 1) ? peak : -peak;
                } else if (kind == 8) {
                    v = (i & 1) ? 0.0 : -0.0;
                } else if (kind == 9 && i % 7 == 0) {
                    v = NAN;
                }
                if (c == 6) v = (i % 3 == 0) ? NAN : 0.0;  // peak 0: scale 1
                row[channels[c]] = v;
            }
            if (nC > 5 && i == n / 2) row[kPllFrequency] = INFINITY;  // the channel's peak and scale infinite
        }
        writeComtrade((dir / "rec").string(), rec, ComtradeOptions{});
        std::ifstream dat(dir / "rec.dat", std::ios::binary);
        std::vector<unsigned char> bytes((std::istreambuf_iterator<char>(dat)), std::istreambuf_iterator<char>());
        const size_t nA = ComtradeWriter::kAnalogCount;
        const size_t recordSize = 8 + 2 * nA + 2 * ComtradeWriter::kDigitalWords;
        ASSERT_EQ(bytes.size(), recordSize * n);
        auto u16 = [&](size_t at) { return uint16_t(bytes[at] | bytes[at + 1] << 8); };
        auto u32 = [&](size_t at) { return uint32_t(u16(at)) | uint32_t(u16(at + 2)) << 16; };
        double scale[std::size(channels)];
        for (size_t c = 0; c < nC; ++c) {
            double peak = 0.0;
            for (size_t i = 0; i < n; ++i) peak = std::max(peak, std::fabs(rec.at(i, channels[c])));
            scale[c] = peak > 0 ? peak / 32767.0 : 1.0;
        }
        const int lockedBit = kFlagPllLocked - kFirstFlagChannel;
        size_t wrong = 0;
        for (size_t i = 0; i < n; ++i) {
            const size_t off = i * recordSize;
            EXPECT_EQ(u32(off), static_cast<uint32_t>(i + 1));
            const auto us = static_cast<uint32_t>(std::llround(rec.at(i, kTime) * 1e6));
            if (u32(off + 4) != us && ++wrong <= 5) ADD_FAILURE() << "sample " << i << ": " << u32(off + 4) << " us, not " << us;
            const unsigned bit = (u16(off + 8 + 2 * nA + 2 * (lockedBit / 16)) >> (lockedBit % 16)) & 1u;
            if (bit != (rec.at(i, kFlagPllLocked) == 1.0 ? 1u : 0u) && ++wrong <= 5)
                ADD_FAILURE() << "sample " << i << ": status bit";
            for (size_t c = 0; c < nC; ++c) {
                const double q = rec.at(i, channels[c]) / scale[c];
                const int16_t expected = std::isfinite(q) ? static_cast<int16_t>(std::clamp(std::round(q), -32767.0, 32767.0))
                                                          : int16_t(-32768);
                const auto stored = static_cast<int16_t>(u16(off + 8 + 2 * columns[c]));
                if (stored != expected && ++wrong <= 10)
                    ADD_FAILURE() << nC << " channels, sample " << i << ", channel " << channels[c] << ": "
                                  << rec.at(i, channels[c]) << " / " << scale[c] << " stored as " << stored << ", not "
                                  << expected;
            }
        }
        EXPECT_EQ(wrong, 0u) << nC << " channels";
    }
    fs::remove_all(dir);
}
