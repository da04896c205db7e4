#include "output/writers.h"

#include <fmt/compile.h>
#include <fmt/format.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <stdexcept>

namespace qm47host {

namespace {

using u128 = unsigned __int128;

// Indexed by exponent. 10^19 is the largest power of ten that fits in 64 bits, hence the limit of
// 19 in eightDigits.
constexpr uint64_t kPow10[20] = {1ull,
                                 10ull,
                                 100ull,
                                 1000ull,
                                 10000ull,
                                 100000ull,
                                 1000000ull,
                                 10000000ull,
                                 100000000ull,
                                 1000000000ull,
                                 10000000000ull,
                                 100000000000ull,
                                 1000000000000ull,
                                 10000000000000ull,
                                 100000000000000ull,
                                 1000000000000000ull,
                                 10000000000000000ull,
                                 100000000000000000ull,
                                 1000000000000000000ull,
                                 10000000000000000000ull};

// The eight digits n (rounded; 99999999.5 and up carried into a ninth digit, 10^8) and the
// decimal exponent e of the first one.
inline void storeDigits(uint64_t n, int e, uint32_t &digits, int &exp10) {
    if (n == 100000000u) {
        n = 10000000u;
        ++e;
    }
    digits = static_cast<uint32_t>(n);
    exp10 = e;
}

// The first eight significant decimal digits of a > 0, rounded from its exact binary value
// with ties to even as printf rounds, and the decimal exponent of the first digit. The
// scaled value a * 10^(7 - e) is formed exactly in 128-bit integers; false where that does
// not fit (very large or small magnitudes, subnormals, inf, NaN).
bool eightDigits(double a, uint32_t &digits, int &exp10) {
    uint64_t bits;
    std::memcpy(&bits, &a, sizeof bits);
    const int biased = static_cast<int>(bits >> 52);
    if (biased == 0 || biased >= 0x7ff) return false;
    const uint64_t m = (bits & ((1ull << 52) - 1)) | (1ull << 52);  // a = m * 2^q
    const int q = biased - 1075;
    // floor(log10(a)) to within one (a is in [2^(q+52), 2^(q+53)), log10(2) ~ 78913 / 2^18);
    // a wrong guess shows as too few or too many whole digits and is corrected.
    int e = ((q + 52) * 78913) >> 18;
    for (int attempt = 0; attempt < 3; ++attempt) {
        const int k = 7 - e;
        u128 whole;
        bool up;  // the fraction of the scaled value rounds the whole part up
        if (k >= 0 && q < 0) {
            if (k > 19 || -q > 120) return false;
            const u128 num = static_cast<u128>(m) * kPow10[k];  // < 2^117
            const int s = -q;
            whole = num >> s;
            const u128 rest = num - (whole << s);
            const u128 half = static_cast<u128>(1) << (s - 1);
            up = rest > half || (rest == half && (static_cast<uint64_t>(whole) & 1u));
        } else {
            u128 num, den;
            if (k >= 0) {  // q >= 0
                if (k > 19 || q > 10) return false;
                num = (static_cast<u128>(m) * kPow10[k]) << q;
                den = 1;
            } else if (q < 0) {
                if (-k > 19 || -q > 60) return false;
                num = m;
                den = static_cast<u128>(kPow10[-k]) << (-q);
            } else {
                if (-k > 19 || q > 60) return false;
                num = static_cast<u128>(m) << q;
                den = kPow10[-k];
            }
            whole = num / den;
            const u128 twice = (num - whole * den) * 2;
            up = twice > den || (twice == den && (static_cast<uint64_t>(whole) & 1u));
        }
        if (whole < 10000000u) {
            --e;
            continue;
        }
        if (whole >= 100000000u) {
            ++e;
            continue;
        }
        storeDigits(static_cast<uint64_t>(whole) + (up ? 1u : 0u), e, digits, exp10);
        return true;
    }
    return false;
}

// eightDigits in one pass for the magnitudes a record mostly holds (from about 10^-12 to
// 2^53, not whole): the scaled value is m * 10^k / 2^s, 10^k in 64 bits, for k from the
// estimate of the exponent; where that gives nine whole digits (the estimate one too low)
// the eighth digit's rounding is read from the ninth and what lies below it. False where
// eightDigits is needed.
inline bool eightDigitsByShift(double a, uint32_t &digits, int &exp10) {
    uint64_t bits;
    std::memcpy(&bits, &a, sizeof bits);
    const int biased = static_cast<int>(bits >> 52);
    const uint64_t m = (bits & ((1ull << 52) - 1)) | (1ull << 52);
    const int q = biased - 1075;
    const int e = ((q + 52) * 78913) >> 18;
    const int k = 7 - e;
    if (biased == 0 || q >= 0 || k < 0 || k > 19 || -q > 120) return false;
    const u128 num = static_cast<u128>(m) * kPow10[k];
    const int s = -q;
    const u128 whole = num >> s;
    const u128 rest = num - (whole << s);
    if (whole < 10000000u || whole >= 1000000000u) return false;
    const uint64_t w = static_cast<uint64_t>(whole);
    const bool nine = w >= 100000000u;
    const uint64_t w8 = nine ? w / 10 : w;
    const uint64_t below = w - w8 * 10;  // the ninth digit (when there are nine)
    const u128 half = static_cast<u128>(1) << (s - 1);
    const bool up8 = rest > half || (rest == half && (w & 1u));
    const bool up9 = below > 5 || (below == 5 && (rest != 0 || (w8 & 1u)));
    storeDigits(w8 + ((nine ? up9 : up8) ? 1u : 0u), e + (nine ? 1 : 0), digits, exp10);
    return true;
}

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the digits are put together as words in memory order");

// The eight decimal digits of d (below 10^8) as characters in one word, the first in its
// lowest byte: the upper and lower four side by side in 32-bit halves, each split into
// hundreds and the rest in 16-bit quarters, each of those into tens and ones in bytes, all
// lanes at once. (x * 5243) >> 19 is x / 100 for x below 43699, (x * 103) >> 10 is x / 10
// for x below 179, and no product reaches into the next lane.
inline uint64_t eightDigitCharacters(uint32_t d) {
    const uint64_t fours = static_cast<uint64_t>(d / 10000) | static_cast<uint64_t>(d % 10000) << 32;
    const uint64_t hundreds = ((fours * 5243) >> 19) & 0x0000007f0000007full;
    const uint64_t pairs = hundreds | (fours - hundreds * 100) << 16;
    const uint64_t tens = ((pairs * 103) >> 10) & 0x000f000f000f000full;
    const uint64_t digits = tens | (pairs - tens * 10) << 8;
    return digits + 0x3030303030303030ull;
}

}  // namespace

size_t formatG8(double value, char *out) {
    // Whole numbers below 1e8 print as their digits; they are most of what a record holds
    // (flags, counters, set values).
    if (value > -1e8 && value < 1e8) {
        const long long whole = static_cast<long long>(value);
        if (static_cast<double>(whole) == value) {
            char digits[24];
            size_t n = 0;
            unsigned long long u = whole < 0 ? static_cast<unsigned long long>(-whole) : whole;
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
    uint32_t d = 0;
    int x = 0;
    const double magnitude = std::fabs(value);
    if (!eightDigitsByShift(magnitude, d, x) && !eightDigits(magnitude, d, x))
        return static_cast<size_t>(fmt::format_to(out, FMT_COMPILE("{:.8g}"), value) - out);
    const uint64_t word = eightDigitCharacters(d);
    // %g drops trailing zeros of the fraction: the last digit kept is the last that is not
    // 0 (the first digit never is).
    const int last = (63 - __builtin_clzll(word ^ 0x3030303030303030ull)) >> 3;
    char *p = out;
    *p = '-';
    p += std::signbit(value) ? 1 : 0;
    if (x >= 0 && x < 8) {  // fixed notation: x + 1 whole digits, the rest after the point
        // All eight digits, then those after the point once more one place on, the point
        // between; only the first x + 1 or last + 2 bytes count.
        const uint64_t after = x < 7 ? word >> (8 * (x + 1)) : 0;
        std::memcpy(p, &word, 8);
        std::memcpy(p + x + 2, &after, 8);
        p[x + 1] = '.';
        return static_cast<size_t>(p - out) + static_cast<size_t>(last > x ? last + 2 : x + 1);
    }
    if (x < 0 && x >= -4) {  // 0.000ddddddd: -x - 1 zeros after the point
        std::memcpy(p, "0.000000", 8);
        std::memcpy(p + 1 - x, &word, 8);
        return static_cast<size_t>(p - out) + static_cast<size_t>(2 - x + last);
    }
    char dig[8];
    std::memcpy(dig, &word, 8);
    size_t len = static_cast<size_t>(p - out);
    {  // d.ddddddde+XX
        out[len++] = dig[0];
        if (last > 0) {
            out[len++] = '.';
            for (int i = 1; i <= last; ++i) out[len++] = dig[i];
        }
        out[len++] = 'e';
        out[len++] = x < 0 ? '-' : '+';
        const unsigned ax = static_cast<unsigned>(x < 0 ? -x : x);
        if (ax >= 100) out[len++] = static_cast<char>('0' + ax / 100);
        out[len++] = static_cast<char>('0' + ax / 10 % 10);
        out[len++] = static_cast<char>('0' + ax % 10);
    }
    return len;
}

namespace {
constexpr size_t kCsvBufferBytes = 1 << 16;
// Room after the buffer's end for one row with every column at its longest (a comma and
// a whole text field of 32 bytes, of which 31 at most are kept) and the line's end.
size_t maxRowBytes(size_t columns) { return 32 * columns + 2; }
}  // namespace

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
    countdown_ = decimation_;
    out_ = std::make_unique<OutputFile>(path);
    file_ = out_->file();
    buf_.resize(kCsvBufferBytes + maxRowBytes(cols_.size()));
    std::string header;
    for (size_t k = 0; k < cols_.size(); ++k) header += (k ? "," : "") + std::string(channelInfo(cols_[k]).name);
    header += '\n';
    if (std::fwrite(header.data(), 1, header.size(), file_) != header.size()) failed_ = true;
}

CsvWriter::~CsvWriter() = default;

void CsvWriter::add(const double *row) {
    if (--countdown_ != 0) return;
    countdown_ = decimation_;
    // First the texts of the values that changed, then the row from the texts: a text is
    // not read back right after it was written piece by piece (which would wait for the
    // pieces to reach the cache).
    const size_t n = cols_.size();
    for (size_t k = 0; k < n; ++k) {
        const double v = row[cols_[k]];
        uint64_t bits;
        std::memcpy(&bits, &v, sizeof bits);
        Cell &cell = cells_[k];
        // Many columns hold the same value for long stretches: the text is reused.
        if (!cell.known || bits != cell.bits) {
            cell.known = true;
            cell.bits = bits;
            cell.size = static_cast<unsigned char>(formatG8(v, cell.text));
        }
    }
    char *p = buf_.data() + used_;
    for (size_t k = 0; k < n; ++k) {
        const Cell &cell = cells_[k];
        // The whole text field is copied, a fixed size (the buffer has room for every
        // column at its longest), then the comma after it; only cell.size bytes count.
        std::memcpy(p, cell.text, sizeof cell.text);
        p += cell.size;
        *p++ = ',';
    }
    p[-1] = '\n';
    used_ = static_cast<size_t>(p - buf_.data());
    if (used_ >= kCsvBufferBytes) flushBuffer();
}

void CsvWriter::flushBuffer() {
    if (used_ && std::fwrite(buf_.data(), 1, used_, file_) != used_) failed_ = true;
    // Reset after a failure as well, so that later rows still have room; failed_ keeps the error
    // for finish().
    used_ = 0;
}

void CsvWriter::finish() {
    if (file_ == nullptr) return;
    flushBuffer();
    file_ = nullptr;
    if (failed_) throw std::runtime_error("cannot write " + path_);
    out_->commit();
}

void writeCsv(const std::string &path, const Record &rec, const std::vector<std::string> &signals,
              int decimation) {
    CsvWriter w(path, signals, decimation);
    // The record is one flat array with kChannelCount values per sample, so sample 2 starts at 2 *
    // kChannelCount.
    for (size_t i = 0; i < rec.samples(); ++i) w.add(&rec.data[i * kChannelCount]);
    w.finish();
}

ComtradeOptions runComtradeOptions(const Scenario &s) {
    ComtradeOptions co;
    co.nominalFrequency = s.plant.nominalFrequency;
    co.decimation = s.output.comtradeDecimation;
    co.triggerTime = s.events.empty() ? 0.0 : s.events.front().at;
    co.startEpochSeconds =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    return co;
}

void writeSummaryJson(const std::string &path, const Scenario &s, const RunResult &run,
                      const std::vector<ExpectationResult> &checks, const std::string &libraryPath,
                      const std::vector<std::string> &files, const std::string &runKey,
                      const LimitsReached *limits) {
    // Not flushed to the disk on its own: the records beside it are not either, and a summary
    // a crash left unreadable only makes a campaign's --resume run the case again.
    writeFileAtomically(path, summaryJsonText(s, run, checks, libraryPath, files, runKey, limits), false);
}

std::string summaryJsonText(const Scenario &s, const RunResult &run, const std::vector<ExpectationResult> &checks,
                            const std::string &libraryPath, const std::vector<std::string> &files,
                            const std::string &runKey, const LimitsReached *limits) {
    using nlohmann::json;
    const RunMetrics &m = run.metrics;
    auto time = [](double t) { return t < 0 ? json(nullptr) : json(t); };
    // Figures of a state the run never was in are null, not 0.
    const bool steady = m.steadySeconds > 0, rode = m.lvEntryTime >= 0, switched = m.enableTime >= 0;
    auto when = [](bool was, double v) { return was ? json(v) : json(nullptr); };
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
        {"p_tracking_error_mean_pct", when(steady, m.pTrackingMeanPct)},
        {"p_tracking_error_max_pct", when(steady, m.pTrackingMaxPct)},
        {"q_tracking_error_mean_pct", when(steady, m.qTrackingMeanPct)},
        {"q_tracking_error_max_pct", when(steady, m.qTrackingMaxPct)},
        {"steady_s", m.steadySeconds},
        {"lvrt_entry_time_s", time(m.lvEntryTime)},
        {"lvrt_reactive_current_mean_pu", when(rode, m.lvReactiveCurrentMean)},
        {"lvrt_reactive_current_max_pu", when(rode, m.lvReactiveCurrentMax)},
        {"lvrt_reactive_current_0p9_time_s", time(m.lvReactiveCurrentReachTime)},
        {"np_deviation_max_v", when(switched, m.npDeviationMax)},
        {"np_deviation_steady_max_v", when(steady, m.npDeviationSteadyMax)},
        {"converter_current_max_pu", m.maxConverterCurrentPu},
        {"dc_voltage_min_v", when(switched, m.dcVoltageMin)},
        {"dc_voltage_max_v", when(switched, m.dcVoltageMax)},
    };
    json trips = json::array();
    for (const auto &t : m.trips) trips.push_back({{"flag", t.flag}, {"time_s", t.time}});
    j["trips"] = trips;
    json ex = json::array();
    bool all = true;
    for (const auto &c : checks) {
        ex.push_back({{"expected", c.expected}, {"observed", c.observed}, {"held", c.held}, {"skipped", c.skipped}});
        all = all && c.held;
    }
    j["expectations"] = ex;
    j["all_expectations_held"] = all;
    if (limits) {
        j["warnings"] = limits->warnings;
        json l = json::object();
        auto finite = [](double v) { return std::isfinite(v) && std::fabs(v) < 1e299 ? json(v) : json(nullptr); };
        if (limits->capacitors) {
            l["capacitor_min_v"] = finite(limits->capacitorMinV);
            l["np_deviation_max_v"] = finite(limits->npDeviationMaxV);
        }
        if (limits->currents) {
            l["converter_current_peak_pu"] = finite(limits->currentPeakPu);
            l["converter_current_at_limit_s"] = finite(limits->currentAtLimitS);
        }
        if (limits->rideThrough) l["ride_through_entries"] = limits->rideThroughEntries;
        j["limits_reached"] = l;
    }
    j["files"] = files;
    if (!runKey.empty()) j["run_key"] = runKey;
    return j.dump(2) + "\n";
}

}  // namespace qm47host
