// The run's rows stream to the writers: the files are what the plain formatting gives, the
// COMTRADE record survives being held on disk, and a run's memory does not grow with its
// length.
#include "sim/controller_library.h"
#include "sim/simulation.h"
#include "output/writers.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <malloc.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <random>
#include <sstream>

using namespace qm47host;
namespace fs = std::filesystem;

namespace {

std::string fmtG8(double v) { return fmt::format("{:.8g}", v); }

std::string g8(double v) {
    char buf[40];
    return std::string(buf, formatG8(v, buf));
}

std::string slurp(const fs::path &p) {
    std::ifstream f(p, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

fs::path scratch(const char *name) {
    const fs::path dir = fs::temp_directory_path() / (std::string("qm47host_") + name + "_" + std::to_string(getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    return dir;
}

}  // namespace

TEST(CsvNumbers, SameTextAsTheGeneralFormatting) {
    const double inf = std::numeric_limits<double>::infinity();
    const double cases[] = {
        0.0, -0.0, 1.0, -1.0, 7.0, 1e7, 99999999.0, -99999999.0, 1e8, -1e8, 123456789.0,
        99999999.5, 99999998.5, 12345678.5, 12345677.5, 1234567.25, 1234567.75,  // ties go to even
        0.1, 0.2, 0.3, 1.0 / 3.0, 2.0 / 3.0, 1e-4, 1e-5, 0.00012345678, 0.000123456785, 9.99999995e-5,
        9.999999949999e-5, 999999.995, 9999999.95, 1e15, 1e16, 1e17, 1.2345678e22, 1e23, 1e-300, 1e300,
        4.9e-324, 2.2250738585072014e-308, 1.7976931348623157e308, 50.0000001, 0.02, 1130.0000000000002,
        -563.38093598123, 1e21, -1e21, 0.00010000000000000002, 9.9999999999999991e-5, 12345678.25, 1.0000000000000002,
        inf, -inf, std::nan(""), -std::nan("")};
    for (double v : cases) EXPECT_EQ(g8(v), fmtG8(v)) << fmt::format("{:a}", v);

    // Random magnitudes over the range records hold, random bit patterns, decimal values and
    // values a hair from a power of ten (where the digit count changes).
    std::mt19937_64 rng(20261214);
    std::uniform_real_distribution<double> unit(-1.0, 1.0), decade(-12.0, 12.0);
    size_t mismatches = 0;
    for (int i = 0; i < 400000; ++i) {
        double v = unit(rng) * std::pow(10.0, decade(rng));
        switch (i % 5) {
            case 0: {
                const uint64_t bits = rng();
                std::memcpy(&v, &bits, sizeof v);
                break;
            }
            case 1: v = std::round(v * 1e3) / 1e3; break;
            case 2: v = std::nextafter(std::pow(10.0, std::floor(decade(rng))), unit(rng) > 0 ? 1e300 : 0.0); break;
            case 3: v = (std::floor(unit(rng) * 1e8) + 0.5) * std::ldexp(1.0, static_cast<int>(decade(rng) * 3)); break;
            default: break;
        }
        if (g8(v) != fmtG8(v) && ++mismatches <= 10) ADD_FAILURE() << fmt::format("{:a}: {} instead of {}", v, g8(v), fmtG8(v));
    }
    EXPECT_EQ(mismatches, 0u);
}

TEST(CsvWriter, RowsAreTheLastOfEachGroupWithPlainFormatting) {
    // A record whose columns change at different rates, some repeating, some not.
    Record rec;
    std::mt19937_64 rng(7);
    std::uniform_real_distribution<double> unit(-1.0, 1.0);
    double row[kChannelCount];
    for (int i = 0; i < 997; ++i) {
        for (int c = 0; c < kChannelCount; ++c) row[c] = (c % 3 == 0) ? std::floor(i / (c + 1.0)) : unit(rng) * 1e3;
        row[kTime] = (i + 1) * 50e-6;
        rec.add(row);
    }
    const fs::path dir = scratch("csv");
    const std::vector<std::string> signals{"t", "v_pcc_a", "enabled", "p_kw", "v_pcc_a"};
    for (int decimation : {1, 20, 1000}) {
        writeCsv((dir / "a.csv").string(), rec, signals, decimation);
        std::string expected = "t,v_pcc_a,enabled,p_kw,v_pcc_a\n";
        for (size_t i = decimation - 1; i < rec.samples(); i += decimation) {
            expected += fmt::format("{:.8g},{:.8g},{:.8g},{:.8g},{:.8g}\n", rec.at(i, kTime), rec.at(i, kPccVoltageA),
                                    rec.at(i, kFlagEnabled), rec.at(i, kActivePower), rec.at(i, kPccVoltageA));
        }
        EXPECT_EQ(slurp(dir / "a.csv"), expected) << "decimation " << decimation;
    }
    EXPECT_THROW(CsvWriter((dir / "b.csv").string(), {"no_such_signal"}, 1), std::runtime_error);
    EXPECT_THROW(CsvWriter((dir / "missing" / "c.csv").string(), {}, 1), std::runtime_error);
    fs::remove_all(dir);
}

TEST(ComtradeWriter, SamplesHeldOnDiskComeBackInOrder) {
    // More samples than are held in memory: two spills and a tail. Phase a voltage counts
    // the samples, so each one's value shows where it went.
    const size_t n = 2 * ComtradeWriter::kMemorySamples + 1234;
    const fs::path dir = scratch("comtrade");
    const std::string base = (dir / "rec").string();
    ComtradeOptions opt;
    opt.decimation = 1;
    {
        ComtradeWriter w(base, opt);
        double row[kChannelCount] = {};
        for (size_t i = 0; i < n; ++i) {
            row[kTime] = (i + 1) * 50e-6;
            row[kPccVoltageA] = static_cast<double>(i % 3000);
            row[kFlagPllLocked] = (i / 7) % 2 ? 1.0 : 0.0;
            row[kBreakerClosed] = 1.0;
            w.add(row);
        }
        w.finish();
    }
    for (const auto &entry : fs::directory_iterator(dir))
        EXPECT_TRUE(entry.path().extension() == ".cfg" || entry.path().extension() == ".dat") << entry.path();

    const std::string cfg = slurp(base + ".cfg");
    EXPECT_NE(cfg.find(fmt::format(",{}\r\n", n)), std::string::npos) << "sample count in the configuration";
    // Phase a peaks at 2999, which the scale maps to the full 16-bit range.
    const std::string dat = slurp(base + ".dat");
    const size_t recordBytes = 8 + 2 * ComtradeWriter::kAnalogCount + 2 * ComtradeWriter::kDigitalWords;
    ASSERT_EQ(dat.size(), n * recordBytes);
    auto u32 = [&](size_t off) {
        uint32_t v;
        std::memcpy(&v, dat.data() + off, 4);
        return v;
    };
    auto u16 = [&](size_t off) {
        uint16_t v;
        std::memcpy(&v, dat.data() + off, 2);
        return v;
    };
    const int lockedBit = kFlagPllLocked - kFirstFlagChannel;
    size_t bad = 0;
    for (size_t i = 0; i < n; ++i) {
        const size_t off = i * recordBytes;
        const bool ok = u32(off) == i + 1 && u32(off + 4) == static_cast<uint32_t>(std::llround(i * 50.0)) &&
                        std::abs(static_cast<int16_t>(u16(off + 8)) - std::round((i % 3000) * 32767.0 / 2999.0)) <= 1 &&
                        ((u16(off + 8 + 2 * ComtradeWriter::kAnalogCount) >> lockedBit) & 1u) == ((i / 7) % 2);
        if (!ok && ++bad <= 5) ADD_FAILURE() << "sample " << i;
    }
    EXPECT_EQ(bad, 0u);
    fs::remove_all(dir);
}

namespace {
// Heap in use at every few hundred rows, split into the first and the second half of a run.
class HeapProbe : public RecordSink {
public:
    explicit HeapProbe(size_t rows) : half_(rows / 2) {}
    void add(const double *) override {
        if (n_++ % 500) return;
        const size_t used = mallinfo2().uordblks;
        size_t &peak = n_ <= half_ ? firstHalf : secondHalf;
        peak = std::max(peak, used);
    }
    size_t firstHalf = 0, secondHalf = 0;

private:
    size_t half_, n_ = 0;
};
}  // namespace

TEST(Streaming, MemoryOfARunDoesNotGrowWithItsLength) {
    // Ten simulated seconds with every writer of a qm47sim run, COMTRADE at full rate (more
    // samples than it holds in memory): the heap in the second half of the run stays where
    // it was in the first.
    Scenario s;
    s.duration = 10.0;
    s.events.clear();
    s.expectations.clear();
    ControllerLibrary lib(FAKE_CONTROLLER_PATH, false);
    const fs::path dir = scratch("memory");
    const size_t before = mallinfo2().uordblks;
    CsvWriter csv((dir / "run.csv").string(), {}, 20);
    CsvWriter plotCsv((dir / "plot.csv").string(), {}, 1);
    ComtradeOptions co;
    co.decimation = 1;
    ComtradeWriter comtrade((dir / "run").string(), co);
    HeapProbe probe(static_cast<size_t>(std::lround(s.duration / s.step)));
    const RunResult run = runScenario(s, lib, {&csv, &plotCsv, &comtrade, &probe});
    csv.finish();
    plotCsv.finish();
    comtrade.finish();
    EXPECT_EQ(run.samples, 200000u);
    EXPECT_LE(probe.secondHalf, probe.firstHalf + 64 * 1024);
    // What is held at all: the COMTRADE samples waiting in memory and the writers' buffers.
    EXPECT_LT(probe.secondHalf - before, 2u << 20);
    fs::remove_all(dir);
}
