/*
 * Supplies the fixed table of key figures, whose keys are also the words scenario reading accepts
 * for [report] heatmap.
 */
#include "scenario/report_figures.h"

namespace qm47host {

// The first entry doubles as the default heatmap figure, so reordering the rows changes that
// default.
const std::vector<ReportFigure> &reportFigures() {
    static const std::vector<ReportFigure> figures{
        {"expectations", "expectations held", "", 0},
        {"lock_time", "PLL lock (s)", "pll_lock_time_s", 4},
        {"p_error", "P error mean (%)", "p_tracking_error_mean_pct", 2},
        {"q_error", "Q error mean (%)", "q_tracking_error_mean_pct", 2},
        {"ride_through_current", "ride-through reactive I mean (pu)", "lvrt_reactive_current_mean_pu", 3},
        {"peak_current", "peak converter I (pu)", "converter_current_max_pu", 2},
        {"trips", "trips", "", 0},
        {"np_deviation", "NP deviation max (V)", "np_deviation_max_v", 1},
    };
    return figures;
}

}  // namespace qm47host
