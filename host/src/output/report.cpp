#include "output/report.h"
#include "output/html_text.h"
#include "output/waveform_view.h"
#include "output/scan_report.h"

#include "output/grid_bench_report.h"
#include "output/writers.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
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
const char *const kRecords[] = {"report.html", "run.csv", "run.cfg", "run.dat", "summary.json", "scenario.toml", "qm47sim.log"};


// A relative link to a file in the campaign folder: the case name percent-encoded.
std::string href(const std::string &s) {
    std::string out;
    for (const unsigned char c : s) {
        const bool plain = std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~';
        out += plain ? std::string(1, static_cast<char>(c)) : fmt::format("%{:02X}", c);
    }
    return out;
}

std::string parametersText(const CampaignCase &c) {
    std::string s;
    for (const auto &p : c.parameters) s += (s.empty() ? "" : ", ") + sweepPathLabel(p.first) + " = " + p.second;
    return s;
}

// A file of a campaign folder as text: missing (false, empty reason), or a reason when it is
// no regular file, too large or unreadable.
bool readSmallFile(const fs::path &path, std::string &text, std::string &reason, const std::string &label) {
    constexpr std::uintmax_t kMaxBytes = 64u << 20;
    std::error_code ec;
    const auto st = fs::symlink_status(path, ec);
    if (ec || st.type() == fs::file_type::not_found) {
        if (ec && ec != std::errc::no_such_file_or_directory) reason = fmt::format("cannot read {}: {}", label, ec.message());
        return false;
    }
    if (st.type() != fs::file_type::regular) {
        reason = fmt::format("{} is not a regular file", label);
        return false;
    }
    const auto size = fs::file_size(path, ec);
    if (ec || size > kMaxBytes) {
        reason = ec ? fmt::format("cannot read {}: {}", label, ec.message())
                    : fmt::format("{} is larger than 64 MB", label);
        return false;
    }
    std::ifstream in(path, std::ios::binary);
    std::stringstream buf;
    buf << in.rdbuf();
    if (!in || in.bad()) {
        reason = fmt::format("cannot read {}", label);
        return false;
    }
    text = buf.str();
    return true;
}

// Typed access to a parsed JSON document; a missing field or one of another type throws
// std::runtime_error naming the field ("cases[2].name: expected a string").
struct Field {
    const json &j;
    std::string where;
    const json &at(const std::string &key, json::value_t type) const {
        const std::string w = where.empty() ? key : where + "." + key;
        if (!j.is_object()) throw std::runtime_error(fmt::format("{}: expected an object", where.empty() ? "(top)" : where));
        const auto it = j.find(key);
        if (it == j.end()) throw std::runtime_error(w + ": missing");
        const bool ok = type == json::value_t::number_float ? it->is_number() : it->type() == type;
        if (!ok) throw std::runtime_error(fmt::format("{}: expected {}, found {}", w, typeName(type), it->type_name()));
        return *it;
    }
    std::string str(const std::string &key) const { return at(key, json::value_t::string).get<std::string>(); }
    Field sub(const std::string &key, json::value_t type) const {
        return {at(key, type), where.empty() ? key : where + "." + key};
    }
    Field item(size_t k) const { return {j[k], fmt::format("{}[{}]", where, k)}; }
    static const char *typeName(json::value_t t) {
        switch (t) {
            case json::value_t::string: return "a string";
            case json::value_t::array: return "an array";
            case json::value_t::object: return "an object";
            case json::value_t::boolean: return "a boolean";
            default: return "a number";
        }
    }
};

std::vector<std::string> stringArray(const Field &f) {
    std::vector<std::string> out;
    for (size_t k = 0; k < f.j.size(); ++k) {
        if (!f.j[k].is_string()) throw std::runtime_error(fmt::format("{}[{}]: expected a string", f.where, k));
        out.push_back(f.j[k].get<std::string>());
    }
    return out;
}

// The metrics the report reads; summary.json must hold each as a number or null.
std::vector<std::string> metricsRead() {
    std::vector<std::string> keys{"steady_s", "lvrt_entry_time_s"};
    for (const auto &f : reportFigures())
        if (f.metric && *f.metric) keys.push_back(f.metric);
    return keys;
}

// Checks a parsed summary.json against what writeSummaryJson writes; throws
// std::runtime_error naming the first field that is wrong.
void checkSummarySchema(const json &j) {
    const Field top{j, ""};
    const Field met = top.sub("metrics", json::value_t::object);
    for (const auto &k : metricsRead()) {
        const auto it = met.j.find(k);
        if (it == met.j.end()) throw std::runtime_error("metrics." + k + ": missing");
        if (!it->is_number() && !it->is_null())
            throw std::runtime_error(fmt::format("metrics.{}: expected a number or null, found {}", k, it->type_name()));
    }
    const Field ex = top.sub("expectations", json::value_t::array);
    bool all = true;
    for (size_t k = 0; k < ex.j.size(); ++k) {
        const Field e = ex.item(k);
        e.str("expected");
        e.str("observed");
        all = all && e.at("held", json::value_t::boolean).get<bool>();
    }
    const Field trips = top.sub("trips", json::value_t::array);
    for (size_t k = 0; k < trips.j.size(); ++k) {
        trips.item(k).str("flag");
        trips.item(k).at("time_s", json::value_t::number_float);
    }
    stringArray(top.sub("files", json::value_t::array));
    if (top.at("all_expectations_held", json::value_t::boolean).get<bool>() != all)
        throw std::runtime_error("all_expectations_held: differs from the expectations listed");
}

// Reads and checks a case's summary.json into `j`.
CaseResult readCaseResult(const fs::path &folder, const std::string &key, json &j) {
    std::error_code ec;
    const auto st = fs::symlink_status(folder, ec);
    if (st.type() == fs::file_type::not_found) return {CaseResult::Missing, "no case folder"};
    if (ec) return {CaseResult::Damaged, fmt::format("cannot read the case folder: {}", ec.message())};
    if (st.type() == fs::file_type::symlink) return {CaseResult::Damaged, "the case folder is a symbolic link"};
    if (st.type() != fs::file_type::directory) return {CaseResult::Damaged, "the case folder is not a folder"};
    std::string text, reason;
    if (!readSmallFile(folder / "summary.json", text, reason, "summary.json"))
        return reason.empty() ? CaseResult{CaseResult::Missing, "no summary.json"}
                              : CaseResult{CaseResult::Damaged, reason};
    j = json::parse(text, nullptr, false);
    if (j.is_discarded()) return {CaseResult::Damaged, "summary.json is not valid JSON (cut short?)"};
    try {
        checkSummarySchema(j);
    } catch (const std::runtime_error &e) {
        return {CaseResult::Damaged, fmt::format("summary.json: {}", e.what())};
    }
    if (!key.empty()) {
        const auto it = j.find("run_key");
        if (it == j.end() || !it->is_string())
            return {CaseResult::Stale, "summary.json names no run key (made before or outside this campaign)"};
        if (it->get<std::string>() != key)
            return {CaseResult::Stale, "ran with another scenario, run options or controller library"};
    }
    return {CaseResult::Done, ""};
}

}  // namespace

std::string caseNameProblem(const std::string &name) {
    if (name.empty() || name == "." || name == "..") return "expected a folder name";
    for (const unsigned char c : name) {
        if (c == '/') return "a case name cannot hold '/'";
        if (c < 0x20 || c == 0x7f) return "a case name cannot hold control characters";
    }
    return "";
}

CaseResult checkCaseResult(const std::string &folder, const std::string &key) {
    json j;
    return readCaseResult(folder, key, j);
}

void writeManifest(const std::string &dir, const CampaignManifest &m) {
    json j;
    j["format"] = kCampaignFormat;
    j["cases"] = json::array();
    for (const auto &c : m.cases) {
        json params = json::array();
        for (const auto &p : c.parameters) params.push_back({{"path", p.first}, {"value", p.second}});
        j["cases"].push_back(
            {{"name", c.name}, {"file", c.file}, {"group", c.group}, {"key", c.key}, {"parameters", params}});
    }
    j["sweeps"] = json::array();
    for (const auto &s : m.sweeps)
        j["sweeps"].push_back({{"group", s.group}, {"file", s.file}, {"heatmap", s.heatmapFigure},
                               {"paths", s.paths}, {"values", s.values}});
    j["folders"] = m.folders;
    writeFileAtomically((fs::path(dir) / "campaign.json").string(), j.dump(2) + "\n");
}

CampaignManifest readManifest(const std::string &dir) {
    const fs::path path = fs::path(dir) / "campaign.json";
    std::string text, reason;
    if (!readSmallFile(path, text, reason, path.string()))
        throw std::runtime_error(reason.empty() ? path.string() + ": no campaign here (campaign.json missing)" : reason);
    const json j = json::parse(text, nullptr, false);
    if (j.is_discarded()) throw std::runtime_error(path.string() + ": not valid JSON");
    CampaignManifest m;
    try {
        const Field top{j, ""};
        // campaign.json of qm47sim before the format tag has cases and sweeps only: a campaign
        // folder still (its cases have no run keys, so --resume runs them again).
        const bool legacy = j.is_object() && !j.contains("format") && j.contains("cases") && j.contains("sweeps");
        if (!legacy && top.str("format") != kCampaignFormat)
            throw std::runtime_error(fmt::format("format: expected \"{}\"", kCampaignFormat));
        const Field cases = top.sub("cases", json::value_t::array);
        for (size_t k = 0; k < cases.j.size(); ++k) {
            const Field c = cases.item(k);
            CampaignCase cc;
            cc.name = c.str("name");
            if (const std::string bad = caseNameProblem(cc.name); !bad.empty())
                throw std::runtime_error(fmt::format("{}.name: {}", c.where, bad));
            cc.file = c.str("file");
            cc.group = c.str("group");
            if (!legacy) cc.key = c.str("key");
            const Field params = c.sub("parameters", json::value_t::array);
            for (size_t i = 0; i < params.j.size(); ++i)
                cc.parameters.emplace_back(params.item(i).str("path"), params.item(i).str("value"));
            m.cases.push_back(cc);
        }
        const Field sweeps = top.sub("sweeps", json::value_t::array);
        for (size_t k = 0; k < sweeps.j.size(); ++k) {
            const Field s = sweeps.item(k);
            CampaignSweep sw;
            sw.group = s.str("group");
            sw.file = s.str("file");
            sw.heatmapFigure = s.str("heatmap");
            sw.paths = stringArray(s.sub("paths", json::value_t::array));
            const Field values = s.sub("values", json::value_t::array);
            for (size_t i = 0; i < values.j.size(); ++i) {
                if (!values.j[i].is_array()) throw std::runtime_error(values.item(i).where + ": expected an array");
                sw.values.push_back(stringArray(values.item(i)));
            }
            if (sw.paths.empty() || sw.paths.size() != sw.values.size())
                throw std::runtime_error(fmt::format("{}: {} paths but {} value lists", s.where, sw.paths.size(),
                                                     sw.values.size()));
            m.sweeps.push_back(sw);
        }
        if (legacy)
            for (const auto &c : m.cases) m.folders.push_back(c.name);
        else
            m.folders = stringArray(top.sub("folders", json::value_t::array));
        for (const auto &f : m.folders)
            if (const std::string bad = caseNameProblem(f); !bad.empty())
                throw std::runtime_error(fmt::format("folders: \"{}\": {}", f, bad));
    } catch (const std::runtime_error &e) {
        throw std::runtime_error(fmt::format("{}: {}", path.string(), e.what()));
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
        json j;
        const CaseResult res = readCaseResult(folder, c.key, j);
        std::error_code ec;
        if (fs::symlink_status(folder, ec).type() == fs::file_type::directory) {
            for (const char *f : kPlots)
                if (fs::symlink_status(folder / f, ec).type() == fs::file_type::regular) r.plots.push_back(f);
            for (const char *f : kRecords)
                if (fs::symlink_status(folder / f, ec).type() == fs::file_type::regular) r.records.push_back(f);
        }
        if (res.kind != CaseResult::Done) {
            r.status = res.kind == CaseResult::Missing ? "not run" : "damaged";
            if (res.kind != CaseResult::Missing) r.reason = res.reason;
            r.cells.assign(reportFigures().size(), "-");
            r.values.assign(reportFigures().size(), nan);
            rows.push_back(r);
            continue;
        }
        // The schema is checked: every field read below is there with its type.
        for (const auto &x : j["expectations"]) {
            ++r.expectationsTotal;
            if (x["held"].get<bool>()) ++r.expectationsHeld;
            else r.failed.push_back(x["expected"].get<std::string>() + ": " + x["observed"].get<std::string>());
        }
        r.status = r.expectationsHeld == r.expectationsTotal ? "held" : "FAILED";
        // Written by runs since the limits were watched; older results have none.
        if (const auto w = j.find("warnings"); w != j.end() && w->is_array())
            for (const auto &x : *w)
                if (x.is_string()) r.warnings.push_back(x.get<std::string>());
        const json &met = j["metrics"];
        auto number = [&](const char *k) { return met[k].is_number() ? met[k].get<double>() : nan; };
        for (const auto &f : reportFigures()) {
            std::string cell = "-";
            double value = nan;
            const std::string key = f.key;
            if (key == "expectations") {
                cell = r.expectationsTotal ? fmt::format("{}/{}", r.expectationsHeld, r.expectationsTotal)
                                           : std::string("nothing to judge");
                value = r.expectationsTotal ? double(r.expectationsHeld) / r.expectationsTotal : 1.0;
            } else if (key == "trips") {
                cell.clear();
                for (const auto &t : j["trips"])
                    cell += fmt::format("{}{} {:.4f} s", cell.empty() ? "" : ", ", t["flag"].get<std::string>(),
                                        t["time_s"].get<double>());
                value = static_cast<double>(j["trips"].size());
                if (cell.empty()) cell = "none";
            } else {
                const double v = number(f.metric);
                bool present = !std::isnan(v);
                // Tracking errors exist only with steady operation, ride-through figures
                // only with a ride-through.
                if ((key == "p_error" || key == "q_error") && !(number("steady_s") > 0)) present = false;
                if (key == "ride_through_current" && std::isnan(number("lvrt_entry_time_s"))) present = false;
                if (present) {
                    value = v;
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
        fmt::print("{:<{}}  {:<7}  {:>5}  {:>8}  {:>7}  {:>7}  {:>7}  {:>6}  {:>7}  {}\n", r.name, w,
                   r.warnings.empty() ? r.status : r.status + " !",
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
    header = false;
    for (const auto &r : rows) {
        if (r.warnings.empty()) continue;
        if (!header) fmt::print("\nlimits reached\n");
        header = true;
        fmt::print("  {} ({}): {}\n", r.name, r.status, fmt::join(r.warnings, "; "));
    }
    header = false;
    for (const auto &r : rows) {
        if (r.reason.empty()) continue;
        if (!header) fmt::print("\ndamaged cases (`qm47sim campaign ... --resume` runs them again)\n");
        header = true;
        fmt::print("  {}: {}\n", r.name, r.reason);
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
tr.damaged td.status { background: #f3e0a8; font-weight: bold; }
td.files { min-width: 15em; }
td.warn { background: #fbe9b7; }
td[data-key="case"] { word-break: break-all; min-width: 12em; }
td.files a { margin-right: 0.4em; }
table.heat td { text-align: center; min-width: 4.5em; }
table.heat td a { color: #111; text-decoration: none; display: block; }
table.heat th.axis { background: #f7f7f7; font-weight: normal; }
p.legend { font-size: 0.85em; }
p.legend .swatch { display: inline-block; width: 1em; height: 1em; border: 1px solid #999; vertical-align: middle; margin-left: 0.8em; }
.summary { font-size: 1.05em; }
ul.failed { font-size: 0.85em; }
img.plot { max-width: 100%; border: 1px solid #ccc; margin: 0.3em 0; }
)css";

const char kHeatLegend[] =
    "<p class=\"legend\"><span class=\"swatch\" style=\"background:#b9e3b0\"></span> held every expectation "
    "<span class=\"swatch\" style=\"background:#f2b8b0\"></span> an expectation failed "
    "<span class=\"swatch\" style=\"background:#dcdcdc\"></span> not judged (nothing to judge, not run or damaged) "
    "&#9888; limits reached (see the case table)</p>\n";

}  // namespace

CaseJudgement caseJudgement(const CaseRow &r) {
    if (r.status == "FAILED") return CaseJudgement::Failed;
    if (r.status == "held" && r.expectationsTotal > 0) return CaseJudgement::Held;
    return CaseJudgement::NotJudged;
}

const char *judgementColour(CaseJudgement j) {
    switch (j) {
        case CaseJudgement::Held: return "#b9e3b0";
        case CaseJudgement::Failed: return "#f2b8b0";
        default: return "#dcdcdc";
    }
}

std::string sweepPathLabel(const std::string &path) {
    // Known keys first, in the words of the scenario's documentation.
    static const std::map<std::string, std::string> known{
        {"grid.scr", "grid strength: short-circuit ratio"},
        {"grid.x_over_r", "grid X/R ratio"},
        {"local_load.quality_factor", "local load's quality factor"},
        {"local_load.resonance_hz", "local load's resonance (Hz)"},
        {"plant.rated_power_kw", "rated power (kW)"},
        {"controller.p_setpoint_kw", "active power setpoint (kW)"},
        {"controller.q_setpoint_kvar", "reactive power setpoint (kvar)"},
    };
    if (const auto it = known.find(path); it != known.end()) return it->second;
    std::string rest = path, owner;
    // "event[0].pu" -> "event 1: pu"; "expect[2].from_s" -> "expectation 3: from_s".
    if (const auto lb = path.find('['), rb = path.find(']'); lb != std::string::npos && rb != std::string::npos &&
                                                              rb > lb && rb + 1 < path.size() && path[rb + 1] == '.') {
        const std::string section = path.substr(0, lb), index = path.substr(lb + 1, rb - lb - 1);
        int n = -1;
        try {
            n = std::stoi(index);
        } catch (...) {
        }
        if (n >= 0) {
            owner = (section == "event" ? std::string("event ") : section == "expect" ? std::string("expectation ")
                                                                                      : section + " ") +
                    std::to_string(n + 1) + ": ";
            rest = path.substr(rb + 2);
        }
    } else if (const auto dot = path.rfind('.'); dot != std::string::npos) {
        owner = path.substr(0, dot);
        for (auto &c : owner)
            if (c == '_' || c == '.') c = ' ';
        owner += ": ";
        rest = path.substr(dot + 1);
    }
    static const std::vector<std::pair<std::string, std::string>> units{
        {"_s", "s"}, {"_ms", "ms"}, {"_pu", "pu"}, {"_kw", "kW"}, {"_kvar", "kvar"}, {"_hz", "Hz"}, {"_v", "V"},
        {"_kv", "kV"}, {"_a", "A"}, {"_pct", "%"}, {"_deg", "degrees"}};
    static const std::map<std::string, std::string> words{{"pu", "voltage (pu)"}, {"duration_s", "duration (s)"},
                                                          {"at_s", "start (s)"}, {"scr", "short-circuit ratio"},
                                                          {"hz", "frequency (Hz)"}, {"deg", "angle (degrees)"}};
    if (const auto it = words.find(rest); it != words.end()) return owner + it->second;
    std::string unit;
    for (const auto &[suffix, u] : units)
        if (rest.size() > suffix.size() && rest.compare(rest.size() - suffix.size(), suffix.size(), suffix) == 0) {
            rest.resize(rest.size() - suffix.size());
            unit = " (" + u + ")";
            break;
        }
    for (auto &c : rest)
        if (c == '_') c = ' ';
    return owner + rest + unit;
}

namespace {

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
          << htmlEscaped(f.label) << "</option>";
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
        o << "<div class=\"heat\" data-sweep=\"" << index << "\" data-figure=\"" << figs[fi].key << "\""
          << (sw.heatmapFigure == figs[fi].key ? "" : " hidden") << ">\n";
        for (const auto &rest : others) {
            if (!rest.empty()) {
                std::string t;
                for (size_t k = 0; k < rest.size(); ++k)
                    t += (t.empty() ? "" : ", ") + sweepPathLabel(sw.paths[k + 2]) + " = " + rest[k];
                o << "<p>" << htmlEscaped(t) << "</p>\n";
            }
            const std::vector<std::string> ys = sw.values[0];
            const std::vector<std::string> xs = twoD ? sw.values[1] : std::vector<std::string>{""};
            // The corner names both axes in words: rows down, columns across.
            o << "<table class=\"heat\"><tr><th class=\"axis\">" << htmlEscaped(sweepPathLabel(sw.paths[0]))
              << " &darr;" << (twoD ? "<br>" + htmlEscaped(sweepPathLabel(sw.paths[1])) + " &rarr;" : "") << "</th>";
            for (const auto &x : xs) o << "<th>" << htmlEscaped(twoD ? x : figs[fi].label) << "</th>";
            o << "</tr>\n";
            for (const auto &y : ys) {
                o << "<tr><th>" << htmlEscaped(y) << "</th>";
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
                    // The colour is the case's verdict, whatever the figure shown: a figure
                    // alone (no trip, a high current) is neither good nor bad.
                    const CaseJudgement jd = caseJudgement(r);
                    std::string tip = r.name + ": " +
                                      (jd == CaseJudgement::Held     ? "held"
                                       : jd == CaseJudgement::Failed ? "failed"
                                                                     : "not judged");
                    for (const auto &f : r.failed) tip += "; FAILED " + f;
                    for (const auto &w : r.warnings) tip += "; limit reached: " + w;
                    o << "<td class=\"" << (jd == CaseJudgement::Held ? "held" : jd == CaseJudgement::Failed ? "failed" : "notjudged")
                      << "\" style=\"background:" << judgementColour(jd) << "\"><a href=\"" << href(r.name)
                      << "/summary.json\" title=\"" << htmlEscaped(tip) << "\">" << htmlEscaped(r.cells[fi])
                      << (r.warnings.empty() ? "" : " &#9888;") << "</a></td>";
                }
                o << "</tr>\n";
            }
            o << "</table>\n";
        }
        o << kHeatLegend << "</div>\n";
    }
}

}  // namespace

void writeReportHtml(const std::string &dir, const CampaignManifest &m, const std::vector<CaseRow> &rows) {
    std::ostringstream o;
    size_t held = 0, failed = 0, notRun = 0, damaged = 0;
    for (const auto &r : rows)
        (r.status == "held" ? held : r.status == "FAILED" ? failed : r.status == "damaged" ? damaged : notRun)++;
    // A grid bench's page leads with the requirement verdict; the runs' own expectations (the
    // ride-through cases' no_trip) follow as a plain count.
    const std::string bench = gridBenchSection(dir);
    const std::string totals =
        fmt::format("<p class=\"summary\" id=\"totals\">{}{} {}: {} held every expectation, {} failed, {} not run{}.</p>\n",
                    bench.empty() ? "" : "Runs: ", rows.size(), rows.size() == 1 ? "case" : "cases", held, failed,
                    notRun, damaged ? fmt::format(", {} damaged", damaged) : "");
    o << "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
      << "<title>qm47sim " << (bench.empty() ? "campaign" : "grid bench") << " report</title>\n<style>" << kStyle
      << "</style>\n" << waveformHead() << "</head>\n<body>\n"
      << "<h1>qm47sim " << (bench.empty() ? "campaign" : "grid bench") << " report</h1>\n";
    if (bench.empty()) o << totals;
    o << bench;
    if (!bench.empty()) o << "<h2>Runs</h2>\n" << totals;
    const auto &figs = reportFigures();
    o << "<h2>Cases</h2>\n<table id=\"cases\">\n<thead><tr><th>case</th><th>parameters</th><th>result</th>"
      << "<th>limits reached</th>";
    for (const auto &f : figs) o << "<th>" << htmlEscaped(f.label) << "</th>";
    o << "<th>plots and records</th></tr></thead>\n<tbody>\n";
    for (const auto &r : rows) {
        const bool nothing = r.status == "held" && r.expectationsTotal == 0;  // no expectation to hold
        const char *cls = nothing                 ? "notrun"
                          : r.status == "held"      ? "held"
                          : r.status == "FAILED"  ? "failed"
                          : r.status == "damaged" ? "damaged"
                                                  : "notrun";
        o << "<tr class=\"" << cls << "\" data-case=\"" << htmlEscaped(r.name) << "\">";
        o << "<td data-key=\"case\"><a href=\"" << href(r.name) << "/\">" << htmlEscaped(r.name) << "</a></td>";
        o << "<td data-key=\"parameters\">" << htmlEscaped(r.parameters) << "</td>";
        o << "<td class=\"status\" data-key=\"result\"" << (r.reason.empty() ? "" : " title=\"" + htmlEscaped(r.reason) + "\"")
          << ">" << htmlEscaped(nothing ? std::string("nothing to judge") : r.status) << "</td>";
        // A held case that reached a limit (a capacitor at 0 V, say) is marked, not plain.
        o << "<td data-key=\"limits\"" << (r.warnings.empty() ? "" : " class=\"warn\"") << ">"
          << (r.warnings.empty() ? std::string("-") : "&#9888; " + htmlEscaped(fmt::format("{}", fmt::join(r.warnings, "; "))))
          << "</td>";
        for (size_t k = 0; k < figs.size(); ++k)
            o << "<td class=\"num\" data-key=\"" << figs[k].key << "\">" << htmlEscaped(r.cells[k]) << "</td>";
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
            o << "<p><a href=\"" << href(r.name) << "/\">" << htmlEscaped(r.name) << "</a></p>\n<ul class=\"failed\">";
            for (const auto &f : r.failed) o << "<li>" << htmlEscaped(f) << "</li>";
            o << "</ul>\n";
        }
    }

    bool anyDamaged = false;
    for (const auto &r : rows) anyDamaged = anyDamaged || !r.reason.empty();
    if (anyDamaged) {
        o << "<h2>Damaged cases</h2>\n<ul class=\"damaged\" id=\"damaged\">";
        for (const auto &r : rows)
            if (!r.reason.empty()) o << "<li data-case=\"" << htmlEscaped(r.name) << "\">" << htmlEscaped(r.name) << ": " << htmlEscaped(r.reason) << "</li>";
        o << "</ul>\n<p>Run the campaign again with <code>--resume</code> to run them again.</p>\n";
    }

    for (size_t i = 0; i < m.sweeps.size(); ++i) {
        const auto &sw = m.sweeps[i];
        o << "<h2>Sweep " << htmlEscaped(sw.group) << "</h2>\n<p>" << htmlEscaped(sw.file) << ": ";
        for (size_t k = 0; k < sw.paths.size(); ++k)
            o << (k ? " &times; " : "") << htmlEscaped(sweepPathLabel(sw.paths[k])) << " (" << sw.values[k].size()
              << (sw.values[k].size() == 1 ? " value)" : " values)");
        o << "</p>\n";
        heatMaps(o, i, sw, rows);
    }

    o << scanSectionsHtml(dir);
    o << "<h2>Plots</h2>\n";
    for (const auto &r : rows) {
        if (r.plots.empty()) continue;
        o << "<details><summary>" << htmlEscaped(r.name) << "</summary>\n";
        if (std::find(r.records.begin(), r.records.end(), "report.html") != r.records.end())
            o << "<p><a href=\"" << href(r.name) << "/report.html\">interactive waveforms and event views</a></p>\n";
        for (const auto &p : r.plots)
            o << "<img class=\"plot\" loading=\"lazy\" src=\"" << href(r.name) << "/" << p << "\" alt=\""
              << htmlEscaped(r.name + " " + p) << "\">\n";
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
    writeFileAtomically((fs::path(dir) / "report.html").string(), o.str());
}

int buildReport(const std::string &dir, bool printTable) {
    if (dir.empty()) {
        fmt::print(stderr, "qm47sim: the campaign folder is an empty path\n");
        return 2;
    }
    for (const unsigned char c : dir)
        if (c < 0x20 || c == 0x7f) {
            fmt::print(stderr, "qm47sim: {:?}: a path with a control character (newline, tab, ...) is refused\n", dir);
            return 2;
        }
    CampaignManifest m;
    try {
        m = readManifest(dir);
    } catch (const std::exception &e) {
        fmt::print(stderr, "qm47sim: {}\n", e.what());
        return 2;
    }
    std::vector<CaseRow> rows;
    try {
        rows = collectRows(dir, m);
        writeReportHtml(dir, m, rows);
    } catch (const std::exception &e) {
        fmt::print(stderr, "qm47sim: no report: {}\n", e.what());
        return 2;
    }
    if (printTable) printSummaryTable(rows);
    bool all = true;
    for (const auto &r : rows) all = all && r.status == "held";
    return all ? 0 : 1;
}

}  // namespace qm47host
