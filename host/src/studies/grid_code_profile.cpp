#include "studies/grid_code_profile.h"

#include "scenario/scenario_toml.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <sstream>
#include <set>
#include <toml++/toml.h>

namespace qm47host {

namespace {

// Evaluates the curve's segments over [from, to) and keeps the extreme the comparison picks.
template <class Better>
double curveExtreme(const std::vector<CurvePoint> &c, double from, double to, Better better) {
    if (c.empty()) return std::nan("");
    bool any = false;
    double best = 0.0;
    auto take = [&](double v) {
        if (!any || better(v, best)) best = v;
        any = true;
    };
    if (from < c.front().t) take(c.front().v);
    for (size_t i = 0; i + 1 < c.size(); ++i) {
        const CurvePoint &a = c[i], &b = c[i + 1];
        if (!(b.t > a.t) || !(b.t > from) || !(a.t < to)) continue;  // a jump, or outside the span
        const double lo = std::max(from, a.t), hi = std::min(to, b.t);
        take(a.v + (lo - a.t) / (b.t - a.t) * (b.v - a.v));
        take(a.v + (hi - a.t) / (b.t - a.t) * (b.v - a.v));
    }
    if (to > c.back().t) take(c.back().v);
    return best;
}

// Reads the keys of one table; every problem goes to the list with file, line and key.
class Reader {
public:
    Reader(const toml::table &t, std::string prefix, const std::string &file, std::vector<std::string> &problems)
        : t_(t), prefix_(std::move(prefix)), file_(file), problems_(problems) {}

    void problem(const toml::node *n, const std::string &key, const std::string &what) {
        const auto &src = n ? n->source() : t_.source();
        problems_.push_back(fmt::format("{}:{}:{}: {}{}: {}", file_, src.begin.line, src.begin.column, prefix_,
                                        key, what));
    }
    const toml::node *get(const std::string &key, bool required) {
        used_.insert(key);
        const toml::node *n = t_.get(key);
        if (!n && required) problem(nullptr, key, "missing");
        return n;
    }
    static bool asNumber(const toml::node &n, double &v) {
        if (auto i = n.as_integer()) v = static_cast<double>(i->get());
        else if (auto f = n.as_floating_point()) v = f->get();
        else return false;
        return std::isfinite(v);
    }
    double number(const std::string &key, double lo, double hi) {
        const toml::node *n = get(key, true);
        double v = 0.0;
        if (!n) return lo;
        if (!asNumber(*n, v) || v < lo || v > hi) {
            problem(n, key, fmt::format("expected a number from {} to {}", lo, hi));
            return lo;
        }
        return v;
    }
    std::string text(const std::string &key, bool required) {
        const toml::node *n = get(key, required);
        if (!n) return "";
        if (auto s = n->as_string()) return s->get();
        problem(n, key, "expected a string");
        return "";
    }
    // An array of rows of `width` entries (0: plain numbers); each entry a number in [lo, hi].
    std::vector<std::vector<double>> rows(const std::string &key, size_t width, double lo, double hi,
                                          bool required = false) {
        std::vector<std::vector<double>> out;
        const toml::node *n = get(key, required);
        if (!n) return out;
        const auto *arr = n->as_array();
        if (!arr) {
            problem(n, key, "expected an array");
            return out;
        }
        for (const auto &el : *arr) {
            std::vector<double> row;
            const auto *inner = el.as_array();
            if (width == 0) {
                double v;
                if (asNumber(el, v) && v >= lo && v <= hi) row.push_back(v);
            } else if (inner && inner->size() == width) {
                for (const auto &x : *inner) {
                    double v;
                    if (asNumber(x, v) && v >= lo && v <= hi) row.push_back(v);
                }
            }
            if (row.size() != std::max<size_t>(width, 1)) {
                problem(&el, key,
                        width == 0 ? fmt::format("expected numbers from {} to {}", lo, hi)
                                   : fmt::format("expected rows of {} numbers from {} to {}", width, lo, hi));
                continue;
            }
            out.push_back(row);
        }
        return out;
    }
    std::vector<double> numbers(const std::string &key, double lo, double hi) {
        std::vector<double> out;
        for (const auto &r : rows(key, 0, lo, hi)) out.push_back(r[0]);
        return out;
    }
    std::vector<std::pair<double, double>> pairs(const std::string &key, double lo, double hi) {
        std::vector<std::pair<double, double>> out;
        for (const auto &r : rows(key, 2, lo, hi)) out.emplace_back(r[0], r[1]);
        return out;
    }
    std::vector<std::string> texts(const std::string &key, const std::set<std::string> &allowed) {
        std::vector<std::string> out;
        const toml::node *n = get(key, false);
        if (!n) return out;
        const auto *arr = n->as_array();
        if (!arr) {
            problem(n, key, "expected an array of strings");
            return out;
        }
        for (const auto &el : *arr) {
            const auto *s = el.as_string();
            if (!s || !allowed.count(s->get())) {
                problem(&el, key, fmt::format("expected one of: {}", fmt::join(allowed, ", ")));
                continue;
            }
            out.push_back(s->get());
        }
        return out;
    }
    const toml::table *table(const std::string &key) {
        const toml::node *n = get(key, true);
        if (!n) return nullptr;
        if (!n->as_table()) {
            problem(n, key, "expected a table");
            return nullptr;
        }
        return n->as_table();
    }
    void finish() {
        for (const auto &[k, v] : t_)
            if (!used_.count(std::string(k.str()))) problem(&v, std::string(k.str()), "unknown key");
    }
    const toml::table &raw() const { return t_; }

private:
    const toml::table &t_;
    std::string prefix_;
    const std::string &file_;
    std::vector<std::string> &problems_;
    std::set<std::string> used_;
};

std::vector<CurvePoint> readCurve(Reader &r, const std::string &key, double lo, double hi) {
    std::vector<CurvePoint> c;
    for (const auto &p : r.pairs(key, 0.0, 1e4)) c.push_back({p.first, p.second});
    bool ordered = !c.empty();
    for (size_t i = 0; i < c.size(); ++i) {
        if (i > 0 && c[i].t < c[i - 1].t) ordered = false;
        if (c[i].v < lo || c[i].v > hi) ordered = false;
    }
    if (!ordered) r.problem(r.raw().get(key), key, fmt::format("expected [time s, level pu] points in time order, "
                                                                "levels from {} to {}", lo, hi));
    return c;
}

void readStages(Reader &r, const std::string &key, std::array<ProtectionStage, 3> &stages, double lo, double hi) {
    const auto rows = r.pairs(key, 0.0, 1e6);
    if (rows.size() != 3) {
        r.problem(r.raw().get(key), key, "expected three [level, delay ms] stages");
        return;
    }
    for (size_t k = 0; k < 3; ++k) {
        if (rows[k].first < lo || rows[k].first > hi)
            r.problem(r.raw().get(key), key, fmt::format("levels from {} to {}", lo, hi));
        stages[k] = {rows[k].first, rows[k].second};
    }
}

}  // namespace

double curveMaxOver(const std::vector<CurvePoint> &c, double from, double to) {
    return curveExtreme(c, from, to, [](double a, double b) { return a > b; });
}

double curveMinOver(const std::vector<CurvePoint> &c, double from, double to) {
    return curveExtreme(c, from, to, [](double a, double b) { return a < b; });
}

double curveLevel(const std::vector<CurvePoint> &c, double t) {
    if (c.empty()) return std::nan("");
    if (t <= c.front().t) return c.front().v;
    for (size_t i = 0; i + 1 < c.size(); ++i)
        if (t > c[i].t && t <= c[i + 1].t)
            return c[i].v + (t - c[i].t) / (c[i + 1].t - c[i].t) * (c[i + 1].v - c[i].v);
    return c.back().v;
}

bool dipAboveCurve(const std::vector<CurvePoint> &uv, double residual, double duration) {
    return residual >= curveMaxOver(uv, 0.0, duration);
}

bool swellBelowCurve(const std::vector<CurvePoint> &ov, const std::vector<std::pair<double, double>> &levels) {
    double t = 0.0;
    for (const auto &[pu, dur] : levels) {
        if (pu > curveMinOver(ov, t, t + dur)) return false;
        t += dur;
    }
    return true;
}

const GridStrengthSetting *GridCodeProfile::grid(const std::string &name) const {
    for (const auto &g : grids)
        if (g.name == name) return &g;
    return nullptr;
}

double benchCaseCount(const GridCodeProfile &p) {
    const auto n = [](const auto &v) { return static_cast<double>(v.size()); };
    const double grids = n(p.grids);
    return grids * n(p.faultTypes) * n(p.residuals) * n(p.durations) + grids * n(p.doubleFaults) +
           n(p.strengthSteps) + grids * (n(p.phaseJumps) + n(p.extremePhaseJumps)) +
           grids * (n(p.rocofs) + n(p.frequencies) + (p.overVoltageSequence.empty() ? 0.0 : 1.0)) +
           n(p.activePowerSteps) + n(p.reactivePowerSteps) + n(p.reactiveModes) * n(p.voltageSteps) +
           n(p.islandingPower) +
           n(p.selfCheckStepsUs) * (1.0 + (p.frequencyResponseHz.empty() ? 0.0 : 1.0) + (p.protectionChecks.empty() ? 0.0 : 1.0) +
                                    (p.hasUnbalanced && !p.ubFaultTypes.empty() ? 1.0 : 0.0) +
                                    (p.voltageControlModes.empty() || p.voltageControlSteps.empty() ? 0.0 : 1.0)) +
           n(p.scrSweep) +
           n(p.frequencyResponseHz) + n(p.operatingPoints) + grids * n(p.partialLoadFaults) + n(p.gridChanges) +
           (p.hasReconnection ? 1.0 : 0.0) + 2.0 * n(p.protectionChecks) +
           n(p.voltageControlModes) * n(p.voltageControlSteps) + n(p.powerFactorSteps);
}

GridCodeProfile loadGridCodeProfile(const std::string &path) {
    GridCodeProfile p;
    p.file = path;
    std::vector<std::string> problems;
    std::string text;
    {
        std::ifstream in(path, std::ios::binary);
        if (!in) throw ScenarioError({fmt::format("{}:1:1: (file): cannot open the profile", path)});
        std::stringstream buf;
        buf << in.rdbuf();
        text = buf.str();
    }
    // The same reader as scenarios: the nesting is bounded before the parser recurses into it.
    const toml::table root = parseScenarioToml(text, path);
    Reader top(root, "", path, problems);
    p.name = top.text("name", true);
    if (!p.name.empty() && !isPlainName(p.name))
        top.problem(root.get("name"), "name", "expected letters, digits, '_', '-' and '.'");
    p.description = top.text("description", false);

    if (const auto *t = top.table("grids")) {
        Reader r(*t, "grids.", path, problems);
        for (const auto &[k, v] : *t) {
            const std::string name(k.str());
            r.get(name, true);
            const auto *g = v.as_table();
            if (!g || !isPlainName(name)) {
                r.problem(&v, name, "expected a table { scr = ..., x_over_r = ... } under a plain name");
                continue;
            }
            Reader gr(*g, "grids." + name + ".", path, problems);
            p.grids.push_back({name, gr.number("scr", 1.0, 1e4), gr.number("x_over_r", 0.1, 1e3)});
            gr.finish();
        }
        if (p.grids.empty()) r.problem(nullptr, "", "expected at least one grid");
    }
    if (const auto *t = top.table("ride_through")) {
        Reader r(*t, "ride_through.", path, problems);
        p.underVoltageCurve = readCurve(r, "under_voltage", 0.0, 1.0);
        p.overVoltageCurve = readCurve(r, "over_voltage", 1.0, 2.0);
        r.finish();
    }
    if (const auto *t = top.table("reactive_current")) {
        Reader r(*t, "reactive_current.", path, problems);
        p.iqGain = r.number("gain", 0.0, 100.0);
        p.iqDeadBandPu = r.number("dead_band_pu", 0.0, 1.0);
        p.iqMaxPu = r.number("max_pu", 0.0, 10.0);
        p.iqTolerancePu = r.number("tolerance_pu", 0.0, 10.0);
        p.iqReactionMs = r.number("reaction_time_ms", 0.0, 1e4);
        p.iqRiseMs = r.number("rise_time_ms", 0.0, 1e4);
        p.iqSettlingMs = r.number("settling_time_ms", 0.0, 1e4);
        p.iqFaultTypes = r.texts("fault_types", {"three_phase", "two_phase_ground", "two_phase", "single_phase"});
        r.finish();
    }
    if (const auto *t = top.table("active_power_recovery")) {
        Reader r(*t, "active_power_recovery.", path, problems);
        p.recoveryTime90 = r.number("time_to_90pct_s", 0.0, 100.0);
        r.finish();
    }
    if (const auto *t = top.table("frequency")) {
        Reader r(*t, "frequency.", path, problems);
        const auto range = r.numbers("continuous_hz", 1.0, 1000.0);
        if (range.size() != 2 || range[0] >= range[1])
            r.problem(t->get("continuous_hz"), "continuous_hz", "expected [lowest Hz, highest Hz]");
        else
            p.continuousMinHz = range[0], p.continuousMaxHz = range[1];
        p.rocofHzPerS = r.number("rocof_hz_per_s", 0.0, 100.0);
        r.finish();
    }
    if (const auto *t = top.table("setpoint_steps")) {
        Reader r(*t, "setpoint_steps.", path, problems);
        p.stepRise = r.number("rise_time_s", 0.0, 100.0);
        p.stepSettling = r.number("settling_time_s", 0.0, 100.0);
        p.stepOvershootPct = r.number("overshoot_pct", 0.0, 1000.0);
        p.stepFinalErrorPct = r.number("final_error_pct", 0.0, 100.0);
        r.finish();
    }
    if (const auto *t = top.table("protection")) {
        Reader r(*t, "protection.", path, problems);
        auto &c = p.protection;
        readStages(r, "under_voltage", c.underVoltage, 0.0, 1.0);
        readStages(r, "over_voltage", c.overVoltage, 1.0, 2.0);
        readStages(r, "under_frequency", c.underFrequency, 0.0, 10.0);
        readStages(r, "over_frequency", c.overFrequency, 0.0, 10.0);
        c.lvrtThreshold = r.number("lvrt_threshold_pu", 0.25, 1.0);
        c.hvrtThreshold = r.number("hvrt_threshold_pu", 1.0, 2.0);
        r.finish();
    }
    if (const auto *t = top.table("cases")) {
        Reader r(*t, "cases.", path, problems);
        p.faultTypes = r.texts("fault_types", {"three_phase", "two_phase_ground", "two_phase", "single_phase"});
        p.residuals = r.numbers("residual_pu", 0.0, 1.0);
        p.durations = r.numbers("durations_s", 0.001, 100.0);
        for (const auto &d : r.rows("double_faults", 5, 0.0, 100.0))
            p.doubleFaults.push_back({d[0], d[1], d[2], d[3], d[4]});
        if (const toml::node *n = r.get("strength_steps", false)) {
            const auto *arr = n->as_array();
            for (size_t i = 0; arr && i < arr->size(); ++i) {
                const auto *row = (*arr)[i].as_array();
                double v[3];
                bool ok = row && row->size() == 5 && (*row)[3].is_string() && (*row)[4].is_string();
                for (int k = 0; ok && k < 3; ++k) ok = Reader::asNumber((*row)[k], v[k]) && v[k] >= 0.0;
                if (ok) p.strengthSteps.push_back({v[0], v[1], v[2], *(*row)[3].value<std::string>(),
                                                   *(*row)[4].value<std::string>()});
                else r.problem(&(*arr)[i], "strength_steps",
                               "expected [residual pu, duration s, step after s, from grid, to grid]");
            }
            if (!arr) r.problem(n, "strength_steps", "expected an array");
        }
        p.phaseJumps = r.numbers("phase_jumps_deg", -180.0, 180.0);
        p.extremePhaseJumps = r.numbers("extreme_phase_jumps_deg", -180.0, 180.0);
        p.rocofs = r.numbers("rocof_hz_per_s", -100.0, 100.0);
        p.overVoltageSequence = r.pairs("over_voltage_sequence", 0.0, 100.0);
        p.frequencies = r.numbers("frequencies_hz", 40.0, 70.0);
        p.activePowerSteps = r.pairs("active_power_steps", -1.0, 1.0);
        p.reactivePowerSteps = r.pairs("reactive_power_steps", -1.0, 1.0);
        p.voltageSteps = r.numbers("voltage_steps_pu", 0.0, 2.0);
        p.reactiveModes = r.numbers("reactive_modes", 0.0, 4.0);
        p.islandingPower = r.numbers("anti_islanding_power", 0.01, 1.0);
        p.selfCheckStepsUs = r.numbers("self_check_steps_us", 1.0, 1000.0);
        p.frequencyResponseHz = r.numbers("frequency_response_hz", 40.0, 70.0);
        p.frPartialPu = r.raw().get("frequency_response_partial_pu") ? r.number("frequency_response_partial_pu", 0.0, 1.0)
                                                                      : 0.5;
        {
            std::set<std::string> stages;
            for (const char *k : {"under_voltage", "over_voltage", "under_frequency", "over_frequency"})
                for (int i = 1; i <= 3; ++i) stages.insert(fmt::format("{}.{}", k, i));
            p.protectionChecks = r.texts("protection_checks", stages);
        }
        p.operatingPoints = r.pairs("operating_points", -1.0, 1.0);
        for (const auto &row : r.rows("partial_load_faults", 3, 0.0, 100.0)) {
            if (row[0] > 1.0 || row[1] > 1.0)
                r.problem(t->get("partial_load_faults"), "partial_load_faults",
                          "expected [active power pu up to 1, residual pu up to 1, duration s]");
            p.partialLoadFaults.push_back({row[0], row[1], row[2]});
        }
        if (const toml::node *n = r.get("grid_changes", false)) {
            const auto *arr = n->as_array();
            for (size_t i = 0; arr && i < arr->size(); ++i) {
                const auto *row = (*arr)[i].as_array();
                if (row && row->size() == 2 && (*row)[0].is_string() && (*row)[1].is_string())
                    p.gridChanges.emplace_back(*(*row)[0].value<std::string>(), *(*row)[1].value<std::string>());
                else
                    r.problem(&(*arr)[i], "grid_changes", "expected [from grid, to grid]");
            }
            if (!arr) r.problem(n, "grid_changes", "expected an array");
        }
        p.voltageControlSteps = r.numbers("voltage_control_steps_pu", 0.5, 1.5);
        p.voltageControlModes = r.numbers("voltage_control_modes", 2.0, 4.0);
        for (double m : p.voltageControlModes)
            if (m != 2.0 && m != 4.0)
                r.problem(t->get("voltage_control_modes"), "voltage_control_modes",
                          "expected 2 (Q(U)) or 4 (voltage droop)");
        p.powerFactorSteps = r.pairs("power_factor_steps", -100.0, 100.0);
        p.scrSweep = r.numbers("scr_sweep", 0.5, 1000.0);
        if (r.raw().get("scr_sweep_x_over_r")) p.scrSweepXOverR = r.number("scr_sweep_x_over_r", 0.1, 1000.0);
        const auto sc = r.numbers("self_check_fault", 0.0, 100.0);
        if (sc.size() == 2) p.selfCheckResidual = sc[0], p.selfCheckDuration = sc[1];
        else if (r.raw().get("self_check_fault"))
            r.problem(t->get("self_check_fault"), "self_check_fault", "expected [residual pu, duration s]");
        r.finish();
        for (const auto &s : p.strengthSteps)
            for (const auto &g : {s.from, s.to})
                if (!p.grid(g)) r.problem(t->get("strength_steps"), "strength_steps", "no grid \"" + g + "\" in [grids]");
        for (const auto &[from, to] : p.gridChanges)
            for (const auto &g : {from, to})
                if (!p.grid(g)) r.problem(t->get("grid_changes"), "grid_changes", "no grid \"" + g + "\" in [grids]");
    }
    if (const auto *t = top.table("anti_islanding")) {
        Reader r(*t, "anti_islanding.", path, problems);
        p.islandQualityFactor = r.number("quality_factor", 0.01, 100.0);
        p.islandBalancePct = r.number("balance_pct", 0.0, 100.0);
        p.islandLimitS = r.number("limit_s", 0.0, 100.0);
        p.islandCurrentPu = r.number("current_threshold_pu", 0.0, 1.0);
        r.finish();
    }
    if (const auto *t = top.table("self_check")) {
        Reader r(*t, "self_check.", path, problems);
        p.selfCheckMaePu = r.number("mae_pu", 0.0, 10.0);
        r.finish();
    }
    // Tables a profile may leave out (its cases of that kind are then not judged).
    auto optional = [&](const char *key) -> const toml::table * {
        return root.get(key) ? top.table(key) : (top.get(key, false), nullptr);
    };
    if (const auto *t = optional("frequency_response")) {
        Reader r(*t, "frequency_response.", path, problems);
        p.hasFrequencyResponse = true;
        const auto band = r.numbers("band_hz", 1.0, 1000.0);
        if (band.size() != 2 || band[0] > band[1])
            r.problem(t->get("band_hz"), "band_hz", "expected [lowest Hz, highest Hz] without response");
        else
            p.frLowHz = band[0], p.frHighHz = band[1];
        p.frDroopPct = r.number("droop_pct", 0.1, 100.0);
        p.frTolerancePct = r.number("tolerance_pct", 0.0, 100.0);
        p.frHoldS = r.number("judged_over_s", 0.1, 100.0);
        p.frSource = r.text("source", false);
        r.finish();
    }
    if (const auto *t = optional("protection_accuracy")) {
        Reader r(*t, "protection_accuracy.", path, problems);
        p.hasProtectionAccuracy = true;
        p.paTimeTolMs = r.number("time_tolerance_ms", 0.0, 1e5);
        p.paLevelMargin = r.number("level_margin", 0.001, 1.0);
        p.paOvMarginMs = r.number("over_voltage_margin_ms", -1e5, 1e5);
        p.paSource = r.text("source", false);
        r.finish();
    }
    if (const auto *t = optional("unbalanced_current")) {
        Reader r(*t, "unbalanced_current.", path, problems);
        p.hasUnbalanced = true;
        p.ubPositiveGain = r.number("positive_gain", 0.0, 100.0);
        p.ubNegativeGain = r.number("negative_gain", 0.0, 100.0);
        p.ubTolerancePu = r.number("tolerance_pu", 0.0, 10.0);
        p.ubFaultTypes = r.texts("fault_types", {"two_phase_ground", "two_phase", "single_phase"});
        p.ubSource = r.text("source", false);
        r.finish();
    }
    if (const auto *t = optional("reconnection")) {
        Reader r(*t, "reconnection.", path, problems);
        p.hasReconnection = true;
        p.rcTripHz = r.number("frequency_hz", 40.0, 70.0);
        p.rcHoldS = r.number("hold_s", 0.01, 100.0);
        p.rcMinDelayS = r.number("min_delay_s", 0.0, 1e4);
        p.rcMaxDelayS = r.number("max_delay_s", 0.0, 1e4);
        p.rcMaxRampPctPerS = r.number("max_ramp_pct_per_s", 0.0, 1e4);
        p.rcObserveS = r.number("observe_s", 1.0, 1000.0);
        p.rcSource = r.text("source", false);
        r.finish();
    }
    if (const auto *t = optional("flat_start")) {
        Reader r(*t, "flat_start.", path, problems);
        p.hasFlatStart = true;
        p.flatBandPct = r.number("band_pct", 0.0, 100.0);
        p.flatFromS = r.number("from_s", 0.5, 2.7);
        r.finish();
    }
    if (const auto *t = optional("oscillations")) {
        Reader r(*t, "oscillations.", path, problems);
        p.hasOscillations = true;
        p.minDamping = r.number("min_damping_ratio", 0.0, 1.0);
        p.dampingAmplitudePct = r.number("amplitude_pct", 0.0, 100.0);
        p.oscillationSource = r.text("source", false);
        r.finish();
    }
    if (const auto *t = optional("voltage_control")) {
        Reader r(*t, "voltage_control.", path, problems);
        p.hasVoltageControl = true;
        p.vcSlopePct = r.number("slope_pct", 0.1, 100.0);
        p.vcDeadBandPu = r.number("dead_band_pu", 0.0, 0.5);
        p.vcMaxQPu = r.number("max_q_pu", 0.0, 1.0);
        p.vcRiseS = r.number("rise_time_s", 0.0, 100.0);
        p.vcSettlingS = r.number("settling_time_s", 0.0, 100.0);
        p.vcTolerancePct = r.number("tolerance_pct", 0.0, 100.0);
        p.vcSource = r.text("source", false);
        r.finish();
    }
    if (!p.voltageControlSteps.empty() && !p.voltageControlModes.empty() && !p.hasVoltageControl)
        problems.push_back(fmt::format("{}:1:1: cases.voltage_control_steps_pu: expected a [voltage_control] table", path));
    if (!p.frequencyResponseHz.empty() && !p.hasFrequencyResponse)
        problems.push_back(fmt::format("{}:1:1: cases.frequency_response_hz: expected a [frequency_response] table", path));
    if (!p.protectionChecks.empty() && !p.hasProtectionAccuracy)
        problems.push_back(fmt::format("{}:1:1: cases.protection_checks: expected a [protection_accuracy] table", path));
    top.finish();
    if (problems.empty()) {
        const double cases = benchCaseCount(p);
        if (cases > static_cast<double>(kMaxBenchCases)) {
            const toml::node *n = root.get("cases");
            const auto &src = n ? n->source() : root.source();
            problems.push_back(fmt::format("{}:{}:{}: cases: the profile makes {:.0f} study cases; expected at most {}",
                                           path, src.begin.line, src.begin.column, cases, kMaxBenchCases));
        }
    }
    if (!problems.empty()) throw ScenarioError(problems);
    return p;
}

}  // namespace qm47host
