#include "studies/campaign.h"

#include "sim/controller_library.h"
#include "output/report.h"
#include "scenario/sweep.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

extern char **environ;

namespace fs = std::filesystem;

namespace qm47host {

namespace {

using Clock = std::chrono::steady_clock;

double since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// Starts a program without a shell; its standard output and error go to `logPath` (or are
// discarded when empty), its standard input comes from `stdinFd` (or /dev/null).
pid_t spawn(const std::vector<std::string> &argv, const std::string &logPath, int stdinFd = -1,
            int stdoutFd = -1) {
    std::vector<char *> args;
    for (const auto &a : argv) args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    if (stdinFd >= 0) posix_spawn_file_actions_adddup2(&fa, stdinFd, 0);
    else posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    if (stdoutFd >= 0) {
        posix_spawn_file_actions_adddup2(&fa, stdoutFd, 1);
    } else {
        posix_spawn_file_actions_addopen(&fa, 1, logPath.empty() ? "/dev/null" : logPath.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0644);
    }
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    // The campaign ignores SIGPIPE (a plotting process that died must not end it); its
    // children start with the default.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t pipeOnly;
    sigemptyset(&pipeOnly);
    sigaddset(&pipeOnly, SIGPIPE);
    posix_spawnattr_setsigdefault(&attr, &pipeOnly);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
    pid_t pid = -1;
    const int rc = posix_spawnp(&pid, args[0], &fa, &attr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    return rc == 0 ? pid : -1;
}

// Runs a program and returns its standard output and exit status (-1 if it did not start).
int capture(const std::vector<std::string> &argv, std::string &output) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return -1;
    const pid_t pid = spawn(argv, "", -1, fds[1]);
    close(fds[1]);
    char buf[4096];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0) output.append(buf, static_cast<size_t>(n));
    close(fds[0]);
    if (pid < 0) return -1;
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string shellQuote(const std::string &s) {
    std::string out = "'";
    for (const char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// Line of the top-level `name =` key of a scenario file, for messages.
int nameLine(const std::string &file) {
    std::ifstream in(file);
    std::string l;
    for (int n = 1; std::getline(in, l); ++n) {
        const size_t b = l.find_first_not_of(" \t");
        if (b != std::string::npos && l.compare(b, 4, "name") == 0) return n;
        if (b != std::string::npos && l[b] == '[') break;
    }
    return 1;
}

bool writeText(const fs::path &path, const std::string &text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
    return static_cast<bool>(out);
}

struct PreparedCase {
    ScenarioCase c;
    bool done = false;  // results kept from an earlier run (--resume)
};

int submitToSlurm(const CampaignOptions &opt, const fs::path &out, const std::vector<PreparedCase> &cases,
                  const std::string &self, const std::string &lib) {
    const fs::path dir = out / "slurm";
    fs::create_directories(dir / "logs");
    std::string list;
    size_t todo = 0;
    for (const auto &pc : cases)
        if (!pc.done) {
            list += pc.c.name + "\n";
            ++todo;
        }
    writeText(dir / "cases.txt", list);
    const int throttle = opt.jobs > 0 ? opt.jobs : static_cast<int>(std::max(1L, sysconf(_SC_NPROCESSORS_ONLN)));
    const std::string plots = opt.noPlots ? "off" : "wait";
    std::string extra;
    for (const auto &a : opt.runOptions) extra += " " + shellQuote(a);
    std::string array = fmt::format(R"(#!/bin/bash
# One case of the campaign per array task: task N runs line N+1 of cases.txt.
#SBATCH --job-name=qm47-cases
#SBATCH --array=0-{}%{}
#SBATCH --ntasks=1
#SBATCH --cpus-per-task=1
#SBATCH --output={}
set -u
cd {}
case=$(sed -n "$((SLURM_ARRAY_TASK_ID + 1))p" slurm/cases.txt)
[ -n "$case" ] || {{ echo "no case for task $SLURM_ARRAY_TASK_ID" >&2; exit 2; }}
exec {} --scenario "$case/scenario.toml" --out "$case" --lib {} --interface {} --plots {}{} > "$case/qm47sim.log" 2>&1
)",
                                    todo == 0 ? 0 : todo - 1, throttle, shellQuote((dir / "logs" / "case-%A_%a.out").string()),
                                    shellQuote(out.string()), shellQuote(self), shellQuote(lib), opt.iface, plots, extra);
    std::string gather = fmt::format(R"(#!/bin/bash
# Builds report.html once every case of the array has ended, whatever its result.
#SBATCH --job-name=qm47-report
#SBATCH --ntasks=1
#SBATCH --cpus-per-task=1
#SBATCH --output={}
exec {} report {}
)",
                                     shellQuote((dir / "logs" / "report-%j.out").string()), shellQuote(self),
                                     shellQuote(out.string()));
    writeText(dir / "cases.sbatch", array);
    writeText(dir / "report.sbatch", gather);
    std::vector<std::string> sbatchArray{"sbatch", "--parsable"};
    sbatchArray.insert(sbatchArray.end(), opt.sbatchArgs.begin(), opt.sbatchArgs.end());
    std::vector<std::string> sbatchGather = sbatchArray;
    sbatchArray.push_back((dir / "cases.sbatch").string());
    if (opt.dryRun) {
        fmt::print("{} cases ({} to run); job scripts in {}\n", cases.size(), todo, dir.string());
        if (todo) fmt::print("would submit: {}\n", fmt::join(sbatchArray, " "));
        sbatchGather.push_back(todo ? "--dependency=afterany:<array job>" : "");
        sbatchGather.push_back((dir / "report.sbatch").string());
        fmt::print("would submit: {}\n", fmt::join(sbatchGather, " "));
        return 0;
    }
    std::string arrayId;
    if (todo) {
        std::string o;
        const int rc = capture(sbatchArray, o);
        if (rc < 0) {
            fmt::print(stderr, "qm47sim: cannot run sbatch (Slurm's client commands on the PATH, SLURM_CONF set?)\n");
            return 2;
        }
        if (rc != 0) {
            fmt::print(stderr, "qm47sim: sbatch refused the case array: {}\n", o);
            return 2;
        }
        arrayId = o.substr(0, o.find_first_of(";\n"));
        sbatchGather.push_back("--dependency=afterany:" + arrayId);
    }
    sbatchGather.push_back((dir / "report.sbatch").string());
    std::string o;
    if (capture(sbatchGather, o) != 0) {
        fmt::print(stderr, "qm47sim: sbatch refused the report job: {}\n", o);
        return 2;
    }
    const std::string reportId = o.substr(0, o.find_first_of(";\n"));
    writeText(dir / "jobs.txt", fmt::format("cases {}\nreport {}\n", arrayId.empty() ? "-" : arrayId, reportId));
    fmt::print("submitted {} cases as array job {} (at most {} at a time) and the report as job {}\n", todo,
               arrayId.empty() ? "-" : arrayId, throttle, reportId);
    fmt::print("report when done: {}\n", (out / "report.html").string());
    return 0;
}

}  // namespace

std::string sbatchSubmit(const std::vector<std::string> &sbatchArgs, const std::string &script,
                         const std::string &dependency, std::string &error) {
    std::vector<std::string> argv{"sbatch", "--parsable"};
    argv.insert(argv.end(), sbatchArgs.begin(), sbatchArgs.end());
    if (!dependency.empty()) argv.push_back("--dependency=" + dependency);
    argv.push_back(script);
    std::string o;
    const int rc = capture(argv, o);
    if (rc < 0) error = "cannot run sbatch (Slurm's client commands on the PATH, SLURM_CONF set?)";
    else if (rc != 0) error = "sbatch refused " + script + ": " + o;
    return rc == 0 ? o.substr(0, o.find_first_of(";\n")) : std::string();
}

std::string shellQuoted(const std::string &s) { return shellQuote(s); }

int runCampaign(const CampaignOptions &opt, const std::string &self) {
    const auto t0 = Clock::now();
    // Every scenario file, every case of every sweep: all checked before anything runs.
    std::vector<std::string> files;
    std::vector<std::string> problems;
    for (const auto &in : opt.inputs) {
        std::error_code ec;
        if (fs::is_directory(in, ec)) {
            std::vector<std::string> found;
            for (const auto &e : fs::directory_iterator(in, ec))
                if (e.path().extension() == ".toml" && e.is_regular_file()) found.push_back(e.path().string());
            std::sort(found.begin(), found.end());
            if (found.empty()) problems.push_back(fmt::format("{}: no scenario files (*.toml) in this folder", in));
            files.insert(files.end(), found.begin(), found.end());
        } else if (fs::is_regular_file(in, ec)) {
            files.push_back(in);
        } else {
            problems.push_back(fmt::format("{}: no such scenario file or folder", in));
        }
    }
    std::vector<PreparedCase> cases;
    CampaignManifest manifest;
    std::map<std::string, std::string> caseFile;
    for (const auto &f : files) {
        try {
            ScenarioCases sc = expandScenarioFile(f);
            if (!sc.sweep.empty()) {
                CampaignSweep sw;
                sw.group = sc.cases.front().group;
                sw.file = f;
                sw.heatmapFigure = sc.heatmapFigure;
                for (const auto &p : sc.sweep) {
                    sw.paths.push_back(p.path);
                    sw.values.push_back(p.values);
                }
                manifest.sweeps.push_back(sw);
            }
            for (auto &c : sc.cases) {
                // The campaign's own files share the folder with the cases.
                static const std::set<std::string> reserved{"slurm", "campaign.json", "campaign.json.tmp",
                                                            "report.html", "report.html.tmp", "plots.log"};
                if (reserved.count(c.name)) {
                    problems.push_back(fmt::format("{}:{}:1: name: \"{}\" is taken by the campaign's own files", f,
                                                   nameLine(f), c.name));
                    continue;
                }
                if (!caseFile.emplace(c.name, f).second) {
                    problems.push_back(fmt::format("{}:{}:1: name: case \"{}\" is also a case of {}", f, nameLine(f),
                                                   c.name, caseFile[c.name]));
                    continue;
                }
                manifest.cases.push_back({c.name, f, c.group, c.parameters});
                cases.push_back({std::move(c), false});
            }
        } catch (const ScenarioError &e) {
            problems.insert(problems.end(), e.problems().begin(), e.problems().end());
        }
    }
    if (files.empty() && problems.empty()) problems.push_back("no scenario files given");
    if (!problems.empty()) {
        fmt::print(stderr, "qm47sim campaign: nothing was run:\n{}\n", fmt::join(problems, "\n"));
        return 2;
    }
    const auto kind = opt.iface == "ieee-cigre" ? ControllerInterface::IeeeCigre : ControllerInterface::Native;
    const std::string lib = fs::absolute(opt.library.empty() ? defaultLibraryPath(kind) : opt.library)
                                .lexically_normal()
                                .string();
    try {
        ControllerLibrary check(lib, false, kind);
    } catch (const std::exception &e) {
        fmt::print(stderr, "qm47sim campaign: {}; nothing was run\n", e.what());
        return 2;
    }

    const fs::path out = fs::absolute(opt.out).lexically_normal();
    std::error_code ec;
    fs::create_directories(out, ec);
    if (ec) {
        fmt::print(stderr, "qm47sim campaign: cannot create {}: {}\n", out.string(), ec.message());
        return 2;
    }
    size_t kept = 0;
    for (auto &pc : cases) {
        const fs::path folder = out / pc.c.name;
        if (opt.resume && fs::exists(folder / "summary.json")) {
            pc.done = true;
            ++kept;
            continue;
        }
        fs::remove_all(folder, ec);
        fs::create_directories(folder, ec);
        if (ec || !writeText(folder / "scenario.toml", pc.c.toml)) {
            fmt::print(stderr, "qm47sim campaign: cannot write into {}\n", folder.string());
            return 2;
        }
    }
    fs::remove(out / "report.html", ec);
    writeManifest(out.string(), manifest);
    if (opt.slurm) return submitToSlurm(opt, out, cases, self, lib);

    const int jobs = opt.jobs > 0 ? opt.jobs : static_cast<int>(std::max(1L, sysconf(_SC_NPROCESSORS_ONLN)));
    const size_t todo = cases.size() - kept;
    fmt::print("campaign: {} cases from {} files{}, {} at a time, into {}\n", cases.size(), files.size(),
               kept ? fmt::format(" ({} kept from an earlier run)", kept) : "", jobs, out.string());
    std::fflush(stdout);

    // One plotting process for the whole campaign, fed each case folder as it finishes.
    signal(SIGPIPE, SIG_IGN);
    pid_t plotter = -1;
    int plotPipe = -1;
    if (!opt.noPlots && todo > 0) {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) == 0) {
            plotter = spawn({"/usr/bin/python3", QM47_SOURCE_DIR "/tools/plot_run.py", "--serve"},
                            (out / "plots.log").string(), fds[0]);
            close(fds[0]);
            if (plotter < 0) {
                close(fds[1]);
                fmt::print(stderr, "qm47sim campaign: no plots (cannot start /usr/bin/python3)\n");
            } else {
                plotPipe = fds[1];
            }
        }
    }

    std::map<pid_t, std::pair<size_t, Clock::time_point>> running;
    size_t next = 0, finished = 0, failedToRun = 0;
    const size_t width = std::to_string(todo).size();
    auto startNext = [&] {
        while (next < cases.size() && cases[next].done) ++next;
        if (next >= cases.size()) return false;
        const auto &c = cases[next].c;
        const fs::path folder = out / c.name;
        std::vector<std::string> argv{self,  "--scenario", (folder / "scenario.toml").string(), "--out", folder.string(),
                                      "--lib", lib, "--interface", opt.iface, "--plots", opt.noPlots ? "off" : "data"};
        argv.insert(argv.end(), opt.runOptions.begin(), opt.runOptions.end());
        const pid_t pid = spawn(argv, (folder / "qm47sim.log").string());
        if (pid < 0) {
            fmt::print(stderr, "qm47sim campaign: cannot start {}\n", self);
            ++failedToRun;
            ++finished;
        } else {
            running[pid] = {next, Clock::now()};
        }
        ++next;
        return true;
    };
    while (running.size() < static_cast<size_t>(jobs) && startNext()) {
    }
    while (!running.empty()) {
        int status = 0;
        const pid_t pid = waitpid(-1, &status, 0);
        if (pid < 0) break;
        const auto it = running.find(pid);
        if (it == running.end()) continue;  // the plotter cannot end before its input does
        const auto [index, started] = it->second;
        running.erase(it);
        ++finished;
        const auto &c = cases[index].c;
        const int code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        const char *result = code == 0 ? "held" : code == 1 ? "FAILED" : "ERROR";
        if (code != 0 && code != 1) ++failedToRun;
        fmt::print("[{:>{}}/{}] {:<7} {} ({:.1f} s){}\n", finished, width, todo, result, c.name, since(started),
                   code == 0 || code == 1 ? "" : fmt::format(" see {}", (out / c.name / "qm47sim.log").string()));
        std::fflush(stdout);
        if (plotPipe >= 0 && (code == 0 || code == 1)) {
            const std::string line = (out / c.name).string() + "\t" + c.name + "\n";
            if (write(plotPipe, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
                close(plotPipe);
                plotPipe = -1;
            }
        }
        while (running.size() < static_cast<size_t>(jobs) && startNext()) {
        }
    }
    const double simWall = since(t0);
    if (plotPipe >= 0) close(plotPipe);
    if (plotter > 0) {
        fmt::print("waiting for the plots ...\n");
        std::fflush(stdout);
        int status = 0;
        waitpid(plotter, &status, 0);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
            fmt::print(stderr, "qm47sim campaign: some plots could not be drawn; see {}\n",
                       (out / "plots.log").string());
    }
    const int rc = buildReport(out.string(), true);
    fmt::print("\n{} cases in {:.1f} s ({:.1f} s for the simulations, {} at a time); report: {}\n", cases.size(),
               since(t0), simWall, jobs, (out / "report.html").string());
    return rc == 2 ? 2 : (rc != 0 || failedToRun) ? 1 : 0;
}

}  // namespace qm47host
