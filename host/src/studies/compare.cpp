#include "studies/compare.h"
#include "output/html_text.h"

#include "formats/output_file.h"
#include "formats/signal_table.h"
#include "output/waveform_view.h"
#include "scenario/report_figures.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>

extern char **environ;

namespace qm47host {

namespace fs = std::filesystem;

namespace {

struct RunData {
    std::string folder, label;
    nlohmann::json summary;
    SignalTable table;
    std::string record;  // the record the table was read from: run.csv, else the COMTRADE run.cfg
};

nlohmann::json readJson(const fs::path &p) {
    std::ifstream f(p);
    if (!f) throw std::runtime_error(fmt::format("{}: cannot be read (is the folder a finished run?)", p.string()));
    try {
        return nlohmann::json::parse(f);
    } catch (const std::exception &e) {
        throw std::runtime_error(fmt::format("{}: not JSON: {}", p.string(), e.what()));
    }
}

RunData readRun(const std::string &folder, const std::string &label) {
    RunData r;
    r.folder = folder;
    r.label = label;
    const fs::path d(folder);
    if (!fs::is_directory(d)) throw std::runtime_error(fmt::format("{}: no such run folder", folder));
    r.summary = readJson(d / "summary.json");
    if (!r.summary.is_object() || !r.summary.contains("metrics") || !r.summary["metrics"].is_object())
        throw std::runtime_error(fmt::format("{}: no \"metrics\" object: not a run's summary", (d / "summary.json").string()));
    // The CSV when the run wrote one (every channel, full precision), else its COMTRADE record.
    std::error_code ec;
    r.record = (d / "run.csv").string();
    if (!fs::is_regular_file(r.record, ec) && fs::is_regular_file(d / "run.cfg", ec))
        r.record = (d / "run.cfg").string();
    if (!fs::is_regular_file(r.record, ec))
        throw std::runtime_error(fmt::format("{}: no record (run.csv or run.cfg and run.dat)", folder));
    r.table = readSignalTable(r.record);
    return r;
}


// The figures of a run's summary: every number in "metrics", the trips and the expectations held.
std::map<std::string, double> figuresOf(const nlohmann::json &s) {
    std::map<std::string, double> f;
    for (const auto &[k, v] : s["metrics"].items())
        f[k] = v.is_number() ? v.get<double>() : NAN;
    if (s.contains("trips") && s["trips"].is_array()) f["trips"] = static_cast<double>(s["trips"].size());
    if (s.contains("expectations") && s["expectations"].is_array()) {
        double held = 0;
        for (const auto &e : s["expectations"]) held += e.is_object() && e.value("held", false);
        f["expectations_held"] = held;
    }
    return f;
}

std::string figureLabel(const std::string &key, int &decimals) {
    for (const auto &f : reportFigures())
        if (key == f.metric) {
            decimals = f.decimals;
            return f.label;
        }
    decimals = 4;
    if (key == "trips") return decimals = 0, "trips";
    if (key == "expectations_held") return decimals = 0, "expectations held";
    std::string l = key;
    std::replace(l.begin(), l.end(), '_', ' ');
    for (const auto &[from, to] : std::vector<std::pair<std::string, std::string>>{
             {"dc ", "DC "}, {"lvrt ", "ride-through "}, {"pll ", "PLL "}, {"np ", "NP "}, {"0p9", "0.9 pu"},
             {"p tracking", "P tracking"}, {"q tracking", "Q tracking"}})
        if (l.rfind(from, 0) == 0 || from == "0p9") {
            const auto at = l.find(from);
            if (at != std::string::npos) l.replace(at, from.size(), to);
        }
    for (const char *unit : {" pct", " pu", " s", " v"}) {
        const std::string u(unit);
        if (l.size() > u.size() && l.compare(l.size() - u.size(), u.size(), u) == 0) {
            l = l.substr(0, l.size() - u.size()) + " (" + (u == " pct" ? "%" : u == " v" ? "V" : u.substr(1)) + ")";
            break;
        }
    }
    return l;
}

std::string number(double v, int decimals) {
    if (std::isnan(v)) return "–";
    return fmt::format("{:.{}f}", v, decimals);
}

bool runProgram(const std::vector<std::string> &argv) {
    std::vector<char *> args;
    for (const std::string &a : argv) args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawn(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return false;
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return false;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

const std::vector<std::string> kDefaultChannels{"v_pcc_pu", "i_react_pu", "p_kw", "q_kvar", "v_dc", "f_pll"};

}  // namespace

bool figureMoved(double base, double value, double tolerance) {
    if (std::isnan(base) || std::isnan(value)) return std::isnan(base) != std::isnan(value);
    return std::fabs(value - base) > tolerance * std::fabs(base);
}

CompareResult compareRuns(const CompareOptions &o) {
    if (o.runs.empty()) throw std::runtime_error("compare: no run folder given");
    if (!o.labels.empty() && o.labels.size() != o.runs.size())
        throw std::runtime_error(fmt::format("compare: {} labels for {} runs", o.labels.size(), o.runs.size()));
    auto nameOf = [](const std::string &f) {
        fs::path p = fs::path(f).lexically_normal();
        if (p.filename().empty()) p = p.parent_path();
        return p.filename().string();
    };
    std::vector<RunData> runs;
    for (size_t k = 0; k < o.runs.size(); ++k)
        runs.push_back(readRun(o.runs[k], o.labels.empty() ? nameOf(o.runs[k]) : o.labels[k]));
    std::optional<RunData> base;
    if (!o.against.empty()) base = readRun(o.against, "baseline " + nameOf(o.against));

    CompareResult r;
    for (const auto &x : runs) {
        r.labels.push_back(x.label);
        r.folders.push_back(x.folder);
    }
    if (base) r.baselineLabel = base->label;

    // Channels: those asked for (each must be in every run), else the default set that all have.
    auto inAll = [&](const std::string &c) {
        if (base && base->table.find(c) < 0) return false;
        return std::all_of(runs.begin(), runs.end(), [&](const RunData &x) { return x.table.find(c) >= 0; });
    };
    if (!o.channels.empty()) {
        for (const auto &c : o.channels) {
            for (const auto &x : runs)
                if (x.table.find(c) < 0)
                    throw std::runtime_error(fmt::format("compare: {} has no channel \"{}\"", x.record, c));
            if (base && base->table.find(c) < 0)
                throw std::runtime_error(fmt::format("compare: {} has no channel \"{}\"", base->record, c));
        }
        r.channels = o.channels;
    } else {
        for (const auto &c : kDefaultChannels)
            if (inAll(c)) r.channels.push_back(c);
    }

    // Figures, in the order of the first run's summary (then any others), with the differences.
    std::vector<std::map<std::string, double>> figs;
    for (const auto &x : runs) figs.push_back(figuresOf(x.summary));
    const auto baseFigs = base ? figuresOf(base->summary) : std::map<std::string, double>{};
    // The report's key figures first, in its order, then the rest of the summaries' figures.
    std::vector<std::string> keys{"expectations_held", "trips"};
    for (const auto &f : reportFigures())
        if (*f.metric) keys.push_back(f.metric);
    keys.erase(std::remove_if(keys.begin(), keys.end(),
                              [&](const std::string &k) {
                                  return std::none_of(figs.begin(), figs.end(), [&](auto &m) { return m.count(k) > 0; });
                              }),
               keys.end());
    for (const auto &f : figs)
        for (const auto &[k, v] : f)
            if (std::find(keys.begin(), keys.end(), k) == keys.end()) keys.push_back(k);
    for (const auto &k : keys) {
        CompareFigure f;
        f.key = k;
        f.label = figureLabel(k, f.decimals);
        for (const auto &m : figs) f.values.push_back(m.count(k) ? m.at(k) : NAN);
        if (base) {
            f.baseline = baseFigs.count(k) ? baseFigs.at(k) : NAN;
            for (size_t i = 0; i < f.values.size(); ++i) {
                const bool moved = figureMoved(f.baseline, f.values[i], o.tolerance);
                f.moved.push_back(moved);
                if (moved)
                    r.movedText.push_back(fmt::format("{}: {} {} -> {}", r.labels[i], f.label,
                                                      number(f.baseline, f.decimals), number(f.values[i], f.decimals)));
            }
        }
        r.figures.push_back(std::move(f));
    }

    // The output folder: ours, or new; never another study's.
    const fs::path out = fs::absolute(o.out.empty() ? fs::path("runs/compare") : fs::path(o.out)).lexically_normal();
    std::error_code ec;
    if (fs::is_symlink(out, ec)) throw std::runtime_error(fmt::format("{}: is a symbolic link; give another --out", out.string()));
    for (const char *foreign : {"summary.json", "campaign.json", "validation.json", "scan.csv", "bench.json"})
        if (fs::exists(out / foreign))
            throw std::runtime_error(fmt::format("{} holds {}: it belongs to another study; give another --out",
                                                 out.string(), foreign));
    fs::create_directories(out, ec);
    if (ec) throw std::runtime_error(fmt::format("cannot create {}: {}", out.string(), ec.message()));
    // PNGs of an earlier comparison in this folder go first: a channel left out now leaves none.
    for (const auto &e : fs::directory_iterator(out, ec)) {
        const std::string n = e.path().filename().string();
        if (n.rfind("compare_", 0) == 0 && e.path().extension() == ".png" && e.is_regular_file()) fs::remove(e.path(), ec);
    }

    // compare.json
    nlohmann::json j;
    j["runs"] = nlohmann::json::array();
    for (size_t i = 0; i < runs.size(); ++i) j["runs"].push_back({{"label", r.labels[i]}, {"folder", r.folders[i]}});
    if (base) j["baseline"] = {{"label", base->label}, {"folder", base->folder}, {"tolerance", o.tolerance}};
    j["channels"] = r.channels;
    j["figures"] = nlohmann::json::array();
    for (const auto &f : r.figures) {
        nlohmann::json vals = nlohmann::json::array();
        for (const double v : f.values) vals.push_back(std::isnan(v) ? nlohmann::json(nullptr) : nlohmann::json(v));
        nlohmann::json fj{{"key", f.key}, {"label", f.label}, {"values", vals}};
        if (base) {
            fj["baseline"] = std::isnan(f.baseline) ? nlohmann::json(nullptr) : nlohmann::json(f.baseline);
            fj["moved"] = f.moved;
        }
        j["figures"].push_back(fj);
    }
    j["moved"] = r.movedText;

    // PNGs: one per channel, every run overlaid.
    std::vector<std::string> pngs;
    if (o.plots && !r.channels.empty()) {
        std::vector<std::string> argv{"/usr/bin/python3", QM47_SOURCE_DIR "/tools/plot_compare.py", out.string()};
        std::string chans;
        for (const auto &c : r.channels) chans += (chans.empty() ? "" : ",") + c;
        argv.push_back("--channels=" + chans);
        if (o.from < o.to) argv.push_back(fmt::format("--window={:.17g}:{:.17g}", o.from, o.to));
        if (base) argv.push_back(base->record + "=" + base->label);
        for (const auto &x : runs) argv.push_back(x.record + "=" + x.label);
        if (runProgram(argv)) {
            for (const auto &c : r.channels) pngs.push_back("compare_" + c + ".png");
        } else {
            fmt::print(stderr, "qm47sim: the PNG plots could not be drawn (needs /usr/bin/python3 with matplotlib)\n");
        }
    }
    j["plots"] = pngs;

    // compare.html
    std::ostringstream h;
    h << "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n<title>qm47sim comparison</title>\n"
      << "<style>body{font-family:sans-serif;margin:1.5em;max-width:1400px}table{border-collapse:collapse}"
         "td,th{border:1px solid #ccc;padding:0.2em 0.6em}td.num{text-align:right;font-variant-numeric:tabular-nums}"
         ".moved{background:#fde0dc;font-weight:bold}.same{color:#777}</style>\n"
      << waveformHead() << "</head>\n<body>\n<h1>Comparison of " << runs.size() << (runs.size() == 1 ? " run" : " runs")
      << (base ? " against " + htmlEscaped(base->label) : "") << "</h1>\n<ul>\n";
    if (base) h << "<li><b>" << htmlEscaped(base->label) << "</b>: " << htmlEscaped(base->folder) << "</li>\n";
    for (size_t i = 0; i < runs.size(); ++i) h << "<li><b>" << htmlEscaped(r.labels[i]) << "</b>: " << htmlEscaped(r.folders[i]) << "</li>\n";
    h << "</ul>\n";
    if (base)
        h << (r.movedText.empty()
                  ? fmt::format("<p>No figure moved by more than {:g} % against the baseline.</p>\n", o.tolerance * 100)
                  : fmt::format("<p class=\"moved\">{} figure(s) moved by more than {:g} % against the baseline.</p>\n",
                                r.movedText.size(), o.tolerance * 100));
    h << "<h2>Key figures</h2>\n<table><tr><th>figure</th>";
    if (base) h << "<th>" << htmlEscaped(base->label) << "</th>";
    for (const auto &l : r.labels) h << "<th>" << htmlEscaped(l) << "</th>";
    for (size_t i = base ? 0 : 1; i < runs.size(); ++i)
        h << "<th>" << htmlEscaped(r.labels[i]) << " − " << htmlEscaped(base ? base->label : r.labels[0]) << "</th>";
    h << "</tr>\n";
    for (const auto &f : r.figures) {
        h << "<tr data-key=\"" << htmlEscaped(f.key) << "\"><td>" << htmlEscaped(f.label) << "</td>";
        if (base) h << "<td class=\"num\">" << number(f.baseline, f.decimals) << "</td>";
        for (size_t i = 0; i < f.values.size(); ++i)
            h << "<td class=\"num" << (base && f.moved[i] ? " moved" : "") << "\">" << number(f.values[i], f.decimals)
              << "</td>";
        const double ref = base ? f.baseline : f.values[0];
        for (size_t i = base ? 0 : 1; i < f.values.size(); ++i) {
            const double d = f.values[i] - ref;
            const bool same = d == 0.0;
            h << "<td class=\"num" << (same ? " same" : "") << "\">"
              << (std::isnan(d) ? "–" : same ? "0" : fmt::format("{:+.{}f}", d, f.decimals)) << "</td>";
        }
        h << "</tr>\n";
    }
    h << "</table>\n<h2>Waveforms</h2>\n";
    WaveformViewSetup view;
    view.from = o.from;
    view.to = o.to;
    std::vector<const RunData *> all;
    if (base) all.push_back(&*base);
    for (const auto &x : runs) all.push_back(&x);
    std::vector<WaveformRecord> recs;
    for (size_t i = 0; i < all.size(); ++i) {
        recs.push_back(waveformFromTable(all[i]->table, r.channels));
        h << waveformDataHtml(fmt::format("r{}", i), recs.back());
    }
    for (const auto &c : r.channels) {
        WaveformChart ch;
        const int idx = findChannel(c);
        ch.title = idx >= 0 ? channelInfo(idx).description : c;
        ch.unit = idx >= 0 ? channelInfo(idx).unit : "";
        for (size_t i = 0; i < all.size(); ++i)
            ch.series.push_back({fmt::format("r{}", i), recs[i].find(c),
                                 base && i == 0 ? base->label : r.labels[i - (base ? 1 : 0)], ""});
        view.charts.push_back(ch);
    }
    std::string fallback;
    for (const auto &p : pngs) fallback += fmt::format("<p><img src=\"{0}\" alt=\"{0}\" style=\"max-width:100%\"></p>\n", p);
    h << (view.charts.empty() ? "<p>No channel common to every run.</p>\n" : waveformViewHtml("wave-compare", view, fallback));
    if (!pngs.empty() && waveformLibraryAvailable()) {
        h << "<p>PNG plots:";
        for (const auto &p : pngs) h << " <a href=\"" << htmlEscaped(p) << "\">" << htmlEscaped(p) << "</a>";
        h << "</p>\n";
    }
    h << "</body>\n</html>\n";
    writeFileAtomically((out / "compare.json").string(), j.dump(2) + "\n");
    writeFileAtomically((out / "compare.html").string(), h.str());
    r.files = {"compare.html", "compare.json"};
    r.files.insert(r.files.end(), pngs.begin(), pngs.end());
    for (auto &f : r.files) f = (out / f).string();
    return r;
}

int printCompare(const CompareResult &r) {
    std::vector<std::string> head{"figure"};
    if (!r.baselineLabel.empty()) head.push_back(r.baselineLabel);
    head.insert(head.end(), r.labels.begin(), r.labels.end());
    std::vector<std::vector<std::string>> rows{head};
    for (const auto &f : r.figures) {
        std::vector<std::string> row{f.label};
        if (!r.baselineLabel.empty()) row.push_back(number(f.baseline, f.decimals));
        for (size_t i = 0; i < f.values.size(); ++i)
            row.push_back(number(f.values[i], f.decimals) + (!f.moved.empty() && f.moved[i] ? " *" : ""));
        rows.push_back(row);
    }
    std::vector<size_t> w(head.size(), 0);
    for (const auto &row : rows)
        for (size_t k = 0; k < row.size(); ++k) w[k] = std::max(w[k], row[k].size());
    for (const auto &row : rows) {
        std::string line;
        for (size_t k = 0; k < row.size(); ++k)
            line += k == 0 ? fmt::format("{:<{}}", row[k], w[k]) : fmt::format("  {:>{}}", row[k], w[k]);
        fmt::print("{}\n", line);
    }
    if (r.baselineLabel.empty()) {
        fmt::print("\n");
    } else if (r.movedText.empty()) {
        fmt::print("\nno figure moved beyond the tolerance against {}\n", r.baselineLabel);
    } else {
        fmt::print("\n{} figure(s) moved beyond the tolerance against {} (marked *):\n", r.movedText.size(),
                   r.baselineLabel);
        for (const auto &m : r.movedText) fmt::print("  {}\n", m);
    }
    for (const auto &f : r.files) fmt::print("{}\n", f);
    return r.movedText.empty() ? 0 : 1;
}

}  // namespace qm47host
