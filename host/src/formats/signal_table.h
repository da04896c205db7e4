// Recorded signals read from a file: COMTRADE (IEEE C37.111-1999 and -2013; ASCII, BINARY,
// BINARY32 and FLOAT32 data) or CSV. Pure file formats: nothing here knows the simulation.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace qm47host {

// A file that cannot be read as the format says. The message names the file, the line (or
// the sample of a binary data file) and the field: "FILE:LINE: FIELD: what was expected".
class FormatError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct ComtradeAnalog {
    int index = 0;  // An as written
    std::string name, phase, component, unit;
    double a = 1.0, b = 0.0, skew = 0.0, min = 0.0, max = 0.0;
    double primary = 1.0, secondary = 1.0;
    char ps = 'P';  // whether a*x+b gives primary ('P') or secondary ('S') values
};

struct ComtradeDigital {
    int index = 0;
    std::string name, phase, component;
    int normalState = 0;
};

struct ComtradeRate {
    double samplesPerSecond = 0.0;
    long long lastSample = 0;  // endsamp
};

enum class ComtradeUnits { AsRecorded, Primary, Secondary };

struct ComtradeRecord {
    std::string cfgPath, datPath;
    std::string station, device;
    int revision = 1991;
    double lineFrequency = 0.0;
    std::vector<ComtradeAnalog> analogs;
    std::vector<ComtradeDigital> digitals;
    std::vector<ComtradeRate> rates;
    std::string firstTimestamp, triggerTimestamp;  // as written
    std::string dataFormat;                        // ASCII, BINARY, BINARY32, FLOAT32
    double timeMultiplier = 1.0;
    // Per sample: time in seconds from the first sample (from the sample rates when the
    // file gives them, else from the time stamps), the raw analog values (NaN where the
    // file marks a value missing), and the digital states.
    std::vector<double> time;
    std::vector<std::vector<double>> raw;        // [analog][sample]
    std::vector<std::vector<uint8_t>> digital;   // [digital][sample]

    // Channel value a*x+b of analog channel k at sample i, converted to the units asked for
    // with the channel's primary/secondary ratio.
    double value(size_t k, size_t i, ComtradeUnits units = ComtradeUnits::AsRecorded) const;
};

// Reads BASE.cfg and BASE.dat; `path` may name either file or the base without extension.
ComtradeRecord readComtrade(const std::string &path);

// Signals by name, all at the same sample times: the common form of records for playback
// and validation.
struct SignalTable {
    std::string file;
    std::vector<double> time;  // s
    std::vector<std::string> names;
    std::vector<std::vector<double>> columns;
    // Column of a channel given by name, or by 1-based number as "#N"; -1 when there is none.
    int find(const std::string &nameOrNumber) const;
    // As find(), but throws a FormatError naming the file, the channel and the names there are.
    size_t require(const std::string &nameOrNumber) const;
};

// A CSV file: a header row of column names, then one row of numbers per sample. The time
// column is the one named `t` or `time` (any case, with or without a unit in brackets or
// after an underscore such as `time_s`), else the first. Lines starting with '#' are comments.
SignalTable readCsv(const std::string &path);

// A COMTRADE record (analogs in primary units, digitals as 0/1 columns) or a CSV file, by
// extension: .cfg, .dat or no extension with a .cfg next to it: COMTRADE; .csv: CSV.
SignalTable readSignalTable(const std::string &path);

}  // namespace qm47host
