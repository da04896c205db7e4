// Reading a numeric CSV file with one header row of column names (as qm47sim writes
// run.csv): every value must be a finite or non-finite number in C syntax, every row as
// long as the header.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace qm47host {

struct CsvTable {
    std::vector<std::string> names;
    std::vector<std::vector<double>> columns;  // in the order of `names`
    size_t rows() const { return columns.empty() ? 0 : columns.front().size(); }
    // The named column; throws std::runtime_error naming the file's columns if absent.
    const std::vector<double> &column(const std::string &name) const;
    bool has(const std::string &name) const;
    std::string source;  // file it was read from, for messages
};

// Throws std::runtime_error with FILE:LINE on a malformed file.
CsvTable readCsvTable(const std::string &path);

}  // namespace qm47host
