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
)";

// Voltage against the ride-through curve above, reactive current below.
std::string curvePlot(const json &plot) {
    if (!plot.is_object() || !plot.contains("t") || plot["t"].empty()) return "<p>no data</p>";
    const auto &t = plot["t"];
    const double t0 = t.front().get<double>(), t1 = t.back().get<double>();
    const double w = 520, h = 130, left = 40, gap = 30;
    auto x = [&](double tt) { return left + (tt - t0) / (t1 - t0) * (w - left - 10); };
    double iqMax = 1.2, iqMin = 0.0;
    for (const auto &v : plot["iq"])
        if (v.is_number()) iqMax = std::max(iqMax, v.get<double>()), iqMin = std::min(iqMin, v.get<double>());
    auto yu = [&](double u) { return 10 + (1.2 - std::clamp(u, 0.0, 1.2)) / 1.2 * h; };
    auto yi = [&](double i) { return 10 + h + gap + (iqMax - i) / (iqMax - iqMin) * h; };
    std::ostringstream o;
    o << fmt::format("<svg width=\"{}\" height=\"{}\" viewBox=\"0 0 {} {}\" role=\"img\">", w, 2 * h + gap + 30, w,
                     2 * h + gap + 30);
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
    o << fmt::format("<text x=\"{}\" y=\"20\" font-size=\"11\">U pos. seq. (pu) and ride-through curve</text>", left + 5)
      << fmt::format("<text x=\"{}\" y=\"{}\" font-size=\"11\">reactive current (pu)</text>", left + 5, h + gap + 20)
      << fmt::format("<text x=\"{}\" y=\"{}\" font-size=\"10\">{:g} s ... {:g} s after fault inception</text>", left,
                     2 * h + gap + 25, t0, t1);
    // The curve up to the fault's clearance (the judge clips it).
    std::string pts;
    for (const auto &p : plot.value("curve", json::array()))
        pts += fmt::format("{:.1f},{:.1f} ", x(p[0].get<double>()), yu(p[1].get<double>()));
    o << "<polyline fill=\"none\" stroke=\"#c00\" stroke-width=\"2\" stroke-dasharray=\"5 3\" points=\"" << pts << "\"/>";
    std::string pu, pi;
    for (size_t k = 0; k < t.size(); ++k) {
        const double tt = t[k].get<double>();
        if (plot["u"][k].is_number()) pu += fmt::format("{:.1f},{:.1f} ", x(tt), yu(plot["u"][k].get<double>()));
        if (plot["iq"][k].is_number()) pi += fmt::format("{:.1f},{:.1f} ", x(tt), yi(plot["iq"][k].get<double>()));
    }
    o << "<polyline fill=\"none\" stroke=\"#036\" points=\"" << pu << "\"/>"
      << "<polyline fill=\"none\" stroke=\"#070\" points=\"" << pi << "\"/>";
    o << fmt::format("<line x1=\"{0:.1f}\" x2=\"{0:.1f}\" y1=\"10\" y2=\"{1}\" stroke=\"#999\"/>", x(0.0),
                     2 * h + gap + 10);
    o << "</svg>";
    return o.str();
}

std::string cell(const json &c) {
    const std::string st = c.value("status", "");
    std::string text = st == "held" ? "held" : st == "failed" ? "failed" : "trip allowed";
    std::string detail = c.value("note", "");
    std::vector<std::string> reasons = c.value("reasons", std::vector<std::string>{});
    std::string title = fmt::format("{}", fmt::join(reasons, "; "));
    std::string body = fmt::format("<a href=\"#bench-{0}\">{1}</a>", esc(c.value("name", "")), text);
    if (st == "failed" && !reasons.empty()) body += "<small>" + esc(reasons.front()) + "</small>";
    else if (!detail.empty()) body += "<br><small>" + esc(detail) + "</small>";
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
    o << fmt::format("<h2>Grid bench: {}</h2>\n<p class=\"summary\">{} ({} requirements held, {} failed, {} judged "
                     "only). Library version <b id=\"library-version\">{}</b> ({}); profile {}; {} simulated s.</p>\n",
                     esc(v.value("profile", "")), v.value("all_held", false) ? "Every requirement held" : "Not every requirement held",
                     counts.value("held", 0), counts.value("failed", 0), counts.value("allowed", 0),
                     esc(v.value("library_version", "")), esc(v.value("library", "")),
                     esc(v.value("profile_file", "")), num(v, "simulated_s"));
    o << "<p>Green: the requirement held; red: it failed (reason under the cell); grey: below the ride-through "
         "curve or outside the required range, trip allowed (whether it tripped under the cell).</p>\n";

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
    o << "<div class=\"matrices\">\n";
    for (const auto &key : groups) {
        o << fmt::format("<div><h4>{} fault, {} grid</h4><table class=\"matrix\"><tr><th>residual \\ duration</th>",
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

    // Every other case, one row each.
    o << "<h3>Other families</h3>\n<table><tr><th>family</th><th>case</th><th>verdict</th><th>what</th></tr>\n";
    for (const auto &c : v["cases"]) {
        if (c.value("family", "") == "fault") continue;
        o << fmt::format("<tr><td>{}</td><td>{}</td>{}<td>{}</td></tr>\n", esc(c.value("family", "")),
                         esc(c.value("name", "")), cell(c), esc(c.value("title", "")));
    }
    if (v.contains("two_instances")) {
        const auto &ti = v["two_instances"];
        const bool held = ti.value("held", false);
        o << fmt::format("<tr><td>self_check</td><td>two instances ({})</td><td class=\"{}\">{}<br><small>{}</small>"
                         "</td><td>two controller instances in one process, on two threads</td></tr>\n",
                         esc(ti.value("case", "")), held ? "held" : "failed", held ? "held" : "failed",
                         esc(ti.value("text", "")));
    }
    o << "</table>\n";

    // Step-response figures.
    o << "<h3>Step responses</h3>\n<table><tr><th>case</th><th>signal</th><th>initial</th><th>target</th>"
         "<th>reaction</th><th>rise</th><th>settling</th><th>overshoot</th><th>final error</th><th>verdict</th></tr>\n";
    for (const auto &c : v["cases"]) {
        if (c.value("family", "") != "step") continue;
        const auto &f = c["figures"];
        o << fmt::format("<tr><td>{}</td><td>{}</td><td>{}</td><td>{}</td><td>{}</td><td>{}</td><td>{}</td><td>{}</td>"
                         "<td>{}</td>{}</tr>\n",
                         esc(c.value("name", "")), esc(f.value("signal", "")), num(f, "initial"), num(f, "target"),
                         num(f, "reaction_s", " s"), num(f, "rise_s", " s"), num(f, "settling_s", " s"),
                         num(f, "overshoot_pct", " %"), num(f, "final_error_pct", " %"), cell(c));
    }
    o << "</table>\n";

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
            if (k != "plot") o << "<tr><th>" << esc(k) << "</th><td>" << esc(val.dump()) << "</td></tr>";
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
