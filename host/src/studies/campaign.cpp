/*
 * Runs a set of simulation cases, each as a process of its own, on this machine or as a Slurm job
 * array, and gathers them into one report. Scenario files and sweeps are first expanded into
 * cases; these are then checked together, the output folder is claimed and locked, each case
 * folder is prepared and the manifest is written, and only then does a case start or a job get
 * submitted. A run key, a digest of the case's inputs, goes with each case to its process and
 * later decides whether its results count or can be kept. The local path is one loop that starts
 * children, sleeps until a signal and reaps them, with the stop signals blocked outside that
 * sleep.
 */
#include "studies/campaign.h"

#include "sim/controller_library.h"
#include "output/report.h"
#include "output/writers.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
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

// Seconds since `t0` on the steady clock, so setting the system time during a campaign changes
// neither the reported durations nor the grace period in stopAll().
double since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// Starts a program without a shell, in a process group of its own (so that stopping the
// campaign stops everything the case started); its standard output and error go to
// `logPath` (or are discarded when empty), its standard input comes from `stdinFd` (or
// /dev/null). The child starts with no signal blocked and the default actions.
pid_t spawn(const std::vector<std::string> &argv, const std::string &logPath, int stdinFd = -1,
            int stdoutFd = -1) {
    // The pointers borrow the strings of `argv`, which must outlive the call, and the list has to
    // end with a null pointer. `argv` must not be empty, since its first entry names the program.
    std::vector<char *> args;
    for (const auto &a : argv) args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // The child carries out these actions in the order they are added. dup2 leaves close-on-exec
    // off on the copy, so a pipe end made with O_CLOEXEC reaches the program as descriptor 0 or 1
    // and under no other number.
    if (stdinFd >= 0) posix_spawn_file_actions_adddup2(&fa, stdinFd, 0);
    else posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    if (stdoutFd >= 0) {
        posix_spawn_file_actions_adddup2(&fa, stdoutFd, 1);
    } else {
        // The log of an earlier run is cut to nothing here. With O_NOFOLLOW a symbolic link at the
        // log's path makes the open fail, and with it the whole start.
        posix_spawn_file_actions_addopen(&fa, 1, logPath.empty() ? "/dev/null" : logPath.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0644);
    }
    // This has to come after descriptor 1 is set: added earlier, it would send the errors to the
    // parent's standard output. It also means that capture() collects a program's error messages
    // together with its output.
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t defaults, none;
    sigemptyset(&defaults);
    for (const int s : {SIGPIPE, SIGTERM, SIGINT, SIGHUP, SIGCHLD}) sigaddset(&defaults, s);
    sigemptyset(&none);
    // Ignored signals and the blocked mask survive an exec. The campaign ignores SIGPIPE and
    // blocks the stop signals while it starts cases, so without these two settings a case would
    // inherit both, and a SIGTERM from stopAll() would stay pending in it.
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setsigmask(&attr, &none);
    // Group 0 means a new group whose number is the child's pid. stopAll() relies on that when it
    // signals `-pid`, and a Ctrl-C at the terminal reaches the campaign but not the cases
    // directly.
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP);
    pid_t pid = -1;
    // A name without a slash, such as sbatch, is looked up on the PATH. The call returns an error
    // number instead of setting errno, so any value but 0 means there is no child.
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
    // The parent must give up its write end before reading, or read() would never report the end
    // of the output. When the start failed, no writer is left, the loop below ends at once and the
    // pid test gives -1.
    close(fds[1]);
    char buf[4096];
    ssize_t n;
    // The output is read to its end before waiting for the program. Waiting first could hang for
    // good: a program that fills the pipe blocks until somebody reads it.
    while ((n = read(fds[0], buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR))
        if (n > 0) output.append(buf, static_cast<size_t>(n));
    close(fds[0]);
    if (pid < 0) return -1;
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // A program ended by a signal has no exit status and gives -1 as well.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Inside single quotes the shell takes every character literally except the quote itself, which is
// written by closing the string, adding an escaped quote and opening it again: it's becomes
// 'it'\''s'. Empty text becomes a pair of quotes, so it still counts as one argument.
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
        // A line that opens with a bracket starts a table, and a key after it belongs to that
        // table and not to the top level.
        if (b != std::string::npos && l[b] == '[') break;
    }
    // Without such a key, or when the file cannot be opened, the message points to the first line.
    return 1;
}

std::string pathProblem(const std::string &what, const std::string &path) { return jobTextProblem(what, path); }

// 64-bit FNV-1a: tells one run's inputs from another's (not a protection against forgery).
struct Digest {
    uint64_t h = 0xcbf29ce484222325ull;
    void add(const void *data, size_t n) {
        const auto *p = static_cast<const unsigned char *>(data);
        // FNV-1a combines the byte first and multiplies after. The product wraps modulo 2^64,
        // which the algorithm counts on and unsigned arithmetic guarantees.
        for (size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 0x100000001b3ull;
    }
    void add(const std::string &s) {
        add(s.data(), s.size());
        add("", 1);  // a separator: ("ab", "c") differs from ("a", "bc")
    }
    std::string hex() const { return fmt::format("{:016x}", h); }
};

// The digest of a file's bytes ("" when it cannot be read).
std::string fileDigest(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return "";
    Digest d;
    // The last block is usually short: read() then reports failure although gcount() still tells
    // what it got, so the loop tests both. A file of 70000 bytes takes a pass of 65536 and one of
    // 4464, and the third, with 0, ends the loop.
    char buf[1 << 16];
    while (in.read(buf, sizeof buf) || in.gcount() > 0) d.add(buf, static_cast<size_t>(in.gcount()));
    // Reaching the end of the file also sets the stream's fail state, so only bad(), a real read
    // error, voids the digest.
    return in.bad() ? "" : d.hex();
}

// What a case's results are made from: the scenario text, the options of the run and the
// controller library's bytes. A case whose summary.json names another key is stale.
std::string runKey(const ScenarioCase &c, const CampaignOptions &opt, const std::string &libDigest) {
    // The order of the parts and the words between them are part of the key: changing either makes
    // the results of earlier campaigns stale. The output folder, the number of jobs, the plotting
    // choice and the library's path are left out, so a change of those leaves the key as it was.
    // The order of the run options does count.
    Digest d;
    d.add("scenario");
    d.add(c.toml);
    d.add("options");
    d.add(opt.iface);
    for (const auto &o : opt.runOptions) d.add(o);
    d.add("library");
    d.add(libDigest);
    return d.hex();
}

// The files a case's run leaves (and the temporary names of those written atomically): the
// only ones a campaign removes from a case folder it made before running the case again.
bool isCaseFile(const std::string &name) {
    static const std::set<std::string> files{"scenario.toml", "summary.json", "run.csv", "run.cfg", "run.dat",
                                             "qm47sim.log", "plot_data.csv", "plots.log", "grid.png", "power.png",
                                             "pll.png", "dc_link.png", "states.png", "QM47TRXDLLinput.txt",
                                             "QM47TRXDLLoutput.txt"};
    // The name is cut at the temporary mark, so run.csv.tmp-123 is judged as run.csv.
    const size_t tmp = name.find(".tmp-");
    const std::string base = tmp == std::string::npos ? name : name.substr(0, tmp);
    if (files.count(base)) return true;
    // The prefix has 10 characters and the ending 4, so a length above 14 asks for at least one
    // character between them: plot_data-a.csv (15) matches, plot_data-.csv (14) does not.
    return base.rfind("plot_data-", 0) == 0 && base.size() > 14 && base.compare(base.size() - 4, 4, ".csv") == 0;
}

// Removes the files a run of the case left; anything else in the folder stays.
std::string clearCaseFolder(const fs::path &folder) {
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (!isCaseFile(name)) continue;
        fs::remove(it->path(), ec);  // a folder by such a name only when empty
        if (ec) return fmt::format("cannot remove {}: {}", it->path().string(), ec.message());
    }
    // An empty text means success. An error while stepping through the folder ends the loop with
    // `ec` set and is reported here; a file that could not be removed has already returned above.
    return ec ? fmt::format("cannot read {}: {}", folder.string(), ec.message()) : "";
}

// Takes the campaign's lock exclusively, so two campaigns cannot work in one folder at the same
// time. Returns the open descriptor that holds the lock, or -1 with `problem` filled in.
int lockFolder(const fs::path &out, std::string &problem) {
    return lockStudyFolder(out, "campaign.lock", "campaign", false, problem);
}

}  // namespace

namespace {
constexpr int kStudyStopSignals[] = {SIGTERM, SIGINT, SIGHUP};
// A handler may interrupt the program anywhere, so it does no more than store the signal number in
// a volatile sig_atomic_t, which cannot be seen half written. A later signal replaces the number
// of an earlier one.
volatile sig_atomic_t g_studyStop = 0;
// The number of StudyStopSignals objects alive. The first one installs the handlers and the last
// one restores the old actions, so nested objects share one flag.
int g_studyStopDepth = 0;
struct sigaction g_studyStopOld[std::size(kStudyStopSignals)];
extern "C" void onStudyStop(int sig) { g_studyStop = sig; }
}  // namespace

// For a nested object this returns before `restartCalls` is looked at: the choice of the outermost
// object holds. The outermost one also clears the flag, so a signal noted in an earlier scope does
// not stop a new study.
StudyStopSignals::StudyStopSignals(bool restartCalls) {
    if (g_studyStopDepth++ > 0) return;
    g_studyStop = 0;
    for (size_t k = 0; k < std::size(kStudyStopSignals); ++k) {
        struct sigaction sa {};
        sa.sa_handler = onStudyStop;
        sigemptyset(&sa.sa_mask);
        // With SA_RESTART, system calls that can be restarted carry on after the handler. Without
        // it, a blocking call returns with EINTR, which lets the caller look at received() soon
        // after the signal.
        sa.sa_flags = restartCalls ? SA_RESTART : 0;
        sigaction(kStudyStopSignals[k], &sa, &g_studyStopOld[k]);
    }
}

StudyStopSignals::~StudyStopSignals() {
    if (--g_studyStopDepth > 0) return;
    for (size_t k = 0; k < std::size(kStudyStopSignals); ++k) sigaction(kStudyStopSignals[k], &g_studyStopOld[k], nullptr);
}

// Gives 0 until a stop signal arrives, then its number. While a SignalGuard is alive its own
// handlers are in place, so a signal delivered in that time goes to g_stopSignal and does not show
// here.
int StudyStopSignals::received() const { return g_studyStop; }

// A forked child inherits the handlers and would merely note a stop signal and carry on. With the
// default actions back, the signal ends it.
void StudyStopSignals::defaultActionsInChild() {
    for (const int sig : kStudyStopSignals) signal(sig, SIG_DFL);
}

int lockStudyFolder(const fs::path &out, const std::string &lockName, const std::string &study, bool shared,
                    std::string &problem) {
    const fs::path path = out / lockName;
    // The file is opened without truncating it, because its text names the present holder until
    // the lock is won. An flock belongs to the open file, which an inherited descriptor would
    // share: without O_CLOEXEC a case that outlives the campaign would keep the folder locked.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) {
        problem = fmt::format("cannot open the lock file {}: {}", path.string(), std::strerror(errno));
        return -1;
    }
    // LOCK_NB makes a taken lock fail at once with EWOULDBLOCK instead of waiting. Shared holders
    // can coexist, while an exclusive one shuts out all others.
    if (flock(fd, (shared ? LOCK_SH : LOCK_EX) | LOCK_NB) != 0) {
        // Saved first, because reading and closing the file below may change errno.
        const int err = errno;
        char buf[512] = {};
        // Reads the line the holder wrote after it took the lock. The text is for the message
        // alone and may be empty, for instance when the holder has not written it yet.
        const ssize_t n = pread(fd, buf, sizeof buf - 1, 0);
        std::string holder(buf, n > 0 ? static_cast<size_t>(n) : 0);
        while (!holder.empty() && (holder.back() == '\n' || holder.back() == '\0')) holder.pop_back();
        ::close(fd);
        problem = err == EWOULDBLOCK
                      ? fmt::format("{} is in use by another {} ({}); wait for it to end or stop it",
                                    out.string(), study, holder.empty() ? "holder unknown" : holder)
                      : fmt::format("cannot lock {}: {}", path.string(), std::strerror(err));
        return -1;
    }
    if (shared) return fd;  // held by several at once: no single holder to name
    char host[256] = {};
    gethostname(host, sizeof host - 1);
    const std::time_t now = std::time(nullptr);
    char when[64] = {};
    std::tm tm{};
    gmtime_r(&now, &tm);
    std::strftime(when, sizeof when, "%Y-%m-%dT%H:%M:%SZ", &tm);
    const std::string text = fmt::format("pid {} on {} since {}\n", getpid(), host, when);
    // The old text is cut off before the new one is written, so a shorter line leaves no tail of a
    // longer one behind. The file stays after the campaign: the lock is the open descriptor, not
    // the file's existence.
    if (ftruncate(fd, 0) != 0 || pwrite(fd, text.data(), text.size(), 0) != static_cast<ssize_t>(text.size())) {
        problem = fmt::format("cannot write the lock file {}: {}", path.string(), std::strerror(errno));
        ::close(fd);
        return -1;
    }
    return fd;
}

// Makes `out` this campaign's folder. Returns the descriptor that holds its lock, which the caller
// must close, or -1 with `problem` set. When the folder already has a manifest, `old` receives it;
// otherwise `old` is written there as it was passed in. The folder is judged before it is locked,
// because locking creates a file and a folder that is refused must stay untouched.
int claimCampaignFolder(const fs::path &out, CampaignManifest &old, std::string &problem) {
    std::error_code ec;
    const auto st = fs::status(out, ec);
    if (ec && st.type() != fs::file_type::not_found) {
        problem = fmt::format("cannot use {}: {}", out.string(), ec.message());
        return -1;
    }
    if (st.type() != fs::file_type::not_found && st.type() != fs::file_type::directory) {
        problem = fmt::format("{} is not a folder", out.string());
        return -1;
    }
    // The lock file alone does not count as content: a campaign that ended between taking the lock
    // and writing its manifest leaves just that, and the folder can still be claimed.
    bool foreign = false;
    if (st.type() == fs::file_type::directory) {
        for (fs::directory_iterator it(out, ec), end; !ec && it != end; it.increment(ec))
            if (it->path().filename() != "campaign.lock") foreign = true;
        if (ec) {
            problem = fmt::format("cannot read {}: {}", out.string(), ec.message());
            return -1;
        }
    }
    std::string why;
    if (foreign) {
        // A folder with other content is accepted if it has a readable manifest. Otherwise the
        // reason goes into the message below.
        try {
            old = readManifest(out.string());
            foreign = false;
        } catch (const std::exception &e) {
            why = e.what();
        }
    }
    if (foreign) {
        problem = fmt::format("{} holds files and is no campaign folder ({}); nothing in it was touched: choose a new "
                              "or empty folder",
                              out.string(), why);
        return -1;
    }
    fs::create_directories(out, ec);
    if (ec) {
        problem = fmt::format("cannot create {}: {}", out.string(), ec.message());
        return -1;
    }
    const int fd = lockFolder(out, problem);
    if (fd < 0) return -1;
    // Read again under the lock: another campaign may have written it meanwhile.
    if (fs::exists(out / "campaign.json", ec)) {
        try {
            old = readManifest(out.string());
        } catch (const std::exception &e) {
            problem = e.what();
            ::close(fd);
            return -1;
        }
    } else {
        try {
            // Written at once, before there are any cases, so that the folder is known as a
            // campaign's from now on. If the run ended early without it, the next campaign would
            // find files but no manifest and refuse the folder.
            writeManifest(out.string(), old);
        } catch (const std::exception &e) {
            problem = e.what();
            ::close(fd);
            return -1;
        }
    }
    return fd;
}

namespace {

// A case with what the campaign worked out about it. A case that is done stays in the list, and so
// in the manifest and the report's count, but is neither started nor submitted.
struct PreparedCase {
    ScenarioCase c;
    std::string key;    // run key (runKey)
    bool done = false;  // results kept from an earlier run (--resume)
};

// Writes the two lists and the two job scripts into the folder's slurm subfolder, then submits the
// case array and after it the report job. Returns 0 once both are submitted, or after a dry run,
// and 2 when a file or a submission fails. It does not wait for the jobs.
int submitToSlurm(const CampaignOptions &opt, const fs::path &out, const std::vector<PreparedCase> &cases,
                  const std::string &self, const std::string &lib) {
    const fs::path dir = out / "slurm";
    std::error_code ec;
    fs::create_directories(dir / "logs", ec);
    if (ec) {
        fmt::print(stderr, "qm47sim campaign: cannot create {}: {}\n", (dir / "logs").string(), ec.message());
        return 2;
    }
    std::string list, keys;
    size_t todo = 0;
    for (const auto &pc : cases)
        if (!pc.done) {
            list += pc.c.name + "\n";
            keys += pc.key + "\n";
            ++todo;
        }
    // In the array this caps how many tasks run at a time. Without --jobs it is the number of
    // processors of the submitting machine; max() covers sysconf() returning -1.
    const int throttle = opt.jobs > 0 ? opt.jobs : static_cast<int>(std::max(1L, sysconf(_SC_NPROCESSORS_ONLN)));
    const std::string plots = opt.noPlots ? "off" : "wait";
    std::string extra;
    for (const auto &a : opt.runOptions) extra += " " + shellQuote(a);
    // Doubled braces come out as single ones after formatting. The script changes to the campaign
    // folder first, since the lists and the case folders are named relative to it. Through exec
    // the simulator replaces the shell, so its exit status becomes the task's. With nothing to run
    // the script is still written, with the range 0-0, but it is not submitted.
    std::string array = fmt::format(R"(#!/bin/bash
# One case of the campaign per array task: task N runs line N+1 of cases.txt (its run key on
# line N+1 of keys.txt).
#SBATCH --job-name=qm47-cases
#SBATCH --array=0-{}%{}
#SBATCH --ntasks=1
#SBATCH --cpus-per-task=1
#SBATCH --output={}
set -u
cd {}
case=$(sed -n "$((SLURM_ARRAY_TASK_ID + 1))p" slurm/cases.txt)
key=$(sed -n "$((SLURM_ARRAY_TASK_ID + 1))p" slurm/keys.txt)
[ -n "$case" ] || {{ echo "no case for task $SLURM_ARRAY_TASK_ID" >&2; exit 2; }}
exec {} --scenario "$case/scenario.toml" --out "$case" --lib {} --interface {} --plots {} --run-key "$key"{} > "$case/qm47sim.log" 2>&1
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
    try {
        writeFileAtomically((dir / "cases.txt").string(), list);
        writeFileAtomically((dir / "keys.txt").string(), keys);
        writeFileAtomically((dir / "cases.sbatch").string(), array);
        writeFileAtomically((dir / "report.sbatch").string(), gather);
    } catch (const std::exception &e) {
        fmt::print(stderr, "qm47sim campaign: {}\n", e.what());
        return 2;
    }
    // A dry run leaves the lists and scripts on disk for inspection and merely prints the
    // commands.
    if (opt.dryRun) {
        std::vector<std::string> sbatchArray{"sbatch", "--parsable"};
        sbatchArray.insert(sbatchArray.end(), opt.sbatchArgs.begin(), opt.sbatchArgs.end());
        std::vector<std::string> sbatchGather = sbatchArray;
        sbatchArray.push_back((dir / "cases.sbatch").string());
        fmt::print("{} cases ({} to run); job scripts in {}\n", cases.size(), todo, dir.string());
        if (todo) fmt::print("would submit: {}\n", fmt::join(sbatchArray, " "));
        sbatchGather.push_back(todo ? "--dependency=afterany:<array job>" : "");
        sbatchGather.push_back((dir / "report.sbatch").string());
        fmt::print("would submit: {}\n", fmt::join(sbatchGather, " "));
        return 0;
    }
    std::string arrayId, error;
    if (todo) {
        arrayId = sbatchSubmit(opt.sbatchArgs, (dir / "cases.sbatch").string(), "", error);
        if (arrayId.empty()) {
            fmt::print(stderr, "qm47sim: {} (the case array)\n", error);
            return 2;
        }
    }
    // With afterany the report job starts once every task of the array has ended, whatever its
    // exit status, so failed cases appear in a report too. With no array there is nothing to wait
    // for and no dependency is given.
    const std::string reportId = sbatchSubmit(opt.sbatchArgs, (dir / "report.sbatch").string(),
                                              arrayId.empty() ? "" : "afterany:" + arrayId, error);
    if (reportId.empty()) {
        fmt::print(stderr, "qm47sim: {} (the report job)\n", error);
        return 2;
    }
    // By now the jobs are in the queue, so failing to note their ids is reported but does not turn
    // the result into an error.
    try {
        writeFileAtomically((dir / "jobs.txt").string(),
                            fmt::format("cases {}\nreport {}\n", arrayId.empty() ? "-" : arrayId, reportId));
    } catch (const std::exception &e) {
        fmt::print(stderr, "qm47sim campaign: {} (the jobs were submitted)\n", e.what());
    }
    fmt::print("submitted {} cases as array job {} (at most {} at a time) and the report as job {}\n", todo,
               arrayId.empty() ? "-" : arrayId, throttle, reportId);
    fmt::print("report when done: {}\n", (out / "report.html").string());
    return 0;
}

// SIGTERM, SIGINT and SIGHUP end the campaign: they set this, the loop stops the cases.
volatile sig_atomic_t g_stopSignal = 0;
extern "C" void onStopSignal(int sig) { g_stopSignal = sig; }
// It does nothing but has to exist: SIGCHLD is ignored by default, and an ignored signal would not
// wake the sigsuspend() in wait().
extern "C" void onChildSignal(int) {}

// While alive, the stop signals and SIGCHLD are blocked except inside wait(), which sleeps
// until a child ends or a stop signal arrives (no signal can slip between check and sleep).
class SignalGuard {
public:
    SignalGuard() {
        sigset_t guarded;
        sigemptyset(&guarded);
        for (const int s : kSignals) sigaddset(&guarded, s);
        // Blocking comes first: a signal that arrives from here on stays pending until wait() lets
        // it in, so neither clearing the flag nor changing the handlers can lose one.
        sigprocmask(SIG_BLOCK, &guarded, &oldMask_);
        waitMask_ = oldMask_;
        for (const int s : kSignals) sigdelset(&waitMask_, s);
        g_stopSignal = 0;
        for (size_t k = 0; k < std::size(kSignals); ++k) {
            struct sigaction sa {};
            sa.sa_handler = kSignals[k] == SIGCHLD ? onChildSignal : onStopSignal;
            sigemptyset(&sa.sa_mask);
            sigaction(kSignals[k], &sa, &oldActions_[k]);
        }
    }
    // The old actions return before the signals are unblocked, so a stop signal still pending at
    // this point is handled the way the caller had arranged.
    ~SignalGuard() {
        for (size_t k = 0; k < std::size(kSignals); ++k) sigaction(kSignals[k], &oldActions_[k], nullptr);
        sigprocmask(SIG_SETMASK, &oldMask_, nullptr);
    }
    void wait() const { sigsuspend(&waitMask_); }

private:
    static constexpr int kSignals[] = {SIGCHLD, SIGTERM, SIGINT, SIGHUP};
    sigset_t oldMask_, waitMask_;
    struct sigaction oldActions_[std::size(kSignals)];
};

// Stops the process groups of `pids` (SIGTERM, after 10 s SIGKILL) and waits for them.
void stopAll(std::set<pid_t> pids) {
    // A negative pid addresses the whole process group, which spawn() made for each child, so
    // programs started by a case get the signal as well.
    for (const pid_t p : pids) kill(-p, SIGTERM);
    const auto t0 = Clock::now();
    bool killed = false;
    while (!pids.empty()) {
        int status = 0;
        const pid_t p = waitpid(-1, &status, WNOHANG);
        if (p > 0) {
            pids.erase(p);
            continue;
        }
        // No children are left, even if some pid was not seen here; without this the loop would go
        // on forever.
        if (p < 0 && errno == ECHILD) break;
        if (!killed && since(t0) > 10.0) {
            for (const pid_t q : pids) kill(-q, SIGKILL);
            killed = true;
        }
        // Polls every 20 ms instead of sleeping until a signal, because the 10 s limit must pass
        // even when no child ends. The caller's SignalGuard is still alive, so a second stop
        // signal does not cut this short.
        const timespec pause{0, 20'000'000};
        nanosleep(&pause, nullptr);
    }
}

}  // namespace

// Submits one script and returns its job id, or an empty text with `error` set. The options come
// before the script because sbatch hands whatever follows the script's name to the script itself.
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
    // With --parsable sbatch prints the id, followed by a semicolon and the cluster's name when
    // there is one: "123;main" and "123" both give 123.
    return rc == 0 ? o.substr(0, o.find_first_of(";\n")) : std::string();
}

std::string shellQuoted(const std::string &s) { return shellQuote(s); }

std::string jobTextProblem(const std::string &what, const std::string &text) {
    if (text.empty()) return what + ": an empty path";
    // These texts end up in files and messages read line by line, and in tab-separated lines for
    // the plotter, where a newline or tab would split one entry into two. Taken as unsigned char,
    // the bytes of UTF-8 letters are 0x80 or more and pass.
    for (const unsigned char c : text)
        if (c < 0x20 || c == 0x7f)
            return fmt::format("{} \"{}\": a path with a control character (newline, tab, ...) is refused", what,
                               fmt::format("{:?}", text).substr(1, fmt::format("{:?}", text).size() - 2));
    return "";
}

// Runs cases that are already expanded. Returns 0 when all went well, 1 when a case did not run
// properly or the report's result asks for it, 2 when the campaign could not be prepared or
// reported, and 128 plus the signal number when stopped. Problems in the names are gathered and
// printed together, and up to the claim of the folder nothing on disk is changed.
int runCampaignCases(const CampaignOptions &opt, std::vector<ScenarioCase> input, std::vector<CampaignSweep> sweeps,
                     size_t fileCount, const std::string &self) {
    const auto t0 = Clock::now();
    std::vector<std::string> problems;
    // An empty --lib is allowed and means the default library, whereas an empty --out is a
    // problem.
    for (const auto &[what, path] : {std::pair<std::string, std::string>{"--out", opt.out}, {"--lib", opt.library}})
        if ((what == "--out" || !path.empty()) && !pathProblem(what, path).empty())
            problems.push_back(pathProblem(what, path));
    if (opt.slurm) {  // the rest of what the job scripts hold
        if (const std::string bad = jobTextProblem("qm47sim", self); !bad.empty()) problems.push_back(bad);
        for (const auto &o : opt.runOptions)
            if (const std::string bad = jobTextProblem("--run-option", o); !bad.empty()) problems.push_back(bad);
    }
    std::vector<PreparedCase> cases;
    CampaignManifest manifest;
    manifest.sweeps = std::move(sweeps);
    std::map<std::string, std::string> caseFile;
    for (auto &c : input) {
        // The campaign's own files share the folder with the cases.
        static const std::set<std::string> reserved{"slurm", "campaign.json", "campaign.lock", "report.html",
                                                    "plots.log"};
        const bool ownFile = reserved.count(c.name) || c.name.rfind("campaign.json.tmp", 0) == 0 ||
                             c.name.rfind("report.html.tmp", 0) == 0;
        if (ownFile) {
            problems.push_back(fmt::format("{}:{}:1: name: \"{}\" is taken by the campaign's own files", c.file,
                                           nameLine(c.file), c.name));
            continue;
        }
        if (const std::string bad = caseNameProblem(c.name); !bad.empty()) {
            problems.push_back(fmt::format("{}:{}:1: name: {}", c.file, nameLine(c.file), bad));
            continue;
        }
        // emplace() leaves the first entry in place for a name already taken, so the message can
        // name the file that used it first. Two cases with one name would share a folder.
        if (!caseFile.emplace(c.name, c.file).second) {
            problems.push_back(fmt::format("{}:{}:1: name: case \"{}\" is also a case of {}", c.file, nameLine(c.file),
                                           c.name, caseFile[c.name]));
            continue;
        }
        cases.push_back({std::move(c), "", false});
    }
    if (cases.empty() && problems.empty()) problems.push_back("no scenario files given");
    if (!problems.empty()) {
        fmt::print(stderr, "qm47sim campaign: nothing was run:\n{}\n", fmt::join(problems, "\n"));
        return 2;
    }
    const auto kind = opt.iface == "ieee-cigre" ? ControllerInterface::IeeeCigre : ControllerInterface::Native;
    // The path is made absolute because it goes into the command line of every case, and the Slurm
    // script changes its folder before it uses it.
    const std::string lib = fs::absolute(opt.library.empty() ? defaultLibraryPath(kind) : opt.library)
                                .lexically_normal()
                                .string();
    try {
        // Loads the library once as a trial, so that one which cannot be used is reported here
        // once and not by every case.
        ControllerLibrary check(lib, false, kind);
    } catch (const std::exception &e) {
        fmt::print(stderr, "qm47sim campaign: {}; nothing was run\n", e.what());
        return 2;
    }
    const std::string libDigest = fileDigest(lib);
    for (auto &pc : cases) {
        pc.key = runKey(pc.c, opt, libDigest);
        manifest.cases.push_back({pc.c.name, pc.c.file, pc.c.group, pc.key, pc.c.parameters});
    }

    const fs::path out = fs::absolute(opt.out).lexically_normal();
    CampaignManifest old;
    std::string problem;
    int lockFd = opt.folderLock;
    if (lockFd >= 0) {
        // Claimed and locked by the study that made the cases.
        try {
            old = readManifest(out.string());
        } catch (const std::exception &e) {
            fmt::print(stderr, "qm47sim campaign: {}; nothing was run\n", e.what());
            return 2;
        }
    } else {
        lockFd = claimCampaignFolder(out, old, problem);
        if (lockFd < 0) {
            fmt::print(stderr, "qm47sim campaign: {}; nothing was run\n", problem);
            return 2;
        }
    }
    // Releases the lock on every return below. A descriptor passed in through the options belongs
    // to the caller and stays open, so its lock outlasts this call.
    struct CloseLock {
        int fd;
        ~CloseLock() {
            if (fd >= 0) ::close(fd);
        }
    } closeLock{opt.folderLock >= 0 ? -1 : lockFd};

    // Every case folder must be new or one this campaign made before anything is changed.
    std::set<std::string> ours(old.folders.begin(), old.folders.end());
    for (const auto &c : old.cases) ours.insert(c.name);
    std::error_code ec;
    for (const auto &pc : cases) {
        const fs::path folder = out / pc.c.name;
        // symlink_status() does not follow links, so a link with a case's name is refused even
        // when it points to a folder; otherwise the clearing below would reach files elsewhere. A
        // missing folder is tested before `ec`, as it may count as an error there.
        const auto st = fs::symlink_status(folder, ec);
        if (st.type() == fs::file_type::not_found) continue;
        if (ec) problems.push_back(fmt::format("cannot use {}: {}", folder.string(), ec.message()));
        else if (st.type() != fs::file_type::directory || !ours.count(pc.c.name))
            problems.push_back(fmt::format("{} exists and is not a case folder this campaign made", folder.string()));
    }
    if (!problems.empty()) {
        fmt::print(stderr, "qm47sim campaign: nothing was run or removed:\n{}\n", fmt::join(problems, "\n"));
        return 2;
    }
    size_t kept = 0;
    for (auto &pc : cases) {
        const fs::path folder = out / pc.c.name;
        manifest.folders.push_back(pc.c.name);
        // What is left in `ours` after the loop are the folders of earlier campaigns that this one
        // does not use.
        ours.erase(pc.c.name);
        if (opt.resume) {
            const CaseResult res = checkCaseResult(folder.string(), pc.key);
            if (res.kind == CaseResult::Done) {
                pc.done = true;
                ++kept;
                continue;
            }
            fmt::print("{} runs again: {}\n", pc.c.name, res.reason);
        }
        // The old files go before the case runs, so a summary or plot of an earlier run cannot
        // pass for a result of this one.
        std::string err = fs::exists(folder, ec) ? clearCaseFolder(folder) : "";
        if (err.empty()) {
            fs::create_directories(folder, ec);
            if (ec) err = fmt::format("cannot create {}: {}", folder.string(), ec.message());
        }
        if (err.empty()) {
            try {
                // The case's copy, written again whenever the case runs: not flushed to the disk.
                writeFileAtomically((folder / "scenario.toml").string(), pc.c.toml, false);
            } catch (const std::exception &e) {
                err = e.what();
            }
        }
        if (!err.empty()) {
            fmt::print(stderr, "qm47sim campaign: {}\n", err);
            return 2;
        }
    }
    // Unused older folders stay in the manifest, so that a later campaign may use them again. If
    // the folder held a and b and this campaign has b and c, the list becomes b, c, a.
    manifest.folders.insert(manifest.folders.end(), ours.begin(), ours.end());
    // The manifest is on disk before the first case starts, so a campaign stopped midway can be
    // resumed, and the run keys of its cases are known.
    try {
        writeManifest(out.string(), manifest);
    } catch (const std::exception &e) {
        fmt::print(stderr, "qm47sim campaign: {}\n", e.what());
        return 2;
    }
    if (opt.slurm) return submitToSlurm(opt, out, cases, self, lib);

    const int jobs = opt.jobs > 0 ? opt.jobs : static_cast<int>(std::max(1L, sysconf(_SC_NPROCESSORS_ONLN)));
    const size_t todo = cases.size() - kept;
    fmt::print("campaign: {} {} from {} {}{}, {} at a time, into {}\n", cases.size(),
               cases.size() == 1 ? "case" : "cases", fileCount, fileCount == 1 ? "file" : "files",
               kept ? fmt::format(" ({} kept from an earlier run)", kept) : "", jobs, out.string());
    std::fflush(stdout);

    // Must exist before the first child is started: a child that ends at once then leaves its
    // SIGCHLD pending for the next wait(). It lives until the function returns, so it also covers
    // stopAll() and the report.
    const SignalGuard signals;
    // One plotting process for the whole campaign, fed each case folder as it finishes. A
    // plotting process that died must not end the campaign: SIGPIPE is ignored (its children
    // start with the default).
    struct sigaction ignorePipe {}, oldPipe{};
    ignorePipe.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &ignorePipe, &oldPipe);
    pid_t plotter = -1;
    int plotPipe = -1, plotStatus = 0;
    if (!opt.noPlots && todo > 0) {
        int fds[2];
        // O_CLOEXEC keeps the write end out of the cases. If they inherited it, the plotter would
        // not see the end of its input when the campaign closes the pipe.
        if (pipe2(fds, O_CLOEXEC) == 0) {
            plotter = spawn({"/usr/bin/python3", QM47_SOURCE_DIR "/tools/plot_run.py", "--serve"},
                            (out / "plots.log").string(), fds[0]);
            // Only the plotter may hold the read end. If the campaign kept it open, a write after
            // the plotter's death would not fail and could block once the pipe is full.
            close(fds[0]);
            if (plotter < 0) {
                close(fds[1]);
                fmt::print(stderr, "qm47sim campaign: no plots (cannot start /usr/bin/python3)\n");
            } else {
                plotPipe = fds[1];
            }
        }
    }

    // The children simulating now: the case's index and its start time by pid. The plotter is not
    // among them.
    std::map<pid_t, std::pair<size_t, Clock::time_point>> running;
    size_t next = 0, finished = 0, failedToRun = 0;
    const size_t width = std::to_string(todo).size();
    // Starts the next case that is not done. Returns false when none is left or a stop signal
    // came. A case that cannot be started counts as finished and failed but still gives true, so
    // the caller goes on to the one after it.
    auto startNext = [&] {
        while (next < cases.size() && cases[next].done) ++next;
        if (next >= cases.size() || g_stopSignal) return false;
        const auto &pc = cases[next];
        const fs::path folder = out / pc.c.name;
        std::vector<std::string> argv{self,        "--scenario", (folder / "scenario.toml").string(),
                                      "--out",     folder.string(), "--lib", lib, "--interface", opt.iface,
                                      "--plots",   opt.noPlots ? "off" : "data", "--run-key", pc.key};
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
    // When the last case ended: the plots that are drawn after it are not simulation time.
    double casesDoneAt = -1.0;
    // The campaign's main loop, run on the spot; it returns the seconds from the start until the
    // cases and plots were done or a stop signal was seen. Each pass fills the free places, closes
    // the plotter's input once no case is left, and reaps one child.
    const double simWallAt = [&] {
        for (;;) {
            while (running.size() < static_cast<size_t>(jobs) && startNext()) {
            }
            if (running.empty() && casesDoneAt < 0) casesDoneAt = since(t0);
            if (running.empty() && plotPipe >= 0) {
                close(plotPipe);  // the plotter ends once it has drawn what it was given
                plotPipe = -1;
                fmt::print("waiting for the plots ...\n");
                std::fflush(stdout);
            }
            if (running.empty() && plotter < 0) return since(t0);
            int status = 0;
            // Ended children are reaped one by one until none is left, and only then does the loop
            // sleep. Several children that end close together may raise a single SIGCHLD, so
            // reaping one per signal could leave others unnoticed.
            const pid_t pid = waitpid(-1, &status, WNOHANG);
            if (pid <= 0) {
                if (g_stopSignal) return since(t0);
                signals.wait();
                continue;
            }
            // If the plotter ends early the pipe is left open here: the next write to it fails and
            // closes it, or the loop does so after the last case.
            if (pid == plotter) {
                plotStatus = status;
                plotter = -1;
                continue;
            }
            const auto it = running.find(pid);
            if (it == running.end()) continue;
            const auto [index, started] = it->second;
            running.erase(it);
            ++finished;
            const auto &pc = cases[index];
            const fs::path folder = out / pc.c.name;
            int code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            std::string note;
            if (!WIFEXITED(status)) note = fmt::format(" (ended by signal {})", WTERMSIG(status));
            // Statuses 0 and 1 both mean that the simulation ran through, with 1 for expectations
            // that did not hold. Anything else, a signal included, is a case that failed to run.
            if (code == 0 || code == 1) {
                // The case counts only with a complete summary.json of this very run.
                const CaseResult res = checkCaseResult(folder.string(), pc.key);
                if (res.kind != CaseResult::Done) {
                    note = fmt::format(" ({})", res.reason);
                    code = -1;
                }
            }
            const char *result = code == 0 ? "held" : code == 1 ? "FAILED" : "ERROR";
            if (code != 0 && code != 1) ++failedToRun;
            // The count is padded to the width of the total: the 7th of 120 cases prints as [
            // 7/120], so the lines stay aligned.
            fmt::print("[{:>{}}/{}] {:<7} {} ({:.1f} s){}{}\n", finished, width, todo, result, pc.c.name,
                       since(started), note,
                       code == 0 || code == 1 ? "" : fmt::format(" see {}", (folder / "qm47sim.log").string()));
            std::fflush(stdout);
            if (plotPipe >= 0 && (code == 0 || code == 1)) {
                const std::string line = folder.string() + "\t" + pc.c.name + "\n";
                // A failed or partial write means the plotter cannot be fed any more. The pipe is
                // dropped and the cases go on without it.
                if (write(plotPipe, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
                    close(plotPipe);
                    plotPipe = -1;
                }
            }
        }
    }();
    if (plotPipe >= 0) close(plotPipe);
    sigaction(SIGPIPE, &oldPipe, nullptr);
    if (g_stopSignal) {
        // Children that already ended have left `running`, so only the cases still alive and the
        // plotter are stopped. The exit status follows the shell's convention: SIGTERM, 15, gives
        // 143.
        const int sig = g_stopSignal;
        std::set<pid_t> children;
        for (const auto &r : running) children.insert(r.first);
        if (plotter > 0) children.insert(plotter);
        fmt::print(stderr, "qm47sim campaign: stopped by signal {}; stopping {} case(s) and the plots\n", sig,
                   running.size());
        stopAll(children);
        fmt::print(stderr,
                   "qm47sim campaign: stopped; {} of {} cases ran; `qm47sim campaign ... --resume` runs the rest\n",
                   finished, todo);
        return 128 + sig;
    }
    // The status is still 0 when no plotter ran, which counts as success. A plotter ended by a
    // signal counts as a failure.
    if (WIFEXITED(plotStatus) ? WEXITSTATUS(plotStatus) != 0 : true)
        if (!opt.noPlots && todo > 0)
            fmt::print(stderr, "qm47sim campaign: some plots could not be drawn; see {}\n", (out / "plots.log").string());
    const double reportFrom = since(t0);
    const int rc = buildReport(out.string(), true);
    const double simulating = casesDoneAt < 0 ? simWallAt : casesDoneAt;
    fmt::print("\n{} {} in {:.1f} s: {:.1f} s running them ({} at a time){}, {:.1f} s for the report; report: {}\n",
               cases.size(), cases.size() == 1 ? "case" : "cases", since(t0), simulating, jobs,
               simWallAt - simulating >= 0.05 ? fmt::format(", {:.1f} s more for the plots", simWallAt - simulating)
                                              : std::string(),
               since(t0) - reportFrom, (out / "report.html").string());
    // A case whose expectations failed does not raise `failedToRun`; it affects the exit status
    // only through what buildReport() returns.
    return rc == 2 ? 2 : (rc != 0 || failedToRun) ? 1 : 0;
}

int runProgramCaptured(const std::vector<std::string> &argv, std::string &output) { return capture(argv, output); }
int runCampaign(const CampaignOptions &opt, const std::string &self) {
    // Every scenario file, every case of every sweep: all checked before anything runs.
    std::vector<std::string> files;
    std::vector<std::string> problems;
    for (const auto &in : opt.inputs) {
        if (const std::string bad = pathProblem("scenario file", in); !bad.empty()) {
            problems.push_back(bad);
            continue;
        }
        std::error_code ec;
        // Only the *.toml files directly in the folder are taken, not those in its subfolders.
        if (fs::is_directory(in, ec)) {
            std::vector<std::string> found;
            for (fs::directory_iterator it(in, ec), end; !ec && it != end; it.increment(ec))
                if (it->path().extension() == ".toml" && it->is_regular_file(ec)) found.push_back(it->path().string());
            // A folder is listed in no defined order. Sorting gives the same order of cases, and
            // so the same Slurm task numbers, each time; files named on the command line keep the
            // order given there.
            std::sort(found.begin(), found.end());
            if (ec) problems.push_back(fmt::format("{}: cannot read this folder: {}", in, ec.message()));
            else if (found.empty()) problems.push_back(fmt::format("{}: no scenario files (*.toml) in this folder", in));
            files.insert(files.end(), found.begin(), found.end());
        } else if (fs::is_regular_file(in, ec)) {
            files.push_back(in);
        } else {
            problems.push_back(fmt::format("{}: no such scenario file or folder", in));
        }
    }
    std::vector<ScenarioCase> cases;
    std::vector<CampaignSweep> sweeps;
    for (const auto &f : files) {
        try {
            ScenarioCases sc = expandScenarioFile(f);
            if (!sc.sweep.empty()) {
                // Keeps the swept parameters for the manifest: entry k of `paths` goes with entry
                // k of `values`. The group is read from the first case, so this relies on a sweep
                // giving at least one and has to come before the cases are moved away below.
                CampaignSweep sw;
                sw.group = sc.cases.front().group;
                sw.file = f;
                sw.heatmapFigure = sc.heatmapFigure;
                for (const auto &p : sc.sweep) {
                    sw.paths.push_back(p.path);
                    sw.values.push_back(p.values);
                }
                sweeps.push_back(sw);
            }
            for (auto &c : sc.cases) cases.push_back(std::move(c));
        } catch (const ScenarioError &e) {
            // One faulty file does not end the loop: its problems are added to the list and the
            // remaining files are still checked, so that one run shows them all.
            problems.insert(problems.end(), e.problems().begin(), e.problems().end());
        }
    }
    // Added only when nothing else explains the empty list; a missing file or an empty folder has
    // already left its own message.
    if (files.empty() && problems.empty()) problems.push_back("no scenario files given");
    if (!problems.empty()) {
        fmt::print(stderr, "qm47sim campaign: nothing was run:\n{}\n", fmt::join(problems, "\n"));
        return 2;
    }
    return runCampaignCases(opt, std::move(cases), std::move(sweeps), files.size(), self);
}

}  // namespace qm47host
