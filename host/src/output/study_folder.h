// Whose output folder it is. Every run, scan and validation keeps in its folder a list of the
// files it wrote ("qm47sim-files.json"): a rerun of the same kind removes exactly those first,
// so that no file of the previous one survives beside the new results (a plot of another
// scenario, say), and a study of another kind, or a folder holding files no study of this
// kind wrote, is refused unless forced. Campaign and bench folders are marked by their
// campaign.json and claimed by the campaign itself.
#pragma once

#include <filesystem>
#include <set>
#include <string>
#include <vector>

namespace qm47host {

inline constexpr const char *kStudyFilesName = "qm47sim-files.json";

// What a study may leave in a folder it claimed, besides the files it lists: the locks.
bool isStudyLockFile(const std::string &name);

// Read only, nothing touched: "" when a study of `kind` ("run", "scan", "validation") may
// write into `dir` (missing, empty, its own kind's folder holding only what that one wrote,
// or `force`), else why not, in words for the user.
// `kindOnly`: only a folder of another kind is refused (a study that continues in its own
// folder, like the parts of a scan).
std::string studyFolderProblem(const std::filesystem::path &dir, const std::string &kind, bool force,
                               bool kindOnly = false);

struct StudyFolder {
    std::filesystem::path dir;
    std::string kind;
    std::set<std::string> kept;  // files of others that --force left in place (listed as ours only if replaced)
    std::filesystem::file_time_type claimed{};
};

// Called under the folder's lock, after studyFolderProblem said yes: removes the files the
// previous study of this kind listed (only those, never through a symlink), and lists the
// folder as this study's while it writes. Throws std::runtime_error naming the file.
StudyFolder claimStudyFolder(const std::filesystem::path &dir, const std::string &kind, bool force);

// After the study wrote its files: lists every file in the folder except those of others and
// the locks, plus `later` (files a process of ours writes after this one has returned, like
// plots drawn in the background).
void recordStudyFiles(const StudyFolder &folder, const std::vector<std::string> &later = {});

}  // namespace qm47host
