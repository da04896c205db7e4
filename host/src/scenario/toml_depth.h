// A bound on the nesting of a scenario file, checked on the text before it is parsed: the
// TOML parser, the sweep reader and the loader recurse once per level, so a file nested
// thousands of levels deep must be refused before any of them sees it.
#pragma once

#include <string>

namespace qm47host {

constexpr int kMaxScenarioNesting = 64;

// Throws ScenarioError ("FILE:LINE:COLUMN: (file): ...") at the first place where tables,
// dotted keys, arrays and inline tables together nest deeper than kMaxScenarioNesting.
// Text that is not valid TOML is left for the parser to report.
void checkScenarioNesting(const std::string &text, const std::string &file);

}  // namespace qm47host
