// CSV reading and the common signal table of COMTRADE and CSV records.
#include "formats/signal_table.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string_view>

namespace qm47host {

namespace fs = std::filesystem;

namespace {

std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    return s;
}

std::string trimmed(const std::string &s) {
    size_t b = 0, e = s.size();
    while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
    while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
    std::string out = s.substr(b, e - b);
    if (out.size() >= 2 && out.front() == '"' && out.back() == '"') out = out.substr(1, out.size() - 2);
    return out;
}

// isspace() without asking the locale about the characters no locale calls a space (the
// printable ASCII ones: every digit, sign and letter of a number).
inline bool space(char c) {
    const auto u = static_cast<unsigned char>(c);
    return (u <= 0x20 || u >= 0x7f) && std::isspace(u);
}

// trimmed() and cells() without copies: views into the line.
inline std::string_view trimmedView(std::string_view s) {
    size_t b = 0, e = s.size();
    while (b < e && space(s[b])) ++b;
    while (e > b && space(s[e - 1])) --e;
    s = s.substr(b, e - b);
    if (s.size() >= 2 && s.front() == '"' && s.back() == '"') s = s.substr(1, s.size() - 2);
    return s;
}

void cellViews(std::string_view line, std::vector<std::string_view> &out) {
    out.clear();
    const char *p = line.data(), *const end = p + line.size();
    for (;;) {
        const char *comma = p;
        while (comma != end && *comma != ',') ++comma;  // fields are short: no call for each
        const std::string_view cell = trimmedView(std::string_view(p, static_cast<size_t>(comma - p)));
        out.emplace_back(cell.data(), cell.size());
        if (comma == end) return;
        p = comma + 1;
    }
}

// The lines of a stream as std::getline gives them (split at '\n', a last line without one
// still a line), read a block at a time into one buffer: views valid until the next call.
class LineReader {
public:
    explicit LineReader(std::istream &in) : in_(in), buf_(size_t{1} << 20) {}
    bool next(std::string_view &line) {
        for (;;) {
            const char *begin = buf_.data() + pos_;
            if (const void *nl = std::memchr(begin + scanned_, '\n', end_ - pos_ - scanned_)) {
                const size_t len = static_cast<size_t>(static_cast<const char *>(nl) - begin);
                line = std::string_view(begin, len);
                pos_ += len + 1, scanned_ = 0;
                return true;
            }
            scanned_ = end_ - pos_;
            if (atEnd_) {
                if (pos_ == end_) return false;
                line = std::string_view(begin, end_ - pos_);
                pos_ = end_, scanned_ = 0;
                return true;
            }
            // Keep the part of a line read so far, make room (a line longer than the buffer
            // grows it), read on.
            std::memmove(buf_.data(), begin, end_ - pos_);
            end_ -= pos_, pos_ = 0;
            if (end_ == buf_.size()) buf_.resize(buf_.size() * 2);
            in_.read(buf_.data() + end_, static_cast<std::streamsize>(buf_.size() - end_));
            const auto got = static_cast<size_t>(in_.gcount());
            end_ += got;
            if (got == 0) atEnd_ = true;
        }
    }

private:
    std::istream &in_;
    std::vector<char> buf_;
    size_t pos_ = 0, end_ = 0, scanned_ = 0;  // the next line starts at pos_; [pos_, pos_ + scanned_) holds no '\n'
    bool atEnd_ = false;
};

// A plain decimal, [-]digits[.digits], of at most 19 digits making an integer below 2^53 over
// a power of ten up to 10^22, read from p on: then the integer and the power are exact doubles
// and their quotient, rounded once, is the correctly rounded value that from_chars and strtod
// give. Where it ends, or null when what starts at p is no such number (left to them).
const char *plainDecimal(const char *p, const char *end, double &v) {
    static constexpr double kPow10[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                        1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
    const bool negative = p != end && *p == '-';
    if (negative) ++p;
    uint64_t n = 0;
    const char *const first = p;
    for (; p != end && static_cast<unsigned>(*p - '0') < 10; ++p) n = n * 10 + static_cast<unsigned>(*p - '0');
    if (p == first) return nullptr;
    std::ptrdiff_t digits = p - first, decimals = 0;
    if (p != end && *p == '.') {
        const char *const point = ++p;
        for (; p != end && static_cast<unsigned>(*p - '0') < 10; ++p) n = n * 10 + static_cast<unsigned>(*p - '0');
        decimals = p - point;
        if (decimals == 0) return nullptr;
        digits += decimals;
    }
    if (digits > 19 || n > (uint64_t{1} << 53) || decimals > 22) return nullptr;
    v = static_cast<double>(n) / kPow10[decimals];
    if (negative) v = -v;
    return p;
}

bool plainDecimal(std::string_view f, double &v) {
    return plainDecimal(f.data(), f.data() + f.size(), v) == f.data() + f.size();
}

// A row of `fields` plain decimals and nothing else (no blanks, no quotes) into row: one pass.
// False for any other row, which then takes the general way (and its messages).
bool plainRow(std::string_view s, size_t fields, double *row) {
    const char *p = s.data(), *const end = p + s.size();
    for (size_t k = 0; k < fields; ++k) {
        if (k > 0) {
            if (p == end || *p != ',') return false;
            ++p;
        }
        p = plainDecimal(p, end, row[k]);
        if (!p) return false;
    }
    return p == end;
}

std::vector<std::string> cells(const std::string &line) {
    std::vector<std::string> out;
    size_t start = 0;
    for (;;) {
        const size_t comma = line.find(',', start);
        out.push_back(trimmed(line.substr(start, comma == std::string::npos ? std::string::npos : comma - start)));
        if (comma == std::string::npos) return out;
        start = comma + 1;
    }
}

bool isTimeName(const std::string &name) {
    std::string n = lower(name);
    const size_t cut = n.find_first_of("[(_ ");
    if (cut != std::string::npos) n = n.substr(0, cut);
    return n == "t" || n == "time";
}

}  // namespace

int SignalTable::find(const std::string &key) const {
    if (key.size() > 1 && key[0] == '#') {
        char *end = nullptr;
        const long n = std::strtol(key.c_str() + 1, &end, 10);
        if (*end == '\0' && n >= 1 && static_cast<size_t>(n) <= names.size()) return static_cast<int>(n - 1);
        return -1;
    }
    for (size_t k = 0; k < names.size(); ++k)
        if (names[k] == key) return static_cast<int>(k);
    return -1;
}

size_t SignalTable::require(const std::string &key) const {
    const int k = find(key);
    if (k >= 0) return static_cast<size_t>(k);
    std::string list;
    for (size_t i = 0; i < names.size() && i < 40; ++i) list += (i ? ", " : "") + names[i];
    if (names.size() > 40) list += ", ...";
    throw FormatError(fmt::format("{}: channel \"{}\": not in the record (channels: {})", file, key, list));
}

SignalTable readCsv(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw FormatError(fmt::format("{}: cannot open: {}", path, std::strerror(errno)));
    SignalTable t;
    t.file = path;
    LineReader lines(in);
    std::string_view line;
    size_t lineNo = 0;
    std::vector<std::string> header;
    while (header.empty() && lines.next(line)) {
        ++lineNo;
        const std::string s = trimmed(std::string(line));
        if (s.empty() || s[0] == '#') continue;
        header = cells(s);
    }
    if (header.empty()) throw FormatError(fmt::format("{}:{}: header: missing; the file has no rows", path, lineNo));
    size_t timeCol = 0;
    for (size_t k = 0; k < header.size(); ++k)
        if (isTimeName(header[k])) {
            timeCol = k;
            break;
        }
    for (size_t k = 0; k < header.size(); ++k) {
        if (header[k].empty())
            throw FormatError(fmt::format("{}:{}: column {}: expected a name, found an empty field", path, lineNo, k + 1));
        if (k != timeCol) t.names.push_back(header[k]);
    }
    t.columns.assign(t.names.size(), {});
    // The rows are split and read in place (no string per field); a plain decimal is worked
    // out at once, a field that from_chars does not read whole, or reads out of range, goes to
    // strtod as before: the same values (all three round correctly) and the same fields
    // accepted.
    std::vector<std::string_view> f;
    std::vector<double> row(header.size());
    while (lines.next(line)) {
        ++lineNo;
        const std::string_view s = trimmedView(line);
        if (s.empty() || s[0] == '#') continue;
        // The rows as the host writes them: plain decimals only, read in one pass.
        if (plainRow(s, header.size(), row.data()) && (t.time.empty() || row[timeCol] > t.time.back())) {
            for (size_t k = 0, c = 0; k < row.size(); ++k) {
                if (k == timeCol) t.time.push_back(row[k]);
                else t.columns[c++].push_back(row[k]);
            }
            continue;
        }
        cellViews(s, f);
        if (f.size() != header.size())
            throw FormatError(fmt::format("{}:{}: row: expected {} fields as in the header, found {}", path, lineNo,
                                          header.size(), f.size()));
        for (size_t k = 0, c = 0; k < f.size(); ++k) {
            double v = 0.0;
            bool whole = true;
            if (!plainDecimal(f[k], v)) {
                const char *first = f[k].data(), *last = f[k].data() + f[k].size();
                const auto [ptr, ec] = std::from_chars(first, last, v);
                whole = !f[k].empty();
                if (ec != std::errc() || ptr != last) {
                    const std::string field(f[k]);
                    char *end = nullptr;
                    v = std::strtod(field.c_str(), &end);
                    whole = whole && *end == '\0';
                }
            }
            if (!whole || std::isinf(v))
                throw FormatError(fmt::format("{}:{}: {}: expected a number, found \"{}\"", path, lineNo, header[k],
                                              f[k].substr(0, 40)));
            if (k == timeCol) {
                if (!std::isfinite(v) || (!t.time.empty() && !(v > t.time.back())))
                    throw FormatError(fmt::format("{}:{}: {}: expected a time after the previous row's, found {}",
                                                  path, lineNo, header[k], f[k].substr(0, 40)));
                t.time.push_back(v);
            } else {
                t.columns[c++].push_back(v);
            }
        }
    }
    if (t.time.size() < 2)
        throw FormatError(fmt::format("{}:{}: rows: expected at least two rows of samples, found {}", path, lineNo,
                                      t.time.size()));
    return t;
}

namespace {

SignalTable readTable(const std::string &path) {
    const std::string ext = lower(fs::path(path).extension().string());
    if (ext == ".csv") return readCsv(path);
    const ComtradeRecord r = readComtrade(path);
    SignalTable t;
    t.file = r.cfgPath;
    t.time = r.time;
    for (size_t k = 0; k < r.analogs.size(); ++k) {
        t.names.push_back(r.analogs[k].name);
        std::vector<double> col(r.time.size());
        for (size_t i = 0; i < col.size(); ++i) col[i] = r.value(k, i, ComtradeUnits::Primary);
        t.columns.push_back(std::move(col));
    }
    for (size_t k = 0; k < r.digitals.size(); ++k) {
        t.names.push_back(r.digitals[k].name);
        t.columns.emplace_back(r.digital[k].begin(), r.digital[k].end());
    }
    return t;
}

}  // namespace

SignalTable readSignalTable(const std::string &path) {
    try {
        return readTable(path);
    } catch (const std::bad_alloc &) {
        throw FormatError(fmt::format("{}: out of memory reading the record", path));
    }
}

}  // namespace qm47host
