// Checks a run's record against the scenario's expected outcome.
#pragma once

#include "record.h"
#include "scenario.h"

#include <string>
#include <vector>

namespace qm47host {

struct ExpectationResult {
    std::string expected;  // what the scenario asks for
    std::string observed;  // what the run did
    bool held = false;
    bool skipped = false;  // the run ended before the expectation's time window
};

std::vector<ExpectationResult> checkExpectations(const Scenario &s, const Record &rec);

}  // namespace qm47host
