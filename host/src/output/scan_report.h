// A scan's results as the reader sees them: the table printed at the end and the scan
// section of report.html, both read from the scan folder's summary.json.
#pragma once

#include <string>

namespace qm47host {

// The scan section (HTML, no surrounding page) for the scan in `dir`; image and file links
// are prefixed with `linkPrefix` (the scan folder as seen from the page). Throws
// std::runtime_error when summary.json is missing or not a scan's.
std::string scanSectionHtml(const std::string &dir, const std::string &linkPrefix);

// The sections of every scan folder directly below `dir` (a campaign folder), in name order;
// empty when there is none. A scan lands in a campaign with `qm47sim scan ... --out CAMPAIGN/NAME`.
std::string scanSectionsHtml(const std::string &dir);

// Writes DIR/report.html with the scan section.
void writeScanReportHtml(const std::string &dir);

// Prints the verdicts, bands and timing of the scan in `dir`.
void printScanSummary(const std::string &dir);

}  // namespace qm47host
