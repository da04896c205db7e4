#include "writers.h"

#include <fmt/format.h>
#include <fmt/os.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <stdexcept>

namespace qm47host {

void writeCsv(const std::string &path, const Record &rec, const std::vector<std::string> &signals,
              int decimation) {
    std::vector<int> cols;
    if (signals.empty()) {
        for (int c = 0; c < kChannelCount; ++c) cols.push_back(c);
    } else {
        for (const auto &s : signals) {
            const int c = findChannel(s);
            if (c < 0) throw std::runtime_error("unknown signal " + s);
            cols.push_back(c);
        }
    }
    auto out = fmt::output_file(path);
    for (size_t k = 0; k < cols.size(); ++k) out.print("{}{}", k ? "," : "", channelInfo(cols[k]).name);
    out.print("\n");
    const size_t step = static_cast<size_t>(std::max(decimation, 1));
    for (size_t i = step - 1; i < rec.samples(); i += step) {
        for (size_t k = 0; k < cols.size(); ++k) out.print("{}{:.8g}", k ? "," : "", rec.at(i, cols[k]));
        out.print("\n");
    }
}

void writeSummaryJson(const std::string &path, const Scenario &s, const RunResult &run,
                      const std::vector<ExpectationResult> &checks, const std::string &libraryPath,
                      const std::vector<std::string> &files) {
    using nlohmann::json;
    const RunMetrics &m = run.metrics;
    auto time = [](double t) { return t < 0 ? json(nullptr) : json(t); };
    json j;
    j["scenario"] = {{"name", s.name}, {"description", s.description},
                     {"file", s.sourceFile.empty() ? json(nullptr) : json(s.sourceFile)}};
    j["library"] = libraryPath;
    j["step_s"] = run.step;
    j["simulated_s"] = run.simulatedSeconds;
    j["wall_s"] = run.wallSeconds;
    j["simulated_s_per_wall_s"] = run.wallSeconds > 0 ? run.simulatedSeconds / run.wallSeconds : 0.0;
    j["metrics"] = {
        {"pll_lock_time_s", time(m.lockTime)},
        {"pll_lock_held_from_s", time(m.lockSettledTime)},
        {"enable_time_s", time(m.enableTime)},
        {"current_control_time_s", time(m.currentControlTime)},
        {"rated_power_time_s", time(m.ratedPowerTime)},
        {"p_tracking_error_mean_pct", m.pTrackingMeanPct},
        {"p_tracking_error_max_pct", m.pTrackingMaxPct},
        {"q_tracking_error_mean_pct", m.qTrackingMeanPct},
        {"q_tracking_error_max_pct", m.qTrackingMaxPct},
        {"steady_s", m.steadySeconds},
        {"lvrt_entry_time_s", time(m.lvEntryTime)},
        {"lvrt_reactive_current_mean_pu", m.lvReactiveCurrentMean},
        {"lvrt_reactive_current_max_pu", m.lvReactiveCurrentMax},
        {"lvrt_reactive_current_0p9_time_s", time(m.lvReactiveCurrentReachTime)},
        {"np_deviation_max_v", m.npDeviationMax},
        {"np_deviation_steady_max_v", m.npDeviationSteadyMax},
        {"converter_current_max_pu", m.maxConverterCurrentPu},
        {"dc_voltage_min_v", m.dcVoltageMin},
        {"dc_voltage_max_v", m.dcVoltageMax},
    };
    json trips = json::array();
    for (const auto &t : m.trips) trips.push_back({{"flag", t.flag}, {"time_s", t.time}});
    j["trips"] = trips;
    json ex = json::array();
    bool all = true;
    for (const auto &c : checks) {
        ex.push_back({{"expected", c.expected}, {"observed", c.observed}, {"held", c.held}, {"skipped", c.skipped}});
        all = all && c.held;
    }
    j["expectations"] = ex;
    j["all_expectations_held"] = all;
    j["files"] = files;
    std::ofstream(path) << j.dump(2) << '\n';
}

}  // namespace qm47host
