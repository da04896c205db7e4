// Files a run leaves in its output folder: CSV of chosen signals, the COMTRADE record and
// a JSON summary.
#pragma once

#include "formats/output_file.h"
#include "output/limits_reached.h"
#include "sim/expectations.h"
#include "sim/record.h"
#include "scenario/scenario.h"
#include "sim/simulation.h"

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace qm47host {

// CSV with one header row of signal names and one row per `decimation` samples (the
// last sample of each group), numbers as printf's %.8g. Rows are written as they arrive (to
// an OutputFile); finish() flushes, closes and checks it and puts it in place, and reports a
// failed write.
class CsvWriter : public RecordSink {
public:
    CsvWriter(const std::string &path, const std::vector<std::string> &signals, int decimation);
    ~CsvWriter() override;
    CsvWriter(const CsvWriter &) = delete;
    CsvWriter &operator=(const CsvWriter &) = delete;
    void add(const double *row) override;
    bool takesNext() const override { return countdown_ == 1; }
    void finish();

private:
    struct Cell {
        uint64_t bits = 0;  // the value last formatted in this column
        bool known = false;
        unsigned char size = 0;
        char text[32];
    };
    void flushBuffer();

    std::string path_;
    std::unique_ptr<OutputFile> out_;  // written under a temporary name, renamed by finish()
    std::FILE *file_ = nullptr;
    std::vector<int> cols_;
    std::vector<Cell> cells_;
    std::vector<char> buf_;
    size_t used_ = 0;
    size_t decimation_ = 1, countdown_ = 1;
    bool failed_ = false;
};

// Writes `value` as fmt's {:.8g} does (printf's %.8g for finite values) into `out` (at least
// 32 bytes); returns the length.
size_t formatG8(double value, char *out);

void writeCsv(const std::string &path, const Record &rec, const std::vector<std::string> &signals,
              int decimation);

struct ComtradeOptions {
    std::string station = "qm47sim";
    std::string device = "QM47TRX_DLL";
    double nominalFrequency = 50.0;
    double triggerTime = 0.0;   // s after the first sample
    int decimation = 1;
    long long startEpochSeconds = 0;  // UTC time stamp of the first sample
};

// IEEE C37.111-2013 record: BASE.cfg and a BINARY BASE.dat. Analog channels: voltages and
// currents at the point of connection, converter currents, DC link and capacitors, PLL
// frequency; digital channels: the controller's flags, contactor and breaker.
//
// Each channel's scale depends on its peak over the whole run, so the samples are held
// until finish(): in memory up to a small fixed amount, beyond it in a spool file next to
// the record (removed as soon as it is opened), so that memory stays constant on long runs;
// finish() streams them back block by block.
class ComtradeWriter : public RecordSink {
public:
    static constexpr int kAnalogCount = 15;
    static constexpr int kDigitalCount = kChannelCount - kFirstFlagChannel + 2;  // flags, contactor, breaker
    static constexpr int kDigitalWords = (kDigitalCount + 15) / 16;

    ComtradeWriter(const std::string &basePath, const ComtradeOptions &opt);
    ~ComtradeWriter() override;
    ComtradeWriter(const ComtradeWriter &) = delete;
    ComtradeWriter &operator=(const ComtradeWriter &) = delete;
    void add(const double *row) override;
    bool takesNext() const override { return countdown_ == 1; }
    // Writes BASE.cfg and BASE.dat; throws std::runtime_error if there are fewer than two
    // samples or a file cannot be written.
    void finish();

    // Samples held in memory at most (512 kB); the rest goes to the spool file in blocks of
    // this size, so that a run's memory does not depend on its length.
    static constexpr size_t kMemorySamples = 1u << 12;

private:
    struct Sample {
        double analog[kAnalogCount];
        uint32_t timeUs;
        uint16_t digital[kDigitalWords];
    };
    void spill();

    std::string base_;
    ComtradeOptions opt_;
    size_t decimation_ = 1, countdown_ = 1;
    size_t samples_ = 0;
    double t0_ = 0.0, t1_ = 0.0;
    double peak_[kAnalogCount] = {};
    std::unique_ptr<Sample[]> held_;  // kMemorySamples, the first heldCount_ in use
    size_t heldCount_ = 0;
    std::FILE *spool_ = nullptr;
    size_t spooled_ = 0;
};

void writeComtrade(const std::string &basePath, const Record &rec, const ComtradeOptions &opt);

// The options of a run folder's record (run.cfg, run.dat): the scenario's nominal frequency
// and decimation, the trigger at its first event, the first sample stamped now.
ComtradeOptions runComtradeOptions(const Scenario &s);

// `runKey` (when not empty) names what the run was made from, so that a campaign can tell a
// result of this case from a stale one. The file is written atomically (writeFileAtomically).
// `limits` (when given) adds "warnings" (the limits reached, in words) and "limits" (the
// figures behind them).
void writeSummaryJson(const std::string &path, const Scenario &s, const RunResult &run,
                      const std::vector<ExpectationResult> &checks, const std::string &libraryPath,
                      const std::vector<std::string> &files, const std::string &runKey = "",
                      const LimitsReached *limits = nullptr);
// The text writeSummaryJson writes.
std::string summaryJsonText(const Scenario &s, const RunResult &run, const std::vector<ExpectationResult> &checks,
                            const std::string &libraryPath, const std::vector<std::string> &files,
                            const std::string &runKey = "", const LimitsReached *limits = nullptr);

}  // namespace qm47host
