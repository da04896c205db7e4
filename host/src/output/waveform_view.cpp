#include "output/waveform_view.h"
#include "output/html_text.h"

#include "formats/output_file.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

namespace qm47host {

namespace {

#ifndef QM47_WEB_MODULES_DIR
#define QM47_WEB_MODULES_DIR ""
#endif

std::string readWhole(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    if (!f) return "";
    std::ostringstream s;
    s << f.rdbuf();
    return f.bad() ? "" : s.str();
}

struct Assets {
    std::string library, style, view;
};

const Assets &assets() {
    static const Assets a = [] {
        Assets r;
        // QM47SIM_WEB_MODULES names another node_modules folder holding the library.
        const char *env = std::getenv("QM47SIM_WEB_MODULES");
        const std::string dist = std::string(env && *env ? env : QM47_WEB_MODULES_DIR) + "/uplot/dist/";
        r.library = readWhole(dist + "uPlot.iife.min.js");
        r.style = readWhole(dist + "uPlot.min.css");
        r.view = readWhole(QM47_SOURCE_DIR "/web/waveform_view.js");
        if (r.library.empty() || r.style.empty() || r.view.empty()) r = Assets{};
        return r;
    }();
    return a;
}

// A script's text may not hold "</script" (nor "<!--"): escaped as JavaScript allows.
std::string scriptSafe(std::string s) {
    for (size_t p = 0; (p = s.find("</", p)) != std::string::npos; p += 3) s.replace(p, 2, "<\\/");
    for (size_t p = 0; (p = s.find("<!--", p)) != std::string::npos; p += 5) s.replace(p, 4, "<\\!--");
    return s;
}

std::string base64(const void *data, size_t n) {
    static const char *tab = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    const auto *p = static_cast<const unsigned char *>(data);
    std::string out;
    out.reserve((n + 2) / 3 * 4);
    size_t i = 0;
    for (; i + 2 < n; i += 3) {
        const unsigned v = p[i] << 16 | p[i + 1] << 8 | p[i + 2];
        out += tab[v >> 18 & 63];
        out += tab[v >> 12 & 63];
        out += tab[v >> 6 & 63];
        out += tab[v & 63];
    }
    if (i < n) {
        const unsigned v = p[i] << 16 | (i + 1 < n ? p[i + 1] << 8 : 0);
        out += tab[v >> 18 & 63];
        out += tab[v >> 12 & 63];
        out += i + 1 < n ? tab[v >> 6 & 63] : '=';
        out += '=';
    }
    return out;
}


constexpr const char *kViewStyle = R"(
.qm47-wave { margin: 0.5em 0 1.5em; }
.qm47-wave-bar { display: flex; gap: 0.3em; align-items: center; margin-bottom: 0.3em; }
.qm47-wave-bar button { font: inherit; padding: 0.1em 0.6em; }
.qm47-wave-status { color: #555; margin-left: 1em; font-size: 0.9em; }
.qm47-wave-chart { margin-bottom: 0.4em; }
.qm47-wave-note { background: #fff4d6; border: 1px solid #e0c060; padding: 0.4em 0.8em; }
)";

}  // namespace

int WaveformRecord::find(const std::string &name) const {
    for (size_t k = 0; k < channels.size(); ++k)
        if (channels[k].name == name) return static_cast<int>(k);
    return -1;
}

bool waveformLibraryAvailable() { return !assets().library.empty(); }

std::string waveformHead() {
    const Assets &a = assets();
    if (a.library.empty()) return "";
    return "<style>\n" + a.style + "\n" + kViewStyle + "</style>\n<script>\n" + scriptSafe(a.library) +
           "\n</script>\n<script>\n" + scriptSafe(a.view) + "\n</script>\n";
}

std::string waveformUnavailableNote() {
    return "<p class=\"qm47-wave-note\">Interactive waveforms are not available: this qm47sim was built without "
           "its plotting library (web/, installed with npm at build time). The PNG plots are shown instead.</p>\n";
}

std::string waveformDataHtml(const std::string &id, const WaveformRecord &rec) {
    if (!waveformLibraryAvailable()) return "";
    std::string o = "<script>qm47wave.data(" + nlohmann::json(id).dump() + ", {\"time\": \"" +
                    base64(rec.time.data(), rec.time.size() * sizeof(double)) + "\", \"channels\": [";
    for (size_t k = 0; k < rec.channels.size(); ++k) {
        const auto &c = rec.channels[k];
        o += (k ? ",\n" : "\n") + nlohmann::json{{"name", c.name}, {"unit", c.unit}}.dump();
        o.pop_back();
        o += ", \"values\": \"" + base64(c.values.data(), c.values.size() * sizeof(float)) + "\"}";
    }
    o += "]});</script>\n";
    return o;
}

std::string waveformViewHtml(const std::string &elementId, const WaveformViewSetup &view, const std::string &fallback) {
    if (!waveformLibraryAvailable()) return waveformUnavailableNote() + fallback;
    nlohmann::json charts = nlohmann::json::array();
    for (const auto &c : view.charts) {
        nlohmann::json series = nlohmann::json::array(), lines = nlohmann::json::array();
        for (const auto &s : c.series) {
            nlohmann::json j{{"record", s.record}, {"channel", s.channel}, {"label", s.label}};
            if (!s.color.empty()) j["color"] = s.color;
            series.push_back(j);
        }
        for (const auto &l : c.lines) {
            nlohmann::json t = nlohmann::json::array(), v = nlohmann::json::array();
            for (const auto &[pt, pv] : l.points) {
                t.push_back(pt);
                v.push_back(pv);
            }
            nlohmann::json j{{"label", l.label}, {"t", t}, {"v", v}, {"linear", l.linear}};
            if (!l.color.empty()) j["color"] = l.color;
            lines.push_back(j);
        }
        charts.push_back({{"title", c.title}, {"unit", c.unit}, {"series", series}, {"lines", lines},
                          {"height", c.height}});
    }
    nlohmann::json j{{"charts", charts}, {"logX", view.logX}};
    if (!view.xLabel.empty()) j["xLabel"] = view.xLabel;
    if (view.from < view.to) {
        j["from"] = view.from;
        j["to"] = view.to;
    }
    return "<div class=\"qm47-wave\" id=\"" + htmlEscaped(elementId) + "\"></div>\n<script>qm47wave.view(" +
           nlohmann::json(elementId).dump() + ", " + scriptSafe(j.dump()) + ");</script>\n";
}

WaveformRecorder::WaveformRecorder(const std::vector<int> &channels, int decimation)
    : channels_(channels), decimation_(static_cast<size_t>(std::max(1, decimation))), countdown_(decimation_) {
    for (const int c : channels_) rec_.channels.push_back({channelInfo(c).name, channelInfo(c).unit, {}});
}

void WaveformRecorder::add(const double *row) {
    if (--countdown_ > 0) return;
    countdown_ = decimation_;
    rec_.time.push_back(row[kTime]);
    for (size_t k = 0; k < channels_.size(); ++k) rec_.channels[k].values.push_back(static_cast<float>(row[channels_[k]]));
}

const std::vector<int> &runWaveformChannels() {
    static const std::vector<int> c{kPccVoltageA,     kPccVoltageB,      kPccVoltageC,      kGridCurrentA,
                                    kGridCurrentB,    kGridCurrentC,     kActivePower,      kReactivePower,
                                    kActivePowerSetpoint, kReactivePowerExpected, kPccVoltagePu, kReactiveCurrent,
                                    kSourceFrequency, kPllFrequency,     kDcVoltage,        kUpperCapacitor,
                                    kLowerCapacitor,  kNeutralPointDeviation, kFlagCurrentControl, kFlagLvActive,
                                    kFlagHvActive,    kFlagPllLocked,    kContactorClosed,  kBreakerClosed};
    return c;
}

int runWaveformDecimation(const Scenario &s) {
    const double steps = s.step > 0 ? s.duration / s.step : 0.0;
    const int base = std::max(1, s.output.comtradeDecimation);
    const double needed = std::ceil(steps / static_cast<double>(1 << 18));
    return std::max(base, static_cast<int>(std::min(needed, 1e6)));
}

WaveformRecord waveformFromTable(const SignalTable &t, const std::vector<std::string> &names) {
    WaveformRecord r;
    r.time = t.time;
    std::vector<size_t> cols;
    if (names.empty()) {
        for (size_t k = 0; k < t.names.size(); ++k) cols.push_back(k);
    } else {
        for (const auto &n : names)
            if (const int k = t.find(n); k >= 0) cols.push_back(static_cast<size_t>(k));
    }
    for (const size_t k : cols) {
        const int ch = findChannel(t.names[k]);
        WaveformChannel c{t.names[k], ch >= 0 ? channelInfo(ch).unit : "", {}};
        c.values.reserve(t.columns[k].size());
        for (const double v : t.columns[k]) c.values.push_back(static_cast<float>(v));
        r.channels.push_back(std::move(c));
    }
    return r;
}

std::pair<double, double> eventWindow(const Event &e, double duration) {
    const double len = e.duration > 0 ? e.duration : 0.0;
    const double before = std::clamp(0.5 * len, 0.05, 0.5);
    const double after = std::clamp(len, 0.2, 1.0);
    return {std::max(0.0, e.at - before), std::min(duration, e.at + len + after)};
}

namespace {

const char *eventKindText(EventKind k) {
    switch (k) {
        case EventKind::Voltage: return "voltage change";
        case EventKind::PhaseJump: return "phase jump";
        case EventKind::Frequency: return "frequency change";
        case EventKind::BreakerOpen: return "breaker opens";
        case EventKind::BreakerClose: return "breaker closes";
        case EventKind::Setpoint: return "setpoint change";
        case EventKind::DcSource: return "DC source change";
        case EventKind::MidpointShift: return "midpoint shift";
        case EventKind::GridStrength: return "grid strength change";
    }
    return "event";
}

WaveformChart chart(const WaveformRecord &rec, const std::string &title, const std::string &unit,
                    const std::vector<std::pair<std::string, std::string>> &channels) {
    WaveformChart c{title, unit, {}, {}, 200};
    for (const auto &[name, label] : channels) {
        const int k = rec.find(name);
        if (k >= 0) c.series.push_back({"run", k, label, ""});
    }
    return c;
}

// Horizontal line over [a, b].
WaveformLine level(const std::string &label, double v, double a, double b, const std::string &color = "") {
    return {label, {{a, v}, {b, v}}, color};
}

// The undervoltage and overvoltage trip limits of the controller's settings, as levels held
// from the event on: a voltage beyond a stage's level for longer than its delay trips.
void tripLimits(WaveformChart &c, const ControllerSettings &cs, double at, double end) {
    auto curve = [&](const std::array<ProtectionStage, 3> &stages, bool under, const std::string &label) {
        std::vector<ProtectionStage> st(stages.begin(), stages.end());
        std::sort(st.begin(), st.end(), [](auto &x, auto &y) { return x.delayMs < y.delayMs; });
        WaveformLine l{label, {}, "#7a0177"};
        for (const auto &s : st) {
            const double t = at + s.delayMs * 1e-3;
            if (t > end) break;
            // Past a longer delay only the stricter level of the longer stage matters.
            l.points.push_back({t, s.level});
        }
        if (!l.points.empty()) {
            l.points.push_back({end, l.points.back().second});
            c.lines.push_back(l);
        }
        (void)under;
    };
    curve(cs.underVoltage, true, "undervoltage trip limit");
    curve(cs.overVoltage, false, "overvoltage trip limit");
}

}  // namespace

std::string benchCaseWaveformHtml(const std::string &elementId, const nlohmann::json &plot) {
    if (!waveformLibraryAvailable() || !plot.is_object()) return "";
    const auto &t = plot.value("t", nlohmann::json::array());
    const auto &u = plot.value("u", nlohmann::json::array());
    const auto &iq = plot.value("iq", nlohmann::json::array());
    if (!t.is_array() || !u.is_array() || !iq.is_array() || t.size() < 2 || u.size() != t.size() || iq.size() != t.size())
        return "";
    WaveformRecord rec;
    rec.channels = {{"v_pcc_pu", "pu", {}}, {"i_react_pu", "pu", {}}};
    for (size_t k = 0; k < t.size(); ++k) {
        if (!t[k].is_number()) return "";
        rec.time.push_back(t[k].get<double>());
        rec.channels[0].values.push_back(u[k].is_number() ? u[k].get<float>() : NAN);
        rec.channels[1].values.push_back(iq[k].is_number() ? iq[k].get<float>() : NAN);
    }
    WaveformLine curve{"ride-through curve (stay connected above)", {}, "#c00000", true};
    for (const auto &p : plot.value("curve", nlohmann::json::array()))
        if (p.is_array() && p.size() == 2 && p[0].is_number() && p[1].is_number())
            curve.points.push_back({p[0].get<double>(), p[1].get<double>()});
    const std::string id = elementId + "-data";
    WaveformViewSetup view;
    view.charts.push_back({"Voltage (positive sequence)", "pu", {{id, 0, "voltage", "#003366"}}, {}, 200});
    if (!curve.points.empty()) view.charts[0].lines.push_back(curve);
    view.charts.push_back({"Reactive current", "pu", {{id, 1, "reactive current", "#007000"}}, {}, 200});
    // The reactive current required through the dip (where the case judges it), and the
    // lowest level that still holds with the profile's tolerance.
    WaveformLine need{"reactive current required", {}, "#d06000", false};
    for (const auto &p : plot.value("iq_required", nlohmann::json::array()))
        if (p.is_array() && p.size() == 2 && p[0].is_number() && p[1].is_number())
            need.points.push_back({p[0].get<double>(), p[1].get<double>()});
    if (!need.points.empty()) {
        const auto tol = plot.value("iq_tolerance_pu", nlohmann::json());
        if (tol.is_number() && tol.get<double>() > 0) {
            WaveformLine low{fmt::format("required less the tolerance ({:g} pu)", tol.get<double>()), need.points,
                             "#f0a060", false};
            for (auto &q : low.points) q.second -= tol.get<double>();
            view.charts[1].lines.push_back(low);
        }
        view.charts[1].lines.push_back(need);
    }
    view.xLabel = "time after fault inception (s)";
    return "<p>Time after fault inception (s); drag to zoom, double click for the whole plot.</p>\n" +
           waveformDataHtml(id, rec) + waveformViewHtml(elementId, view);
}

std::string scanWaveformHtml(const std::string &scanCsv, const std::string &elementId) {
    if (!waveformLibraryAvailable()) return "";
    // scan.csv: comment lines, a header, numbers (empty where a figure was not computed).
    SignalTable t;
    {
        std::ifstream in(scanCsv);
        std::string line;
        while (std::getline(in, line)) {
            if (line.empty() || line[0] == '#') continue;
            auto cells = [](const std::string &l) {
                std::vector<std::string> c;
                size_t p = 0;
                for (size_t q; (q = l.find(',', p)) != std::string::npos; p = q + 1) c.push_back(l.substr(p, q - p));
                c.push_back(l.substr(p));
                return c;
            };
            if (t.names.empty()) {
                t.names = cells(line);
                t.columns.resize(t.names.size());
                continue;
            }
            const auto c = cells(line);
            if (c.size() != t.names.size()) return "";
            for (size_t k = 0; k < c.size(); ++k) {
                char *end = nullptr;
                const double v = std::strtod(c[k].c_str(), &end);
                t.columns[k].push_back(c[k].empty() || *end ? NAN : v);
            }
        }
        if (t.names.empty() || t.columns[0].size() < 2) return "";
        t.time = t.columns[0];
    }
    WaveformRecord rec;
    rec.time = t.time;
    WaveformViewSetup view;
    view.xLabel = "frequency (Hz)";
    view.logX = true;
    WaveformChart mag{"Admittance magnitude", "dB (S)", {}, {}, 240}, phase{"Admittance phase", "degrees", {}, {}, 240};
    const std::string id = elementId + "-data";
    for (size_t k = 0; k < t.names.size(); ++k) {
        const std::string &n = t.names[k];
        const bool isMag = n.size() > 6 && n.compare(n.size() - 6, 6, "_mag_S") == 0;
        const bool isPhase = n.size() > 10 && n.compare(n.size() - 10, 10, "_phase_deg") == 0;
        if (!isMag && !isPhase) continue;
        WaveformChannel c{n, isMag ? "dB" : "deg", {}};
        for (const double v : t.columns[k])
            c.values.push_back(static_cast<float>(isMag ? (v > 0 ? 20.0 * std::log10(v) : NAN) : v));
        rec.channels.push_back(std::move(c));
        const std::string entry = "Y" + n.substr(1, n.find('_') - 1);
        (isMag ? mag : phase).series.push_back({id, static_cast<int>(rec.channels.size() - 1), entry, ""});
    }
    if (mag.series.empty()) return "";
    view.charts = {mag, phase};
    if (const int h = t.find("hermitian_min_eig_S"); h >= 0) {
        WaveformChannel c{"hermitian_min_eig_S", "S", {}};
        for (const double v : t.columns[h]) c.values.push_back(static_cast<float>(v));
        rec.channels.push_back(std::move(c));
        view.charts.push_back({"Passivity: lowest eigenvalue of the Hermitian part (negative: not passive)", "S",
                               {{id, static_cast<int>(rec.channels.size() - 1), "lowest eigenvalue", ""}},
                               {{"0 S (passive above)", {{t.time.front(), 0.0}, {t.time.back(), 0.0}}, "#777777"}},
                               200});
    }
    return waveformDataHtml(id, rec) + waveformViewHtml(elementId, view);
}

std::vector<EventView> eventViews(const Scenario &s, const WaveformRecord &rec) {
    const double end = rec.time.empty() ? s.duration : rec.time.back();
    const double t0 = rec.time.empty() ? 0.0 : rec.time.front();
    std::vector<EventView> views;
    for (const Event &e : s.events) {
        EventView v;
        std::tie(v.from, v.to) = eventWindow(e, end);
        const double evEnd = e.at + std::max(0.0, e.duration);
        if (e.kind == EventKind::Voltage) {
            v.voltageLines.push_back(level("ride-through entry (LV)", s.controller.lvrtThreshold, t0, end, "#e08000"));
            v.voltageLines.push_back(level("ride-through entry (HV)", s.controller.hvrtThreshold, t0, end, "#e08000"));
            WaveformChart c;
            tripLimits(c, s.controller, e.at, std::min(end, e.at + 3.0));
            v.voltageLines.insert(v.voltageLines.end(), c.lines.begin(), c.lines.end());
        }
        for (const auto &x : s.expectations) {
            if (x.kind != ExpectKind::ReactiveCurrent) continue;
            if (x.to < e.at - 1e-9 || x.from > evEnd + 1e-9) continue;
            const double reach = x.from + x.withinMs * 1e-3;
            v.reactiveCurrentLines.push_back({fmt::format("required: {:g} pu from {:g} s", x.value, reach),
                                              {{reach, x.value}, {std::min(x.to, end), x.value}},
                                              ""});
        }
        v.title = e.label.empty() ? eventKindText(e.kind) : e.label + " (" + eventKindText(e.kind) + ")";
        v.title += fmt::format(" at {:g} s{}", e.at, e.duration > 0 ? fmt::format(", lasting {:g} ms", e.duration * 1e3) : "");
        views.push_back(std::move(v));
    }
    return views;
}

void writeEventViewsJson(const std::string &path, const std::vector<EventView> &views) {
    nlohmann::json j = nlohmann::json::array();
    auto lines = [](const std::vector<WaveformLine> &ls) {
        nlohmann::json a = nlohmann::json::array();
        for (const auto &l : ls) {
            nlohmann::json pts = nlohmann::json::array();
            for (const auto &[t, v] : l.points) pts.push_back({t, v});
            a.push_back({{"label", l.label}, {"points", pts}, {"color", l.color.empty() ? "#b00020" : l.color}});
        }
        return a;
    };
    for (size_t k = 0; k < views.size(); ++k)
        j.push_back({{"file", fmt::format("event_{}.png", k + 1)}, {"title", views[k].title}, {"from", views[k].from},
                     {"to", views[k].to}, {"voltage_lines", lines(views[k].voltageLines)},
                     {"reactive_current_lines", lines(views[k].reactiveCurrentLines)}});
    writeFileAtomically(path, j.dump(1) + "\n");
}

void writeRunReport(const std::string &dir, const Scenario &s, const RunResult &run, const WaveformRecord &rec) {
    auto charts = [&](bool forEvent) {
        std::vector<WaveformChart> c;
        c.push_back(chart(rec, "Voltage at the point of connection", "V",
                          {{"v_pcc_a", "phase a"}, {"v_pcc_b", "phase b"}, {"v_pcc_c", "phase c"}}));
        c.push_back(chart(rec, "Grid current", "A",
                          {{"i_grid_a", "phase a"}, {"i_grid_b", "phase b"}, {"i_grid_c", "phase c"}}));
        c.push_back(chart(rec, "Voltage magnitude", "pu", {{"v_pcc_pu", "voltage"}}));
        c.push_back(chart(rec, "Reactive current", "pu of rated current", {{"i_react_pu", "supplied (capacitive +)"}}));
        c.push_back(chart(rec, "Power", "kW, kvar",
                          {{"p_kw", "active power"}, {"q_kvar", "reactive power"}, {"p_set_kw", "P setpoint"},
                           {"q_expected_kvar", "Q asked for"}}));
        if (!forEvent) {
            c.push_back(chart(rec, "Frequency", "Hz", {{"f_src", "grid source"}, {"f_pll", "PLL"}}));
            c.push_back(chart(rec, "DC link", "V",
                              {{"v_dc", "DC link"}, {"v_cap_upper", "upper capacitor"},
                               {"v_cap_lower", "lower capacitor"}}));
            c.push_back(chart(rec, "Neutral point deviation (upper - lower)", "V", {{"v_np_dev", "deviation"}}));
            c.push_back(chart(rec, "States", "0 / 1",
                              {{"current_control", "current control"}, {"lv_active", "LV ride-through"},
                               {"hv_active", "HV ride-through"}, {"pll_locked", "PLL locked"},
                               {"contactor", "contactor"}, {"breaker", "breaker"}}));
        }
        c.erase(std::remove_if(c.begin(), c.end(), [](const WaveformChart &x) { return x.series.empty(); }), c.end());
        return c;
    };

    std::ostringstream o;
    o << "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n<title>qm47sim run: " << htmlEscaped(s.name)
      << "</title>\n<style>body{font-family:sans-serif;margin:1.5em;max-width:1400px}"
         "table{border-collapse:collapse}td,th{border:1px solid #ccc;padding:0.2em 0.6em;text-align:left}"
         ".held{color:#1a7f37}.failed{color:#c62828;font-weight:bold}.skipped{color:#777}</style>\n"
      << waveformHead() << "</head>\n<body>\n<h1>Run: " << htmlEscaped(s.name) << "</h1>\n";
    if (!s.description.empty()) o << "<p>" << htmlEscaped(s.description) << "</p>\n";
    o << fmt::format("<p>{:.3f} s simulated at a {:g} µs step; the waveforms hold every {}. step ({:g} µs).</p>\n",
                     run.simulatedSeconds, s.step * 1e6, runWaveformDecimation(s),
                     s.step * 1e6 * runWaveformDecimation(s));
    if (!run.checks.empty()) {
        size_t held = 0;
        for (const auto &c : run.checks) held += c.held;
        o << "<h2>Expectations: " << held << " of " << run.checks.size() << " held</h2>\n<table><tr><th>result</th>"
          << "<th>expected</th><th>observed</th></tr>\n";
        for (const auto &c : run.checks) {
            const char *cls = c.skipped ? "skipped" : c.held ? "held" : "failed";
            o << "<tr><td class=\"" << cls << "\">" << (c.skipped ? "not reached" : c.held ? "held" : "FAILED")
              << "</td><td>" << htmlEscaped(c.expected) << "</td><td>" << htmlEscaped(c.observed) << "</td></tr>\n";
        }
        o << "</table>\n";
    } else {
        o << "<p>This scenario states no expectations: nothing is judged.</p>\n";
    }

    std::string pngs;
    for (const char *p : {"grid.png", "power.png", "pll.png", "dc_link.png", "states.png"})
        pngs += fmt::format("<p><img src=\"{0}\" alt=\"{0}\" style=\"max-width:100%\"></p>\n", p);
    o << "<h2>Waveforms</h2>\n" << waveformDataHtml("run", rec);
    o << waveformViewHtml("wave-run", {charts(false), 0.0, 0.0, "", false}, pngs);

    const auto views = eventViews(s, rec);
    if (!views.empty()) o << "<h2>Events</h2>\n";
    for (size_t k = 0; k < views.size(); ++k) {
        const EventView &v = views[k];
        o << "<h3 id=\"event-" << k + 1 << "\">Event " << k + 1 << ": " << htmlEscaped(v.title) << "</h3>\n";
        WaveformViewSetup view{charts(true), v.from, v.to, "", false};
        for (auto &c : view.charts) {
            if (c.title == "Voltage magnitude") c.lines = v.voltageLines;
            if (c.title == "Reactive current") c.lines = v.reactiveCurrentLines;
        }
        const std::string png = fmt::format("event_{}.png", k + 1);
        o << waveformViewHtml(fmt::format("wave-event-{}", k + 1), view,
                              fmt::format("<p><img src=\"{0}\" alt=\"{0}\" style=\"max-width:100%\"></p>\n", png));
    }
    o << "</body>\n</html>\n";
    writeFileAtomically((std::filesystem::path(dir) / "report.html").string(), o.str());
}

}  // namespace qm47host
