// A campaign's results: the manifest of its cases (campaign.json), one row per case read
// from the case's summary.json, the summary table on the terminal and report.html.
#pragma once

#include "scenario/report_figures.h"

#include <string>
#include <utility>
#include <vector>

namespace qm47host {

struct CampaignCase {
    std::string name, file, group;
    std::vector<std::pair<std::string, std::string>> parameters;  // swept path, value
};

struct CampaignSweep {
    std::string group, file, heatmapFigure;
    std::vector<std::string> paths;
    std::vector<std::vector<std::string>> values;  // per path, in sweep order
};

struct CampaignManifest {
    std::vector<CampaignCase> cases;
    std::vector<CampaignSweep> sweeps;
};

void writeManifest(const std::string &dir, const CampaignManifest &m);
CampaignManifest readManifest(const std::string &dir);  // throws std::runtime_error

// One case as the table shows it. `cells` follow reportFigures(); "-" where there is none.
struct CaseRow {
    std::string name, group, parameters;
    std::vector<std::pair<std::string, std::string>> parameterValues;
    std::string status;     // "held", "FAILED", "not run" (no summary.json)
    int expectationsHeld = 0, expectationsTotal = 0;
    std::vector<std::string> cells;
    std::vector<double> values;  // the numbers behind the cells (NaN where none), for heat maps
    std::vector<std::string> failed;  // expectations that did not hold: "expected: observed"
    std::vector<std::string> plots, records;  // files present in the case folder
};

std::vector<CaseRow> collectRows(const std::string &dir, const CampaignManifest &m);
void printSummaryTable(const std::vector<CaseRow> &rows);
void writeReportHtml(const std::string &dir, const CampaignManifest &m, const std::vector<CaseRow> &rows);

// Builds report.html in a campaign folder and prints the table: 0 when every expectation of
// every case held, 1 when one failed or a case has no results, 2 when the folder is no campaign.
int buildReport(const std::string &dir, bool printTable);

}  // namespace qm47host
