/*
 * Writes simulation rows as CSV text while they arrive, and the figures of a finished run as a
 * JSON summary. The CSV writer picks its columns once, keeps the last text of each column for
 * reuse, and collects rows in a memory buffer that goes to the file in large blocks. Write errors
 * are remembered rather than thrown at the row that caused them, so a caller has to end with
 * finish(), which writes the remainder and reports any failure.
 */
#include "writers.h"

#include <fmt/compile.h>
#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <stdexcept>

namespace qm47host {

// Returns the number of characters written and adds no terminator, so callers must carry the
// length. The longest result has 15 characters, as in -1.2345678e-308.
size_t formatG8(double value, char *out) {
    // Whole numbers below 1e8 print as their digits under %.8g; they are most of what a
    // record holds (flags, counters, set values), and this is far cheaper than the general
    // conversion. Everything else goes to fmt's exact conversion.
    if (value > -1e8 && value < 1e8) {
        // The range test above keeps this cast defined, and NaN fails it too. 3450.0 survives the
        // round trip and takes the short path, while 0.5 truncates to 0 and does not. The bound
        // excludes 1e8 itself, which %.8g prints as 1e+08.
        const long long whole = static_cast<long long>(value);
        if (static_cast<double>(whole) == value) {
            char digits[24];
            size_t n = 0;
            unsigned long long u = whole < 0 ? static_cast<unsigned long long>(-whole) : whole;
            // Digits come out lowest first, 3450 as 0, 5, 4, 3, and are reversed below. The loop
            // tests at its end so that zero still yields one digit.
            do {
                digits[n++] = static_cast<char>('0' + u % 10);
                u /= 10;
            } while (u != 0);
            size_t len = 0;
            if (std::signbit(value)) out[len++] = '-';  // including -0
            while (n > 0) out[len++] = digits[--n];
            return len;
        }
    }
    return static_cast<size_t>(fmt::format_to(out, FMT_COMPILE("{:.8g}"), value) - out);
}

namespace {
constexpr size_t kCsvBufferBytes = 1 << 16;
constexpr size_t kCsvMaxRowBytes = 32 * kChannelCount + 2;  // every column at its longest
}  // namespace

// An empty signal list selects every channel; otherwise columns keep the order given. Names are
// resolved before the file is opened, so an unknown one throws without truncating an existing
// file.
CsvWriter::CsvWriter(const std::string &path, const std::vector<std::string> &signals, int decimation)
    : path_(path), decimation_(static_cast<size_t>(std::max(decimation, 1))) {
    if (signals.empty()) {
        for (int c = 0; c < kChannelCount; ++c) cols_.push_back(c);
    } else {
        for (const auto &s : signals) {
            const int c = findChannel(s);
            if (c < 0) throw std::runtime_error("unknown signal " + s);
            cols_.push_back(c);
        }
    }
    cells_.resize(cols_.size());
    // Starting at the full count means the first row written is the decimation-th one: with 10,
    // rows 10, 20, 30 and so on.
    countdown_ = decimation_;
    file_ = std::fopen(path.c_str(), "wb");
    if (file_ == nullptr) throw std::runtime_error("cannot open " + path + ": " + std::strerror(errno));
    // The extra row of space lets add() write without checking bounds: a row starts only while
    // fewer than kCsvBufferBytes are used, so even the longest one fits.
    buf_.resize(kCsvBufferBytes + kCsvMaxRowBytes);
    std::string header;
    for (size_t k = 0; k < cols_.size(); ++k) header += (k ? "," : "") + std::string(channelInfo(cols_[k]).name);
    header += '\n';
    if (std::fwrite(header.data(), 1, header.size(), file_) != header.size()) failed_ = true;
}

CsvWriter::~CsvWriter() {
    // Closes without flushing buf_, so rows still held there are lost unless finish() ran first. A
    // destructor is no place to throw a write error.
    if (file_ != nullptr) std::fclose(file_);
}

// Must not be called after finish(), which leaves file_ null.
void CsvWriter::add(const double *row) {
    if (--countdown_ != 0) return;
    countdown_ = decimation_;
    char *p = buf_.data() + used_;
    for (size_t k = 0; k < cols_.size(); ++k) {
        if (k) *p++ = ',';
        const double v = row[cols_[k]];
        uint64_t bits;
        // Comparing bit patterns instead of values keeps 0 and -0 apart, since their texts differ,
        // and lets a repeated NaN match itself. The known flag covers the first row, when the cell
        // holds no text yet.
        std::memcpy(&bits, &v, sizeof bits);
        Cell &cell = cells_[k];
        // Many columns hold the same value for long stretches: the text is reused.
        if (!cell.known || bits != cell.bits) {
            cell.known = true;
            cell.bits = bits;
            cell.size = static_cast<unsigned char>(formatG8(v, cell.text));
        }
        std::memcpy(p, cell.text, cell.size);
        p += cell.size;
    }
    *p++ = '\n';
    used_ = static_cast<size_t>(p - buf_.data());
    if (used_ >= kCsvBufferBytes) flushBuffer();
}

void CsvWriter::flushBuffer() {
    if (used_ && std::fwrite(buf_.data(), 1, used_, file_) != used_) failed_ = true;
    // Reset even after a failed write; otherwise the next rows would run past the end of the
    // buffer.
    used_ = 0;
}

void CsvWriter::finish() {
    if (file_ == nullptr) return;
    flushBuffer();
    // fclose writes out what stdio still holds, so an error such as a full disk may show up only
    // here.
    const bool closeFailed = std::fclose(file_) != 0;
    // Cleared before the throw so that the destructor does not close the file twice; it also makes
    // a second finish() do nothing.
    file_ = nullptr;
    if (failed_ || closeFailed) throw std::runtime_error("cannot write " + path_);
}

void writeCsv(const std::string &path, const Record &rec, const std::vector<std::string> &signals,
              int decimation) {
    CsvWriter w(path, signals, decimation);
    // Samples lie one after another in rec.data, kChannelCount values each, so sample 2 starts at
    // index 2 * kChannelCount.
    for (size_t i = 0; i < rec.samples(); ++i) w.add(&rec.data[i * kChannelCount]);
    w.finish();
}

void writeSummaryJson(const std::string &path, const Scenario &s, const RunResult &run,
                      const std::vector<ExpectationResult> &checks, const std::string &libraryPath,
                      const std::vector<std::string> &files) {
    using nlohmann::json;
    const RunMetrics &m = run.metrics;
    // A negative time marks an event that did not occur and becomes null; 0 is a real time and is
    // kept.
    auto time = [](double t) { return t < 0 ? json(nullptr) : json(t); };
    json j;
    j["scenario"] = {{"name", s.name}, {"description", s.description},
                     {"file", s.sourceFile.empty() ? json(nullptr) : json(s.sourceFile)}};
    j["library"] = libraryPath;
    j["step_s"] = run.step;
    j["simulated_s"] = run.simulatedSeconds;
    j["wall_s"] = run.wallSeconds;
    j["simulated_s_per_wall_s"] = run.wallSeconds > 0 ? run.simulatedSeconds / run.wallSeconds : 0.0;
    j["metrics"] = {
        {"pll_lock_time_s", time(m.lockTime)},
        {"pll_lock_held_from_s", time(m.lockSettledTime)},
        {"enable_time_s", time(m.enableTime)},
        {"current_control_time_s", time(m.currentControlTime)},
        {"rated_power_time_s", time(m.ratedPowerTime)},
        {"p_tracking_error_mean_pct", m.pTrackingMeanPct},
        {"p_tracking_error_max_pct", m.pTrackingMaxPct},
        {"q_tracking_error_mean_pct", m.qTrackingMeanPct},
        {"q_tracking_error_max_pct", m.qTrackingMaxPct},
        {"steady_s", m.steadySeconds},
        {"lvrt_entry_time_s", time(m.lvEntryTime)},
        {"lvrt_reactive_current_mean_pu", m.lvReactiveCurrentMean},
        {"lvrt_reactive_current_max_pu", m.lvReactiveCurrentMax},
        {"lvrt_reactive_current_0p9_time_s", time(m.lvReactiveCurrentReachTime)},
        {"np_deviation_max_v", m.npDeviationMax},
        {"np_deviation_steady_max_v", m.npDeviationSteadyMax},
        {"converter_current_max_pu", m.maxConverterCurrentPu},
        {"dc_voltage_min_v", m.dcVoltageMin},
        {"dc_voltage_max_v", m.dcVoltageMax},
    };
    // Created explicitly as an array so that a run without trips gives [] and not null.
    json trips = json::array();
    for (const auto &t : m.trips) trips.push_back({{"flag", t.flag}, {"time_s", t.time}});
    j["trips"] = trips;
    json ex = json::array();
    bool all = true;
    for (const auto &c : checks) {
        ex.push_back({{"expected", c.expected}, {"observed", c.observed}, {"held", c.held}, {"skipped", c.skipped}});
        // Only held decides the total; skipped is written out but not consulted. An empty list of
        // checks gives true.
        all = all && c.held;
    }
    j["expectations"] = ex;
    j["all_expectations_held"] = all;
    j["files"] = files;
    std::ofstream(path) << j.dump(2) << '\n';
}

}  // namespace qm47host
