// Input file of a healthy grid for an FMI importer, and the check of the importer's output
// file against the native interface replaying the same control steps.
//
//   qm47_fmu_grid_csv write INTERVAL STOP_TIME INPUT.csv [START_TIME]
//   qm47_fmu_grid_csv check INTERVAL INPUT.csv OUTPUT.csv [INPUT2.csv OUTPUT2.csv ...]
//
// INTERVAL is the importer's communication step, a whole number of control periods, given
// as the same text the importer is given (so both compute the same communication points
// n * INTERVAL). The input file has one row per communication point with every input
// variable, numbers written exactly (17 digits). The importer prints its outputs with 16
// significant digits; the check prints the native outputs the same way and compares text.
// Several input/output pairs are consecutive importer runs, each later one started from the
// state the earlier one saved; the native replay runs through all of them.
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

int Write(const char* intervalText, const char* startText, double stop, const char* path)
{
    const double interval = std::strtod(intervalText, nullptr);
    const double start = std::strtod(startText, nullptr);
    PeriodsPerInterval(interval);
    std::FILE* f = std::fopen(path, "w");
    if (f == nullptr) return 1;
    std::fprintf(f, "time");
    for (std::size_t k = 0; k < qm47::kInputSignalCount; ++k) std::fprintf(f, ",%s", qm47::kInputSignals[k].name);
    std::fprintf(f, "\n");
    double in[kInputs];
    StartInputs(in);
    for (long n = 0; start + n * interval <= stop + 0.5 * interval; ++n) {
        const double t = start + n * interval; // the importer's communication point n
        HealthyGrid(t, in);
        std::fprintf(f, "%.17g", t);
        for (std::size_t k = 0; k < qm47::kInputSignalCount; ++k) std::fprintf(f, ",%.17g", in[qm47::kInputSignals[k].element]);
        std::fprintf(f, "\n");
    }
    return std::fclose(f) == 0 ? 0 : 1;
}

// Column of each name in the signal list, -1 where a name is not there.
template <typename Signal>
std::vector<int> Elements(const std::vector<std::string>& names, const Signal* list, std::size_t count)
{
    std::vector<int> elements;
    for (std::size_t c = 1; c < names.size(); ++c) {
        int e = -1;
        for (std::size_t k = 0; k < count; ++k) {
            if (names[c] == list[k].name) e = list[k].element;
        }
        elements.push_back(e);
    }
    return elements;
}

// One importer run: its input file and its output file. Runs follow each other (a later
// one starts from the state the earlier one saved), at the same interval.
struct Segment {
    long firstPoint = 0;                  // communication points before the run's start
    std::vector<std::vector<double>> rows; // input arrays, one per communication point
    std::vector<std::string> outNames;
    std::vector<int> outElement;
    std::vector<std::vector<std::string>> outRows;
};

bool ReadSegment(double interval, const char* inputPath, const char* outputPath, Segment& seg)
{
    std::ifstream input(inputPath), output(outputPath);
    if (!input || !output) {
        std::cerr << "cannot read " << inputPath << " or " << outputPath << "\n";
        return false;
    }
    std::string line;
    std::getline(input, line);
    const std::vector<int> inElement = Elements(SplitCsv(line), qm47::kInputSignals, qm47::kInputSignalCount);
    for (int e : inElement) {
        if (e < 0) {
            std::cerr << inputPath << ": a column is not an input of the unit\n";
            return false;
        }
    }
    bool first = true;
    while (std::getline(input, line)) {
        const std::vector<std::string> cells = SplitCsv(line);
        if (first) seg.firstPoint = std::lround(std::strtod(cells[0].c_str(), nullptr) / interval);
        first = false;
        std::vector<double> in(kInputs);
        StartInputs(in.data());
        for (std::size_t c = 1; c < cells.size(); ++c) in[inElement[c - 1]] = std::strtod(cells[c].c_str(), nullptr);
        seg.rows.push_back(in);
    }
    std::getline(output, line);
    seg.outNames = SplitCsv(line);
    seg.outElement = Elements(seg.outNames, qm47::kOutputSignals, qm47::kOutputSignalCount);
    int known = 0;
    for (int e : seg.outElement) known += e >= 0 ? 1 : 0;
    if (known != kOutputs || seg.outElement.size() != static_cast<std::size_t>(kOutputs)) {
        std::cerr << outputPath << ": expected the " << kOutputs << " outputs of the unit\n";
        return false;
    }
    while (std::getline(output, line)) seg.outRows.push_back(SplitCsv(line));
    return true;
}

int Check(double interval, int argc, char** argv)
{
    const int m = PeriodsPerInterval(interval);
    // Row j of a run is communication point firstPoint + j, after every control step due
    // before it: step k with the inputs of the communication step containing k * 150 us.
    NativeReplay native(NativeLibrary());
    long points = 0;
    for (int a = 0; a + 1 < argc; a += 2) {
        Segment seg;
        if (!ReadSegment(interval, argv[a], argv[a + 1], seg)) return 1;
        for (std::size_t j = 0; j < seg.outRows.size(); ++j) {
            const long point = seg.firstPoint + static_cast<long>(j);
            while (native.steps() + 1 < point * m) {
                const long row = (native.steps() + 1) / m - seg.firstPoint;
                if (row < 0 || row >= static_cast<long>(seg.rows.size())) {
                    std::cerr << argv[a] << " has no inputs for control step " << native.steps() + 1 << "\n";
                    return 1;
                }
                native.Step(seg.rows[static_cast<std::size_t>(row)].data());
            }
            const std::vector<std::string>& cells = seg.outRows[j];
            for (std::size_t c = 1; c < cells.size() && c <= seg.outElement.size(); ++c) {
                char expected[40];
                std::snprintf(expected, sizeof expected, "%.16g", native.outputs()[seg.outElement[c - 1]]);
                if (cells[c] != expected) {
                    std::cerr << argv[a + 1] << " row " << j << " (" << cells[0] << " s), " << seg.outNames[c]
                              << ": importer " << cells[c] << ", native " << expected << " after " << native.steps()
                              << " control steps\n";
                    return 1;
                }
            }
            ++points;
        }
    }
    if (points < 2) {
        std::cerr << "no communication points\n";
        return 1;
    }
    std::cout << "all " << points << " communication points x " << kOutputs << " outputs match the native interface ("
              << native.steps() << " control steps)\n";
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    if ((argc == 5 || argc == 6) && std::strcmp(argv[1], "write") == 0) {
        return Write(argv[2], argc == 6 ? argv[5] : "0", std::strtod(argv[3], nullptr), argv[4]);
    }
    if (argc >= 5 && argc % 2 == 1 && std::strcmp(argv[1], "check") == 0) {
        return Check(std::strtod(argv[2], nullptr), argc - 3, argv + 3);
    }
    std::cerr << "usage: qm47_fmu_grid_csv write INTERVAL STOP_TIME INPUT.csv [START_TIME]\n"
                 "       qm47_fmu_grid_csv check INTERVAL INPUT.csv OUTPUT.csv [INPUT2.csv OUTPUT2.csv ...]\n";
    return 2;
}
