// Files a run leaves in its output folder: CSV of chosen signals, the COMTRADE record and
// a JSON summary.
#pragma once

#include "expectations.h"
#include "record.h"
#include "scenario.h"
#include "simulation.h"

#include <string>
#include <vector>

namespace qm47host {

// CSV with one header row of signal names and one row per `decimation` samples.
void writeCsv(const std::string &path, const Record &rec, const std::vector<std::string> &signals,
              int decimation);

struct ComtradeOptions {
    std::string station = "qm47sim";
    std::string device = "QM47TRX_DLL";
    double nominalFrequency = 50.0;
    double triggerTime = 0.0;   // s after the first sample
    int decimation = 1;
    long long startEpochSeconds = 0;  // UTC time stamp of the first sample
};

// IEEE C37.111-2013 record: BASE.cfg and a BINARY BASE.dat. Analog channels: voltages and
// currents at the point of connection, converter currents, DC link and capacitors, PLL
// frequency; digital channels: the controller's flags, contactor and breaker.
void writeComtrade(const std::string &basePath, const Record &rec, const ComtradeOptions &opt);

void writeSummaryJson(const std::string &path, const Scenario &s, const RunResult &run,
                      const std::vector<ExpectationResult> &checks, const std::string &libraryPath,
                      const std::vector<std::string> &files);

}  // namespace qm47host
