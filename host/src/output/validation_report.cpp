#include "output/validation_report.h"
#include "output/html_text.h"

#include "formats/output_file.h"
#include "formats/signal_table.h"
#include "output/waveform_view.h"
#include <fmt/format.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace qm47host {

namespace fs = std::filesystem;

namespace {


const char kStyle[] = R"css(
body { font-family: sans-serif; margin: 1.5em; color: #222; }
h1 { font-size: 1.5em; } h2 { font-size: 1.2em; margin-top: 1.6em; }
table { border-collapse: collapse; font-size: 0.85em; }
th, td { border: 1px solid #bbb; padding: 0.25em 0.5em; }
th { background: #eee; text-align: left; }
td.num { text-align: right; font-variant-numeric: tabular-nums; }
td.held { background: #d7f0d2; } td.failed { background: #f6d0cc; font-weight: bold; }
img { max-width: 48%; margin: 0.3em; border: 1px solid #ddd; }
)css";

// The reference and the simulation overlaid per quantity, interactive; nothing when the
// series file is missing or unreadable (the PNGs above stay).
std::string validationWaveformsHtml(const fs::path &series) {
    if (!fs::exists(series)) return "";
    SignalTable t;
    try {
        t = readCsv(series.string());
    } catch (const std::exception &) {
        return "";
    }
    const WaveformRecord rec = waveformFromTable(t);
    WaveformViewSetup view;
    const int u = rec.find("u_ref");
    if (u >= 0) view.charts.push_back({"Reference voltage", "pu", {{"val", u, "reference", ""}}, {}, 160});
    for (const char *q : {"P", "Q", "Id", "Iq"}) {
        const int r = rec.find(std::string(q) + "_ref"), m = rec.find(std::string(q) + "_sim");
        if (r < 0 || m < 0) continue;
        view.charts.push_back({q, "pu", {{"val", r, "reference", "#555555"}, {"val", m, "simulation", "#d62728"}}, {}, 200});
    }
    if (view.charts.empty()) return "";
    return "<h2>Waveforms: reference and simulation</h2>\n" + waveformDataHtml("val", rec) +
           waveformViewHtml("wave-validation", view);
}

}  // namespace

std::string validationSectionHtml(const nlohmann::json &v, const std::string &plotPrefix) {
    std::string o;
    const bool held = v.value("held", false);
    o += "<section id=\"validation\">\n<h2>Validation</h2>\n";
    o += fmt::format("<p>Simulation <code>{}</code> against reference <code>{}</code>; limits for a reference that is "
                     "{}. Result: <strong>{}</strong>.</p>\n",
                     htmlEscaped(v.value("simulation", "")), htmlEscaped(v.value("reference", "")),
                     v.value("limit_set", "") == "field" ? "a field test" : "another simulation",
                     held ? "every limit held" : "limits failed");
    if (v.contains("fault") && v["fault"].is_object())
        o += fmt::format("<p>Fault from {:.3f} s to {:.3f} s. Signals filtered at 15 Hz, resampled every 2 ms; "
                         "the excluded parts at the start of the fault and post-fault windows are hatched in the "
                         "plots.</p>\n",
                         v["fault"].value("onset_s", 0.0), v["fault"].value("clearance_s", 0.0));
    o += "<table id=\"validation-metrics\">\n<thead><tr><th>window</th><th>time (s)</th><th>quantity</th><th>max</th>"
         "<th>mean</th><th>mean abs</th><th>limits (pu)</th><th>result</th></tr></thead>\n<tbody>\n";
    for (const auto &w : v.value("windows", nlohmann::json::array())) {
        for (const char *q : {"P", "Q", "Id", "Iq"}) {
            if (!w["quantities"].contains(q)) continue;
            const auto &m = w["quantities"][q];
            const auto lim = m["limits"];
            const bool ok = m.value("held", false);
            o += fmt::format("<tr><td>{}</td><td class=\"num\">{:.3f}-{:.3f}</td><td>{}</td><td class=\"num\">{:.4f}</td>"
                             "<td class=\"num\">{:.4f}</td><td class=\"num\">{:.4f}</td><td>{:.2f} / {:.2f} / {:.2f}</td>"
                             "<td class=\"{}\">{}</td></tr>\n",
                             htmlEscaped(w.value("name", "")), w.value("from_s", 0.0), w.value("to_s", 0.0), htmlEscaped(q),
                             m.value("max_error", 0.0), m.value("mean_error", 0.0), m.value("mean_abs_error", 0.0),
                             lim[0].get<double>(), lim[1].get<double>(), lim[2].get<double>(),
                             ok ? "held" : "failed", ok ? "held" : "FAILED");
        }
    }
    o += "</tbody>\n</table>\n";
    const auto steps = v.value("steps", nlohmann::json::array());
    if (!steps.empty()) {
        o += "<h3>Setpoint steps</h3>\n<table id=\"validation-steps\">\n<thead><tr><th>step</th><th>figure</th>"
             "<th>reference</th><th>simulation</th></tr></thead>\n<tbody>\n";
        for (const auto &s : steps) {
            const std::string name = fmt::format("{} at {:g} s", s.value("quantity", ""), s.value("at_s", 0.0));
            for (const char *f : {"reaction_s", "rise_s", "settling_s", "overshoot_pct"})
                o += fmt::format("<tr><td>{}</td><td>{}</td><td class=\"num\">{:.4f}</td><td class=\"num\">{:.4f}</td>"
                                 "</tr>\n",
                                 htmlEscaped(name), f, s["reference"].value(f, -1.0), s["simulation"].value(f, -1.0));
            const bool ok = s.value("held", false);
            o += fmt::format("<tr><td>{}</td><td>final mean abs error</td><td class=\"num\" colspan=\"2\">{:.4f}</td>"
                             "</tr><tr><td>{}</td><td>result</td><td colspan=\"2\" class=\"{}\">{}</td></tr>\n",
                             htmlEscaped(name), s.value("final_mae", 0.0), htmlEscaped(name), ok ? "held" : "failed",
                             ok ? "held" : "FAILED");
        }
        o += "</tbody>\n</table>\n";
    }
    const auto failures = v.value("failures", nlohmann::json::array());
    if (!failures.empty()) {
        o += "<h3>Failed limits</h3>\n<ul>\n";
        for (const auto &f : failures) o += "<li>" + htmlEscaped(f.get<std::string>()) + "</li>\n";
        o += "</ul>\n";
    }
    o += "<div class=\"plots\">\n";
    for (const char *q : {"P", "Q", "Id", "Iq"})
        o += fmt::format("<a href=\"{0}validation_{1}.png\"><img src=\"{0}validation_{1}.png\" alt=\"{1}: reference "
                         "and simulation\"></a>\n",
                         htmlEscaped(plotPrefix), q);
    o += "</div>\n</section>\n";
    return o;
}

void writeValidationReport(const std::string &dir) {
    const fs::path d(dir);
    std::ifstream in(d / "validation.json");
    if (!in) throw std::runtime_error("cannot read " + (d / "validation.json").string());
    const nlohmann::json v = nlohmann::json::parse(in, nullptr, false);
    if (v.is_discarded() || !v.is_object()) throw std::runtime_error((d / "validation.json").string() + ": not JSON");
    OutputStream o((d / "report.html").string(), true);
    o << "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n<title>qm47sim validation report"
         "</title>\n<style>"
      << kStyle << "</style>\n" << waveformHead() << "</head>\n<body>\n<h1>qm47sim validation report</h1>\n"
      << validationSectionHtml(v, "") << validationWaveformsHtml(d / "validation_series.csv") << "</body>\n</html>\n";
    o.commit();
}

}  // namespace qm47host
