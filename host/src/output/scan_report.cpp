#include "output/scan_report.h"
#include "output/html_text.h"
#include "output/waveform_view.h"

#include "formats/output_file.h"
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <fstream>
#include <stdexcept>
#include <vector>

namespace fs = std::filesystem;

namespace qm47host {

namespace {
nlohmann::json readSummary(const std::string &dir) {
    std::ifstream in(fs::path(dir) / "summary.json");
    if (!in) throw std::runtime_error(dir + ": no scan here (summary.json missing)");
    nlohmann::json j;
    try {
        in >> j;
    } catch (const std::exception &e) {
        throw std::runtime_error(dir + "/summary.json: " + e.what());
    }
    if (!j.is_object() || !j.contains("verdicts") || !j["verdicts"].is_array() || !j.contains("settings"))
        throw std::runtime_error(dir + "/summary.json: not a scan's summary");
    return j;
}


double number(const nlohmann::json &j, const char *key) {
    return j.contains(key) && j[key].is_number() ? j[key].get<double>() : 0.0;
}

// The verdict as the scan computed it (summary.json "verdict_text"); a summary written before
// verdicts carried their text gets the same wording from its fields.
std::string verdictText(const nlohmann::json &v) {
    if (v.contains("verdict_text") && v["verdict_text"].is_string()) return v["verdict_text"].get<std::string>();
    return fmt::format("{} (distance to -1: {:.3g} at {:g} Hz{}){}", v.value("stable", false) ? "stable" : "UNSTABLE",
                       number(v, "min_distance"), number(v, "closest_frequency_hz"),
                       number(v, "crossing_frequency_hz") > 0
                           ? fmt::format(", crossing left of -1 at {:.4g} Hz", number(v, "crossing_frequency_hz"))
                           : "",
                       v.value("rests_on_nonlinear_points", false) ? " - rests on points flagged as nonlinear" : "");
}

std::string text(const nlohmann::json &j, const char *key) {
    return j.contains(key) && j[key].is_string() ? j[key].get<std::string>() : std::string();
}

// The operating point a grid's scan was taken at, when it is not the snapshot's.
std::string ownPointText(const nlohmann::json &v) {
    if (!v.contains("operating_point") || !v["operating_point"].is_object()) return "";
    const auto &op = v["operating_point"];
    return fmt::format("; at its own operating point {:.3f} pu, P {:.0f} kW, Q {:.0f} kvar", number(op, "pcc_voltage_pu"),
                       number(op, "active_power_kw"), number(op, "reactive_power_kvar"));
}

std::string checkText(const nlohmann::json &c) {
    if (!c.is_object()) return "not judged";
    return c.value("steady", false) ? std::string("steady") : "no steady operating point (" + text(c, "reason") + ")";
}

// One --min-scr result: the figure, what binds it, the one-admittance estimate, and what the
// time domain says on either side; `warning` is set when the time domain disagrees.
std::string minScrText(const nlohmann::json &m, bool &warning) {
    warning = false;
    std::string o = fmt::format("lowest SCR at X/R {:g} with a steady operating point and a stable verdict there: ",
                                number(m, "x_over_r"));
    if (!m["min_scr"].is_number()) {
        o += fmt::format("none ({})", text(m, "binding").empty() ? "none in 1 ... 10000" : text(m, "binding"));
        if (m.contains("below") && m["below"].is_object()) o += "; " + verdictText(m["below"]);
        return o;
    }
    o += fmt::format("{:.2f}", m["min_scr"].get<double>());
    if (!m.contains("binding")) return o;  // a summary from before each grid was judged at its own point
    o += fmt::format(" (to {:g} SCR; limited by the {}", number(m, "resolution_scr"), text(m, "binding"));
    if (m.contains("below") && m["below"].is_object())
        o += fmt::format("; at SCR {:.2f}: {}", number(m["below"], "scr"), verdictText(m["below"]));
    o += ")";
    if (m["one_admittance_estimate"].is_number())
        o += fmt::format("; one-admittance estimate (the scenario's admittance against every grid, not each grid's "
                         "own operating point): {:.3g}",
                         m["one_admittance_estimate"].get<double>());
    if (m.contains("time_domain") && m["time_domain"].is_object()) {
        const auto &td = m["time_domain"];
        const bool agrees = td.value("agrees", false);
        warning = !agrees;
        o += fmt::format("; time domain (start-up on the grid): SCR {:.2f} {}", number(td["above"], "scr"),
                         checkText(td["above"]["check"]));
        if (td["below"].is_object())
            o += fmt::format(", SCR {:.2f} {}", number(td["below"], "scr"), checkText(td["below"]["check"]));
        else
            o += ", below not checked (under SCR 1)";
        o += agrees ? " - agrees" : " - WARNING: the time domain disagrees with this figure";
    }
    return o;
}
}  // namespace

std::string scanSectionHtml(const std::string &dir, const std::string &prefix) {
    const nlohmann::json j = readSummary(dir);
    const auto &op = j["operating_point"];
    const auto &st = j["settings"];
    std::string o;
    o += fmt::format("<h2>Frequency scan: {}</h2>\n", htmlEscaped(j.value("scenario", std::string())));
    o += fmt::format("<p>{} frame, {} injection of {} pu, {} points from {:g} to {:g} Hz, window at least {:g} s; "
                     "operating point at {:g} s: {:.4g} pu, P = {:.0f} kW exported, Q = {:.0f} kvar supplied; "
                     "{}.</p>\n",
                     htmlEscaped(st.value("frame", std::string())), htmlEscaped(st.value("injection", std::string())),
                     htmlEscaped(st["amplitude_pu"].dump()), st.value("points", 0), number(st, "from_hz"),
                     number(st, "to_hz"), number(st, "window_s"), number(op, "at_s"), number(op, "pcc_voltage_pu"),
                     number(op, "active_power_kw"), number(op, "reactive_power_kvar"),
                     htmlEscaped(op.contains("steady_operating_point") ? checkText(op["steady_operating_point"])
                                                                : std::string("steadiness not judged")));
    o += "<table class=\"scan\"><thead><tr><th>grid SCR</th><th>X/R</th><th>verdict</th></tr></thead><tbody>\n";
    for (const auto &v : j["verdicts"])
        o += fmt::format("<tr><td>{:g}</td><td>{:g}</td><td>{}{}</td></tr>\n", number(v, "scr"), number(v, "x_over_r"),
                         htmlEscaped(verdictText(v)), htmlEscaped(ownPointText(v)));
    o += "</tbody></table>\n";
    if (j.contains("min_scr"))
        for (const auto &m : j["min_scr"]) {
            bool warning = false;
            const std::string t = minScrText(m, warning);
            o += fmt::format("<p{}>{}</p>\n", warning ? " class=\"warning\" style=\"color:#b00;font-weight:bold\"" : "",
                             htmlEscaped(t));
        }
    std::string bands;
    for (const auto &b : j["passivity_bands"])
        bands += fmt::format("{}{:g} ... {:g} Hz", bands.empty() ? "" : ", ", number(b, "from_hz"), number(b, "to_hz"));
    o += fmt::format("<p>Non-passive bands (negative damping): {}</p>\n", bands.empty() ? "none" : bands);
    std::string flagged;
    for (const auto &f : j["nonlinear_points_hz"]) flagged += fmt::format("{}{:g}", flagged.empty() ? "" : ", ", f.get<double>());
    o += fmt::format("<p>Points flagged as nonlinear (Hz): {}</p>\n", flagged.empty() ? "none" : flagged);
    o += "<p>";
    for (const char *img : {"bode.png", "nyquist.png", "passivity.png"})
        if (fs::exists(fs::path(dir) / img))
            o += fmt::format("<a href=\"{0}{1}\"><img src=\"{0}{1}\" alt=\"{1}\" style=\"max-width:32%\"></a> ",
                             htmlEscaped(prefix), img);
    o += "</p>\n" + scanWaveformHtml((fs::path(dir) / "scan.csv").string(),
                                     fmt::format("wave-scan-{:x}", std::hash<std::string>{}(prefix + dir)));
    o += "<p>Data: ";
    for (const char *f : {"scan.csv", "scan.s2p", "eigenloci.csv", "summary.json"})
        o += fmt::format("<a href=\"{0}{1}\">{1}</a> ", htmlEscaped(prefix), f);
    o += "</p>\n";
    return o;
}

std::string scanSectionsHtml(const std::string &dir) {
    std::vector<fs::path> folders;
    std::error_code ec;
    for (const auto &e : fs::directory_iterator(dir, ec))
        if (e.is_directory(ec) && fs::exists(e.path() / "summary.json", ec)) folders.push_back(e.path());
    std::sort(folders.begin(), folders.end());
    std::string o;
    for (const auto &f : folders) {
        try {
            o += scanSectionHtml(f.string(), f.filename().string() + "/");
        } catch (const std::runtime_error &) {
            // A case folder, not a scan.
        }
    }
    return o;
}

void writeScanReportHtml(const std::string &dir) {
    const std::string section = scanSectionHtml(dir, "");
    {
        OutputStream o((fs::path(dir) / "report.html").string(), true);
        o << "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>Frequency scan</title>\n"
             "<style>body{font-family:sans-serif;margin:2em}table{border-collapse:collapse}"
             "td,th{border:1px solid #aaa;padding:0.2em 0.6em}</style>"
          << waveformHead() << "</head><body>\n"
          << section << "</body></html>\n";
        o.commit();
    }
}

void printScanSummary(const std::string &dir) {
    const nlohmann::json j = readSummary(dir);
    const auto &op = j["operating_point"];
    fmt::print("\noperating point  {:g} s: {:.4f} pu, P {:.0f} kW exported, Q {:.0f} kvar supplied; {}\n",
               number(op, "at_s"), number(op, "pcc_voltage_pu"), number(op, "active_power_kw"),
               number(op, "reactive_power_kvar"),
               op.contains("steady_operating_point") ? checkText(op["steady_operating_point"]) : "not judged");
    for (const auto &v : j["verdicts"])
        fmt::print("  grid SCR {:g}, X/R {:g}: {}{}\n", number(v, "scr"), number(v, "x_over_r"), verdictText(v),
                   ownPointText(v));
    for (const auto &m : j["min_scr"]) {
        bool warning = false;
        fmt::print("  {}\n", minScrText(m, warning));
    }
    std::string bands;
    for (const auto &b : j["passivity_bands"])
        bands += fmt::format("{}{:g}...{:g} Hz", bands.empty() ? "" : ", ", number(b, "from_hz"), number(b, "to_hz"));
    fmt::print("  non-passive bands: {}\n", bands.empty() ? "none" : bands);
    fmt::print("  points flagged as nonlinear: {}\n", j["nonlinear_points_hz"].size());
    const auto &t = j["timing_s"];
    fmt::print("  wall time: settle {:.2f} s, baseline {:.2f} s, injections {:.2f} s ({:.3f} s per point), "
               "analysis {:.3f} s, other grids and --min-scr {:.2f} s; {:.2f} s in all\n",
               number(t, "settle"), number(t, "baseline"), number(t, "points"), number(t, "per_point"),
               number(t, "analysis"), number(t, "grids"), number(t, "total"));
    fmt::print("results in {}: scan.csv scan.s2p eigenloci.csv summary.json report.html (plots: bode.png "
               "nyquist.png passivity.png)\n",
               dir);
}

}  // namespace qm47host
