// The unit's RMS model in the files the RMS programs read: the dynamic records (unit.dyr),
// the single-machine power-flow case at the scenario's operating point (unit.raw), and the
// parameter table (parameters.csv).
#pragma once

#include "formats/psse.h"
#include "scenario/scenario.h"
#include "sim/rms/unit_mapping.h"

#include <string>
#include <vector>

namespace qm47host {

// The two dynamic records of the unit at bus `bus`, machine ID "1".
std::vector<DyrRecord> unitDyrRecords(const rms::UnitModel &u, int bus);
// The power-flow case: bus 1 the infinite source, bus 2 the point of connection, bus 3 the
// filter's capacitor node when the unit meters there; the unit's MBASE its rated power.
RawCase unitRawCase(const Scenario &s);
// Number of the unit's bus in unitRawCase().
int unitBus(const Scenario &s);
// Writes unit.dyr, unit.raw and parameters.csv into `dir`; the file names written.
std::vector<std::string> exportRmsModel(const Scenario &s, const rms::MappedUnit &m, const std::string &dir);

}  // namespace qm47host
