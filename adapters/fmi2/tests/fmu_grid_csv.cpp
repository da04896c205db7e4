// Input file of a healthy grid for an FMI importer, and the check of the importer's output
// file against the native interface replaying the same control steps.
//
//   qm47_fmu_grid_csv write INTERVAL STOP_TIME INPUT.csv
//   qm47_fmu_grid_csv check INTERVAL INPUT.csv OUTPUT.csv
//
// INTERVAL is the importer's communication step, a whole number of control periods, given
// as the same text the importer is given (so both compute the same communication points
// n * INTERVAL). The input file has one row per communication point with every input
// variable, numbers written exactly (17 digits). The importer prints its outputs with 16
// significant digits; the check prints the native outputs the same way and compares text.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "fmu_harness.h"
#include "signals/signal_table.h"

namespace {

using namespace fmutest;

std::vector<std::string> SplitCsv(const std::string& line)
{
    std::vector<std::string> cells;
    std::stringstream s(line);
    std::string cell;
    while (std::getline(s, cell, ',')) {
        if (cell.size() >= 2 && cell.front() == '"' && cell.back() == '"') cell = cell.substr(1, cell.size() - 2);
        cells.push_back(cell);
    }
    return cells;
}

int PeriodsPerInterval(double interval)
{
    const long m = std::lround(interval / kPeriod);
    if (m < 1 || std::fabs(m * kPeriod - interval) > 1e-12) {
        std::cerr << "the interval must be a whole number of 150 us periods\n";
        std::exit(2);
    }
    return static_cast<int>(m);
}

int Write(double interval, double stop, const char* path)
{
    std::FILE* f = std::fopen(path, "w");
    if (f == nullptr) return 1;
    std::fprintf(f, "time");
    for (std::size_t k = 0; k < qm47::kInputSignalCount; ++k) std::fprintf(f, ",%s", qm47::kInputSignals[k].name);
    std::fprintf(f, "\n");
    double in[kInputs];
    StartInputs(in);
    for (long n = 0; n * interval <= stop + 0.5 * interval; ++n) {
        const double t = 0.0 + n * interval; // the importer's communication point n
        HealthyGrid(t, in);
        std::fprintf(f, "%.17g", t);
        for (std::size_t k = 0; k < qm47::kInputSignalCount; ++k) std::fprintf(f, ",%.17g", in[qm47::kInputSignals[k].element]);
        std::fprintf(f, "\n");
    }
    return std::fclose(f) == 0 ? 0 : 1;
}

int Check(double interval, const char* inputPath, const char* outputPath)
{
    const int m = PeriodsPerInterval(interval);
    std::ifstream input(inputPath), output(outputPath);
    if (!input || !output) {
        std::cerr << "cannot read " << inputPath << " or " << outputPath << "\n";
        return 1;
    }
    // Input rows as controller input arrays.
    std::string line;
    std::getline(input, line);
    const std::vector<std::string> inNames = SplitCsv(line);
    std::vector<int> inElement;
    for (std::size_t c = 1; c < inNames.size(); ++c) {
        int e = -1;
        for (std::size_t k = 0; k < qm47::kInputSignalCount; ++k) {
            if (inNames[c] == qm47::kInputSignals[k].name) e = qm47::kInputSignals[k].element;
        }
        if (e < 0) {
            std::cerr << "unknown input column " << inNames[c] << "\n";
            return 1;
        }
        inElement.push_back(e);
    }
    std::vector<std::vector<double>> rows;
    while (std::getline(input, line)) {
        const std::vector<std::string> cells = SplitCsv(line);
        std::vector<double> in(kInputs);
        StartInputs(in.data());
        for (std::size_t c = 1; c < cells.size(); ++c) in[inElement[c - 1]] = std::strtod(cells[c].c_str(), nullptr);
        rows.push_back(in);
    }
    // Output columns by name.
    std::getline(output, line);
    const std::vector<std::string> outNames = SplitCsv(line);
    std::vector<int> outElement;
    for (std::size_t c = 1; c < outNames.size(); ++c) {
        int e = -1;
        for (std::size_t k = 0; k < qm47::kOutputSignalCount; ++k) {
            if (outNames[c] == qm47::kOutputSignals[k].name) e = qm47::kOutputSignals[k].element;
        }
        if (e < 0) {
            std::cerr << "unknown output column " << outNames[c] << "\n";
            return 1;
        }
        outElement.push_back(e);
    }
    if (outElement.size() != static_cast<std::size_t>(kOutputs)) {
        std::cerr << "the output file has " << outElement.size() << " outputs, expected " << kOutputs << "\n";
        return 1;
    }
    // Row j is communication point j * interval: all control steps due before it, step k
    // with the inputs of the communication step that contains its due time k * 150 us.
    NativeReplay native(NativeLibrary());
    long j = 0;
    while (std::getline(output, line)) {
        const std::vector<std::string> cells = SplitCsv(line);
        while ((native.steps() + 1) < j * m) {
            const std::size_t row = static_cast<std::size_t>((native.steps() + 1) / m);
            if (row >= rows.size()) {
                std::cerr << "the input file ends before " << j * interval << " s\n";
                return 1;
            }
            native.Step(rows[row].data());
        }
        for (std::size_t c = 1; c < cells.size() && c <= outElement.size(); ++c) {
            char expected[40];
            std::snprintf(expected, sizeof expected, "%.16g", native.outputs()[outElement[c - 1]]);
            if (cells[c] != expected) {
                std::cerr << "row " << j << " (" << cells[0] << " s), " << outNames[c] << ": importer " << cells[c]
                          << ", native " << expected << " after " << native.steps() << " control steps\n";
                return 1;
            }
        }
        ++j;
    }
    if (j < 2) {
        std::cerr << "the output file has no communication points\n";
        return 1;
    }
    std::cout << "all " << j << " communication points x " << kOutputs << " outputs match the native interface ("
              << native.steps() << " control steps)\n";
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc == 5 && std::strcmp(argv[1], "write") == 0) {
        return Write(std::strtod(argv[2], nullptr), std::strtod(argv[3], nullptr), argv[4]);
    }
    if (argc == 5 && std::strcmp(argv[1], "check") == 0) return Check(std::strtod(argv[2], nullptr), argv[3], argv[4]);
    std::cerr << "usage: qm47_fmu_grid_csv write INTERVAL STOP_TIME INPUT.csv\n"
                 "       qm47_fmu_grid_csv check INTERVAL INPUT.csv OUTPUT.csv\n";
    return 2;
}
