// COMTRADE reader, written from IEEE C37.111-1999/-2013: the configuration file line by
// line, then the data file in the format it names. 1991 files (no revision year, short
// channel lines) are read as well. Every field is checked; a file that does not follow the
// layout is refused with a FormatError naming file, line (or sample) and field.
#include "formats/signal_table.h"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>

namespace qm47host {

namespace fs = std::filesystem;

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

std::string trim(const std::string &s) {
    size_t b = 0, e = s.size();
    while (b < e && (s[b] == ' ' || s[b] == '\t')) ++b;
    while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t' || s[e - 1] == '\r')) --e;
    return s.substr(b, e - b);
}

std::vector<std::string> splitFields(const std::string &line) {
    std::vector<std::string> f;
    size_t start = 0;
    for (;;) {
        const size_t comma = line.find(',', start);
        f.push_back(trim(line.substr(start, comma == std::string::npos ? std::string::npos : comma - start)));
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    return f;
}

// Printable excerpt of a field for messages.
std::string shown(const std::string &s) {
    std::string out;
    for (const char c : s.substr(0, 40)) out += (c >= 32 && c < 127) ? c : '?';
    return s.size() > 40 ? out + "..." : out;
}

bool parseDouble(const std::string &text, double &out) {
    if (text.empty()) return false;
    char *end = nullptr;
    errno = 0;
    out = std::strtod(text.c_str(), &end);
    return *end == '\0' && std::isfinite(out);
}

bool parseLong(const std::string &text, long long &out) {
    if (text.empty()) return false;
    char *end = nullptr;
    errno = 0;
    out = std::strtoll(text.c_str(), &end, 10);
    return *end == '\0' && errno == 0;
}

// The configuration file as numbered lines, and the place for messages.
class CfgLines {
public:
    explicit CfgLines(const std::string &path) : path_(path) {
        std::ifstream in(path, std::ios::binary);
        if (!in) throw FormatError(fmt::format("{}: cannot open: {}", path, std::strerror(errno)));
        std::string line;
        while (std::getline(in, line)) lines_.push_back(trim(line));
        while (!lines_.empty() && (lines_.back().empty() || lines_.back() == "\x1a")) lines_.pop_back();
    }
    bool more() const { return next_ < lines_.size(); }
    // The next line's fields; `what` names the line for a message when the file ends.
    std::vector<std::string> take(const std::string &what) {
        if (!more())
            throw FormatError(fmt::format("{}:{}: {}: missing; the file ends here", path_, lines_.size() + 1, what));
        line_ = static_cast<int>(++next_);
        return splitFields(lines_[next_ - 1]);
    }
    [[noreturn]] void fail(const std::string &field, const std::string &what) const {
        throw FormatError(fmt::format("{}:{}: {}: {}", path_, line_, field, what));
    }
    double number(const std::vector<std::string> &f, size_t k, const std::string &field) const {
        double v = 0;
        if (k >= f.size()) fail(field, "missing");
        if (!parseDouble(f[k], v)) fail(field, fmt::format("expected a number, found \"{}\"", shown(f[k])));
        return v;
    }
    long long integer(const std::vector<std::string> &f, size_t k, const std::string &field, long long lo,
                      long long hi) const {
        long long v = 0;
        if (k >= f.size()) fail(field, "missing");
        if (!parseLong(f[k], v) || v < lo || v > hi)
            fail(field, fmt::format("expected a whole number from {} to {}, found \"{}\"", lo, hi, shown(f[k])));
        return v;
    }
    void count(const std::vector<std::string> &f, size_t lo, size_t hi, const std::string &what) const {
        if (f.size() < lo || f.size() > hi)
            fail(what, lo == hi ? fmt::format("expected {} fields, found {}", lo, f.size())
                                : fmt::format("expected {} to {} fields, found {}", lo, hi, f.size()));
    }
    int line() const { return line_; }
    size_t next() const { return next_; }
    const std::string &peek() const { return lines_[next_]; }

private:
    std::string path_;
    std::vector<std::string> lines_;
    size_t next_ = 0;
    int line_ = 0;
};

// Seconds of the time of day in "dd/mm/yyyy,hh:mm:ss.ssssss"; whether it has nanoseconds.
bool timestampNanoseconds(const std::string &ts) {
    const size_t dot = ts.rfind('.');
    return dot != std::string::npos && ts.size() - dot - 1 > 6;
}

void readCfg(const std::string &cfgPath, ComtradeRecord &r) {
    CfgLines in(cfgPath);
    auto f = in.take("station_name,rec_dev_id,rev_year");
    in.count(f, 2, 3, "station_name,rec_dev_id,rev_year");
    r.station = f[0];
    r.device = f[1];
    if (f.size() == 3 && !f[2].empty()) {
        r.revision = static_cast<int>(in.integer(f, 2, "rev_year", 1991, 2013));
        if (r.revision != 1991 && r.revision != 1999 && r.revision != 2013)
            in.fail("rev_year", fmt::format("expected 1991, 1999 or 2013, found \"{}\"", f[2]));
    }
    f = in.take("TT,##A,##D");
    in.count(f, 3, 3, "TT,##A,##D");
    const long long total = in.integer(f, 0, "TT", 0, 1000000);
    auto suffixed = [&](size_t k, char suffix, const char *field) {
        std::string v = f[k];
        if (v.empty() || std::toupper(static_cast<unsigned char>(v.back())) != suffix)
            in.fail(field, fmt::format("expected a count ending in {}, found \"{}\"", suffix, shown(v)));
        v.pop_back();
        long long n = 0;
        if (!parseLong(v, n) || n < 0 || n > 1000000)
            in.fail(field, fmt::format("expected a count ending in {}, found \"{}\"", suffix, shown(f[k])));
        return n;
    };
    const long long nA = suffixed(1, 'A', "##A");
    const long long nD = suffixed(2, 'D', "##D");
    if (nA + nD != total)
        in.fail("TT", fmt::format("{} channels in all, but {} analog and {} digital", total, nA, nD));

    for (long long k = 0; k < nA; ++k) {
        const std::string what = fmt::format("analog channel {}", k + 1);
        f = in.take(what);
        if (f.size() != 10 && f.size() != 13) in.fail(what, fmt::format("expected 10 or 13 fields, found {}", f.size()));
        ComtradeAnalog a;
        a.index = static_cast<int>(in.integer(f, 0, "An", 1, total));
        if (a.index != k + 1) in.fail("An", fmt::format("expected {}, found {}", k + 1, a.index));
        a.name = f[1];
        a.phase = f[2];
        a.component = f[3];
        a.unit = f[4];
        a.a = in.number(f, 5, "a");
        a.b = in.number(f, 6, "b");
        a.skew = f[7].empty() ? 0.0 : in.number(f, 7, "skew");
        a.min = in.number(f, 8, "min");
        a.max = in.number(f, 9, "max");
        if (f.size() == 13) {
            a.primary = in.number(f, 10, "primary");
            a.secondary = in.number(f, 11, "secondary");
            if (a.primary == 0.0) in.fail("primary", "expected a non-zero ratio factor");
            if (a.secondary == 0.0) in.fail("secondary", "expected a non-zero ratio factor");
            const std::string ps = f[12];
            if (ps != "P" && ps != "p" && ps != "S" && ps != "s")
                in.fail("PS", fmt::format("expected P or S, found \"{}\"", shown(ps)));
            a.ps = static_cast<char>(std::toupper(static_cast<unsigned char>(ps[0])));
        }
        r.analogs.push_back(a);
    }
    for (long long k = 0; k < nD; ++k) {
        const std::string what = fmt::format("digital channel {}", k + 1);
        f = in.take(what);
        if (f.size() != 3 && f.size() != 5) in.fail(what, fmt::format("expected 3 or 5 fields, found {}", f.size()));
        ComtradeDigital d;
        d.index = static_cast<int>(in.integer(f, 0, "Dn", 1, total));
        if (d.index != k + 1) in.fail("Dn", fmt::format("expected {}, found {}", k + 1, d.index));
        d.name = f[1];
        if (f.size() == 5) {
            d.phase = f[2];
            d.component = f[3];
        }
        d.normalState = static_cast<int>(in.integer(f, f.size() - 1, "y", 0, 1));
        r.digitals.push_back(d);
    }
    f = in.take("lf");
    r.lineFrequency = in.number(f, 0, "lf");
    f = in.take("nrates");
    const long long nrates = in.integer(f, 0, "nrates", 0, 1000);
    long long previousEnd = 0;
    for (long long k = 0; k < std::max(nrates, 1LL); ++k) {
        f = in.take("samp,endsamp");
        in.count(f, 2, 2, "samp,endsamp");
        ComtradeRate rate;
        rate.samplesPerSecond = in.number(f, 0, "samp");
        if (rate.samplesPerSecond < 0) in.fail("samp", "expected a rate of 0 or more");
        rate.lastSample = in.integer(f, 1, "endsamp", 1, 2000000000LL);
        if (rate.lastSample <= previousEnd)
            in.fail("endsamp", fmt::format("expected more than {} (the previous rate's last sample)", previousEnd));
        previousEnd = rate.lastSample;
        r.rates.push_back(rate);
    }
    for (std::string *ts : {&r.firstTimestamp, &r.triggerTimestamp}) {
        f = in.take("dd/mm/yyyy,hh:mm:ss.ssssss");
        in.count(f, 2, 2, "dd/mm/yyyy,hh:mm:ss.ssssss");
        *ts = f[0] + "," + f[1];
    }
    f = in.take("ft");
    std::string ft = f[0];
    std::transform(ft.begin(), ft.end(), ft.begin(), [](unsigned char c) { return std::toupper(c); });
    if (ft != "ASCII" && ft != "BINARY" && ft != "BINARY32" && ft != "FLOAT32")
        in.fail("ft", fmt::format("expected ASCII, BINARY, BINARY32 or FLOAT32, found \"{}\"", shown(f[0])));
    if (r.revision < 2013 && (ft == "BINARY32" || ft == "FLOAT32"))
        in.fail("ft", fmt::format("{} data needs revision 2013, the file says {}", ft, r.revision));
    r.dataFormat = ft;
    if (in.more()) {
        f = in.take("timemult");
        r.timeMultiplier = in.number(f, 0, "timemult");
        if (!(r.timeMultiplier > 0)) in.fail("timemult", "expected a multiplier above 0");
    }
    // 2013: time_code,local_code and tmq_code,leapsec follow; they do not change the data.
}

struct DataShape {
    size_t nA, nD, words, analogBytes, recordBytes;
};

// Times from the sample rates, or from the time stamps when the file gives no rate.
void sampleTimes(ComtradeRecord &r, const std::vector<double> &stamps, const std::string &datPath) {
    bool fromRates = !r.rates.empty() && r.rates.front().samplesPerSecond > 0;
    for (const auto &rate : r.rates) fromRates = fromRates && rate.samplesPerSecond > 0;
    const size_t n = stamps.size();
    r.time.resize(n);
    if (fromRates) {
        size_t i = 0;
        double base = 0.0;
        for (size_t k = 0; k < r.rates.size(); ++k) {
            const double dt = 1.0 / r.rates[k].samplesPerSecond;
            if (k > 0) base = r.time[i - 1] + dt;
            const size_t first = i;
            for (; i < static_cast<size_t>(r.rates[k].lastSample); ++i) {
                r.time[i] = base + static_cast<double>(i - first) * dt;
                // A rate so small (or a record so long) that the times overflow or stop
                // increasing is refused here, before anything downstream divides by them.
                if (!std::isfinite(r.time[i]) || (i > 0 && !(r.time[i] > r.time[i - 1])))
                    throw FormatError(fmt::format(
                        "{}: samp (rate {}): {:g} samples/s gives sample {} {}; expected finite times, each after the "
                        "one before",
                        r.cfgPath, k + 1, r.rates[k].samplesPerSecond, i + 1,
                        std::isnan(r.time[i]) ? std::string("no time (not a number)")
                                              : fmt::format("the time {:g} s", r.time[i])));
            }
        }
        return;
    }
    const double unit = (timestampNanoseconds(r.firstTimestamp) ? 1e-9 : 1e-6) * r.timeMultiplier;
    for (size_t i = 0; i < n; ++i) {
        if (std::isnan(stamps[i]))
            throw FormatError(fmt::format("{}: sample {}: timestamp: missing, and the configuration gives no "
                                          "sample rate",
                                          datPath, i + 1));
        r.time[i] = (stamps[i] - stamps[0]) * unit;
        if (!std::isfinite(r.time[i]))
            throw FormatError(fmt::format("{}: sample {}: timestamp: {:g} (timemult {:g}) gives a time that is not a "
                                          "finite number",
                                          datPath, i + 1, stamps[i], r.timeMultiplier));
        if (i > 0 && !(r.time[i] > r.time[i - 1]))
            throw FormatError(fmt::format("{}: sample {}: timestamp: expected a time after the previous sample's",
                                          datPath, i + 1));
    }
}

void readAsciiDat(const std::string &datPath, ComtradeRecord &r, size_t samples) {
    std::ifstream in(datPath, std::ios::binary);
    if (!in) throw FormatError(fmt::format("{}: cannot open: {}", datPath, std::strerror(errno)));
    const size_t nA = r.analogs.size(), nD = r.digitals.size();
    std::vector<double> stamps;
    stamps.reserve(std::min<size_t>(samples, 1u << 20));  // endsamp is the file's word, not yet checked
    std::string line;
    size_t lineNo = 0;
    while (std::getline(in, line)) {
        ++lineNo;
        const std::string t = trim(line);
        if (t.empty() || t == "\x1a") continue;
        if (stamps.size() == samples)
            throw FormatError(fmt::format("{}:{}: sample {}: more samples than the configuration's {} (endsamp)",
                                          datPath, lineNo, samples + 1, samples));
        const auto f = splitFields(t);
        auto fail = [&](const std::string &field, const std::string &what) {
            throw FormatError(fmt::format("{}:{}: {}: {}", datPath, lineNo, field, what));
        };
        if (f.size() != 2 + nA + nD)
            fail("sample", fmt::format("expected {} fields (n, timestamp, {} analog, {} digital), found {}",
                                       2 + nA + nD, nA, nD, f.size()));
        long long n = 0;
        if (!parseLong(f[0], n)) fail("n", fmt::format("expected a sample number, found \"{}\"", shown(f[0])));
        double ts = kNaN;
        if (!f[1].empty() && !parseDouble(f[1], ts))
            fail("timestamp", fmt::format("expected a number, found \"{}\"", shown(f[1])));
        stamps.push_back(ts);
        for (size_t a = 0; a < nA; ++a) {
            double v = kNaN;
            const std::string &s = f[2 + a];
            const std::string field = fmt::format("analog channel {} ({})", a + 1, shown(r.analogs[a].name));
            if (!s.empty() && !parseDouble(s, v)) fail(field, fmt::format("expected a number, found \"{}\"", shown(s)));
            if (r.revision < 2013 && v == 99999.0) v = kNaN;  // the older revisions' mark for missing data
            r.raw[a].push_back(v);
        }
        for (size_t d = 0; d < nD; ++d) {
            const std::string &s = f[2 + nA + d];
            if (s != "0" && s != "1")
                fail(fmt::format("digital channel {} ({})", d + 1, shown(r.digitals[d].name)),
                     fmt::format("expected 0 or 1, found \"{}\"", shown(s)));
            r.digital[d].push_back(s == "1" ? 1 : 0);
        }
    }
    if (stamps.size() < samples)
        throw FormatError(fmt::format("{}:{}: sample {}: missing; the configuration gives {} samples (endsamp), "
                                      "the file ends after {}",
                                      datPath, lineNo + 1, stamps.size() + 1, samples, stamps.size()));
    sampleTimes(r, stamps, datPath);
}

void readBinaryDat(const std::string &datPath, ComtradeRecord &r, size_t samples) {
    std::ifstream in(datPath, std::ios::binary | std::ios::ate);
    if (!in) throw FormatError(fmt::format("{}: cannot open: {}", datPath, std::strerror(errno)));
    const size_t nA = r.analogs.size(), nD = r.digitals.size();
    const size_t analogBytes = r.dataFormat == "BINARY" ? 2 : 4;
    const size_t words = (nD + 15) / 16;
    const size_t recordBytes = 8 + analogBytes * nA + 2 * words;
    const auto fileBytes = static_cast<size_t>(in.tellg());
    in.seekg(0);
    if (fileBytes < samples * recordBytes) {
        const size_t whole = fileBytes / recordBytes;
        const size_t into = fileBytes % recordBytes;
        std::string field = "sample number";
        if (into >= 8 + analogBytes * nA) field = "digital words";
        else if (into >= 8) field = fmt::format("analog channel {} ({})", (into - 8) / analogBytes + 1,
                                                shown(r.analogs[(into - 8) / analogBytes].name));
        else if (into >= 4) field = "timestamp";
        throw FormatError(fmt::format("{}: sample {} (byte {}): {}: truncated; the configuration gives {} samples "
                                      "of {} bytes ({} bytes), the file has {} bytes",
                                      datPath, whole + 1, fileBytes, field, samples, recordBytes,
                                      samples * recordBytes, fileBytes));
    }
    if (fileBytes > samples * recordBytes)
        throw FormatError(fmt::format("{}: sample {}: more data than the configuration's {} samples of {} bytes "
                                      "({} bytes expected, {} found; is the channel count right?)",
                                      datPath, samples + 1, samples, recordBytes, samples * recordBytes, fileBytes));
    std::vector<unsigned char> buf(recordBytes);
    std::vector<double> stamps(samples);
    auto u32 = [](const unsigned char *p) {
        return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
               static_cast<uint32_t>(p[3]) << 24;
    };
    for (size_t i = 0; i < samples; ++i) {
        in.read(reinterpret_cast<char *>(buf.data()), static_cast<std::streamsize>(recordBytes));
        if (!in) throw FormatError(fmt::format("{}: sample {}: cannot read", datPath, i + 1));
        const uint32_t ts = u32(&buf[4]);
        stamps[i] = ts == 0xFFFFFFFFu ? kNaN : static_cast<double>(ts);
        for (size_t a = 0; a < nA; ++a) {
            const unsigned char *p = &buf[8 + analogBytes * a];
            double v;
            if (analogBytes == 2) {
                const auto x = static_cast<int16_t>(static_cast<uint16_t>(p[0] | p[1] << 8));
                v = x == -32768 ? kNaN : static_cast<double>(x);
            } else if (r.dataFormat == "BINARY32") {
                const auto x = static_cast<int32_t>(u32(p));
                v = x == std::numeric_limits<int32_t>::min() ? kNaN : static_cast<double>(x);
            } else {
                const uint32_t bits = u32(p);
                float x;
                std::memcpy(&x, &bits, sizeof x);
                v = static_cast<double>(x);
            }
            r.raw[a].push_back(v);
        }
        for (size_t d = 0; d < nD; ++d) {
            const unsigned char *p = &buf[8 + analogBytes * nA + 2 * (d / 16)];
            const unsigned word = p[0] | p[1] << 8;
            r.digital[d].push_back(static_cast<uint8_t>((word >> (d % 16)) & 1u));
        }
    }
    sampleTimes(r, stamps, datPath);
}

}  // namespace

double ComtradeRecord::value(size_t k, size_t i, ComtradeUnits units) const {
    const ComtradeAnalog &c = analogs[k];
    const double v = c.a * raw[k][i] + c.b;
    if (units == ComtradeUnits::Primary && c.ps == 'S') return v * c.primary / c.secondary;
    if (units == ComtradeUnits::Secondary && c.ps == 'P') return v * c.secondary / c.primary;
    return v;
}

ComtradeRecord readComtrade(const std::string &path) {
    fs::path base(path);
    std::string ext = base.extension().string();
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
    if (ext == ".cfg" || ext == ".dat") base.replace_extension();
    auto withExt = [&](const char *lower, const char *upper) {
        fs::path p = base;
        p += lower;
        if (fs::exists(p)) return p.string();
        fs::path q = base;
        q += upper;
        return fs::exists(q) ? q.string() : p.string();
    };
    ComtradeRecord r;
    r.cfgPath = withExt(".cfg", ".CFG");
    r.datPath = withExt(".dat", ".DAT");
    readCfg(r.cfgPath, r);
    r.raw.assign(r.analogs.size(), {});
    r.digital.assign(r.digitals.size(), {});
    const auto samples = static_cast<size_t>(r.rates.back().lastSample);
    try {
        if (r.dataFormat == "ASCII") readAsciiDat(r.datPath, r, samples);
        else readBinaryDat(r.datPath, r, samples);
    } catch (const std::bad_alloc &) {
        throw FormatError(fmt::format("{}: out of memory reading {} samples (endsamp) of {} analog and {} digital "
                                      "channels",
                                      r.datPath, samples, r.analogs.size(), r.digitals.size()));
    }
    return r;
}

}  // namespace qm47host
