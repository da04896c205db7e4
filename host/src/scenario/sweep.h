// Parameter sweeps: a scenario file may declare a [sweep] table of parameter paths, each
// with a list of values or a range; a campaign runs the Cartesian product, one case per
// combination, named after its values.
//
//   [sweep]
//   "grid.scr" = [1.5, 2, 5]
//   "event[0].pu" = { from = 0.1, to = 0.5, step = 0.2 }   # or count = N instead of step
//
// A path names a key of the scenario schema: tables by name, the n-th [[event]] or
// [[expect]] as event[n] (from 0, in file order).
#pragma once

#include "scenario/scenario.h"

#include <string>
#include <utility>
#include <vector>

namespace qm47host {

struct SweepParameter {
    std::string path;                 // e.g. "grid.scr"
    std::vector<std::string> values;  // as written in the case names and the report
};

struct ScenarioCase {
    std::string name;  // the scenario's name, plus the swept values for a sweep case
    std::string file;  // the scenario file it comes from
    std::string group; // the scenario's own name (all cases of one sweep share it)
    std::vector<std::pair<std::string, std::string>> parameters;  // swept path, value
    std::string toml;  // the scenario as it runs, as TOML text without the [sweep] table
    Scenario scenario;
};

struct ScenarioCases {
    std::vector<ScenarioCase> cases;
    std::vector<SweepParameter> sweep;  // empty for a file without a sweep
    std::string heatmapFigure;
};

// Every case of a scenario file (one for a file without a [sweep]). Every problem of the
// file, its sweep and each expanded case is collected and thrown as one ScenarioError
// naming file, line and key, so a campaign refuses a bad file before anything runs.
ScenarioCases expandScenarioFile(const std::string &path);
ScenarioCases expandScenarioText(const std::string &text, const std::string &file);

}  // namespace qm47host
