// CSV reading and the common signal table of COMTRADE and CSV records.
#include "formats/signal_table.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cmath>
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

// trimmed() and cells() without copies: views into the line.
std::string_view trimmedView(std::string_view s) {
    size_t b = 0, e = s.size();
    while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
    while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
    s = s.substr(b, e - b);
    if (s.size() >= 2 && s.front() == '"' && s.back() == '"') s = s.substr(1, s.size() - 2);
    return s;
}

void cellViews(std::string_view line, std::vector<std::string_view> &out) {
    out.clear();
    size_t start = 0;
    for (;;) {
        const size_t comma = line.find(',', start);
        out.push_back(trimmedView(line.substr(start, comma == std::string_view::npos ? std::string_view::npos
                                                                                       : comma - start)));
        if (comma == std::string_view::npos) return;
        start = comma + 1;
    }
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
    std::string line;
    size_t lineNo = 0;
    std::vector<std::string> header;
    while (header.empty() && std::getline(in, line)) {
        ++lineNo;
        const std::string s = trimmed(line);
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
    // The rows are split and read in place (no string per field); a field that from_chars
    // does not read whole, or reads out of range, goes to strtod as before: the same values
    // (both round correctly) and the same fields accepted.
    std::vector<std::string_view> f;
    while (std::getline(in, line)) {
        ++lineNo;
        const std::string_view s = trimmedView(line);
        if (s.empty() || s[0] == '#') continue;
        cellViews(s, f);
        if (f.size() != header.size())
            throw FormatError(fmt::format("{}:{}: row: expected {} fields as in the header, found {}", path, lineNo,
                                          header.size(), f.size()));
        for (size_t k = 0, c = 0; k < f.size(); ++k) {
            double v = 0.0;
            const char *first = f[k].data(), *last = f[k].data() + f[k].size();
            const auto [ptr, ec] = std::from_chars(first, last, v);
            bool whole = !f[k].empty();
            if (ec != std::errc() || ptr != last) {
                const std::string field(f[k]);
                char *end = nullptr;
                v = std::strtod(field.c_str(), &end);
                whole = whole && *end == '\0';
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
