// The key figures of a run that reports show and campaigns map over a sweep (a scenario's
// [report] heatmap names one of them).
#pragma once

#include <vector>

namespace qm47host {

// A key figure of a run, as the report shows it and maps it over a sweep.
struct ReportFigure {
    const char *key;     // name in [report] heatmap
    const char *label;   // column heading
    const char *metric;  // key in summary.json "metrics" ("" for figures derived otherwise)
    int decimals;
};
const std::vector<ReportFigure> &reportFigures();

}  // namespace qm47host
