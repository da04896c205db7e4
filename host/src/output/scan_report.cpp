#include "output/scan_report.h"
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

std::string html(const std::string &s) {
    std::string o;
    for (char c : s) {
        if (c == '<') o += "&lt;";
        else if (c == '>') o += "&gt;";
        else if (c == '&') o += "&amp;";
        else if (c == '"') o += "&quot;";
        else o += c;
    }
    return o;
}

double number(const nlohmann::json &j, const char *key) {
    return j.contains(key) && j[key].is_number() ? j[key].get<double>() : 0.0;
}

std::string verdictText(const nlohmann::json &v) {
    return fmt::format("{} (distance to -1: {:.3g} at {:g} Hz{}){}", v.value("stable", false) ? "stable" : "UNSTABLE",
                       number(v, "min_distance"), number(v, "closest_frequency_hz"),
                       number(v, "crossing_frequency_hz") > 0
                           ? fmt::format(", crossing left of -1 at {:.4g} Hz", number(v, "crossing_frequency_hz"))
                           : "",
                       v.value("rests_on_nonlinear_points", false) ? " - rests on points flagged as nonlinear" : "");
}
}  // namespace

std::string scanSectionHtml(const std::string &dir, const std::string &prefix) {
    const nlohmann::json j = readSummary(dir);
    const auto &op = j["operating_point"];
    const auto &st = j["settings"];
    std::string o;
    o += fmt::format("<h2>Frequency scan: {}</h2>\n", html(j.value("scenario", std::string())));
    o += fmt::format("<p>{} frame, {} injection of {} pu, {} points from {:g} to {:g} Hz, window at least {:g} s; "
                     "operating point at {:g} s: {:.4g} pu, P = {:.0f} kW, Q = {:.0f} kvar.</p>\n",
                     html(st.value("frame", std::string())), html(st.value("injection", std::string())),
                     html(st["amplitude_pu"].dump()), st.value("points", 0), number(st, "from_hz"),
                     number(st, "to_hz"), number(st, "window_s"), number(op, "at_s"), number(op, "pcc_voltage_pu"),
                     number(op, "active_power_kw"), number(op, "reactive_power_kvar"));
    o += "<table class=\"scan\"><thead><tr><th>grid SCR</th><th>X/R</th><th>verdict</th></tr></thead><tbody>\n";
    for (const auto &v : j["verdicts"])
        o += fmt::format("<tr><td>{:g}</td><td>{:g}</td><td>{}</td></tr>\n", number(v, "scr"), number(v, "x_over_r"),
                         html(verdictText(v)));
    o += "</tbody></table>\n";
    if (j.contains("min_scr"))
        for (const auto &m : j["min_scr"])
            o += fmt::format("<p>Lowest stable SCR at X/R {:g}: {}</p>\n", number(m, "x_over_r"),
                             m["min_scr"].is_number() ? fmt::format("{:.4g}", m["min_scr"].get<double>())
                                                      : std::string("none in 1 ... 10000"));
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
                             html(prefix), img);
    o += "</p>\n" + scanWaveformHtml((fs::path(dir) / "scan.csv").string(),
                                     fmt::format("wave-scan-{:x}", std::hash<std::string>{}(prefix + dir)));
    o += "<p>Data: ";
    for (const char *f : {"scan.csv", "scan.s2p", "eigenloci.csv", "summary.json"})
        o += fmt::format("<a href=\"{0}{1}\">{1}</a> ", html(prefix), f);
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
    fmt::print("\noperating point  {:g} s: {:.4f} pu, P {:.0f} kW, Q {:.0f} kvar\n", number(op, "at_s"),
               number(op, "pcc_voltage_pu"), number(op, "active_power_kw"), number(op, "reactive_power_kvar"));
    for (const auto &v : j["verdicts"])
        fmt::print("  grid SCR {:g}, X/R {:g}: {}\n", number(v, "scr"), number(v, "x_over_r"), verdictText(v));
    for (const auto &m : j["min_scr"])
        fmt::print("  lowest stable SCR at X/R {:g}: {}\n", number(m, "x_over_r"),
                   m["min_scr"].is_number() ? fmt::format("{:.4g}", m["min_scr"].get<double>())
                                            : std::string("none in 1 ... 10000"));
    std::string bands;
    for (const auto &b : j["passivity_bands"])
        bands += fmt::format("{}{:g}...{:g} Hz", bands.empty() ? "" : ", ", number(b, "from_hz"), number(b, "to_hz"));
    fmt::print("  non-passive bands: {}\n", bands.empty() ? "none" : bands);
    fmt::print("  points flagged as nonlinear: {}\n", j["nonlinear_points_hz"].size());
    const auto &t = j["timing_s"];
    fmt::print("  wall time: settle {:.2f} s, baseline {:.2f} s, injections {:.2f} s ({:.3f} s per point), "
               "analysis {:.3f} s; {:.2f} s in all\n",
               number(t, "settle"), number(t, "baseline"), number(t, "points"), number(t, "per_point"),
               number(t, "analysis"), number(t, "total"));
    fmt::print("results in {}: scan.csv scan.s2p eigenloci.csv summary.json report.html (plots: bode.png "
               "nyquist.png passivity.png)\n",
               dir);
}

}  // namespace qm47host
