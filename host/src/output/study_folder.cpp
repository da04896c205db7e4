#include "output/study_folder.h"

#include "formats/json_file.h"
#include "formats/output_file.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <fstream>
#include <optional>
#include <sstream>

namespace fs = std::filesystem;

namespace qm47host {

namespace {

// A folder holds at most this many entries we look at; more is not a study's folder.
constexpr size_t kMaxEntries = 200000;

bool isPlainRelative(const std::string &name) {
    if (name.empty() || name.front() == '/' || name.size() > 4096) return false;
    for (const auto &part : fs::path(name))
        if (part == ".." || part == "." || part.empty()) return false;
    return name.find('\0') == std::string::npos;
}

// Every file (and symlink) under `dir`, relative, without following symlinks; the locks and
// the list itself left out.
std::vector<std::string> filesIn(const fs::path &dir) {
    std::vector<std::string> out;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(dir, fs::directory_options::none, ec), end; !ec && it != end;
         it.increment(ec)) {
        const auto st = it->symlink_status(ec);
        if (ec) break;
        if (fs::is_directory(st)) continue;
        const std::string rel = it->path().lexically_relative(dir).generic_string();
        if (rel == kStudyFilesName || isStudyLockFile(rel)) continue;
        out.push_back(rel);
        if (out.size() > kMaxEntries) break;
    }
    std::sort(out.begin(), out.end());
    return out;
}

std::optional<nlohmann::json> readJson(const fs::path &path) { return tryReadJsonObject(path, 16u << 20); }

struct Owner {
    std::string kind;                // "" when nothing says who wrote the folder
    std::set<std::string> files;     // what it listed as its own
};

// Who wrote the folder: its list, or for folders of earlier versions, the marks they left (a
// campaign's campaign.json, a run's summary.json with the files it wrote, a validation's
// validation.json, a scan's scan.csv).
Owner ownerOf(const fs::path &dir) {
    Owner o;
    if (auto j = readJson(dir / kStudyFilesName)) {
        if (j->contains("study") && (*j)["study"].is_string()) o.kind = (*j)["study"].get<std::string>();
        if (j->contains("files") && (*j)["files"].is_array())
            for (const auto &f : (*j)["files"])
                if (f.is_string() && isPlainRelative(f.get<std::string>())) o.files.insert(f.get<std::string>());
        // A study that ended before it listed its files: what was written since it claimed
        // the folder is its own.
        if (!(j->contains("complete") && (*j)["complete"] == true)) {
            std::error_code ec;
            const auto claimed = fs::last_write_time(dir / kStudyFilesName, ec);
            if (!ec)
                for (const std::string &f : filesIn(dir)) {
                    std::error_code e2;
                    const auto st = fs::symlink_status(dir / f, e2);
                    if (!e2 && fs::is_regular_file(st) && fs::last_write_time(dir / f, e2) >= claimed && !e2)
                        o.files.insert(f);
                }
        }
        o.files.insert("report.pdf");  // `qm47sim report DIR --pdf` on this study's folder
        if (!o.kind.empty()) return o;
    }
    std::error_code ec;
    if (fs::exists(fs::symlink_status(dir / "campaign.json", ec))) {
        o.kind = "campaign";
        return o;
    }
    if (fs::exists(fs::symlink_status(dir / "validation.json", ec))) {
        o.kind = "validation";
        return o;
    }
    if (auto j = readJson(dir / "summary.json")) {
        if (j->contains("metrics") && j->contains("files") && (*j)["files"].is_array()) {
            o.kind = "run";
            o.files.insert("summary.json");
            for (const auto &f : (*j)["files"])
                if (f.is_string() && isPlainRelative(f.get<std::string>())) o.files.insert(f.get<std::string>());
            // Its plots were drawn after it listed its files, from a 1 kHz record of its own.
            for (const char *f : {"grid.png", "power.png", "pll.png", "dc_link.png", "states.png", "plots.log",
                                  "plot_data.csv", "report.pdf"})
                o.files.insert(f);
            for (const std::string &f : filesIn(dir))
                if (f.rfind("plot_data-", 0) == 0 && f.size() > 14 && f.compare(f.size() - 4, 4, ".csv") == 0 &&
                    f.find('/') == std::string::npos)
                    o.files.insert(f);
            return o;
        }
    }
    if (fs::exists(fs::symlink_status(dir / "scan.csv", ec))) o.kind = "scan";
    return o;
}

std::string article(const std::string &kind) {
    return kind == "campaign" ? "a campaign or grid bench" : (kind == "run" ? "a run" : "a " + kind);
}

std::string listed(const std::vector<std::string> &names) {
    std::string s;
    const size_t shown = std::min<size_t>(names.size(), 5);
    for (size_t k = 0; k < shown; ++k) s += (k ? ", " : "") + names[k];
    if (names.size() > shown) s += fmt::format(" and {} more", names.size() - shown);
    return s;
}

}  // namespace

bool isStudyLockFile(const std::string &name) {
    return name == "run.lock" || name == "scan.lock" || name == "validation.lock" || name == "campaign.lock";
}

std::string studyFolderProblem(const fs::path &dir, const std::string &kind, bool force, bool kindOnly) {
    std::error_code ec;
    const auto st = fs::symlink_status(dir, ec);
    if (!fs::exists(st)) return "";
    if (fs::is_symlink(st)) return fmt::format("{} is a symbolic link; give the folder itself", dir.string());
    if (!fs::is_directory(st)) return fmt::format("{} exists and is not a folder", dir.string());
    if (force) return "";
    const std::vector<std::string> files = filesIn(dir);
    const Owner owner = ownerOf(dir);
    if (!owner.kind.empty() && owner.kind != kind)
        return fmt::format("{} holds the results of {}; {} goes into a folder of its own (or --force to write into "
                           "it all the same)",
                           dir.string(), article(owner.kind), article(kind));
    if (kindOnly) return "";
    std::vector<std::string> others;
    for (const std::string &f : files)
        if (!owner.files.count(f)) others.push_back(f);
    if (!others.empty())
        return fmt::format("{} holds files this {} would not have written: {}; give a new or empty folder (or "
                           "--force to write into it all the same; those files are kept)",
                           dir.string(), kind, listed(others));
    return "";
}

StudyFolder claimStudyFolder(const fs::path &dir, const std::string &kind, bool force) {
    StudyFolder f{dir, kind, {}};
    const Owner owner = ownerOf(dir);
    const bool sameKind = owner.kind == kind;
    std::vector<std::string> removedDirs;
    for (const std::string &name : filesIn(dir)) {
        if (sameKind && owner.files.count(name)) {
            std::error_code ec;
            fs::remove(dir / name, ec);  // a symlink itself, never what it points to
            if (ec) throw std::runtime_error(fmt::format("cannot remove {}: {}", (dir / name).string(), ec.message()));
            for (fs::path p = fs::path(name).parent_path(); !p.empty(); p = p.parent_path())
                removedDirs.push_back(p.generic_string());
        } else if (force) {
            f.kept.insert(name);
        }
    }
    // Folders the previous study made and that are empty now.
    std::sort(removedDirs.begin(), removedDirs.end(), [](const std::string &a, const std::string &b) {
        return a.size() > b.size();
    });
    for (const std::string &d : removedDirs) {
        std::error_code ec;
        if (fs::is_empty(dir / d, ec) && !ec) fs::remove(dir / d, ec);
    }
    nlohmann::json j{{"study", kind}, {"complete", false}, {"files", nlohmann::json::array()}};
    writeFileAtomically((dir / kStudyFilesName).string(), j.dump(2) + "\n");
    std::error_code ec;
    f.claimed = fs::last_write_time(dir / kStudyFilesName, ec);
    return f;
}

void recordStudyFiles(const StudyFolder &folder, const std::vector<std::string> &later) {
    std::set<std::string> ours;
    for (const std::string &name : filesIn(folder.dir)) {
        bool theirs = folder.kept.count(name) > 0;
        if (theirs) {  // a file of others that this study replaced by its own is ours now
            std::error_code ec;
            const auto st = fs::symlink_status(folder.dir / name, ec);
            theirs = ec || !fs::is_regular_file(st) || fs::last_write_time(folder.dir / name, ec) < folder.claimed;
        }
        if (!theirs) ours.insert(name);
    }
    for (const std::string &name : later)
        if (isPlainRelative(name) && !folder.kept.count(name)) ours.insert(name);
    nlohmann::json j{{"study", folder.kind}, {"complete", true}, {"files", ours}};
    writeFileAtomically((folder.dir / kStudyFilesName).string(), j.dump(2) + "\n");
}

}  // namespace qm47host
