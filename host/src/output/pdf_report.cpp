#include "output/pdf_report.h"
#include "formats/json_file.h"

#include "formats/output_file.h"
#include "output/report.h"
#include "output/study_folder.h"
#include "qm47trx/qm47trx_version.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>

extern char **environ;

namespace fs = std::filesystem;
using nlohmann::json;

namespace qm47host {

namespace {

json readJsonFile(const fs::path &path) { return readJsonObject(path, 256u << 20); }

std::string str(const json &j, const char *key, const std::string &fallback = "") {
    const auto it = j.find(key);
    return it != j.end() && it->is_string() ? it->get<std::string>() : fallback;
}

std::string num(const json &j, const char *key, int decimals, const std::string &none = "-") {
    const auto it = j.find(key);
    if (it == j.end() || !it->is_number()) return none;
    return fmt::format("{:.{}f}", it->get<double>(), decimals);
}

// A table of the PDF: a title, column headings, rows of texts; `status` is the column whose
// words (held / failed / ...) the pages colour.
json table(const std::string &title, std::vector<std::string> columns, int status = -1) {
    return {{"title", title}, {"columns", columns}, {"rows", json::array()}, {"status", status}};
}

// The PNG figures in a folder whose names start with one of `prefixes` (sorted by name).
std::vector<std::string> figuresIn(const fs::path &dir, const std::vector<std::string> &prefixes, size_t most) {
    std::vector<std::string> out;
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (it->path().extension() != ".png" || !fs::is_regular_file(it->symlink_status(ec))) continue;
        for (const auto &p : prefixes)
            if (name.compare(0, p.size(), p) == 0) {
                out.push_back(it->path().string());
                break;
            }
    }
    std::sort(out.begin(), out.end());
    if (out.size() > most) out.resize(most);
    return out;
}

// The comment paragraphs of a profile that name where its numbers come from ("# Source ...").
std::vector<std::string> profileSources(const fs::path &profile) {
    std::vector<std::string> out;
    std::ifstream in(profile);
    std::string line;
    bool inSource = false;
    while (std::getline(in, line) && out.size() < 50) {
        const bool comment = line.rfind("#", 0) == 0;
        std::string text = comment ? line.substr(line.find_first_not_of("# ") == std::string::npos
                                                      ? line.size()
                                                      : line.find_first_not_of("# "))
                                   : "";
        if (comment && (text.rfind("Source", 0) == 0 || text.rfind("Numbers marked", 0) == 0)) {
            out.push_back(text);
            inSource = true;
        } else if (comment && inSource && !text.empty() && !out.empty()) {
            out.back() += " " + text;
        } else {
            inSource = false;
        }
        if (!comment && !line.empty()) break;  // the header ends at the first setting
    }
    return out;
}

json campaignContents(const fs::path &d, json &contents) {
    const CampaignManifest m = readManifest(d.string());
    const std::vector<CaseRow> rows = collectRows(d.string(), m);
    size_t held = 0, failed = 0, other = 0;
    std::vector<std::string> cols{"case", "parameters", "result", "expectations"};
    for (const auto &f : reportFigures()) cols.push_back(f.label);
    json t = table("Cases", cols, 2);
    for (const CaseRow &r : rows) {
        (r.status == "held" ? held : r.status == "FAILED" ? failed : other)++;
        json row = {r.name, r.parameters.empty() ? "-" : r.parameters, r.status,
                    r.expectationsTotal ? fmt::format("{}/{}", r.expectationsHeld, r.expectationsTotal)
                                        : std::string("nothing to judge")};
        for (const auto &c : r.cells) row.push_back(c);
        t["rows"].push_back(row);
    }
    json failures = table("Expectations that did not hold", {"case", "expected: observed"});
    for (const CaseRow &r : rows) {
        for (const auto &f : r.failed) failures["rows"].push_back({r.name, f});
        if (r.status == "damaged") failures["rows"].push_back({r.name, "damaged results: " + r.reason});
    }
    contents["held"] = failed == 0 && other == 0;
    contents["verdict"] = fmt::format("{} {}: {} held every expectation, {} failed, {} not run or damaged", rows.size(),
                                  rows.size() == 1 ? "case" : "cases", held, failed, other);
    contents["tables"] = json::array({t});
    if (!failures["rows"].empty()) contents["tables"].push_back(failures);
    // The unit: the scenarios' library, read from the first case with results.
    for (const CaseRow &r : rows)
        if (r.status == "held" || r.status == "FAILED") {
            try {
                const json s = readJsonFile(d / r.name / "summary.json");
                contents["library"] = str(s, "library");
                break;
            } catch (const std::exception &) {
            }
        }
    std::vector<std::string> figs;
    for (const CaseRow &r : rows)
        for (const char *f : {"power.png", "grid.png"})
            if (figs.size() < 8 && fs::is_regular_file(d / r.name / f)) figs.push_back((d / r.name / f).string());
    contents["figures"] = figs;
    contents["study"] = "campaign";
    contents["subject"] = fmt::format("{} {}{}", rows.size(), rows.size() == 1 ? "case" : "cases",
                                  m.sweeps.empty() ? std::string()
                                                   : fmt::format(", {} {}", m.sweeps.size(),
                                                                 m.sweeps.size() == 1 ? "sweep" : "sweeps"));
    return contents;
}

json benchContents(const fs::path &d, json &contents) {
    const json v = readJsonFile(d / "grid_bench_verdicts.json");
    contents["study"] = "grid bench";
    contents["subject"] = fmt::format("profile {}", str(v, "profile"));
    contents["library"] = str(v, "library");
    contents["profile"] = {{"name", str(v, "profile")},
                       {"description", str(v, "profile_description")},
                       {"file", str(v, "profile_file")},
                       {"sources", profileSources(d / "profile.toml")}};
    const json counts = v.value("counts", json::object());
    contents["held"] = v.value("all_held", false) && counts.value("failed", 0) == 0;
    contents["verdict"] = fmt::format("{}: {} cases held, {} failed, {} judged only (trip allowed){}",
                                  v.value("all_held", false) ? "every requirement held" : "requirements FAILED",
                                  counts.value("held", 0), counts.value("failed", 0), counts.value("allowed", 0),
                                  v.contains("two_instances") && !v["two_instances"].value("held", true)
                                      ? "; two instances in one process: FAILED"
                                      : "");
    json t = table("Cases", {"case", "what", "verdict", "note"}, 2);
    json reasons = table("Requirements that failed", {"case", "why"});
    for (const auto &c : v.value("cases", json::array())) {
        const std::string status = str(c, "status");
        t["rows"].push_back({str(c, "name"), str(c, "title"), status, str(c, "note")});
        if (status == "failed")
            for (const auto &r : c.value("reasons", json::array()))
                if (r.is_string()) reasons["rows"].push_back({str(c, "name"), r.get<std::string>()});
    }
    contents["tables"] = json::array({t});
    if (!reasons["rows"].empty()) contents["tables"].push_back(reasons);
    contents["figures"] = figuresIn(d, {""}, 8);
    return contents;
}

json scanContents(const fs::path &d, json &contents) {
    const json s = readJsonFile(d / "summary.json");
    contents["study"] = "frequency scan";
    contents["subject"] = fmt::format("scenario {}{}", str(s, "scenario"),
                                  str(s, "scenario_file").empty() ? "" : " (" + str(s, "scenario_file") + ")");
    contents["library"] = str(s, "library");
    bool stable = true;
    json t = table("Stability against the grid (generalized Nyquist criterion)",
                   {"SCR", "X/R", "verdict", "encirclements", "closest approach", "at (Hz)"}, 2);
    for (const auto &x : s.value("verdicts", json::array())) {
        const bool st = x.value("stable", false);
        stable = stable && st;
        t["rows"].push_back({num(x, "scr", 1), num(x, "x_over_r", 1), st ? "stable" : "UNSTABLE",
                             x.contains("encirclements") ? x["encirclements"].dump() : "-", num(x, "min_distance", 3),
                             num(x, "closest_frequency_hz", 1)});
    }
    json bands = table("Non-passive bands (negative damping)", {"from (Hz)", "to (Hz)", "lowest eigenvalue (S)"});
    for (const auto &b : s.value("passivity_bands", json::array()))
        bands["rows"].push_back({num(b, "from_hz", 1), num(b, "to_hz", 1), num(b, "min_eigenvalue_S", 4)});
    json ms = table("Lowest stable SCR", {"X/R", "lowest stable SCR"});
    for (const auto &m : s.value("min_scr", json::array()))
        ms["rows"].push_back({num(m, "x_over_r", 1), num(m, "min_scr", 2, "none found")});
    contents["held"] = stable;
    contents["verdict"] = stable ? "stable against every grid judged" : "UNSTABLE against at least one grid judged";
    contents["tables"] = json::array({t});
    if (!bands["rows"].empty()) contents["tables"].push_back(bands);
    if (!ms["rows"].empty()) contents["tables"].push_back(ms);
    contents["figures"] = figuresIn(d, {""}, 8);
    return contents;
}

json validationContents(const fs::path &d, json &contents) {
    const json v = readJsonFile(d / "validation.json");
    contents["study"] = "validation against a record";
    contents["subject"] = fmt::format("{} against {}", str(v, "simulation"), str(v, "reference"));
    contents["limits"] = str(v, "limit_set");
    contents["held"] = v.value("held", false);
    contents["verdict"] = v.value("held", false) ? "every limit held" : "limits FAILED";
    json t = table(fmt::format("Errors against the {} limits (pu)", str(v, "limit_set")),
                   {"window", "time (s)", "quantity", "max", "mean", "mean abs", "limits", "verdict"}, 7);
    for (const auto &w : v.value("windows", json::array())) {
        const std::string span = fmt::format("{}-{}", num(w, "from_s", 3), num(w, "to_s", 3));
        const json quantities = w.value("quantities", json::object());
        for (const auto &[q, x] : quantities.items()) {
            std::string lim;
            for (const auto &l : x.value("limits", json::array()))
                if (l.is_number()) lim += fmt::format("{}{:.2f}", lim.empty() ? "" : "/", l.get<double>());
            t["rows"].push_back({str(w, "name"), span, q, num(x, "max_error", 4), num(x, "mean_error", 4),
                                 num(x, "mean_abs_error", 4), lim, x.value("held", false) ? "held" : "FAILED"});
        }
    }
    contents["tables"] = json::array({t});
    json f = table("Limits that did not hold", {"what"});
    for (const auto &x : v.value("failures", json::array()))
        if (x.is_string()) f["rows"].push_back({x.get<std::string>()});
    if (!f["rows"].empty()) contents["tables"].push_back(f);
    contents["figures"] = figuresIn(d, {"validation_"}, 8);
    return contents;
}

}  // namespace

PdfFolder pdfFolderKind(const std::string &dir) {
    const fs::path d(dir);
    std::error_code ec;
    if (fs::is_regular_file(d / "grid_bench.json", ec)) return PdfFolder::GridBench;
    if (fs::is_regular_file(d / "campaign.json", ec)) return PdfFolder::Campaign;
    if (fs::is_regular_file(d / "validation.json", ec)) return PdfFolder::Validation;
    if (fs::is_regular_file(d / "scan.csv", ec) && fs::is_regular_file(d / "summary.json", ec)) return PdfFolder::Scan;
    return PdfFolder::Unknown;
}

int writePdfReport(const std::string &dir, PdfFolder kind) {
    const fs::path d = fs::absolute(dir).lexically_normal();
    json contents = {{"folder", d.string()},
                 {"library", ""},
                 {"library_version", QM47TRX_VERSION_STRING},
                 {"figures", json::array()},
                 {"tables", json::array()}};
    {
        const std::time_t now = std::time(nullptr);
        std::tm tm{};
        gmtime_r(&now, &tm);
        char when[64] = {};
        std::strftime(when, sizeof when, "%Y-%m-%d %H:%M UTC", &tm);
        contents["date"] = when;
    }
    try {
        switch (kind) {
            case PdfFolder::Campaign: campaignContents(d, contents); break;
            case PdfFolder::GridBench: benchContents(d, contents); break;
            case PdfFolder::Scan: scanContents(d, contents); break;
            case PdfFolder::Validation: validationContents(d, contents); break;
            case PdfFolder::Unknown:
                throw std::runtime_error(d.string() +
                                         " is no campaign, grid bench, scan or validation folder (none of "
                                         "campaign.json, grid_bench.json, scan.csv with summary.json, validation.json)");
        }
    } catch (const std::exception &e) {
        fmt::print(stderr, "qm47sim report: {}; no report.pdf was written\n", e.what());
        return 2;
    }
    // The contents goes to the drawing script on its standard input, from a scratch file of our own.
    std::FILE *scratch = nullptr;
    try {
        scratch = openScratchFile((d / "report.pdf").string());
    } catch (const std::exception &e) {
        fmt::print(stderr, "qm47sim report: {}\n", e.what());
        return 2;
    }
    const std::string text = contents.dump();
    const bool wrote = std::fwrite(text.data(), 1, text.size(), scratch) == text.size() && std::fflush(scratch) == 0 &&
                       std::fseek(scratch, 0, SEEK_SET) == 0;
    const std::vector<std::string> argv{"/usr/bin/python3", QM47_SOURCE_DIR "/tools/pdf_report.py",
                                        (d / "report.pdf").string()};
    std::vector<char *> args;
    for (const std::string &a : argv) args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fileno(scratch), 0);
    pid_t pid = 0;
    int status = 0;
    const bool ran = wrote && posix_spawn(&pid, args[0], &fa, nullptr, args.data(), environ) == 0 &&
                     waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    posix_spawn_file_actions_destroy(&fa);
    std::fclose(scratch);
    if (!ran) {
        fmt::print(stderr, "qm47sim report: report.pdf could not be drawn (needs /usr/bin/python3 with matplotlib)\n");
        return 2;
    }
    fmt::print("report: {} ({})\n", (d / "report.pdf").string(), contents.value("verdict", ""));
    return contents.value("held", false) ? 0 : 1;
}

}  // namespace qm47host
