#include "output/report.h"
#include "output/scan_report.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>

namespace fs = std::filesystem;
using nlohmann::json;

namespace qm47host {

namespace {

const char *const kPlots[] = {"grid.png", "power.png", "pll.png", "dc_link.png", "states.png"};
const char *const kRecords[] = {"run.csv", "run.cfg", "run.dat", "summary.json", "scenario.toml", "qm47sim.log"};

std::string html(const std::string &s) {
    std::string out;
    for (const char c : s) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            default: out += c;
        }
    }
    return out;
}

// A relative link to a file in the campaign folder (names are plain words; '%' and '#'
// cannot occur in them).
std::string href(const std::string &s) { return html(s); }

std::string parametersText(const CampaignCase &c) {
    std::string s;
    for (const auto &p : c.parameters) s += (s.empty() ? "" : ", ") + p.first + " = " + p.second;
    return s;
}

}  // namespace

void writeManifest(const std::string &dir, const CampaignManifest &m) {
    json j;
    j["cases"] = json::array();
    for (const auto &c : m.cases) {
        json params = json::array();
        for (const auto &p : c.parameters) params.push_back({{"path", p.first}, {"value", p.second}});
        j["cases"].push_back({{"name", c.name}, {"file", c.file}, {"group", c.group}, {"parameters", params}});
    }
    j["sweeps"] = json::array();
    for (const auto &s : m.sweeps)
        j["sweeps"].push_back({{"group", s.group}, {"file", s.file}, {"heatmap", s.heatmapFigure},
                               {"paths", s.paths}, {"values", s.values}});
    const fs::path tmp = fs::path(dir) / "campaign.json.tmp";
    {
        std::ofstream out(tmp);
        out << j.dump(2) << '\n';
        if (!out) throw std::runtime_error("cannot write " + tmp.string());
    }
    fs::rename(tmp, fs::path(dir) / "campaign.json");
}

CampaignManifest readManifest(const std::string &dir) {
    const fs::path path = fs::path(dir) / "campaign.json";
    std::ifstream in(path);
    if (!in) throw std::runtime_error(path.string() + ": no campaign here (campaign.json missing)");
    CampaignManifest m;
    try {
        const json j = json::parse(in);
        for (const auto &c : j.at("cases")) {
            CampaignCase cc;
            cc.name = c.at("name").get<std::string>();
            cc.file = c.at("file").get<std::string>();
            cc.group = c.at("group").get<std::string>();
            for (const auto &p : c.at("parameters"))
                cc.parameters.emplace_back(p.at("path").get<std::string>(), p.at("value").get<std::string>());
            m.cases.push_back(cc);
        }
        for (const auto &s : j.at("sweeps")) {
            CampaignSweep sw;
            sw.group = s.at("group").get<std::string>();
            sw.file = s.at("file").get<std::string>();
            sw.heatmapFigure = s.at("heatmap").get<std::string>();
            sw.paths = s.at("paths").get<std::vector<std::string>>();
            sw.values = s.at("values").get<std::vector<std::vector<std::string>>>();
            m.sweeps.push_back(sw);
        }
    } catch (const json::exception &e) {
        throw std::runtime_error(path.string() + ": " + e.what());
    }
    return m;
}

std::vector<CaseRow> collectRows(const std::string &dir, const CampaignManifest &m) {
    std::vector<CaseRow> rows;
    const double nan = std::numeric_limits<double>::quiet_NaN();
    for (const auto &c : m.cases) {
        CaseRow r;
        r.name = c.name;
        r.group = c.group;
        r.parameters = parametersText(c);
        r.parameterValues = c.parameters;
        const fs::path folder = fs::path(dir) / c.name;
        for (const char *f : kPlots)
            if (fs::exists(folder / f)) r.plots.push_back(f);
        for (const char *f : kRecords)
            if (fs::exists(folder / f)) r.records.push_back(f);
        std::ifstream in(folder / "summary.json");
        json j;
        bool ok = false;
        if (in) {
            try {
                j = json::parse(in);
                ok = j.contains("metrics") && j.contains("expectations");
            } catch (const json::exception &) {
            }
        }
        if (!ok) {
            r.status = "not run";
            r.cells.assign(reportFigures().size(), "-");
            r.values.assign(reportFigures().size(), nan);
            rows.push_back(r);
            continue;
        }
        for (const auto &x : j["expectations"]) {
            ++r.expectationsTotal;
            if (x.value("held", false)) ++r.expectationsHeld;
            else r.failed.push_back(x.value("expected", "") + ": " + x.value("observed", ""));
        }
        r.status = r.expectationsHeld == r.expectationsTotal ? "held" : "FAILED";
        const json &met = j["metrics"];
        for (const auto &f : reportFigures()) {
            std::string cell = "-";
            double value = nan;
            const std::string key = f.key;
            if (key == "expectations") {
                cell = fmt::format("{}/{}", r.expectationsHeld, r.expectationsTotal);
                value = r.expectationsTotal ? double(r.expectationsHeld) / r.expectationsTotal : 1.0;
            } else if (key == "trips") {
                cell.clear();
                for (const auto &t : j.value("trips", json::array()))
                    cell += fmt::format("{}{} {:.4f} s", cell.empty() ? "" : ", ", t.value("flag", "?"),
                                        t.value("time_s", 0.0));
                value = static_cast<double>(j.value("trips", json::array()).size());
                if (cell.empty()) cell = "none";
            } else {
                const json &v = met.contains(f.metric) ? met[f.metric] : json(nullptr);
                bool present = v.is_number();
                // Tracking errors exist only with steady operation, ride-through figures
                // only with a ride-through.
                if ((key == "p_error" || key == "q_error") && !(met.value("steady_s", 0.0) > 0)) present = false;
                if (key == "ride_through_current" && !met["lvrt_entry_time_s"].is_number()) present = false;
                if (present) {
                    value = v.get<double>();
                    cell = fmt::format("{:.{}f}", value, f.decimals);
                }
            }
            r.cells.push_back(cell);
            r.values.push_back(value);
        }
        rows.push_back(r);
    }
    return rows;
}

void printSummaryTable(const std::vector<CaseRow> &rows) {
    size_t w = 4;
    for (const auto &r : rows) w = std::max(w, r.name.size());
    const auto &figs = reportFigures();
    fmt::print("\n{:<{}}  {:<7}  {:>5}  {:>8}  {:>7}  {:>7}  {:>7}  {:>6}  {:>7}  {}\n", "case", w, "result", "held",
               "lock s", "P err %", "Q err %", "LV Iq", "I pk", "NP V", "trips");
    for (const auto &r : rows) {
        auto cell = [&](const char *key) {
            for (size_t k = 0; k < figs.size(); ++k)
                if (std::string(figs[k].key) == key) return r.cells[k];
            return std::string("-");
        };
        fmt::print("{:<{}}  {:<7}  {:>5}  {:>8}  {:>7}  {:>7}  {:>7}  {:>6}  {:>7}  {}\n", r.name, w, r.status,
                   cell("expectations"), cell("lock_time"), cell("p_error"), cell("q_error"),
                   cell("ride_through_current"), cell("peak_current"), cell("np_deviation"), cell("trips"));
    }
    bool header = false;
    for (const auto &r : rows) {
        if (r.failed.empty()) continue;
        if (!header) fmt::print("\nexpectations that failed\n");
        header = true;
        fmt::print("  {}\n", r.name);
        for (const auto &f : r.failed) fmt::print("    FAILED  {}\n", f);
    }
}

namespace {

const char kStyle[] = R"css(
body { font-family: sans-serif; margin: 1.5em; color: #222; }
h1 { font-size: 1.5em; } h2 { font-size: 1.2em; margin-top: 1.6em; }
table { border-collapse: collapse; font-size: 0.85em; }
th, td { border: 1px solid #bbb; padding: 0.25em 0.5em; vertical-align: top; }
th { background: #eee; text-align: left; }
td.num { text-align: right; font-variant-numeric: tabular-nums; }
tr.held td.status { background: #d7f0d2; }
tr.failed td.status { background: #f6d0cc; font-weight: bold; }
tr.notrun td.status { background: #e4e4e4; }
td.files { min-width: 15em; }
td[data-key="case"] { word-break: break-all; min-width: 12em; }
td.files a { margin-right: 0.4em; }
table.heat td { text-align: center; min-width: 4.5em; }
table.heat td a { color: #111; text-decoration: none; display: block; }
table.heat th.axis { background: #f7f7f7; }
.summary { font-size: 1.05em; }
ul.failed { font-size: 0.85em; }
img.plot { max-width: 100%; border: 1px solid #ccc; margin: 0.3em 0; }
)css";

// A cell colour from blue (lowest in the map) to red (highest).
std::string heatColour(double v, double lo, double hi) {
    if (!std::isfinite(v)) return "#e8e8e8";
    const double f = hi > lo ? (v - lo) / (hi - lo) : 0.5;
    return fmt::format("hsl({:.0f}, 70%, 78%)", 220.0 * (1.0 - f));
}

void heatMaps(std::ostream &o, size_t index, const CampaignSweep &sw, const std::vector<CaseRow> &rows) {
    const auto &figs = reportFigures();
    std::map<std::vector<std::string>, const CaseRow *> byValues;
    for (const auto &r : rows) {
        if (r.group != sw.group) continue;
        std::vector<std::string> key;
        for (const auto &p : r.parameterValues) key.push_back(p.second);
        if (key.size() != sw.paths.size()) continue;
        byValues[key] = &r;
    }
    const bool twoD = sw.paths.size() >= 2;
    o << "<p><label>figure <select class=\"figsel\" data-sweep=\"" << index << "\">";
    for (const auto &f : figs)
        o << "<option value=\"" << f.key << "\"" << (sw.heatmapFigure == f.key ? " selected" : "") << ">"
          << html(f.label) << "</option>";
    o << "</select></label></p>\n";
    // Further swept parameters beyond the first two: one map per combination of them.
    std::vector<std::vector<std::string>> others{{}};
    for (size_t k = 2; k < sw.paths.size(); ++k) {
        std::vector<std::vector<std::string>> next;
        for (const auto &o2 : others)
            for (const auto &v : sw.values[k]) {
                auto e = o2;
                e.push_back(v);
                next.push_back(e);
            }
        others = next;
    }
    for (size_t fi = 0; fi < figs.size(); ++fi) {
        double lo = INFINITY, hi = -INFINITY;
        for (const auto &kv : byValues)
            if (std::isfinite(kv.second->values[fi])) {
                lo = std::min(lo, kv.second->values[fi]);
                hi = std::max(hi, kv.second->values[fi]);
            }
        o << "<div class=\"heat\" data-sweep=\"" << index << "\" data-figure=\"" << figs[fi].key << "\""
          << (sw.heatmapFigure == figs[fi].key ? "" : " hidden") << ">\n";
        for (const auto &rest : others) {
            if (!rest.empty()) {
                std::string t;
                for (size_t k = 0; k < rest.size(); ++k) t += (t.empty() ? "" : ", ") + sw.paths[k + 2] + " = " + rest[k];
                o << "<p>" << html(t) << "</p>\n";
            }
            const std::vector<std::string> ys = sw.values[0];
            const std::vector<std::string> xs = twoD ? sw.values[1] : std::vector<std::string>{""};
            o << "<table class=\"heat\"><tr><th class=\"axis\">" << html(sw.paths[0]) << (twoD ? " \\ " + html(sw.paths[1]) : "")
              << "</th>";
            for (const auto &x : xs) o << "<th>" << html(twoD ? x : figs[fi].label) << "</th>";
            o << "</tr>\n";
            for (const auto &y : ys) {
                o << "<tr><th>" << html(y) << "</th>";
                for (const auto &x : xs) {
                    std::vector<std::string> key{y};
                    if (twoD) key.push_back(x);
                    key.insert(key.end(), rest.begin(), rest.end());
                    const auto it = byValues.find(key);
                    if (it == byValues.end()) {
                        o << "<td>-</td>";
                        continue;
                    }
                    const CaseRow &r = *it->second;
                    o << "<td style=\"background:" << heatColour(r.values[fi], lo, hi) << "\"><a href=\""
                      << href(r.name) << "/summary.json\" title=\"" << html(r.name) << "\">" << html(r.cells[fi])
                      << "</a></td>";
                }
                o << "</tr>\n";
            }
            o << "</table>\n";
        }
        o << "</div>\n";
    }
}

}  // namespace

void writeReportHtml(const std::string &dir, const CampaignManifest &m, const std::vector<CaseRow> &rows) {
    std::ostringstream o;
    size_t held = 0, failed = 0, notRun = 0;
    for (const auto &r : rows) (r.status == "held" ? held : r.status == "FAILED" ? failed : notRun)++;
    o << "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
      << "<title>qm47sim campaign report</title>\n<style>" << kStyle << "</style>\n</head>\n<body>\n"
      << "<h1>qm47sim campaign report</h1>\n"
      << fmt::format("<p class=\"summary\" id=\"totals\">{} cases: {} held every expectation, {} failed, {} not run.</p>\n",
                     rows.size(), held, failed, notRun);
    const auto &figs = reportFigures();
    o << "<h2>Cases</h2>\n<table id=\"cases\">\n<thead><tr><th>case</th><th>parameters</th><th>result</th>";
    for (const auto &f : figs) o << "<th>" << html(f.label) << "</th>";
    o << "<th>plots and records</th></tr></thead>\n<tbody>\n";
    for (const auto &r : rows) {
        const char *cls = r.status == "held" ? "held" : r.status == "FAILED" ? "failed" : "notrun";
        o << "<tr class=\"" << cls << "\" data-case=\"" << html(r.name) << "\">";
        o << "<td data-key=\"case\"><a href=\"" << href(r.name) << "/\">" << html(r.name) << "</a></td>";
        o << "<td data-key=\"parameters\">" << html(r.parameters) << "</td>";
        o << "<td class=\"status\" data-key=\"result\">" << html(r.status) << "</td>";
        for (size_t k = 0; k < figs.size(); ++k)
            o << "<td class=\"num\" data-key=\"" << figs[k].key << "\">" << html(r.cells[k]) << "</td>";
        o << "<td class=\"files\">";
        if (!r.plots.empty()) {
            o << "<div>";
            for (const auto &p : r.plots)
                o << "<a href=\"" << href(r.name) << "/" << p << "\">" << p.substr(0, p.size() - 4) << "</a> ";
            o << "</div>";
        }
        o << "<div>";
        for (const auto &p : r.records) o << "<a href=\"" << href(r.name) << "/" << p << "\">" << p << "</a> ";
        o << "</div></td></tr>\n";
    }
    o << "</tbody>\n</table>\n";

    bool anyFailed = false;
    for (const auto &r : rows) anyFailed = anyFailed || !r.failed.empty();
    if (anyFailed) {
        o << "<h2>Expectations that failed</h2>\n";
        for (const auto &r : rows) {
            if (r.failed.empty()) continue;
            o << "<p><a href=\"" << href(r.name) << "/\">" << html(r.name) << "</a></p>\n<ul class=\"failed\">";
            for (const auto &f : r.failed) o << "<li>" << html(f) << "</li>";
            o << "</ul>\n";
        }
    }

    for (size_t i = 0; i < m.sweeps.size(); ++i) {
        const auto &sw = m.sweeps[i];
        o << "<h2>Sweep " << html(sw.group) << "</h2>\n<p>" << html(sw.file) << ": ";
        for (size_t k = 0; k < sw.paths.size(); ++k)
            o << (k ? " &times; " : "") << html(sw.paths[k]) << " (" << sw.values[k].size() << ")";
        o << "</p>\n";
        heatMaps(o, i, sw, rows);
    }

    o << scanSectionsHtml(dir);
    o << "<h2>Plots</h2>\n";
    for (const auto &r : rows) {
        if (r.plots.empty()) continue;
        o << "<details><summary>" << html(r.name) << "</summary>\n";
        for (const auto &p : r.plots)
            o << "<img class=\"plot\" loading=\"lazy\" src=\"" << href(r.name) << "/" << p << "\" alt=\""
              << html(r.name + " " + p) << "\">\n";
        o << "</details>\n";
    }
    o << R"js(<script>
document.querySelectorAll("select.figsel").forEach(function (sel) {
  function show() {
    document.querySelectorAll("div.heat[data-sweep='" + sel.dataset.sweep + "']").forEach(function (d) {
      d.hidden = d.dataset.figure !== sel.value;
    });
  }
  sel.addEventListener("change", show);
  show();
});
</script>
</body>
</html>
)js";
    const fs::path tmp = fs::path(dir) / "report.html.tmp";
    {
        std::ofstream out(tmp);
        out << o.str();
        if (!out) throw std::runtime_error("cannot write " + tmp.string());
    }
    fs::rename(tmp, fs::path(dir) / "report.html");
}

int buildReport(const std::string &dir, bool printTable) {
    CampaignManifest m;
    try {
        m = readManifest(dir);
    } catch (const std::exception &e) {
        fmt::print(stderr, "qm47sim: {}\n", e.what());
        return 2;
    }
    const auto rows = collectRows(dir, m);
    writeReportHtml(dir, m, rows);
    if (printTable) printSummaryTable(rows);
    bool all = true;
    for (const auto &r : rows) all = all && r.status == "held";
    return all ? 0 : 1;
}

}  // namespace qm47host
