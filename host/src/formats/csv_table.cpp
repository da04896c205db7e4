/*
 * Reads a comma-separated file of numbers with a header row into a table stored by column.
 * readCsvTable() checks every row against the header while it fills the columns, so names[i]
 * belongs to columns[i] and all columns are equally long. Later lookups go by name through has()
 * and column(). Bad input ends in a std::runtime_error that names the file.
 */
#include "formats/csv_table.h"

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <stdexcept>

namespace qm47host {

namespace {
// A trailing comma yields a last empty cell: "1,2," gives three. Quotes have no special meaning.
std::vector<std::string> splitLine(const std::string &line) {
    std::vector<std::string> cells;
    size_t start = 0;
    while (true) {
        const size_t comma = line.find(',', start);
        cells.push_back(line.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    return cells;
}
}  // namespace

// If a name occurs twice, the first column wins. The reference points into the table and is valid
// only as long as that is; ask has() first when a column is optional.
const std::vector<double> &CsvTable::column(const std::string &name) const {
    for (size_t i = 0; i < names.size(); ++i)
        if (names[i] == name) return columns[i];
    throw std::runtime_error(source + ": no column \"" + name + "\"");
}

bool CsvTable::has(const std::string &name) const {
    for (const auto &n : names)
        if (n == name) return true;
    return false;
}

CsvTable readCsvTable(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error(path + ": cannot be read");
    CsvTable table;
    table.source = path;
    std::string line;
    if (!std::getline(in, line)) throw std::runtime_error(path + ":1: no header row");
    if (!line.empty() && line.back() == '\r') line.pop_back();
    table.names = splitLine(line);
    for (const auto &n : table.names)
        if (n.empty()) throw std::runtime_error(path + ":1: empty column name");
    table.columns.resize(table.names.size());
    for (size_t lineNo = 2; std::getline(in, line); ++lineNo) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        // Blank lines are skipped but still counted, so lineNo matches the file.
        if (line.empty()) continue;
        const auto cells = splitLine(line);
        if (cells.size() != table.names.size())
            throw std::runtime_error(path + ":" + std::to_string(lineNo) + ": " + std::to_string(cells.size()) +
                                     " values for " + std::to_string(table.names.size()) + " columns");
        for (size_t c = 0; c < cells.size(); ++c) {
            const char *text = cells[c].c_str();
            char *end = nullptr;
            errno = 0;
            const double v = std::strtod(text, &end);
            // strtod skips leading blanks but stops at trailing ones, so " 1.5" is accepted and
            // "1.5 " is refused.
            if (cells[c].empty() || *end != '\0')
                throw std::runtime_error(path + ":" + std::to_string(lineNo) + ": column " + table.names[c] +
                                         ": not a number: \"" + cells[c] + "\"");
            table.columns[c].push_back(v);
        }
    }
    return table;
}

}  // namespace qm47host
