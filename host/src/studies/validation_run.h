// `qm47sim validate`: a simulation record against a reference record, or (--replay) a
// measured record played back into the closed loop and its own currents and powers as the
// reference. Writes validation.json, the overlay plots and report.html into the output folder.
#pragma once

#include "formats/signal_table.h"
#include "sim/record.h"

#include <string>
#include <vector>

namespace qm47host {

struct ValidateCommand {
    std::string reference, simulation;  // records (COMTRADE or CSV)
    std::string replay;                 // a record to play back instead of `simulation`
    std::string refMap, simMap;         // signal maps (text form); empty: qm47sim's own channels
    std::string scenario;               // --replay: the scenario the record plays into
    std::string library, iface = "native";
    std::string out = "runs/validation";
    std::string limits = "simulation";  // or "field"
    double ratedPowerKw = 0, ratedVoltage = 0, frequency = 0;  // 0: 3450 kW, 690 V, 50 Hz (replay: the scenario's)
    std::vector<double> faultTimes;     // onset, clearance
    double excludeOnsetMs = 20.0, excludeClearanceMs = 60.0;
    std::vector<std::string> steps;     // "QUANTITY@SECONDS"
    double offset = 0;                  // --replay: simulated time of the record's time 0
    bool offsetGiven = false;
    double simShift = 0;                // simulation time minus reference time
    bool noPlots = false;
    bool force = false;                 // into a folder of another study, or with files of others
};

// A run's point-of-connection voltages and grid currents at every host step, as the table
// the validation reads (names as in qm47sim's records).
class PhaseSink : public RecordSink {
public:
    PhaseSink() {
        table_.file = "(replay)";
        table_.names = {"v_pcc_a", "v_pcc_b", "v_pcc_c", "i_grid_a", "i_grid_b", "i_grid_c"};
        table_.columns.resize(6);
    }
    void add(const double *row) override {
        table_.time.push_back(row[kTime]);
        for (int k = 0; k < 3; ++k) {
            table_.columns[k].push_back(row[kPccVoltageA + k]);
            table_.columns[3 + k].push_back(row[kGridCurrentA + k]);
        }
    }
    const SignalTable &table() const { return table_; }

private:
    SignalTable table_;
};

// 0 when every limit held, 1 when one failed, 2 when the validation could not be done.
int runValidation(const ValidateCommand &c);

// A folder a validation wrote its results into (validation.json).
bool isValidationFolder(const std::string &dir);
// `qm47sim report` on a validation folder: report.html built again by the validation's own
// report function, the verdict the validation recorded said (judging anew needs the records
// and options: run the validation again); its exit code, 0 held, 1 failed, 2 unreadable.
int reportValidationFolder(const std::string &dir);

}  // namespace qm47host
