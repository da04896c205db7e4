// The scenario loader at the level of a parsed TOML document, for code that edits a
// scenario before loading it (the parameter sweeps of a campaign).
#pragma once

#include "scenario/scenario.h"

#include <string>
#include <toml++/toml.h>

namespace qm47host {

// Parses scenario text; a syntax error becomes a ScenarioError naming file, line and key.
toml::table parseScenarioToml(const std::string &text, const std::string &file);

// Reads a parsed scenario; problems are reported against `file`.
Scenario loadScenarioTable(const toml::table &root, const std::string &file);

}  // namespace qm47host
