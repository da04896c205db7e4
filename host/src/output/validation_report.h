// The validation section of report.html: the windows and the metric table against the
// published limits, the step-response figures and the overlay plots, from validation.json.
#pragma once

#include <nlohmann/json.hpp>

#include <string>

namespace qm47host {

// HTML of the section for a validation.json; plots are linked relative to `plotPrefix`.
std::string validationSectionHtml(const nlohmann::json &v, const std::string &plotPrefix);

// Writes DIR/report.html from DIR/validation.json. Throws std::runtime_error.
void writeValidationReport(const std::string &dir);

}  // namespace qm47host
