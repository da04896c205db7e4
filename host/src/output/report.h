// A campaign's results: the manifest of its cases (campaign.json), one row per case read
// from the case's summary.json, the summary table on the terminal and report.html.
#pragma once

#include "scenario/report_figures.h"

#include <string>
#include <utility>
#include <vector>

namespace qm47host {

// The format tag of campaign.json: a folder holding it was made by a campaign.
inline constexpr const char *kCampaignFormat = "qm47sim-campaign-1";

struct CampaignCase {
    std::string name, file, group;
    std::string key;  // run key its summary.json must name (empty: not checked)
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
    std::vector<std::string> folders;  // every case folder this campaign has made, past runs too
};

// campaign.json, written atomically; throws std::runtime_error naming the path.
void writeManifest(const std::string &dir, const CampaignManifest &m);
// Reads campaign.json and checks every field (presence, type, case names that are plain
// folder names, as many value lists as paths); throws std::runtime_error naming the path
// and the field.
CampaignManifest readManifest(const std::string &dir);

// Empty when `name` can be a case folder of a campaign (a plain name, no '/', no control
// character, not "." or ".."), otherwise what is wrong with it.
std::string caseNameProblem(const std::string &name);

// Whether a case folder holds a complete result of the run `key` names (empty key: any).
struct CaseResult {
    enum Kind { Done, Missing, Damaged, Stale } kind = Missing;
    std::string reason;  // why it is not Done
};
CaseResult checkCaseResult(const std::string &folder, const std::string &key);

// One case as the table shows it. `cells` follow reportFigures(); "-" where there is none.
struct CaseRow {
    std::string name, group, parameters;
    std::vector<std::pair<std::string, std::string>> parameterValues;
    std::string status;     // "held", "FAILED", "not run" (no summary.json), "damaged" (see reason)
    std::string reason;     // why a case is damaged
    int expectationsHeld = 0, expectationsTotal = 0;
    std::vector<std::string> cells;
    std::vector<double> values;  // the numbers behind the cells (NaN where none), for heat maps
    std::vector<std::string> failed;  // expectations that did not hold: "expected: observed"
    std::vector<std::string> warnings;  // limits the run reached (summary.json "warnings")
    std::vector<std::string> plots, records;  // files present in the case folder
};

// What a heat-map cell's colour says: the case's verdict on its expectations. A case with
// none, not run or with damaged results is not judged.
enum class CaseJudgement { Held, Failed, NotJudged };
CaseJudgement caseJudgement(const CaseRow &r);
const char *judgementColour(CaseJudgement j);  // green, red, grey

// A swept parameter's path in plain words with its unit: "grid.scr" -> "grid strength:
// short-circuit ratio", "event[0].pu" -> "event 1: voltage (pu)".
std::string sweepPathLabel(const std::string &path);

std::vector<CaseRow> collectRows(const std::string &dir, const CampaignManifest &m);
void printSummaryTable(const std::vector<CaseRow> &rows);
void writeReportHtml(const std::string &dir, const CampaignManifest &m, const std::vector<CaseRow> &rows);

// Builds report.html in a campaign folder and prints the table: 0 when every expectation of
// every case held, 1 when one failed or a case has no results or damaged ones, 2 when the
// folder is no campaign or report.html cannot be written (the old one is kept).
int buildReport(const std::string &dir, bool printTable);

}  // namespace qm47host
