#include "output/grid_bench_report.h"
#include "output/waveform_view.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>

namespace fs = std::filesystem;
using nlohmann::json;

namespace qm47host {

namespace {

std::string esc(const std::string &s) {
    std::string o;
    for (char c : s) {
        switch (c) {
            case '<': o += "&lt;"; break;
            case '>': o += "&gt;"; break;
            case '&': o += "&amp;"; break;
            case '"': o += "&quot;"; break;
            default: o += c;
        }
    }
    return o;
}

std::string num(const json &j, const char *key, const char *unit = "") {
    if (!j.contains(key) || !j[key].is_number()) return "-";
    return fmt::format("{:g}{}", j[key].get<double>(), unit);
}

const char *kStyle = R"(
#grid-bench table.matrix td{text-align:center;width:9em;max-width:9em}
#grid-bench td.held{background:#c8f0c8}#grid-bench td.failed{background:#f6c0c0}#grid-bench td.allowed{background:#ddd}
#grid-bench td.failed small{display:block;color:#700}#grid-bench .matrices{display:flex;flex-wrap:wrap;gap:1em}
#grid-bench .matrices>div{border:1px solid #ccc;padding:.4em}#grid-bench h4{margin:.2em 0}
#grid-bench svg{background:#fff;border:1px solid #ccc;margin:.3em}
#grid-bench .verdict{font-size:1.25em;font-weight:bold;padding:.3em .6em;display:inline-block}
#grid-bench .verdict.held{background:#c8f0c8}#grid-bench .verdict.failed{background:#f6c0c0}
#grid-bench .legend span{display:inline-block;padding:0 .6em;margin-right:.4em;border:1px solid #aaa}
#grid-bench span.held{background:#c8f0c8}#grid-bench span.failed{background:#f6c0c0}#grid-bench span.allowed{background:#ddd}
#grid-bench ul.why li{margin:.15em 0}#grid-bench td.warn,#grid-bench li.warn{color:#850}
)";

// Plain words with units for the figures' keys (the keys stay in grid_bench_verdicts.json).
const std::map<std::string, std::string> kFigureWords{
    {"trip", "trip (flag)"},
    {"trip_after_s", "trip after the event (s)"},
    {"u_dip_pu", "voltage in the dip (pu)"},
    {"iq_level_pu", "reactive current in the dip (pu)"},
    {"iq_required_pu", "reactive current required (pu)"},
    {"iq_reaction_ms", "reactive current reaction (ms)"},
    {"iq_rise_ms", "reactive current rise (ms)"},
    {"iq_settling_ms", "reactive current settling (ms)"},
    {"p_recovery_s", "active power back to 90 % (s)"},
    {"u_ll_max_pu", "largest line-to-line voltage (pu)"},
    {"ov_margin_ms", "margin to an over-voltage stage (ms)"},
    {"ov_margin_stage", "over-voltage stage closest"},
    {"damping_ratio", "damping ratio of the fitted mode"},
    {"mode_hz", "frequency of the fitted mode (Hz)"},
    {"cap_min_v", "lowest DC capacitor voltage (V)"},
    {"np_deviation_max_v", "largest midpoint deviation (V)"},
    {"i_peak_pu", "peak converter current (pu)"},
    {"ride_through_entries", "ride-through entries"},
    {"signal", "signal"},
    {"initial", "initial value"},
    {"target", "target"},
    {"reaction_s", "reaction (s)"},
    {"rise_s", "rise (s)"},
    {"settling_s", "settling (s)"},
    {"overshoot_pct", "overshoot (%)"},
    {"final_error_pct", "final error (% of rated)"},
    {"run_on_s", "run-on after islanding (s)"},
    {"p_mismatch_pct", "load P mismatch (%)"},
    {"q_mismatch_pct", "load Q mismatch (%)"},
    {"f_hz", "frequency held (Hz)"},
    {"p_before_kw", "P before (kW)"},
    {"p_kw", "P measured (kW)"},
    {"p_required_kw", "P the droop line asks (kW)"},
    {"p_deviation_pct", "P off the line (% of rated)"},
    {"p_tolerance_pct", "tolerance (% of rated)"},
    {"provided", "function provided"},
    {"level", "stage level (pu or Hz)"},
    {"delay_ms", "stage delay (ms)"},
    {"measured_extreme", "measured extreme (pu or Hz)"},
    {"expected_stage", "stage that should trip"},
    {"expected_trip_after_s", "trip expected after the event (s)"},
    {"time_error_ms", "trip time error (ms)"},
    {"time_tolerance_ms", "time tolerance (ms)"},
    {"kind_verdict", "verdict of the repeated case"},
    {"kind_verdict_at_smallest_step", "its verdict at the smallest step"},
    {"mae_p_kw", "P mean abs. difference (pu)"},
    {"mae_q_kvar", "Q mean abs. difference (pu)"},
    {"mae_i_react_pu", "reactive current mean abs. difference (pu)"},
    {"p_flat_dev_pct", "P swing about its mean (% of rated)"},
    {"q_flat_dev_pct", "Q swing about its mean (% of rated)"},
    {"p_final_error_pct", "P final error (% of rated)"},
    {"q_final_error_pct", "Q final error (% of rated)"},
    {"p_settling_s", "P back within 2 % (s)"},
    {"u1_dip_pu", "positive-sequence voltage in the dip (pu)"},
    {"u2_dip_pu", "negative-sequence voltage in the dip (pu)"},
    {"iq1_pu", "positive-sequence reactive current (pu, supplied)"},
    {"iq1_required_pu", "positive-sequence reactive current required (pu)"},
    {"iq2_pu", "negative-sequence reactive current (pu, supplied; absorbed < 0)"},
    {"iq2_required_pu", "negative-sequence reactive current required (pu, at most)"},
    {"i2_pu", "negative-sequence current (pu)"},
    {"reconnect_delay_s", "reconnected after the grid came back (s)"},
    {"p_back_90pct_s", "P back to 90 % after reconnecting (s)"},
    {"ramp_pct_per_s", "P ramp (% of rated per s)"},
};

std::string words(const std::string &key) {
    const auto it = kFigureWords.find(key);
    return it == kFigureWords.end() ? key : it->second;
}

// A figure's value as a reviewer reads it: null is "none" for a trip, "-" otherwise.
std::string valueText(const std::string &key, const json &v) {
    if (v.is_null()) return key == "trip" || key == "trip_after_s" ? "none" : "-";
    if (v.is_string()) return v.get<std::string>();
    if (v.is_boolean()) return v.get<bool>() ? "yes" : "no";
    if (v.is_number()) return fmt::format("{:g}", v.get<double>());
    return v.dump();
}

const std::map<std::string, std::string> kFamilyWords{
    {"fault", "faults"},
    {"double_fault", "double faults and restrikes"},
    {"strength_step", "grid-strength steps in a fault"},
    {"phase_jump", "phase jumps"},
    {"rocof", "frequency ramps (RoCoF)"},
    {"frequency", "frequency excursions"},
    {"over_voltage", "over-voltage sequences"},
    {"frequency_response", "active-power response to frequency"},
    {"protection", "protection accuracy"},
    {"step", "setpoint and voltage steps"},
    {"anti_islanding", "anti-islanding"},
    {"self_check", "model self-checks"},
    {"operating_point", "operating points (flat start)"},
    {"partial_load_fault", "faults at partial load"},
    {"grid_change", "grid-strength changes without a fault"},
    {"reconnection", "reconnection after a trip"},
    {"voltage_control", "voltage control (Q(U), droop) after voltage steps"},
    {"scr_sweep", "SCR sweep at rated power"},
};

std::string familyWords(const std::string &f) {
    const auto it = kFamilyWords.find(f);
    return it == kFamilyWords.end() ? f : it->second;
}

// Time ticks for a span: about six at 1, 2 or 5 times a power of ten.
std::vector<double> timeTicks(double t0, double t1) {
    std::vector<double> out;
    if (!(t1 > t0)) return out;
    const double raw = (t1 - t0) / 6.0, mag = std::pow(10.0, std::floor(std::log10(raw)));
    const double step = raw / mag < 1.5 ? mag : raw / mag < 3.5 ? 2 * mag : raw / mag < 7.5 ? 5 * mag : 10 * mag;
    for (double k = std::ceil(t0 / step - 1e-9); k * step <= t1 + 1e-9; k += 1.0) out.push_back(k * step + 0.0);
    return out;
}

// The reactive current a fault case is judged against: (time, pu) points, empty when none.
std::vector<std::pair<double, double>> requiredCurrent(const json &plot) {
    std::vector<std::pair<double, double>> pts;
    for (const auto &p : plot.value("iq_required", json::array()))
        if (p.is_array() && p.size() == 2 && p[0].is_number() && p[1].is_number())
            pts.push_back({p[0].get<double>(), p[1].get<double>()});
    return pts;
}

// Voltage against the ride-through curve above, reactive current and the current required
// below, on one time axis with its ticks.
std::string curvePlot(const json &plot) {
    if (!plot.is_object() || !plot.contains("t") || plot["t"].empty()) return "<p>no data</p>";
    const auto &t = plot["t"];
    const double t0 = t.front().get<double>(), t1 = t.back().get<double>();
    const double w = 520, h = 130, left = 40, gap = 30;
    auto x = [&](double tt) { return left + (tt - t0) / (t1 - t0) * (w - left - 10); };
    const auto required = requiredCurrent(plot);
    double iqMax = 1.2, iqMin = 0.0;
    for (const auto &v : plot["iq"])
        if (v.is_number()) iqMax = std::max(iqMax, v.get<double>()), iqMin = std::min(iqMin, v.get<double>());
    for (const auto &p : required) iqMax = std::max(iqMax, p.second);
    auto yu = [&](double u) { return 10 + (1.2 - std::clamp(u, 0.0, 1.2)) / 1.2 * h; };
    auto yi = [&](double i) { return 10 + h + gap + (iqMax - i) / (iqMax - iqMin) * h; };
    const double bottom = 10 + 2 * h + gap;
    std::ostringstream o;
    o << fmt::format("<svg width=\"{}\" height=\"{}\" viewBox=\"0 0 {} {}\" role=\"img\">", w, bottom + 40, w,
                     bottom + 40);
    // Axes and labels.
    for (double u : {0.0, 0.5, 1.0})
        o << fmt::format("<line x1=\"{0}\" x2=\"{1}\" y1=\"{2:.1f}\" y2=\"{2:.1f}\" stroke=\"#eee\"/><text x=\"2\" "
                         "y=\"{3:.1f}\" font-size=\"10\">{4:g}</text>",
                         left, w - 10, yu(u), yu(u) + 3, u);
    for (double i : {0.0, 0.5, 1.0})
        if (i <= iqMax && i >= iqMin)
            o << fmt::format("<line x1=\"{0}\" x2=\"{1}\" y1=\"{2:.1f}\" y2=\"{2:.1f}\" stroke=\"#eee\"/><text "
                             "x=\"2\" y=\"{3:.1f}\" font-size=\"10\">{4:g}</text>",
                             left, w - 10, yi(i), yi(i) + 3, i);
    // Time ticks under both panels, the grid lines through them.
    for (const double tk : timeTicks(t0, t1))
        o << fmt::format("<line class=\"tick\" x1=\"{0:.1f}\" x2=\"{0:.1f}\" y1=\"10\" y2=\"{1:.1f}\" stroke=\"#f0f0f0\"/>"
                         "<line x1=\"{0:.1f}\" x2=\"{0:.1f}\" y1=\"{1:.1f}\" y2=\"{2:.1f}\" stroke=\"#666\"/>"
                         "<text x=\"{0:.1f}\" y=\"{3:.1f}\" font-size=\"10\" text-anchor=\"middle\">{4:g}</text>",
                         x(tk), bottom, bottom + 4, bottom + 14, tk);
    o << fmt::format("<text x=\"{}\" y=\"20\" font-size=\"11\">U pos. seq. (pu) and ride-through curve (red, dashed: "
                     "stay connected above)</text>",
                     left + 5)
      << fmt::format("<text x=\"{}\" y=\"{}\" font-size=\"11\">reactive current (pu){}</text>", left + 5, h + gap + 20,
                     required.empty() ? "" : " and the current required (orange, dashed)")
      << fmt::format("<text x=\"{}\" y=\"{}\" font-size=\"10\">time after fault inception (s)</text>", left,
                     bottom + 30);
    // The curve up to the fault's clearance (the judge clips it).
    std::string pts;
    for (const auto &p : plot.value("curve", json::array()))
        pts += fmt::format("{:.1f},{:.1f} ", x(p[0].get<double>()), yu(p[1].get<double>()));
    o << "<polyline fill=\"none\" stroke=\"#c00\" stroke-width=\"2\" stroke-dasharray=\"5 3\" points=\"" << pts << "\"/>";
    if (!required.empty()) {
        std::string rp;
        for (const auto &p : required) rp += fmt::format("{:.1f},{:.1f} ", x(p.first), yi(p.second));
        o << "<polyline class=\"required\" fill=\"none\" stroke=\"#d06000\" stroke-width=\"2\" stroke-dasharray=\"5 3\" "
             "points=\""
          << rp << "\"/>";
    }
    std::string pu, pi;
    for (size_t k = 0; k < t.size(); ++k) {
        const double tt = t[k].get<double>();
        if (plot["u"][k].is_number()) pu += fmt::format("{:.1f},{:.1f} ", x(tt), yu(plot["u"][k].get<double>()));
        if (plot["iq"][k].is_number()) pi += fmt::format("{:.1f},{:.1f} ", x(tt), yi(plot["iq"][k].get<double>()));
    }
    o << "<polyline fill=\"none\" stroke=\"#036\" points=\"" << pu << "\"/>"
      << "<polyline fill=\"none\" stroke=\"#070\" points=\"" << pi << "\"/>";
    o << fmt::format("<line x1=\"{0:.1f}\" x2=\"{0:.1f}\" y1=\"10\" y2=\"{1}\" stroke=\"#999\"/>", x(0.0), bottom);
    o << "</svg>";
    return o.str();
}

std::string cell(const json &c) {
    const std::string st = c.value("status", "");
    std::string text = st == "held" ? "held" : st == "failed" ? "failed" : "not judged";
    std::string detail = c.value("note", "");
    std::vector<std::string> reasons = c.value("reasons", std::vector<std::string>{});
    std::string title = fmt::format("{}", fmt::join(reasons, "; "));
    std::string body = fmt::format("<a href=\"#bench-{0}\">{1}</a>", esc(c.value("name", "")), text);
    if (st == "failed" && !reasons.empty()) body += "<small>" + esc(reasons.front()) + "</small>";
    else if (!detail.empty()) body += "<br><small>" + esc(detail) + "</small>";
    const auto warnings = c.value("warnings", std::vector<std::string>{});
    if (!warnings.empty()) {
        body += "<br><small class=\"warn\">&#9888; " + esc(warnings.front()) + "</small>";
        title += (title.empty() ? "" : "; ") + fmt::format("{}", fmt::join(warnings, "; "));
    }
    return fmt::format("<td class=\"{}\" title=\"{}\">{}</td>", st, esc(title), body);
}

}  // namespace

std::string gridBenchSection(const std::string &dir) {
    const fs::path file = fs::path(dir) / "grid_bench_verdicts.json";
    if (!fs::exists(file)) return "";
    json v;
    try {
        std::ifstream in(file);
        v = json::parse(in);
        if (!v.at("cases").is_array()) throw std::runtime_error("cases is not a list");
    } catch (const std::exception &e) {
        return "<section id=\"grid-bench\"><h2>Grid bench</h2><p>grid_bench_verdicts.json cannot be read: " +
               esc(e.what()) + "</p></section>\n";
    }
    std::ostringstream o;
    const auto &counts = v.value("counts", json::object());
    o << "<style>" << kStyle << "</style>\n<section id=\"grid-bench\">\n";
    const size_t held = counts.value("held", 0), failed = counts.value("failed", 0), notJudged = counts.value("allowed", 0);
    const bool allHeld = v.value("all_held", false);
    // The page's one verdict: the requirements of the profile.
    o << fmt::format("<h2>Grid bench: {}</h2>\n<p class=\"verdict {}\" id=\"bench-verdict\">{}: {} held, {} "
                     "failed, {} not judged</p>\n",
                     esc(v.value("profile", "")), allHeld ? "held" : "failed",
                     allHeld ? "Every requirement held" : "Requirements not met", held, failed, notJudged);
    o << fmt::format("<p class=\"summary\">{} cases of the profile {} ({} simulated s). Library version <b "
                     "id=\"library-version\">{}</b> ({}).</p>\n",
                     v["cases"].size(), esc(v.value("profile_file", "")), num(v, "simulated_s"),
                     esc(v.value("library_version", "")), esc(v.value("library", "")));
    // What fails and why, a line per kind of case; then the limits reached.
    std::vector<std::string> kinds;
    std::map<std::string, std::vector<const json *>> failedOf, warnedOf;
    std::map<std::string, size_t> totalOf;
    for (const auto &c : v["cases"]) {
        const std::string f = c.value("family", "");
        if (!totalOf.count(f)) kinds.push_back(f);
        ++totalOf[f];
        if (c.value("status", "") == "failed") failedOf[f].push_back(&c);
        if (!c.value("warnings", std::vector<std::string>{}).empty()) warnedOf[f].push_back(&c);
    }
    if (failed > 0) {
        o << "<h3>What fails and why</h3>\n<ul class=\"why\">\n";
        for (const auto &f : kinds) {
            const auto &list = failedOf[f];
            if (list.empty()) continue;
            // The reasons as they come, each with the cases giving it (numbers stripped, so that
            // one cause across many cases reads as one line).
            std::map<std::string, size_t> causes;
            std::map<std::string, std::pair<std::string, std::string>> example;  // a reason as written, its case
            std::vector<std::string> order;
            for (const json *c : list)
                for (const auto &r : c->value("reasons", std::vector<std::string>{})) {
                    std::string k;
                    for (char ch : r) {
                        if ((ch >= '0' && ch <= '9') || ch == '.' || ch == '+' || ch == '-') {
                            if (k.empty() || k.back() != '#') k += '#';
                        } else {
                            k += ch;
                        }
                    }
                    if (!causes.count(k)) order.push_back(k), example[k] = {r, c->value("name", "")};
                    ++causes[k];
                }
            std::stable_sort(order.begin(), order.end(),
                             [&](const std::string &x, const std::string &y) { return causes[x] > causes[y]; });
            o << fmt::format("<li><b>{}</b>: {} of {} cases failed:<ul>", esc(familyWords(f)), list.size(), totalOf[f]);
            for (size_t k = 0; k < order.size() && k < 3; ++k) {
                const auto &[text, name] = example[order[k]];
                o << fmt::format("<li>{} case{}, e.g. <a href=\"#bench-{}\">{}</a>: {}</li>", causes[order[k]],
                                 causes[order[k]] == 1 ? "" : "s", esc(name), esc(name), esc(text));
            }
            if (order.size() > 3) o << fmt::format("<li>and {} more kinds of reason</li>", order.size() - 3);
            o << "</ul></li>\n";
        }
        if (v.contains("two_instances") && !v["two_instances"].value("held", false))
            o << "<li><b>two instances in one process</b>: " << esc(v["two_instances"].value("text", "")) << "</li>\n";
        o << "</ul>\n";
    }
    size_t warnedCases = 0;
    for (const auto &[f, list] : warnedOf) warnedCases += list.size();
    if (warnedCases > 0) {
        o << fmt::format("<h3>Limits reached</h3>\n<p>{} cases reached a limit of the unit (whatever their verdict):</p>"
                         "\n<ul class=\"why\">\n", warnedCases);
        for (const auto &f : kinds) {
            const auto &list = warnedOf[f];
            if (list.empty()) continue;
            o << fmt::format("<li class=\"warn\"><b>{}</b>: {} cases; e.g. <a href=\"#bench-{}\">{}</a>: {}</li>\n",
                             esc(familyWords(f)), list.size(), esc(list.front()->value("name", "")),
                             esc(list.front()->value("name", "")),
                             esc(fmt::format("{}", fmt::join(list.front()->value("warnings", std::vector<std::string>{}), "; "))));
        }
        o << "</ul>\n";
    }
    o << "<p class=\"legend\">Colours: <span class=\"held\">held</span> the requirement held; <span "
         "class=\"failed\">failed</span> it failed (the reason under the cell); <span class=\"allowed\">not "
         "judged</span> below the ride-through curve or outside the required range, where a trip is allowed (whether "
         "it tripped under the cell). &#9888; marks a limit the unit reached.</p>\n";

    // Fault matrices: per fault type and grid, residual voltage x duration.
    std::vector<std::pair<std::string, std::string>> groups;
    std::map<std::pair<std::string, std::string>, std::map<double, std::map<double, const json *>>> matrix;
    std::set<double> durations;
    for (const auto &c : v["cases"]) {
        if (c.value("family", "") != "fault") continue;
        const auto &m = c["meta"];
        const auto key = std::make_pair(m.value("type", ""), m.value("grid", ""));
        if (!matrix.count(key)) groups.push_back(key);
        matrix[key][m.value("residual", 0.0)][m.value("fault_duration", 0.0)] = &c;
        durations.insert(m.value("fault_duration", 0.0));
    }
    if (!groups.empty()) o << "<h3>Faults: ride-through, reactive current, recovery, damping</h3>\n";
    o << "<div class=\"matrices\">\n";
    for (const auto &key : groups) {
        o << fmt::format("<div><h4>{} fault, {} grid</h4><table class=\"matrix\"><tr><th>residual voltage (pu) \\ "
                         "fault duration (s)</th>",
                         esc(key.first), esc(key.second));
        for (double d : durations) o << fmt::format("<th>{:g} s</th>", d);
        o << "</tr>\n";
        const auto &rows = matrix[key];
        for (auto it = rows.rbegin(); it != rows.rend(); ++it) {
            o << fmt::format("<tr><th>{:g} pu</th>", it->first);
            for (double d : durations) {
                const auto c = it->second.find(d);
                o << (c == it->second.end() ? std::string("<td>-</td>") : cell(*c->second));
            }
            o << "</tr>\n";
        }
        o << "</table></div>\n";
    }
    o << "</div>\n";

    // One table per kind: each requirement's figure beside its limit.
    const json limits = v.value("limits", json::object());
    auto limitText = [&](const char *k, const char *unit) {
        return limits.contains(k) && limits[k].is_number() ? fmt::format("{:g}{}", limits[k].get<double>(), unit)
                                                            : std::string("-");
    };
    struct Column {
        const char *key, *head;
    };
    auto table = [&](const std::string &title, const std::set<std::string> &families, const std::vector<Column> &cols,
                     const std::function<bool(const json &)> &keep = nullptr) {
        auto in = [&](const json &c) { return families.count(c.value("family", "")) && (!keep || keep(c)); };
        bool any = false;
        for (const auto &c : v["cases"]) any = any || in(c);
        if (!any) return;
        o << "<h3>" << esc(title) << "</h3>\n<table><tr><th>case</th>";
        for (const auto &col : cols) o << "<th>" << esc(col.head) << "</th>";
        o << "<th>verdict</th></tr>\n";
        for (const auto &c : v["cases"]) {
            if (!in(c)) continue;
            const auto &f = c["figures"];
            o << "<tr><td title=\"" << esc(c.value("title", "")) << "\">" << esc(c.value("name", "")) << "</td>";
            for (const auto &col : cols)
                o << "<td>" << esc(f.contains(col.key) ? valueText(col.key, f[col.key]) : std::string("-")) << "</td>";
            o << cell(c) << "</tr>\n";
        }
        o << "</table>\n";
    };
    table(fmt::format("Fault figures (limits: recovery {}, damping ratio at least {}, over-voltage margin at least {})",
                      limitText("recovery_s", " s"), limitText("min_damping_ratio", ""),
                      limitText("over_voltage_margin_ms", " ms")),
          {"fault", "double_fault", "strength_step", "partial_load_fault"},
          {{"u_dip_pu", "voltage in the dip (pu)"},
           {"iq_level_pu", "reactive current (pu)"},
           {"iq_required_pu", "required (pu)"},
           {"p_recovery_s", "P back to 90 % (s)"},
           {"damping_ratio", "damping ratio"},
           {"mode_hz", "mode (Hz)"},
           {"u_ll_max_pu", "largest line voltage (pu)"},
           {"ov_margin_ms", "over-voltage margin (ms)"},
           {"trip", "trip"}});
    table(fmt::format("Unbalanced faults: sequence currents (positive gain {}, negative gain {}, tolerance {})",
                      limitText("positive_gain", ""), limitText("negative_gain", ""),
                      limitText("unbalanced_tolerance_pu", " pu")),
          {"fault", "partial_load_fault"},
          {{"u1_dip_pu", "U1 (pu)"},
           {"u2_dip_pu", "U2 (pu)"},
           {"iq1_pu", "Iq1 (pu)"},
           {"iq1_required_pu", "Iq1 required (pu)"},
           {"iq2_pu", "Iq2 (pu, absorbed < 0)"},
           {"iq2_required_pu", "Iq2 required (pu, at most)"},
           {"i2_pu", "I2 (pu)"}},
          [](const json &c) { return c["figures"].contains("u2_dip_pu"); });
    table(fmt::format("Active-power response to frequency (droop {} %, no response in {} Hz, tolerance {} of rated)",
                      limitText("droop_pct", ""), limits.contains("band_hz") ? limits["band_hz"].dump() : "-",
                      limitText("frequency_response_tolerance_pct", " %")),
          {"frequency_response"},
          {{"f_hz", "frequency (Hz)"},
           {"p_before_kw", "P before (kW)"},
           {"p_kw", "P measured (kW)"},
           {"p_required_kw", "P required (kW)"},
           {"p_deviation_pct", "off the line (% of rated)"},
           {"trip", "trip"}});
    table(fmt::format("Protection accuracy (trip within +-{} of the stage's delay)", limitText("time_tolerance_ms", " ms")),
          {"protection"},
          {{"level", "stage level (pu or Hz)"},
           {"delay_ms", "stage delay (ms)"},
           {"measured_extreme", "measured extreme"},
           {"expected_stage", "stage that should trip"},
           {"expected_trip_after_s", "expected trip (s)"},
           {"trip_after_s", "trip (s)"},
           {"time_error_ms", "time error (ms)"},
           {"trip", "trip flag"}});
    table(fmt::format("Operating points: flat start (P and Q swing at most {} of rated about their mean; final error "
                      "as for steps)",
                      limitText("flat_band_pct", " %")),
          {"operating_point"},
          {{"p_flat_dev_pct", "P swing (% of rated)"},
           {"q_flat_dev_pct", "Q swing (% of rated)"},
           {"p_final_error_pct", "P final error (%)"},
           {"q_final_error_pct", "Q final error (%)"},
           {"trip", "trip"}});
    table(fmt::format("SCR sweep: start-up at rated power on each grid strength (swing at most {} of rated; final "
                      "error as for steps)",
                      limitText("flat_band_pct", " %")),
          {"scr_sweep"},
          {{"scr", "SCR"},
           {"x_over_r", "X/R"},
           {"p_flat_dev_pct", "P swing (% of rated)"},
           {"q_flat_dev_pct", "Q swing (% of rated)"},
           {"p_final_error_pct", "P final error (%)"},
           {"q_final_error_pct", "Q final error (%)"},
           {"trip", "trip"}});
    table(fmt::format("Grid-strength changes without a fault (P back within 2 % in {})", limitText("settling_s", " s")),
          {"grid_change"},
          {{"p_settling_s", "P back within 2 % (s)"},
           {"damping_ratio", "damping ratio"},
           {"mode_hz", "mode (Hz)"},
           {"trip", "trip"}});
    table(fmt::format("Reconnection after a trip (delay {} to {}, ramp at most {} of rated per s)",
                      limitText("reconnect_min_delay_s", " s"), limitText("reconnect_max_delay_s", " s"),
                      limitText("reconnect_max_ramp_pct_per_s", " %")),
          {"reconnection"},
          {{"trip", "trip"},
           {"trip_after_s", "trip after the event (s)"},
           {"reconnect_delay_s", "reconnected after (s)"},
           {"p_back_90pct_s", "P back to 90 % (s)"},
           {"ramp_pct_per_s", "ramp (% per s)"}});
    table("Setpoint and voltage steps", {"step"},
          {{"signal", "signal"},
           {"initial", "initial"},
           {"target", "target"},
           {"reaction_s", "reaction (s)"},
           {"rise_s", "rise (s)"},
           {"settling_s", "settling (s)"},
           {"overshoot_pct", "overshoot (%)"},
           {"final_error_pct", "final error (% of rated)"},
           {"damping_ratio", "damping ratio"}});
    table(fmt::format("Voltage control after grid voltage steps (slope {} of voltage for rated Q, dead band {}, at most {} "
                      "of rated; rise {}, settling {}, tolerance {} of rated)",
                      limitText("voltage_control_slope_pct", " %"), limitText("voltage_control_dead_band_pu", " pu"),
                      limitText("voltage_control_max_q_pu", " pu"), limitText("voltage_control_rise_s", " s"),
                      limitText("voltage_control_settling_s", " s"), limitText("voltage_control_tolerance_pct", " %")),
          {"voltage_control"},
          {{"mode", "reactive mode"},
           {"u_before_pu", "U before (pu)"},
           {"u_after_pu", "U after (pu)"},
           {"q_before_kvar", "Q before (kvar)"},
           {"q_kvar", "Q measured (kvar)"},
           {"q_required_kvar", "Q required (kvar)"},
           {"q_deviation_pct", "off the characteristic (% of rated)"},
           {"rise_s", "rise (s)"},
           {"settling_s", "settling (s)"},
           {"trip", "trip"}});
    table("Ride-through of phase jumps, frequency ramps and excursions, over-voltage sequences",
          {"phase_jump", "rocof", "frequency", "over_voltage"},
          {{"trip", "trip"}, {"trip_after_s", "trip after the event (s)"}});
    table("Anti-islanding", {"anti_islanding"},
          {{"run_on_s", "run-on (s)"}, {"p_mismatch_pct", "load P mismatch (%)"}, {"q_mismatch_pct", "load Q mismatch (%)"}});
    table(fmt::format("Model self-checks (the verdict of each kind at every host step; P, Q and reactive current "
                      "within {} pu)",
                      limitText("self_check_mae_pu", "")),
          {"self_check"},
          {{"kind_verdict", "verdict of the repeated case"},
           {"kind_verdict_at_smallest_step", "at the smallest step"},
           {"mae_p_kw", "P diff. (pu)"},
           {"mae_q_kvar", "Q diff. (pu)"},
           {"mae_i_react_pu", "reactive current diff. (pu)"}});
    if (v.contains("two_instances")) {
        const auto &ti = v["two_instances"];
        const bool ok = ti.value("held", false);
        o << fmt::format("<table><tr><th>two controller instances in one process, on two threads ({})</th><td "
                         "class=\"{}\">{}<br><small>{}</small></td></tr></table>\n",
                         esc(ti.value("case", "")), ok ? "held" : "failed", ok ? "held" : "failed",
                         esc(ti.value("text", "")));
    }

    // Details, collapsed: each case with its figures; fault cases with their plot.
    o << "<details><summary>Details of every case (figures, plots, scenario files)</summary>\n";
    for (const auto &c : v["cases"]) {
        const std::string name = c.value("name", "");
        o << fmt::format("<details id=\"bench-{0}\"><summary>{0}: {1}</summary>\n<p>{2}. Scenario: <a "
                         "href=\"cases/{0}.toml\">cases/{0}.toml</a>, results: <a href=\"{0}/\">{0}/</a></p>\n",
                         esc(name), esc(c.value("status", "")), esc(c.value("title", "")));
        const auto reasons = c.value("reasons", std::vector<std::string>{});
        if (!reasons.empty()) o << "<p>" << esc(fmt::format("{}", fmt::join(reasons, "; "))) << "</p>\n";
        o << "<table>";
        for (const auto &[k, val] : c["figures"].items())
            if (k != "plot")
                o << "<tr><th title=\"" << esc(k) << "\">" << esc(words(k)) << "</th><td>" << esc(valueText(k, val))
                  << "</td></tr>";
        for (const auto &w : c.value("warnings", std::vector<std::string>{}))
            o << "<tr><th>limit reached</th><td class=\"warn\">" << esc(w) << "</td></tr>";
        o << "</table>\n";
        if (c["figures"].contains("plot")) {
            o << curvePlot(c["figures"]["plot"]);
            o << benchCaseWaveformHtml(fmt::format("wave-bench-{:x}", std::hash<std::string>{}(name)),
                                       c["figures"]["plot"]);
        }
        o << "</details>\n";
    }
    o << "</details>\n</section>\n";
    return o.str();
}

}  // namespace qm47host
