// Studies given hostile files and folders: profiles nested too deep, expanding to too many
// cases or naming two cases alike; texts that would break a job script; symlinks planted in
// output folders; a second bench into a busy folder; a bench stopped by SIGTERM; `report` on a
// bench folder. Each is refused before anything is written, or gives the result it should.
#include "qm47sim_fixture.h"

#include "studies/grid_bench.h"
#include "studies/grid_code_profile.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <nlohmann/json.hpp>
#include <random>
#include <set>
#include <thread>

using namespace qm47host;

namespace {

const std::string kReduced = QM47_SOURCE_DIR "/host/tests/data/grid_bench_reduced.toml";

std::string slurp(const fs::path &p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// The reduced profile with one line of its [cases] table replaced.
std::string reducedWith(const std::string &key, const std::string &line) {
    std::string text = slurp(kReduced);
    const size_t at = text.find("\n" + key + " = ");
    if (at == std::string::npos) return text + "\n# no key " + key + "\n";
    const size_t end = text.find('\n', at + 1);
    return text.replace(at + 1, end - at - 1, line);
}

// Every file under `dir` (but the lock) with its bytes.
std::map<std::string, std::string> snapshot(const fs::path &dir) {
    std::map<std::string, std::string> out;
    for (const auto &e : fs::recursive_directory_iterator(dir))
        if (e.is_regular_file() && e.path().filename() != "campaign.lock")
            out[fs::relative(e.path(), dir).string()] = slurp(e.path());
    return out;
}


std::map<std::string, std::string> statuses(const fs::path &verdicts) {
    std::map<std::string, std::string> out;
    const auto v = nlohmann::json::parse(slurp(verdicts));
    for (const auto &c : v["cases"]) out[c["name"]] = c["status"];
    return out;
}

}  // namespace

// Each reproduction: the command, the exit code, a text of the message, and nothing written.
TEST_F(Qm47sim, HostileProfilesAndJobTextsAreRefusedBeforeAnythingIsWritten) {
    std::string deep = "x";
    for (int k = 0; k < 50000; ++k) deep += ".x";
    write("deep.toml", deep + " = 1\n");
    std::string many = "residual_pu = [";
    for (int k = 0; k < 300; ++k) many += (k ? ", " : "") + std::to_string(k / 300.0);
    many += "]";
    std::string durations = "durations_s = [";
    for (int k = 0; k < 100; ++k) durations += (k ? ", " : "") + std::to_string(0.01 + k * 0.01);
    durations += "]";
    write("many.toml", [&] {
        std::string t = reducedWith("residual_pu", many);
        const size_t at = t.find("\ndurations_s = ");
        const size_t end = t.find('\n', at + 1);
        return t.replace(at + 1, end - at - 1, durations);
    }());
    write("twice.toml", reducedWith("durations_s", "durations_s = [0.45, 0.45]"));
    const struct {
        std::string args, message;
    } cases[] = {
        {"grid-bench deep.toml --out out", "deep.toml:1:"},
        {"grid-bench deep.toml --out out", "nested deeper than 64 levels"},
        {"grid-bench many.toml --out out", "many.toml:69:1: cases: the profile makes 30006 study cases; expected at most 10000"},
        {"grid-bench twice.toml --out out",
         "cases.durations_s: two study cases would both be named \"fault-3ph-stiff-u0.85-d0.45\""},
        {"grid-bench " + kReduced + " --out \"$(printf 'b\\ntouch F #')\" --slurm --dry-run",
         "a path with a control character"},
        {"scan " QM47_SOURCE_DIR "/scenarios/startup_rated_power.toml --frequencies 30 --settle 0.2 --plots off "
         "--slurm --dry-run --out \"$(printf 'D\\ntouch F #')\"",
         "--out \"D\\ntouch F #\": a path with a control character"},
    };
    for (const auto &c : cases) {
        const Result r = run(c.args + kLib);
        EXPECT_EQ(r.code, 2) << c.args << "\n" << r.output;
        EXPECT_NE(r.output.find(c.message), std::string::npos) << c.args << "\n" << r.output;
        EXPECT_LT(r.output.size(), 4000u) << c.args;
        for (const char *f : {"out", "F", "D\ntouch F #", "b\ntouch F #"}) EXPECT_FALSE(fs::exists(dir_ / f)) << c.args;
    }
}

// Close values (0.15 and 0.154 s) make two cases of their own, each judged on its own.
TEST(GridBenchNames, CloseValuesMakeCasesOfTheirOwn) {
    const fs::path file = fs::temp_directory_path() / ("qm47_close_" + std::to_string(getpid()) + ".toml");
    std::ofstream(file) << reducedWith("durations_s", "durations_s = [0.15, 0.154]");
    const auto cases = generateBenchCases(loadGridCodeProfile(file.string()));
    fs::remove(file);
    std::set<std::string> names;
    for (const auto &c : cases) names.insert(c.name);
    EXPECT_EQ(names.size(), cases.size());
    for (const char *n : {"fault-3ph-stiff-u0.00-d0.15", "fault-3ph-stiff-u0.00-d0.154", "fault-3ph-stiff-u0.85-d0.15"})
        EXPECT_TRUE(names.count(n)) << n;
}

// Values drawn in the shipped profile's number formats (two decimals for levels and durations,
// one for frequencies, %g for angles, rates, modes, power and steps), many of them close to
// each other or to a rounding boundary: distinct values never give one name.
TEST(GridBenchNames, RandomValuesInTheShippedFormatsNeverCollide) {
    const GridCodeProfile shipped = loadGridCodeProfile(QM47_SOURCE_DIR "/grid-codes/example_operator.toml");
    std::mt19937_64 rng(20270104);
    auto draw = [&](double lo, double hi, size_t n) {
        std::uniform_real_distribution<double> u(lo, hi);
        std::uniform_int_distribution<int> kind(0, 3);
        std::vector<double> v;
        while (v.size() < n) {
            double x = u(rng);
            switch (kind(rng)) {
                case 0: x = std::round(x * 100.0) / 100.0; break;       // as written in profiles
                case 1: x = std::round(x * 100.0) / 100.0 + 0.004; break;  // a third decimal
                case 2: x = std::nextafter(std::round(x * 100.0) / 100.0, hi); break;  // one ulp off
                default: break;
            }
            x = std::clamp(x, lo, hi);
            if (std::find(v.begin(), v.end(), x) == v.end()) v.push_back(x);
        }
        return v;
    };
    for (int round = 0; round < 200; ++round) {
        GridCodeProfile p = shipped;
        p.residuals = draw(0.0, 1.0, 6);
        p.durations = draw(0.001, 3.0, 6);
        p.phaseJumps = draw(-180.0, 180.0, 4);
        p.extremePhaseJumps = draw(-180.0, 180.0, 2);
        p.rocofs = draw(-10.0, 10.0, 4);
        p.frequencies = draw(45.0, 55.0, 4);
        p.voltageSteps = draw(0.5, 1.5, 3);
        p.reactiveModes = {0, 1, 3};
        p.islandingPower = draw(0.01, 1.0, 3);
        p.selfCheckStepsUs = draw(1.0, 100.0, 3);
        p.activePowerSteps.clear();
        const auto a = draw(-1.0, 1.0, 4);
        p.activePowerSteps = {{a[0], a[1]}, {a[2], a[3]}, {a[0], a[3]}};
        std::vector<BenchCase> cases;
        ASSERT_NO_THROW(cases = generateBenchCases(p)) << "round " << round;
        std::set<std::string> names;
        for (const auto &c : cases) EXPECT_TRUE(names.insert(c.name).second) << c.name << " in round " << round;
    }
}

// run.csv, the record, summary.json and a plot of a run, a bench's case files and
// profile.toml on --resume, scan.csv: a symlink planted under the name is replaced, its target
// never written.
TEST_F(Qm47sim, PlantedSymlinksAreReplacedNotWrittenThrough) {
    write("victim.txt", "keep");
    write("short.toml", "name = \"short\"\nduration_s = 0.05\n[output]\nrecords = [\"csv\", \"comtrade\"]\n");
    fs::create_directories(dir_ / "run");
    for (const char *f : {"run.csv", "run.cfg", "run.dat", "summary.json", "power.png"})
        fs::create_symlink(dir_ / "victim.txt", dir_ / "run" / f);
    // Files the run did not write are refused without --force (test_cli); with it, they are
    // replaced, never written through.
    Result r = run("-s short.toml --out run --plots wait --force" + kLib);
    EXPECT_EQ(r.code, 0) << r.output;
    for (const char *f : {"run.csv", "run.cfg", "run.dat", "summary.json", "power.png"}) {
        EXPECT_FALSE(fs::is_symlink(dir_ / "run" / f)) << f;
        EXPECT_TRUE(fs::is_regular_file(dir_ / "run" / f)) << f;
    }
    EXPECT_EQ(read("victim.txt"), "keep");

    ASSERT_EQ(run("grid-bench " + kReduced + " --out b -j 2" + kLib).code, 1);
    for (const char *f : {"profile.toml", "grid_bench.json", "cases/island-100pct.toml"}) {
        fs::remove(dir_ / "b" / f);
        fs::create_symlink(dir_ / "victim.txt", dir_ / "b" / f);
    }
    r = run("grid-bench " + kReduced + " --out b -j 2 --resume" + kLib);
    EXPECT_EQ(r.code, 1) << r.output;
    EXPECT_EQ(read("victim.txt"), "keep");
    EXPECT_EQ(read("b/profile.toml"), slurp(kReduced));
    EXPECT_FALSE(fs::is_symlink(dir_ / "b" / "cases" / "island-100pct.toml"));

    fs::create_directories(dir_ / "s");
    for (const char *f : {"scan.csv", "eigenloci.csv", "summary.json", "report.html", "bode.png"})
        fs::create_symlink(dir_ / "victim.txt", dir_ / "s" / f);
    r = run("scan " QM47_SOURCE_DIR "/scenarios/startup_rated_power.toml --frequencies 300 --settle 0.2 "
            "--no-linearity --plots wait -j 1 --out s --force" + kLib);
    EXPECT_LE(r.code, 1) << r.output;
    EXPECT_EQ(read("victim.txt"), "keep");
    EXPECT_FALSE(fs::is_symlink(dir_ / "s" / "scan.csv"));
    EXPECT_TRUE(fs::is_regular_file(dir_ / "s" / "bode.png") && !fs::is_symlink(dir_ / "s" / "bode.png"));

    // `qm47sim report` on the scan folder: its report built again, the scan's exit code.
    fs::remove(dir_ / "s" / "report.html");
    const Result again = run("report s");
    EXPECT_EQ(again.code, r.code) << again.output;
    EXPECT_TRUE(fs::is_regular_file(dir_ / "s" / "report.html"));
    EXPECT_NE(again.output.find("stable"), std::string::npos) << again.output;
}

// A second bench into a folder another bench holds is refused before it touches a file; the
// first one's folder is judged again, through the same function, by `qm47sim report`, and a
// damaged run.csv changes that case's verdict.
TEST_F(Qm47sim, SecondBenchIntoABusyFolderTouchesNothingAndReportJudgesTheBench) {
    ASSERT_EQ(run("grid-bench " + kReduced + " --out b -j 2" + kLib).code, 1);
    const auto before = snapshot(dir_ / "b");
    const auto verdicts = statuses(dir_ / "b" / "grid_bench_verdicts.json");
    write("other.toml", reducedWith("durations_s", "durations_s = [0.15]"));
    const int fd = ::open((dir_ / "b" / "campaign.lock").c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(flock(fd, LOCK_EX | LOCK_NB), 0);
    const Result second = run("grid-bench other.toml --out b -j 2" + kLib);
    ::close(fd);
    EXPECT_EQ(second.code, 2) << second.output;
    EXPECT_NE(second.output.find("is in use by another campaign"), std::string::npos) << second.output;
    EXPECT_EQ(snapshot(dir_ / "b"), before);

    fs::remove(dir_ / "b" / "grid_bench_verdicts.json");
    Result r = run("report b");
    EXPECT_EQ(r.code, 1) << r.output;
    EXPECT_EQ(statuses(dir_ / "b" / "grid_bench_verdicts.json"), verdicts);
    EXPECT_NE(r.output.find("FAILED island-100pct"), std::string::npos) << r.output;

    write("b/fault-3ph-stiff-u0.85-d0.45/run.csv", "t\n");
    r = run("report b");
    EXPECT_EQ(r.code, 1) << r.output;
    const auto changed = statuses(dir_ / "b" / "grid_bench_verdicts.json");
    EXPECT_EQ(changed.at("fault-3ph-stiff-u0.85-d0.45"), "failed");
}

namespace {

// qm47sim with `args` in `dir`, its output to dir/log.txt; the process's pid.
pid_t startInBackground(const fs::path &dir, const std::string &args) {
    const pid_t pid = fork();
    if (pid == 0) {
        const std::string cmd = "cd " + dir.string() + " && exec " + QM47SIM_PATH + " " + args + " > log.txt 2>&1";
        execl("/bin/sh", "sh", "-c", cmd.c_str(), static_cast<char *>(nullptr));
        _exit(127);
    }
    return pid;
}

// The children of `pid` once there are `count` of them (at most 30 s).
std::set<pid_t> waitForChildren(pid_t pid, size_t count) {
    std::set<pid_t> children;
    for (int k = 0; k < 1200 && children.size() < count; ++k) {
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
        children = childrenOf(pid);
    }
    return children;
}

}  // namespace

// SIGTERM while the cases run: the bench stops them, says so, exits 128 + 15 without judging,
// and --resume completes it.
TEST_F(Qm47sim, SigtermStopsABenchAndTheResumeCompletesIt) {
    write("long.toml", reducedWith("durations_s", "durations_s = [60.0]"));
    const std::string args = "grid-bench long.toml --out b -j 2" + kLib;
    const pid_t bench = startInBackground(dir_, args);
    ASSERT_GE(bench, 0);
    const std::set<pid_t> children = waitForChildren(bench, 2);
    ASSERT_EQ(children.size(), 2u) << read("log.txt");
    ASSERT_EQ(kill(bench, SIGTERM), 0);
    int status = 0;
    ASSERT_EQ(waitpid(bench, &status, 0), bench);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 128 + SIGTERM) << status << "\n" << read("log.txt");
    EXPECT_NE(read("log.txt").find("stopped by signal 15"), std::string::npos) << read("log.txt");
    EXPECT_FALSE(fs::exists(dir_ / "b" / "grid_bench_verdicts.json"));
    EXPECT_FALSE(fs::exists(dir_ / "b" / "report.html"));

    const Result r = run(args + " --resume");
    EXPECT_EQ(r.code, 1) << r.output;
    const auto v = statuses(dir_ / "b" / "grid_bench_verdicts.json");
    EXPECT_EQ(v.size(), 9u);
    EXPECT_EQ(v.at("island-100pct"), "failed");
    const auto all = nlohmann::json::parse(read("b/grid_bench_verdicts.json"));
    for (const auto &c : all["cases"]) EXPECT_NE(c["note"], "no results") << c["name"];
}

// SIGTERM while a scan measures: its processes are stopped and reaped, it says so, exits
// 128 + 15 and writes no result; run again, the same scan completes.
TEST_F(Qm47sim, SigtermStopsAScanWithoutResults) {
    const std::string args = "scan " QM47_SOURCE_DIR "/scenarios/startup_rated_power.toml --frequencies "
                             "7,11,13,17,19,23,29,31 --window 20 --settle 0.2 --no-linearity --plots off -j 2 --out s" +
                             kLib;
    const pid_t scan = startInBackground(dir_, args);
    ASSERT_GE(scan, 0);
    const std::set<pid_t> children = waitForChildren(scan, 2);
    ASSERT_EQ(children.size(), 2u) << read("log.txt");
    ASSERT_EQ(kill(scan, SIGTERM), 0);
    int status = 0;
    ASSERT_EQ(waitpid(scan, &status, 0), scan);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 128 + SIGTERM) << status << "\n" << read("log.txt");
    EXPECT_NE(read("log.txt").find("stopped by signal 15"), std::string::npos) << read("log.txt");
    for (const pid_t c : children) EXPECT_NE(kill(c, 0), 0) << "process " << c << " still runs";
    for (const char *f : {"summary.json", "scan.csv", "report.html"}) EXPECT_FALSE(fs::exists(dir_ / "s" / f)) << f;
}

// Whose folder it is: a rerun of a run removes what the previous run listed (its plots of
// another scenario included) and nothing else; a study into a folder of another kind, or one
// holding files it did not write, is refused with the reason and touches nothing, unless
// --force (which keeps the others' files).
TEST_F(Qm47sim, StudiesWriteOnlyIntoTheirOwnFoldersAndRerunsLeaveNoStaleFile) {
    write("aa.toml", "name = \"aa\"\nduration_s = 0.2\n");
    write("bb.toml", "name = \"bb\"\nduration_s = 0.2\n");
    ASSERT_EQ(run("-s aa.toml --out run --plots wait" + kLib).code, 0);
    ASSERT_TRUE(fs::exists(dir_ / "run" / "power.png"));
    Result r = run("-s bb.toml --out run --plots off" + kLib);
    ASSERT_EQ(r.code, 0) << r.output;
    EXPECT_FALSE(fs::exists(dir_ / "run" / "power.png")) << "a plot of the previous scenario survived";
    EXPECT_NE(read("run/summary.json").find("\"bb\""), std::string::npos);
    const auto listed = nlohmann::json::parse(read("run/qm47sim-files.json"));
    EXPECT_EQ(listed["study"], "run");
    EXPECT_EQ(listed["files"], nlohmann::json::parse(R"(["run.cfg", "run.dat", "summary.json"])"));

    ASSERT_EQ(run("campaign aa.toml --out camp -j 1 --no-plots" + kLib).code, 0);
    write("notes/mine.txt", "keep");
    const std::string scan = "scan aa.toml --frequencies 300 --settle 0.1 --window 0.1 --no-linearity --plots off -j 1";
    const std::string validate = "validate run/run.cfg run/run.cfg --no-plots";
    struct Case {
        std::string args, folder, message;
    } cases[] = {
        {scan + " --out run", "run", "run holds the results of a run; a scan goes into a folder of its own"},
        {validate + " --out run", "run", "run holds the results of a run; a validation goes into a folder of its own"},
        {validate + " --out camp", "camp", "camp holds the results of a campaign or grid bench; a validation goes"},
        {"-s aa.toml --plots off --out camp", "camp", "camp holds the results of a campaign or grid bench; a run goes"},
        {scan + " --out camp", "camp", "camp holds the results of a campaign or grid bench; a scan goes"},
        {"-s aa.toml --plots off --out notes", "notes", "notes holds files this run would not have written: mine.txt"},
        {validate + " --out notes", "notes", "notes holds files this validation would not have written: mine.txt"},
    };
    for (const auto &c : cases) {
        const auto before = snapshot(dir_ / c.folder);
        r = run(c.args + kLib);
        EXPECT_EQ(r.code, 2) << c.args << "\n" << r.output;
        EXPECT_NE(r.output.find(c.message), std::string::npos) << c.args << "\n  got: " << r.output;
        EXPECT_NE(r.output.find("--force"), std::string::npos) << r.output;
        EXPECT_EQ(snapshot(dir_ / c.folder), before) << c.args << ": the folder was touched";
    }
    r = run("-s aa.toml --plots off --out notes --force" + kLib);
    EXPECT_EQ(r.code, 0) << r.output;
    EXPECT_EQ(read("notes/mine.txt"), "keep");
    EXPECT_EQ(read("notes/qm47sim-files.json").find("mine.txt"), std::string::npos);
    // Validations and scans rerun into their own folders.
    ASSERT_EQ(run(validate + " --out val" + kLib).code, 0);
    EXPECT_EQ(run(validate + " --out val" + kLib).code, 0);
    ASSERT_LE(run(scan + " --out sc" + kLib).code, 1);
    r = run(scan + " --out sc" + kLib);
    EXPECT_LE(r.code, 1) << r.output;
}

// report.pdf of each kind of study: the pages expected (title, verdict tables, figures), none
// of them blank (drawn as images with pdftoppm), the library's SHA-256 on the title page, the
// verdicts those the study gave and the exit code with them.
TEST_F(Qm47sim, PdfReportsHoldTheirPagesAndTheStudiesOwnVerdicts) {
    if (std::system("command -v pdftoppm > /dev/null && command -v pdftotext > /dev/null") != 0)
        GTEST_SKIP() << "pdftoppm and pdftotext (poppler-utils) are not installed";
    write("late.toml", "name = \"late\"\nduration_s = 0.3\n[[expect]]\nkind = \"current_control_by\"\ntime_s = 0.1\n"
                       "[sweep]\n\"grid.scr\" = [5, 20]\n");
    ASSERT_EQ(run("campaign late.toml --out camp -j 2 --no-plots" + kLib).code, 1);
    ASSERT_EQ(run("-s camp/late-scr5/scenario.toml --out one --plots off" + kLib).code, 1);
    ASSERT_EQ(run("validate one/run.cfg one/run.cfg --no-plots --out val" + kLib).code, 0);
    const int scanCode = run("scan " QM47_SOURCE_DIR "/scenarios/startup_rated_power.toml --frequencies 300 "
                             "--settle 0.2 --no-linearity --plots off -j 1 --out sc" + kLib).code;
    ASSERT_LE(scanCode, 1);
    ASSERT_EQ(run("grid-bench " + kReduced + " --out b -j 2" + kLib).code, 1);
    const auto bench = nlohmann::json::parse(slurp(dir_ / "b" / "grid_bench_verdicts.json"));

    // Pages as images: how many, and that each has something drawn on it.
    const auto pages = [&](const std::string &folder) {
        const fs::path img = dir_ / (folder + "-page");
        EXPECT_EQ(std::system(("pdftoppm -r 20 -gray " + (dir_ / folder / "report.pdf").string() + " " + img.string())
                                  .c_str()),
                  0);
        size_t n = 0;
        for (;; ++n) {
            fs::path page;
            for (const char *fmt : {"%s-%d.pgm", "%s-%02d.pgm", "%s-%03d.pgm"}) {
                char name[4096];
                std::snprintf(name, sizeof name, fmt, img.c_str(), static_cast<int>(n + 1));
                if (fs::exists(name)) page = name;
            }
            if (page.empty()) break;
            const std::string pgm = slurp(page);
            std::istringstream head(pgm);
            std::string magic;
            int w = 0, h = 0, max = 0;
            head >> magic >> w >> h >> max;
            const size_t start = pgm.size() - static_cast<size_t>(w) * h;
            size_t inked = 0;
            for (size_t k = start; k < pgm.size(); ++k) inked += static_cast<unsigned char>(pgm[k]) < 200;
            EXPECT_GT(inked, static_cast<size_t>(w) * h / 500) << folder << " page " << n + 1 << " is blank";
        }
        return n;
    };
    const auto text = [&](const std::string &folder) {
        const fs::path txt = dir_ / (folder + ".txt");
        std::system(("pdftotext " + (dir_ / folder / "report.pdf").string() + " " + txt.string()).c_str());
        return slurp(txt);
    };
    std::system(("sha256sum " + std::string(CONTROLLER_LIBRARY_PATH) + " > " + (dir_ / "sha.txt").string()).c_str());
    const std::string sha = slurp(dir_ / "sha.txt").substr(0, 64);

    struct Case {
        std::string folder;
        int code;
        size_t pages;  // 0: at least two
        std::vector<std::string> words;
    } cases[] = {
        // Title, the cases, the expectations that failed.
        {"camp", 1, 3, {"campaign", "2 cases: 0 held every expectation, 2 failed", "current control by 0.1 s"}},
        // Title, the errors table (no plots were drawn).
        {"val", 0, 2, {"validation against a record", "every limit held", "whole_record"}},
        {"sc", scanCode, 0, {"frequency scan", "startup_rated_power", scanCode == 0 ? "stable against" : "UNSTABLE"}},
        {"b", 1, 0,
         {"grid bench", "profile reduced",
          std::to_string(bench["counts"]["held"].get<int>()) + " cases held, " +
              std::to_string(bench["counts"]["failed"].get<int>()) + " failed"}},
    };
    for (const auto &c : cases) {
        const Result r = run("report " + c.folder + " --pdf");
        EXPECT_EQ(r.code, c.code) << c.folder << "\n" << r.output;
        const size_t n = pages(c.folder);
        if (c.pages) {
            EXPECT_EQ(n, c.pages) << c.folder;
        } else {
            EXPECT_GE(n, 2u) << c.folder;
        }
        const std::string all = text(c.folder);
        if (c.folder != "val") {
            EXPECT_NE(all.find(sha), std::string::npos) << c.folder << ": no SHA-256 " << sha;
        }
        for (const auto &w : c.words) EXPECT_NE(all.find(w), std::string::npos) << c.folder << ": no \"" << w << "\"";
    }
}
