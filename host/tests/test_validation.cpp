// Validation against records: the COMTRADE and CSV readers (well-formed files of each
// revision and data format, and damaged ones), the signal preparation (positive sequence,
// 15 Hz filter), windows and metrics computed by hand, step-response figures, and in closed
// loop: a run against its own record, a replay of its voltage, and a changed setting.
#include "formats/signal_table.h"
#include "output/writers.h"
#include "scenario/scenario.h"
#include "sim/controller_library.h"
#include "sim/playback.h"
#include "sim/simulation.h"
#include "studies/validation.h"
#include "studies/validation_run.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <filesystem>
#include <fstream>

using namespace qm47host;
namespace fs = std::filesystem;

namespace {

constexpr double kPi = 3.141592653589793;

fs::path tempDir(const std::string &name) {
    const fs::path d = fs::temp_directory_path() / ("qm47_validation_" + name);
    fs::remove_all(d);
    fs::create_directories(d);
    return d;
}

void writeFile(const fs::path &p, const std::string &text) {
    std::ofstream(p, std::ios::binary) << text;
}

std::string bytes(const std::vector<int> &b) {
    std::string s;
    for (int x : b) s += static_cast<char>(x & 0xff);
    return s;
}

std::string le32(uint32_t v) { return bytes({int(v), int(v >> 8), int(v >> 16), int(v >> 24)}); }
std::string le16(uint16_t v) { return bytes({int(v), int(v >> 8)}); }

const char kAsciiCfg2013[] =
    "sub,rel1,2013\n3,2A,1D\n"
    "1,IA,A,line,A,0.5,1,0,-32767,32767,200,1,S\n"
    "2,VA,A,bus,kV,0.01,0,0,-32767,32767,1,1,P\n"
    "1,TRIP,,,0\n50\n1\n1000,4\n01/01/2020,00:00:00.000000\n01/01/2020,00:00:00.001000\nASCII\n1\n0,0\n0,0\n";
const char kAsciiDat2013[] = "1,0,10,100,0\n2,1000,,200,1\n3,2000,-4,300,1\n4,3000,6,-100,0\n";

}  // namespace

TEST(ComtradeReader, RevisionsAndDataFormats) {
    const fs::path d = tempDir("reader");
    {   // 2013 ASCII: scaled analogs, a secondary-valued channel, a missing value, a digital channel.
        writeFile(d / "a.cfg", kAsciiCfg2013);
        writeFile(d / "a.dat", kAsciiDat2013);
        const ComtradeRecord r = readComtrade((d / "a").string());
        ASSERT_EQ(r.analogs.size(), 2u);
        EXPECT_EQ(r.revision, 2013);
        EXPECT_EQ(r.value(0, 0), 0.5 * 10 + 1);
        EXPECT_EQ(r.value(0, 0, ComtradeUnits::Primary), (0.5 * 10 + 1) * 200 / 1);
        EXPECT_TRUE(std::isnan(r.value(0, 1)));
        EXPECT_EQ(r.value(0, 2), 0.5 * -4 + 1);
        EXPECT_EQ(r.value(1, 3, ComtradeUnits::Secondary), 0.01 * -100);
        EXPECT_EQ(r.digital[0], (std::vector<uint8_t>{0, 1, 1, 0}));
        EXPECT_EQ(r.time, (std::vector<double>{0.0, 1e-3, 2e-3, 3e-3}));
        const SignalTable t = readSignalTable((d / "a.cfg").string());
        EXPECT_EQ(t.names, (std::vector<std::string>{"IA", "VA", "TRIP"}));
        EXPECT_EQ(t.columns[t.require("#1")][3], (0.5 * 6 + 1) * 200);
    }
    {   // 1999 ASCII without a sample rate: times from the time stamps and timemult; 99999 is missing.
        writeFile(d / "b.cfg", "st,dev,1999\n2,1A,1D\n1,V,,,V,2,0,0,-99999,99999,1,1,P\n1,BRK,,,1\n60\n0\n0,3\n"
                               "01/01/2020,00:00:00.000000\n01/01/2020,00:00:00.000000\nASCII\n2\n");
        writeFile(d / "b.dat", "1,0,5,1\n2,500,99999,0\n3,1000,-5,1\n");
        const ComtradeRecord r = readComtrade((d / "b.dat").string());
        EXPECT_EQ(r.revision, 1999);
        EXPECT_EQ(r.lineFrequency, 60.0);
        EXPECT_NEAR(r.time[1], 1e-3, 1e-15);
        EXPECT_NEAR(r.time[2], 2e-3, 1e-15);
        EXPECT_EQ(r.value(0, 0), 10.0);
        EXPECT_TRUE(std::isnan(r.value(0, 1)));
        EXPECT_EQ(r.digital[0], (std::vector<uint8_t>{1, 0, 1}));
    }
    {   // 1991: no revision year, short channel lines, no timemult.
        writeFile(d / "c.cfg", "st,dev\n2,1A,1D\n1,V,,,V,1,0,0,-99,99\n1,D,0\n50\n1\n100,2\n"
                               "01/01/1990,00:00:00.000\n01/01/1990,00:00:00.000\nASCII\n");
        writeFile(d / "c.dat", "1,0,7,0\n2,10000,8,1\n");
        const ComtradeRecord r = readComtrade((d / "c").string());
        EXPECT_EQ(r.revision, 1991);
        EXPECT_EQ(r.time[1], 0.01);
        EXPECT_EQ(r.value(0, 1), 8.0);
    }
    {   // BINARY with 17 digital channels (two words), a missing value (0x8000).
        std::string cfg = "st,dev,2013\n19,2A,17D\n1,X,,,V,0.25,-1,0,-32767,32767,1,1,P\n2,Y,,,V,1,0,0,-32767,32767,1,1,P\n";
        for (int k = 1; k <= 17; ++k) cfg += std::to_string(k) + ",D" + std::to_string(k) + ",,,0\n";
        cfg += "50\n1\n4000,2\n01/01/2020,00:00:00.000000\n01/01/2020,00:00:00.000000\nBINARY\n1\n0,0\n0,0\n";
        writeFile(d / "d.cfg", cfg);
        const std::string dat = le32(1) + le32(0) + le16(static_cast<uint16_t>(-2)) + le16(0x8000) + le16(0x8001) +
                                le16(0x0001) + le32(2) + le32(250) + le16(400) + le16(7) + le16(0) + le16(0);
        writeFile(d / "d.dat", dat);
        const ComtradeRecord r = readComtrade((d / "d.cfg").string());
        EXPECT_EQ(r.value(0, 0), 0.25 * -2 + -1);
        EXPECT_TRUE(std::isnan(r.value(1, 0)));
        EXPECT_EQ(r.value(0, 1), 0.25 * 400 - 1);
        EXPECT_EQ(r.digital[0][0], 1);
        EXPECT_EQ(r.digital[15][0], 1);
        EXPECT_EQ(r.digital[16][0], 1);
        EXPECT_EQ(r.digital[1][0], 0);
        EXPECT_EQ(r.digital[16][1], 0);
        EXPECT_EQ(r.time[1], 1.0 / 4000);
    }
    {   // BINARY32 and FLOAT32.
        for (const char *ft : {"BINARY32", "FLOAT32"}) {
            writeFile(d / "e.cfg", std::string("st,dev,2013\n1,1A,0D\n1,X,,,V,2,0.5,0,-1,1,1,1,P\n50\n1\n1000,1\n"
                                               "01/01/2020,00:00:00.000000\n01/01/2020,00:00:00.000000\n") +
                                       ft + "\n1\n");
            uint32_t raw = 100000;
            if (std::string(ft) == "FLOAT32") {
                const float f = 1.5f;
                std::memcpy(&raw, &f, 4);
            }
            writeFile(d / "e.dat", le32(1) + le32(0) + le32(raw));
            const ComtradeRecord r = readComtrade((d / "e").string());
            EXPECT_EQ(r.value(0, 0), std::string(ft) == "FLOAT32" ? 2 * 1.5 + 0.5 : 2 * 100000.0 + 0.5) << ft;
        }
    }
}

TEST(ComtradeReader, DamagedFilesAreRefusedNamingFileLineAndField) {
    const fs::path d = tempDir("damaged");
    const std::string binCfg = "st,dev,2013\n2,2A,0D\n1,X,,,V,1,0,0,-9,9,1,1,P\n2,Y,,,V,1,0,0,-9,9,1,1,P\n50\n1\n"
                               "1000,2\n01/01/2020,00:00:00.000000\n01/01/2020,00:00:00.000000\nBINARY\n1\n";
    const std::string binDat = le32(1) + le32(0) + le16(1) + le16(2) + le32(2) + le32(1000) + le16(3) + le16(4);
    std::string cfg = kAsciiCfg2013;
    auto replaced = [&](const std::string &from, const std::string &to) {
        std::string s = cfg;
        s.replace(s.find(from), from.size(), to);
        return s;
    };
    struct Case {
        const char *what;
        std::string cfg, dat;
        const char *ext;
        std::string message;  // expected within the error, after the folder
    };
    const std::vector<Case> cases = {
        {"truncated binary data", binCfg, binDat.substr(0, binDat.size() - 3), "dat",
         "r.dat: sample 2 (byte 21): analog channel 1 (X): truncated"},
        {"binary data of another channel count", binCfg, binDat + le16(0) + le16(0), "dat", "r.dat: sample 3: more data"},
        {"channel counts that do not add up", replaced("3,2A,1D", "4,2A,1D"), kAsciiDat2013, "cfg",
         "r.cfg:2: TT: 4 channels in all, but 2 analog and 1 digital"},
        {"non-numeric scale factor", replaced("0.5,1,0", "zz,1,0"), kAsciiDat2013, "cfg",
         "r.cfg:3: a: expected a number, found \"zz\""},
        {"unknown data format", replaced("ASCII", "ASCI"), kAsciiDat2013, "cfg", "r.cfg:11: ft: expected ASCII"},
        {"configuration that ends early", cfg.substr(0, cfg.find("ASCII")), kAsciiDat2013, "cfg",
         "r.cfg:11: ft: missing"},
        {"ASCII row with a field missing", cfg, "1,0,10,100,0\n2,1000,200,1\n", "dat",
         "r.dat:2: sample: expected 5 fields"},
        {"non-numeric analog value", cfg, "1,0,10,x1,0\n", "dat",
         "r.dat:1: analog channel 2 (VA): expected a number, found \"x1\""},
        {"digital value out of range", cfg, "1,0,10,100,2\n", "dat", "r.dat:1: digital channel 1 (TRIP): expected 0 or 1"},
        {"ASCII data shorter than endsamp", cfg, "1,0,10,100,0\n2,1000,,200,1\n", "dat",
         "r.dat:3: sample 3: missing; the configuration gives 4 samples"},
    };
    for (const Case &c : cases) {
        writeFile(d / "r.cfg", c.cfg);
        writeFile(d / "r.dat", c.dat);
        try {
            readComtrade((d / "r.cfg").string());
            ADD_FAILURE() << c.what << ": accepted";
        } catch (const FormatError &e) {
            EXPECT_NE(std::string(e.what()).find((d.string() + "/") + c.message), std::string::npos)
                << c.what << ": " << e.what();
        }
    }
    // Every number strtod reads whole is read, to the same value: signs, hexadecimal, quoted and
    // padded fields, subnormals, NaN, many digits.
    const char *fields[] = {"+1.5", "0x10", " 2.5 ", "\"3\"", "1e-320", "nan", "-0", "0.1000000000000000055511151231257827",
                            "123456789012345678901234567890", "4.9406564584124654e-324", ".5", "5."};
    std::string text = "t,v\n";
    for (size_t i = 0; i < std::size(fields); ++i) text += std::to_string(i) + "," + fields[i] + "\n";
    writeFile(d / "numbers.csv", text);
    const SignalTable numbers = readCsv((d / "numbers.csv").string());
    ASSERT_EQ(numbers.columns.at(0).size(), std::size(fields));
    for (size_t i = 0; i < std::size(fields); ++i) {
        std::string field = fields[i];
        while (field.front() == ' ' || field.front() == '"') field.erase(0, 1);
        while (field.back() == ' ' || field.back() == '"') field.pop_back();
        const double want = std::strtod(field.c_str(), nullptr);
        const double got = numbers.columns[0][i];
        EXPECT_TRUE(std::memcmp(&got, &want, sizeof got) == 0 || (std::isnan(got) && std::isnan(want))) << fields[i];
    }
    writeFile(d / "x.csv", "t,v\n0,1\n0.001,oops\n");
    try {
        readCsv((d / "x.csv").string());
        ADD_FAILURE() << "CSV with a word accepted";
    } catch (const FormatError &e) {
        EXPECT_NE(std::string(e.what()).find("x.csv:3: v: expected a number, found \"oops\""), std::string::npos)
            << e.what();
    }
}

// The host's records read back as the writer stored them: each analog value is the .cfg's
// printed factor times the stored integer, within half a step of the value written; flags exact.
TEST(ComtradeReader, HostRecordsReadBackAsWritten) {
    const fs::path d = tempDir("host");
    Record rec;
    const size_t n = 400;
    rec.data.assign(n * kChannelCount, 0.0);
    for (size_t i = 0; i < n; ++i) {
        double *row = &rec.data[i * kChannelCount];
        row[kTime] = (i + 1) * 50e-6;
        for (int k = 0; k < 3; ++k) row[kPccVoltageA + k] = 563.0 * std::cos(2 * kPi * 50 * row[kTime] - k * 2.0944);
        row[kDcVoltage] = 1100.0 + static_cast<double>(i % 7);
        row[kFlagLvActive] = (i / 10) % 2 == 1 ? 1.0 : 0.0;
    }
    ComtradeOptions opt;
    opt.decimation = 2;
    writeComtrade((d / "run").string(), rec, opt);
    const ComtradeRecord r = readComtrade((d / "run.cfg").string());
    ASSERT_EQ(r.time.size(), n / 2);
    const SignalTable t = readSignalTable((d / "run.cfg").string());
    for (const char *name : {"v_pcc_a", "v_pcc_c", "v_dc"}) {
        const size_t k = t.require(name);
        const int ch = findChannel(name);
        for (size_t i = 0; i < r.time.size(); ++i) {
            const double written = rec.at(2 * i + 1, ch);
            EXPECT_EQ(t.columns[k][i], r.analogs[k].a * r.raw[k][i]) << name;
            EXPECT_LE(std::fabs(t.columns[k][i] - written), 0.5 * r.analogs[k].a * (1 + 1e-9)) << name << " " << i;
        }
    }
    const size_t lv = t.require("lv_active");
    for (size_t i = 0; i < r.time.size(); ++i) EXPECT_EQ(t.columns[lv][i], rec.at(2 * i + 1, kFlagLvActive));
    EXPECT_DOUBLE_EQ(r.time[1], 100e-6);
}

// The CSV reader's own quick reading of plain decimals gives strtod's values to the bit on
// random fields of every length (up to and past 2^53, 22 decimals and more, leading zeros,
// -0), and what is no number stays refused; lines longer than the reader's buffer, CRLF,
// blank and comment lines and a last line without its newline are read as lines, counted
// in messages.
TEST(CsvReader, PlainDecimalsAsStrtodLongLinesAndLineNumbers) {
    const fs::path d = tempDir("csv");
    std::vector<std::string> fields = {"9007199254740992", "9007199254740993", "-9007199254740993", "900719925474099.3",
                                       "0.1234567890123456789012", "1.1234567890123456789012", "00012.5000", "-0",
                                       "-0.0", "18446744073709551617", "0.3", "123456789.987654321"};
    uint64_t s = 0x2545F4914F6CDD1Dull;
    auto next = [&] { return s ^= s << 13, s ^= s >> 7, s ^= s << 17; };
    for (int i = 0; i < 20000; ++i) {
        std::string f = next() % 4 == 0 ? "-" : "";
        const int whole = 1 + static_cast<int>(next() % 12), decimals = static_cast<int>(next() % 14);
        for (int k = 0; k < whole; ++k) f += static_cast<char>('0' + next() % 10);
        if (decimals) f += '.';
        for (int k = 0; k < decimals; ++k) f += static_cast<char>('0' + next() % 10);
        fields.push_back(f);
    }
    std::string text = "t,v\n";
    for (size_t i = 0; i < fields.size(); ++i) text += std::to_string(i) + "," + fields[i] + "\n";
    writeFile(d / "decimals.csv", text);
    const SignalTable t = readCsv((d / "decimals.csv").string());
    ASSERT_EQ(t.columns.at(0).size(), fields.size());
    for (size_t i = 0; i < fields.size(); ++i) {
        const double want = std::strtod(fields[i].c_str(), nullptr), got = t.columns[0][i];
        ASSERT_EQ(std::memcmp(&got, &want, sizeof got), 0) << fields[i] << ": " << got << " against " << want;
    }
    // Refused rows (a word, a field too many or too few, time standing still or going back),
    // each with the message of its line.
    const std::pair<std::string, std::string> refused[] = {
        {"0.001,1.2.3", "v: expected a number, found \"1.2.3\""}, {"0.001,--1", "v: expected a number"},
        {"0.001,1-", "v: expected a number"},     {"0.001,-", "v: expected a number"},
        {"0.001,.", "v: expected a number"},      {"0.001,1..2", "v: expected a number"},
        {"0.001,1 2", "v: expected a number"},    {"0.001,0x", "v: expected a number"},
        {"0.001,12a", "v: expected a number"},    {"0.001,5e", "v: expected a number"},
        {"0.001,", "v: expected a number, found \"\""}, {"0.001,1,2", "row: expected 2 fields as in the header, found 3"},
        {"0.001", "row: expected 2 fields as in the header, found 1"},
        {"0,2", "t: expected a time after the previous row's, found 0"},
        {"-0.5,2", "t: expected a time after the previous row's, found -0.5"},
    };
    for (const auto &[row, message] : refused) {
        writeFile(d / "x.csv", "t,v\n0,1\n" + row + "\n");
        try {
            readCsv((d / "x.csv").string());
            ADD_FAILURE() << row << ": accepted";
        } catch (const FormatError &e) {
            EXPECT_NE(std::string(e.what()).find("x.csv:3: " + message), std::string::npos) << row << ": " << e.what();
        }
    }

    const std::string longComment = "#" + std::string(3 << 20, 'c');
    const std::string rows = longComment + "\r\n\r\ntime_s, a ,b\r\n0,1.5,-2\r\n" + longComment + "\n\n  \n0.5,2.25,3\n1,-0.125,4";
    writeFile(d / "lines.csv", rows);
    const SignalTable l = readCsv((d / "lines.csv").string());
    EXPECT_EQ(l.names, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(l.time, (std::vector<double>{0.0, 0.5, 1.0}));
    EXPECT_EQ(l.columns.at(0), (std::vector<double>{1.5, 2.25, -0.125}));
    EXPECT_EQ(l.columns.at(1), (std::vector<double>{-2.0, 3.0, 4.0}));
    writeFile(d / "lines.csv", rows + "\n" + longComment + "\n2,1,oops");
    try {
        readCsv((d / "lines.csv").string());
        ADD_FAILURE() << "a word after long lines accepted";
    } catch (const FormatError &e) {
        EXPECT_NE(std::string(e.what()).find("lines.csv:11: b: expected a number, found \"oops\""), std::string::npos)
            << e.what();
    }
}

TEST(ValidationSignals, PositiveSequencePowerAndCurrentsOfKnownPhasors) {
    // 1 pu voltage with 0.3 pu negative sequence and a zero-sequence part; 0.5 pu current lagging
    // the positive-sequence voltage by 30 degrees: P = 0.5 cos 30, Q = 0.5 sin 30 (supplied).
    const ValidationBase base;
    const double vPk = 690.0 * std::sqrt(2.0 / 3.0), iPk = 3450e3 / (std::sqrt(3.0) * 690.0) * std::sqrt(2.0);
    SignalTable t;
    t.file = "synthetic";
    t.names = {"v_pcc_a", "v_pcc_b", "v_pcc_c", "i_grid_a", "i_grid_b", "i_grid_c"};
    t.columns.resize(6);
    for (int i = 0; i < 1000; ++i) {
        const double time = i * 1e-4, w = 2 * kPi * 50 * time;
        t.time.push_back(time);
        for (int k = 0; k < 3; ++k) {
            const double sh = k * 2 * kPi / 3;
            t.columns[k].push_back(vPk * (std::cos(w - sh) + 0.3 * std::cos(-w + 0.4 - sh)) + 50.0);
            t.columns[3 + k].push_back(0.5 * iPk * std::cos(w - sh - kPi / 6));
        }
    }
    const Quantities q = computeQuantities(t, SignalMap{}, base);
    ASSERT_GT(q.t.size(), 500u);
    for (size_t k = 0; k < q.t.size(); k += 97) {
        EXPECT_NEAR(q.x[0][k], 0.5 * std::cos(kPi / 6), 1e-9);
        EXPECT_NEAR(q.x[1][k], 0.5 * std::sin(kPi / 6), 1e-9);
        EXPECT_NEAR(q.x[2][k], 0.5 * std::cos(kPi / 6), 1e-9);
        EXPECT_NEAR(q.x[3][k], 0.5 * std::sin(kPi / 6), 1e-9);
        EXPECT_NEAR(q.u[k], 1.0, 1e-9);
    }
}

TEST(ValidationSignals, FifteenHertzFilterStepResponse) {
    // Second-order Butterworth: 1 - exp(-z w t) (cos(wd t) + z/sqrt(1-z^2) sin(wd t)), z = 1/sqrt 2,
    // overshoot exp(-pi) = 4.32 %.
    const double fs = 10000, wn = 2 * kPi * 15, z = 1 / std::sqrt(2.0), wd = wn * std::sqrt(1 - z * z);
    std::vector<double> x(3000, 1.0);
    x[0] = 0.0;
    const auto y = lowPass(x, fs, 15.0);
    double peak = 0;
    for (size_t n = 1; n < y.size(); ++n) {
        const double t = (n - 0.5) / fs;  // the bilinear rule sees the step half a sample late
        const double exact = 1 - std::exp(-z * wn * t) * (std::cos(wd * t) + z / std::sqrt(1 - z * z) * std::sin(wd * t));
        EXPECT_NEAR(y[n], exact, 2e-4) << n;
        peak = std::max(peak, y[n]);
    }
    EXPECT_NEAR(peak - 1, std::exp(-kPi), 2e-4);
    EXPECT_NEAR(y.back(), 1.0, 1e-8);
}

TEST(Playback, InterpolatesRepeatsTheFirstPeriodAndRefusesWhatCannotPlay) {
    SignalTable t;
    t.file = "rec.csv";
    t.names = {"va", "vb", "vc"};
    t.columns.resize(3);
    for (int i = 0; i <= 100; ++i) {  // 0.1 s at 1 kHz
        t.time.push_back(i * 1e-3);
        for (int k = 0; k < 3; ++k) t.columns[k].push_back(std::cos(2 * kPi * 50 * i * 1e-3 - k * 2 * kPi / 3));
    }
    const VoltagePlayback p(t, {"va", "vb", "vc"}, 2.0, 0.05, 0.15, 50.0);
    EXPECT_NEAR(p.at(0.05 + 0.010)[0], 2.0 * t.columns[0][10], 1e-12);
    EXPECT_NEAR(p.at(0.05 + 0.0105)[1], 0.5 * 2.0 * (t.columns[1][10] + t.columns[1][11]), 1e-12);  // linear
    EXPECT_NEAR(p.at(0.05 - 0.015)[2], p.at(0.05 + 0.005)[2], 1e-12);  // before the record: its first period
    auto refused = [&](const SignalTable &table, double duration, const std::string &part) {
        try {
            VoltagePlayback(table, {"va", "vb", "vc"}, 1.0, 0.0, duration, 50.0);
            ADD_FAILURE() << part << ": accepted";
        } catch (const FormatError &e) {
            EXPECT_NE(std::string(e.what()).find(part), std::string::npos) << e.what();
        }
    };
    refused(t, 0.2, "rec.csv: channel \"va\": the record is too short");
    SignalTable missing = t;
    missing.names[2] = "v3";
    refused(missing, 0.1, "rec.csv: channel \"vc\": not in the record");
    SignalTable rates = t;
    for (size_t i = 51; i < rates.time.size(); ++i) rates.time[i] = 0.05 + (i - 50) * 2e-3;
    refused(rates, 0.1, "rec.csv: channel \"va\": the sample rate changes at 0.050000 s");
    SignalTable gap = t;
    gap.columns[1][7] = std::nan("");
    refused(gap, 0.1, "rec.csv: channel \"vb\": sample 8 is missing");

    const Scenario s = loadScenarioText("name = \"p\"\n[playback]\nfile = \"rec.cfg\"\nchannels = [\"#1\", \"#2\", \"#3\"]\n"
                                        "scale = 1000.0\noffset_s = 0.5\n",
                                        "/data/p.toml");
    ASSERT_TRUE(s.playback);
    EXPECT_EQ(s.playback->file, "/data/rec.cfg");
    EXPECT_EQ(s.playback->channels[2], "#3");
    EXPECT_EQ(s.plant.scr, 1e4);
    try {
        loadScenarioText("name = \"p\"\n[playback]\nchannels = [\"a\"]\nat = \"bus\"\n", "p.toml");
        ADD_FAILURE() << "accepted";
    } catch (const ScenarioError &e) {
        const std::string m = e.what();
        EXPECT_NE(m.find("playback.file: missing"), std::string::npos) << m;
        EXPECT_NE(m.find("playback.channels: expected three channel names"), std::string::npos) << m;
        EXPECT_NE(m.find("playback.at: expected one of"), std::string::npos) << m;
    }
}

namespace {

// A reference with a fault from 1.0 s to 1.5 s (voltage 0.2 pu) on a 1 kHz grid, quantities given.
Quantities faultRecord(double t1 = 2.5) {
    Quantities q;
    for (int i = 0; i * 1e-3 <= t1 + 1e-9; ++i) {
        const double t = i * 1e-3;
        q.t.push_back(t);
        q.u.push_back(t >= 1.0 && t < 1.5 ? 0.2 : 1.0);
        q.x[0].push_back(t < 1.0 ? 1.0 : t < 1.5 ? 0.2 : 0.9);
        q.x[1].push_back(t);  // a ramp, 1 pu/s, for the delay case
        q.x[2].push_back(0.5);
        q.x[3].push_back(t >= 1.0 && t < 1.5 ? 1.0 : 0.0);
    }
    return q;
}

const ValidationWindow &window(const ValidationResult &r, const std::string &name) {
    for (const auto &w : r.windows)
        if (w.name == name) return w;
    throw std::runtime_error("no window " + name);
}

}  // namespace

TEST(ValidationMetrics, OffsetsSpikesAndDelaysByHand) {
    const Quantities ref = faultRecord();
    Quantities sim = ref;
    for (size_t k = 0; k < sim.t.size(); ++k) {
        const double t = sim.t[k];
        if (t < 1.0) sim.x[0][k] += 0.01;                           // P: offset before the fault
        if (std::fabs(t - 2.0) < 1e-9) sim.x[0][k] += 0.5;          // P: one spike after it
        if (std::fabs(t - 1.01) < 1e-9) sim.x[3][k] += 3.0;         // Iq: spike in the excluded 20 ms
        if (std::fabs(t - 1.54) < 1e-9) sim.x[3][k] += 3.0;         // Iq: spike in the excluded 60 ms
        sim.x[1][k] = t - 0.010;                                    // Q: 10 ms late on the ramp
        sim.x[2][k] += (k % 2 == 0 ? 0.02 : -0.02);                 // Id: alternating, mean zero
    }
    ValidationOptions o;
    o.filterHz = 0;  // unfiltered: the numbers can be counted by hand
    const ValidationResult r = validate(ref, sim, o);
    ASSERT_TRUE(r.faultFound);
    EXPECT_DOUBLE_EQ(r.faultOnset, 1.0);
    EXPECT_DOUBLE_EQ(r.faultClearance, 1.5);
    const auto &pre = window(r, "pre_fault"), &fault = window(r, "fault"), &post = window(r, "post_fault");
    EXPECT_EQ(pre.samples, 500u);                // 0 ... 0.998 s
    EXPECT_EQ(fault.samples, 240u);              // 1.020 ... 1.498 s
    EXPECT_EQ(post.samples, 471u);               // 1.560 ... 2.500 s
    EXPECT_NEAR(pre.metrics[0].maxError, 0.01, 1e-12);
    EXPECT_NEAR(pre.metrics[0].meanError, 0.01, 1e-12);
    EXPECT_NEAR(pre.metrics[0].meanAbsError, 0.01, 1e-12);
    EXPECT_NEAR(post.metrics[0].maxError, 0.5, 1e-12);
    EXPECT_NEAR(post.metrics[0].meanError, 0.5 / 471, 1e-12);
    EXPECT_FALSE(post.metrics[0].held);
    for (const auto *w : {&pre, &fault, &post}) {
        EXPECT_NEAR(w->metrics[1].maxError, 0.010, 1e-9);   // the delay on a 1 pu/s ramp
        EXPECT_NEAR(w->metrics[1].meanAbsError, 0.010, 1e-9);
        EXPECT_NEAR(w->metrics[2].meanAbsError, 0.02, 1e-12);  // every 2 ms sample is an even one
        EXPECT_EQ(w->metrics[3].maxError, 0.0) << w->name;     // spikes only in the exclusions
    }
    EXPECT_FALSE(r.held);
    ASSERT_EQ(r.failures.size(), 1u);
    EXPECT_EQ(r.failures[0], "post_fault P max: 0.5000 pu > 0.05");

    // The field-test limits are wider; a 0.035 pu offset before the fault passes them, not the
    // simulation's.
    Quantities sim2 = ref;
    for (size_t k = 0; k < sim2.t.size(); ++k)
        if (sim2.t[k] < 1.0) sim2.x[3][k] += 0.035;
    EXPECT_FALSE(validate(ref, sim2, o).held);
    o.limits = LimitSet::Field;
    EXPECT_TRUE(validate(ref, sim2, o).held);
    // Given times replace the voltage's, and the exclusions stretch to their caps.
    o.faultTimes = std::array<double, 2>{0.9, 1.6};
    o.excludeAfterOnsetS = 0.140;
    o.excludeAfterClearanceS = 0.5;
    const ValidationResult g = validate(ref, ref, o);
    EXPECT_DOUBLE_EQ(window(g, "fault").from, 1.04);
    EXPECT_DOUBLE_EQ(window(g, "post_fault").from, 2.1);
}

TEST(ValidationCommand, RecordsItCannotUseEndItWithExitCodeTwo) {
    const fs::path d = tempDir("command");
    writeFile(d / "a.cfg", kAsciiCfg2013);
    writeFile(d / "a.dat", kAsciiDat2013);
    struct Case {
        std::string simulation, simMap, message;
    };
    const std::vector<Case> cases = {
        {(d / "a.cfg").string(), "va=VA", "a.cfg: channel \"i_grid_a\": not in the record"},
        {(d / "missing.csv").string(), "", "missing.csv: cannot open"},
        {(d / "a.cfg").string(), "va=VA,wobble=1", "signal map: unknown key \"wobble\""},
        {(d / "a.cfg").string(), "p=IA,q=IA", "\"id\" is missing"},
    };
    for (const Case &c : cases) {
        ValidateCommand cmd;
        cmd.reference = (d / "a.cfg").string();
        cmd.simulation = c.simulation;
        cmd.refMap = cmd.simMap = c.simMap;
        cmd.out = (d / "out").string();
        cmd.noPlots = true;
        testing::internal::CaptureStderr();
        EXPECT_EQ(runValidation(cmd), 2) << c.message;
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find(c.message), std::string::npos) << err;
    }
}

TEST(ValidationMetrics, StepResponseFigures) {
    // First order with time constant tau after a step at 1 s: reaction tau ln(10/9), rise tau ln 9,
    // settling (5 % band) tau ln 20, no overshoot.
    auto firstOrder = [](double tau) {
        Quantities q;
        for (int i = 0; i <= 4000; ++i) {
            const double t = i * 5e-4;
            q.t.push_back(t);
            q.u.push_back(1.0);
            for (int k = 0; k < 4; ++k) q.x[k].push_back(t < 1.0 ? 0.2 : 0.2 + 0.6 * (1 - std::exp(-(t - 1.0) / tau)));
        }
        return q;
    };
    const double tau = 0.05;
    const Quantities ref = firstOrder(tau);
    ValidationOptions o;
    o.filterHz = 0;
    o.steps = {{"p", 1.0}};
    const ValidationResult same = validate(ref, ref, o);
    ASSERT_EQ(same.steps.size(), 1u);
    const StepFigures &f = same.steps[0].ref;
    EXPECT_NEAR(f.reaction, tau * std::log(10.0 / 9.0), 2e-4);
    EXPECT_NEAR(f.rise, tau * std::log(9.0), 2e-4);
    EXPECT_NEAR(f.settling, tau * std::log(20.0), 2.1e-3);  // on the 2 ms grid
    EXPECT_NEAR(f.overshootPct, 0.0, 1e-3);
    EXPECT_TRUE(same.held);
    const ValidationResult slow = validate(ref, firstOrder(1.3 * tau), o);
    ASSERT_FALSE(slow.steps[0].held);
    EXPECT_NE(slow.steps[0].failures[0].find("reaction time"), std::string::npos);
    EXPECT_NE(slow.failures.back().find("step P at 1 s"), std::string::npos);
}

#ifdef CONTROLLER_LIBRARY_PATH
namespace {

// Start-up, then a dip to 0.6 pu for 0.3 s while the active current ramps.
const char kDipScenario[] = R"(
name = "validation_dip"
duration_s = 2.4
[controller]
%s
[[event]]
kind = "voltage"
at_s = 1.8
duration_s = 0.3
pu = 0.6
)";

std::string scenarioText(const std::string &controllerLine) {
    std::string s = kDipScenario;
    s.replace(s.find("%s"), 2, controllerLine);
    return s;
}

}  // namespace

TEST(ValidationClosedLoop, OwnRecordReplayAndAChangedSetting) {
    const fs::path d = tempDir("closed_loop");
    writeFile(d / "dip.toml", scenarioText(""));
    writeFile(d / "dip_no_lvrt.toml", scenarioText("lvrt_threshold_pu = 0.5"));
    const Scenario s = loadScenarioFile((d / "dip.toml").string());
    {
        ControllerLibrary lib(CONTROLLER_LIBRARY_PATH, false);
        PhaseSink phases;
        ComtradeOptions co;
        co.decimation = s.output.comtradeDecimation;
        ComtradeWriter record((d / "run").string(), co);
        runScenario(s, lib, {&phases, &record});
        record.finish();
        // The run against its own COMTRADE record (16-bit values, every second step): the host's
        // record times start one sample interval into the run.
        ValidationOptions o;
        o.simShift = 0.0;
        Quantities rec = computeQuantities(readSignalTable((d / "run.cfg").string()), SignalMap{}, o.base);
        for (double &t : rec.t) t += 1e-4;
        const ValidationResult r = validate(rec, computeQuantities(phases.table(), SignalMap{}, o.base), o);
        ASSERT_TRUE(r.faultFound);
        EXPECT_NEAR(r.faultOnset, 1.8, 0.01);
        for (const auto &w : r.windows)
            for (int q = 0; q < Quantities::kCount; ++q)
                EXPECT_LT(w.metrics[q].maxError, 1e-3) << w.name << " " << Quantities::kNames[q];
    }
    auto replay = [&](const char *scenario, const char *out, const std::string &record = "run.cfg",
                      const std::string &map = "") {
        ValidateCommand c;
        c.replay = (d / record).string();
        c.refMap = map;
        c.scenario = (d / scenario).string();
        c.library = CONTROLLER_LIBRARY_PATH;
        c.out = (d / out).string();
        c.noPlots = true;
        const int rc = runValidation(c);
        std::ifstream in(d / out / "validation.json");
        return std::make_pair(rc, nlohmann::json::parse(in));
    };
    // The recorded voltage played back into the same unit reproduces the run.
    const auto [rcSame, same] = replay("dip.toml", "same");
    EXPECT_EQ(rcSame, 0);
    EXPECT_TRUE(same["held"].get<bool>()) << same.dump(1);
    // The same record written by hand as a 1999 ASCII file: secondary voltages of a 690/110 V
    // transformer, currents in kA, 5 kHz, times from the time stamps.
    {
        const SignalTable t = readSignalTable((d / "run.cfg").string());
        std::ofstream cfg(d / "hand.cfg"), dat(d / "hand.dat");
        cfg << "field,unit 7,1999\n6,6A,0D\n";
        for (int k = 0; k < 3; ++k)
            cfg << k + 1 << ",V" << "ABC"[k] << "," << "ABC"[k] << ",,V,0.01,0,0,-99999,99999,690,110,S\n";
        for (int k = 0; k < 3; ++k)
            cfg << k + 4 << ",I" << "ABC"[k] << "," << "ABC"[k] << ",,kA,0.0001,0,0,-99999,99999,1,1,P\n";
        const size_t n = (t.time.size() + 1) / 2;
        cfg << "50\n0\n0," << n << "\n01/01/2024,00:00:00.000000\n01/01/2024,00:00:00.000000\nASCII\n1\n";
        const std::array<size_t, 6> col{t.require("v_pcc_a"), t.require("v_pcc_b"), t.require("v_pcc_c"),
                                        t.require("i_grid_a"), t.require("i_grid_b"), t.require("i_grid_c")};
        for (size_t i = 0; i < n; ++i) {
            dat << i + 1 << "," << 200 * i;
            for (int k = 0; k < 6; ++k) {
                const double x = t.columns[col[k]][2 * i];
                dat << "," << std::lround(k < 3 ? x * 110.0 / 690.0 / 0.01 : x * 1e-3 / 0.0001);
            }
            dat << "\n";
        }
    }
    const auto [rcHand, hand] =
        replay("dip.toml", "hand", "hand.cfg", "va=VA,vb=VB,vc=VC,ia=IA,ib=IB,ic=IC,i_scale=1000");
    EXPECT_EQ(rcHand, 0) << hand.dump(1);
    // Without ride-through at 0.6 pu the reactive current during the dip is missing.
    const auto [rcChanged, changed] = replay("dip_no_lvrt.toml", "changed");
    EXPECT_EQ(rcChanged, 1);
    bool named = false;
    for (const auto &f : changed["failures"]) named = named || f.get<std::string>().rfind("fault Iq", 0) == 0;
    EXPECT_TRUE(named) << changed["failures"].dump(1);

    // `qm47sim report` on the folders: the report built again, the recorded verdict's exit code.
    for (const auto &[folder, code] : {std::pair<const char *, int>{"same", 0}, {"changed", 1}}) {
        fs::remove(d / folder / "report.html");
        ASSERT_TRUE(isValidationFolder((d / folder).string()));
        EXPECT_EQ(reportValidationFolder((d / folder).string()), code) << folder;
        EXPECT_TRUE(fs::is_regular_file(d / folder / "report.html")) << folder;
    }
    EXPECT_FALSE(isValidationFolder(d.string()));
}
#endif

namespace {

// Phase records as qm47sim writes them: a CSV file of the point-of-connection voltages and
// grid currents at the times given, the voltage at `pu(t)` of rated, 1 pu of current in phase.
std::string phaseCsv(const std::vector<double> &times, double (*pu)(double) = nullptr) {
    const double v = 690.0 * std::sqrt(2.0 / 3.0), i = 3450e3 / (std::sqrt(3.0) * 690.0) * std::sqrt(2.0);
    std::string s = "t,v_pcc_a,v_pcc_b,v_pcc_c,i_grid_a,i_grid_b,i_grid_c\n";
    for (const double t : times) {
        s += fmt::format("{:.17g}", t);
        const double u = pu ? pu(t) : 1.0;
        for (int k = 0; k < 3; ++k) s += fmt::format(",{:.17g}", u * v * std::cos(2 * kPi * 50 * t - k * 2 * kPi / 3));
        for (int k = 0; k < 3; ++k) s += fmt::format(",{:.17g}", i * std::cos(2 * kPi * 50 * t - k * 2 * kPi / 3));
        s += "\n";
    }
    return s;
}

std::vector<double> every(double dt, double t1, double t0 = 0.0) {
    std::vector<double> t;
    for (int k = 0; t0 + k * dt <= t1 + 1e-12; ++k) t.push_back(t0 + k * dt);
    return t;
}

// Quantities given as columns: p, q, id, iq and u at 1 kHz.
std::string quantityCsv(const std::vector<double> &times, double (*u)(double), double p = 1.0) {
    std::string s = "t,p,q,id,iq,u\n";
    for (const double t : times) s += fmt::format("{:.17g},{:.17g},0,1,0,{:.17g}\n", t, p, u(t));
    return s;
}

// Six analog channels named as qm47sim's, three samples of 1, sample rate and time stamps as given.
std::string comtradeCfg(const std::string &samp) {
    std::string s = "st,dev,1999\n6,6A,0D\n";
    const char *names[6] = {"v_pcc_a", "v_pcc_b", "v_pcc_c", "i_grid_a", "i_grid_b", "i_grid_c"};
    for (int k = 0; k < 6; ++k) s += fmt::format("{},{},A,,V,1,0,0,-99999,99998,1,1,P\n", k + 1, names[k]);
    return s + "50\n" + (samp == "0" ? "0\n" : "1\n") + samp +
           ",3\n01/01/2020,00:00:00.000000\n01/01/2020,00:00:00.000000\nASCII\n1\n";
}

std::string comtradeDat(const std::array<std::string, 3> &stamps) {
    std::string s;
    for (int i = 0; i < 3; ++i) s += fmt::format("{},{},1,1,1,1,1,1\n", i + 1, stamps[i]);
    return s;
}

}  // namespace

// Each of these once crashed, ran out of memory, or gave a verdict on data it did not have.
// Now each is refused (exit 2) with a message naming the file and what is wrong, before the
// work it implies starts; a sound record of the same kind still validates.
TEST(ValidationCommand, HostileRecordsAreRefusedBeforeTheWorkTheyImply) {
    const fs::path d = tempDir("hostile");
    auto dip = [](double t) { return t >= 0.4 && t < 0.6 ? 0.5 : 1.0; };
    auto startsInFault = [](double t) { return t < 0.3 ? 0.5 : 1.0; };
    auto endsInFault = [](double t) { return t >= 0.7 ? 0.5 : 1.0; };
    auto healthy = [](double) { return 1.0; };
    std::vector<double> gap = every(1e-3, 0.5);
    for (double t : every(1e-3, 1.0, 0.531)) gap.push_back(t);
    std::vector<double> quantityGap = every(1e-3, 0.3);
    for (double t : every(1e-3, 1.0, 0.5)) quantityGap.push_back(t);
    auto spike = [](double t) { return std::fabs(t - 0.5) < 1e-9 ? 1e305 : 1.0; };  // one voltage of 5.6e307 V
    struct Case {
        const char *what;
        std::string file, text, dat;  // dat: the COMTRADE data file next to a .cfg
        std::string map, fault, replay;
        std::string message;  // in the refusal; empty: validates, exit 0
    };
    const std::string pqMap = "p=p,q=q,id=id,iq=iq,u=u";
    const std::vector<Case> cases = {
        {"sound phase record with a dip", "dip.csv", phaseCsv(every(1e-3, 1.0), dip), "", "", "", "", ""},
        {"sound quantities", "pq.csv", quantityCsv(every(1e-3, 1.0), dip), "", pqMap, "", "", ""},
        {"three lines spanning 1e17 s", "r.csv", phaseCsv({0.0, 1e17}), "", "", "", "",
         "r.csv: time: samples 1 and 2 (0.000000 s and 100000000000000000.000000 s) are 1e+17 s apart"},
        {"100 bytes spanning 1e5 s", "long.csv", phaseCsv({0.0, 1.0, 1e5}), "", "", "", "",
         "long.csv: time: samples 1 and 2"},
        {"COMTRADE samp = 1e-300", "tiny.cfg", comtradeCfg("1e-300"), comtradeDat({"0", "0", "0"}), "", "", "",
         "tiny.cfg: time: samples 1 and 2"},
        {"COMTRADE time stamp 1e300, samp = 0", "stamp.cfg", comtradeCfg("0"), comtradeDat({"0", "1", "1e300"}), "",
         "", "", "stamp.cfg: time: samples 2 and 3"},
        {"COMTRADE samp = 1e-320", "denormal.cfg", comtradeCfg("1e-320"), comtradeDat({"0", "0", "0"}), "", "", "",
         "denormal.cfg: samp (rate 1): 9.99989e-321 samples/s gives sample 1 no time (not a number)"},
        {"a gap interpolated into a fake fault", "gap.csv", phaseCsv(gap), "", "", "", "",
         "gap.csv: time: samples 501 and 502 (0.500000 s and 0.531000 s) are 0.031 s apart; a record of phase "
         "voltages and currents at 50 Hz allows at most 0.0025 s"},
        {"a gap in given quantities", "qgap.csv", quantityCsv(quantityGap, healthy), "", pqMap, "", "",
         "qgap.csv: time: samples 301 and 302"},
        {"a voltage of 5.6e307 V", "huge.csv", phaseCsv(every(1e-3, 1.0), spike), "", "", "", "", "huge.csv: P at"},
        {"a quantity of 1e308 pu", "pu.csv", quantityCsv(every(1e-3, 1.0), healthy, 1e308), "", pqMap, "", "",
         "pu.csv: P at 0.000000 s is 1e+308 pu, beyond +-1e+06 pu"},
        {"a reference starting inside the fault", "late.csv", quantityCsv(every(1e-3, 1.0), startsInFault), "",
         pqMap, "", "", "late.csv) starts inside the fault"},
        {"a reference ending inside the fault", "early.csv", quantityCsv(every(1e-3, 1.0), endsInFault), "", pqMap,
         "", "", "early.csv) ends inside the fault"},
        {"--fault nan,nan", "pq.csv", "", "", pqMap, "nan,nan", "", "--fault nan,nan: expected finite times"},
        {"--fault after the record", "pq.csv", "", "", pqMap, "0.5,5", "", "expected the fault inside the time"},
        {"--fault backwards", "pq.csv", "", "", pqMap, "0.6,0.5", "", "expected the clearance after the onset"},
        {"--fault within the exclusion", "pq.csv", "", "", pqMap, "0.5,0.51", "",
         "the fault window (0.5100 ... 0.5100 s, after 10 ms excluded) has no samples"},
        {"quantities spanning 1e5 s", "span.csv", quantityCsv({0.0, 1e5}, healthy), "", pqMap, "", "",
         "is 5e+07 samples at 0.002 s; at most 10000000 can be compared"},
        {"--replay of three rows spanning 1e5 s", "vlong.csv", phaseCsv({0.0, 5e4, 1e5}), "", "", "", "yes",
         "vlong.csv: time: the replay would run 150000 s (3e+09 host steps of 5e-05 s); at most 10000000"},
    };
    for (const Case &c : cases) {
        if (!c.text.empty()) writeFile(d / c.file, c.text);
        if (!c.dat.empty()) writeFile((d / c.file).replace_extension(".dat"), c.dat);
        ValidateCommand cmd;
        (c.replay.empty() ? cmd.reference : cmd.replay) = (d / c.file).string();
        cmd.simulation = (d / c.file).string();
        cmd.refMap = cmd.simMap = c.map;
        if (!c.fault.empty()) cmd.faultTimes = {std::strtod(c.fault.c_str(), nullptr),
                                                std::strtod(c.fault.c_str() + c.fault.find(',') + 1, nullptr)};
        cmd.out = (d / "out").string();
        cmd.noPlots = true;
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        const int rc = runValidation(cmd);
        const std::string out = testing::internal::GetCapturedStdout();
        const std::string err = testing::internal::GetCapturedStderr();
        if (c.message.empty()) {
            EXPECT_EQ(rc, 0) << c.what << "\n" << out << err;
            continue;
        }
        EXPECT_EQ(rc, 2) << c.what << "\n" << out << err;
        EXPECT_NE(err.find(c.message), std::string::npos) << c.what << "\n" << err;
        EXPECT_EQ(out.find("every limit held"), std::string::npos) << c.what << "\n" << out;
    }
}

// What playback refuses before a run starts: a record whose times are no times (the reader),
// too few samples per period to be a voltage waveform, values that overflow their scale.
TEST(Playback, RecordsThatCannotBeAVoltageAreRefused) {
    const fs::path d = tempDir("playback_hostile");
    writeFile(d / "denormal.cfg", comtradeCfg("1e-320"));
    writeFile(d / "denormal.dat", comtradeDat({"0", "0", "0"}));
    writeFile(d / "sparse.csv", phaseCsv(every(0.01, 1.0)));
    writeFile(d / "large.csv", phaseCsv(every(1e-3, 1.0)));
    struct Case {
        std::string file;
        double scale;
        std::string message;
    };
    const Case cases[] = {
        {"denormal.cfg", 1.0, "denormal.cfg: samp (rate 1)"},
        {"sparse.csv", 1.0, "sparse.csv: channel \"v_pcc_a\": samples 0.01 s apart (100 samples/s); playback needs at "
                            "least 8 per nominal period"},
        {"large.csv", 1e306, "large.csv: channel \"v_pcc_a\": sample 1 ("},
    };
    for (const Case &c : cases) {
        PlaybackOptions o;
        o.file = (d / c.file).string();
        o.scale = c.scale;
        try {
            loadPlayback(o, 0.5, 50.0);
            ADD_FAILURE() << c.file << ": accepted";
        } catch (const FormatError &e) {
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
        }
    }
}
