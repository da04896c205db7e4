// Speed of the reference host in simulated seconds per CPU second:
//
//   loop          the closed loop alone (plant, controller, metrics, expectations)
//   loop+writers  the same with the CSV and COMTRADE writers of a qm47sim run
//   end to end    a whole `qm47sim --no-plots` process: start, library load, run, files
//                 (the default record, binary COMTRADE), and the same with the CSV as well
//   peak memory   maximum resident set size of `qm47sim --no-plots` runs of 6 s and 600 s
//   instructions  per host step in the loop, counted by callgrind (when valgrind is installed)
//   grid bench    CPU time of the shipped grid-code bench (grid-codes/example_operator.toml,
//                 `qm47sim grid-bench -j 4`, its own figure: qm47sim and its case processes)
//
//   qm47sim_bench [--lib PATH] [--qm47sim PATH] [--scenario FILE] [--repeat N]
//   qm47sim_bench --loop-only [--writers] [--repeat N] [...]   runs of the loop (one unless N), nothing else, or with
//       the writers of a run (for callgrind:
//       valgrind --tool=callgrind --toggle-collect='qm47host::runScenario*' qm47sim_bench --loop-only
//       then instructions per host step = collected instructions / the steps printed)
//
// Each figure is the best of N repetitions (default 3). The library prints a line when an
// instance ends; it is kept out of the table.
#include "sim/controller_library.h"
#include "scenario/scenario.h"
#include "sim/simulation.h"
#include "output/writers.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using namespace qm47host;

namespace {

double cpuSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + 1e-9 * static_cast<double>(ts.tv_nsec);
}

// Runs fn with standard output sent to /dev/null.
template <typename Fn>
void quietly(Fn fn) {
    std::fflush(stdout);
    const int saved = dup(STDOUT_FILENO);
    const int devNull = open("/dev/null", O_WRONLY);
    dup2(devNull, STDOUT_FILENO);
    close(devNull);
    try {
        fn();
    } catch (...) {
        std::fflush(stdout);
        dup2(saved, STDOUT_FILENO);
        close(saved);
        throw;
    }
    std::fflush(stdout);
    dup2(saved, STDOUT_FILENO);
    close(saved);
}

struct Figure {
    double simulated = 0, cpu = 1e300, wall = 1e300;
    size_t steps = 0;
    long maxRssKb = 0;
};

Figure loop(const Scenario &s, const std::string &lib, const fs::path *outDir) {
    Figure f;
    ControllerLibrary library(lib, false);
    std::unique_ptr<CsvWriter> csv;
    std::unique_ptr<ComtradeWriter> comtrade;
    std::vector<RecordSink *> sinks;
    if (outDir) {
        csv = std::make_unique<CsvWriter>((*outDir / "run.csv").string(), s.output.csvSignals,
                                          s.output.csvDecimation);
        ComtradeOptions co;
        co.decimation = s.output.comtradeDecimation;
        comtrade = std::make_unique<ComtradeWriter>((*outDir / "run").string(), co);
        sinks = {csv.get(), comtrade.get()};
    }
    const double c0 = cpuSeconds();
    const auto w0 = std::chrono::steady_clock::now();
    RunResult r;
    quietly([&] { r = runScenario(s, library, sinks); });
    if (outDir) {
        csv->finish();
        comtrade->finish();
    }
    f.cpu = cpuSeconds() - c0;
    f.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - w0).count();
    f.simulated = r.simulatedSeconds;
    f.steps = r.samples;
    return f;
}

Figure endToEnd(const std::string &qm47sim, const std::string &lib, const std::string &scenario,
                const fs::path &outDir, double simulated, const std::vector<std::string> &extra = {}) {
    std::vector<std::string> argv{qm47sim, "--no-plots", "--lib", lib, "--out", outDir.string()};
    if (!scenario.empty()) {
        argv.push_back("--scenario");
        argv.push_back(scenario);
    }
    argv.insert(argv.end(), extra.begin(), extra.end());
    std::vector<char *> args;
    for (auto &a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    const auto w0 = std::chrono::steady_clock::now();
    pid_t pid = 0;
    const int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) throw std::runtime_error("cannot start " + qm47sim + ": " + std::strerror(rc));
    int status = 0;
    rusage usage{};
    if (wait4(pid, &status, 0, &usage) != pid) throw std::runtime_error("lost " + qm47sim);
    // Exit code 1 only says that an expectation failed; the run itself completed.
    if (!WIFEXITED(status) || WEXITSTATUS(status) > 1) throw std::runtime_error(qm47sim + " failed");
    Figure f;
    f.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - w0).count();
    f.cpu = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
            1e-6 * static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec);
    f.simulated = simulated;
    f.maxRssKb = usage.ru_maxrss;
    return f;
}

// Runs a shell command and returns what it printed (standard output and error).
std::string capture(const std::string &command) {
    std::string text;
    std::FILE *p = popen(command.c_str(), "r");
    if (p == nullptr) return text;
    char buf[4096];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) text.append(buf, n);
    pclose(p);
    return text;
}

std::string quoted(const std::string &s) {
    std::string q = "'";
    for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

// Instructions per host step of the loop: this program's --loop-only run under callgrind,
// counting inside runScenario. 0 when valgrind is missing or the count cannot be read.
double instructionsPerStep(const std::string &lib, const std::string &scenarioPath) {
    if (std::system("command -v valgrind >/dev/null 2>&1") != 0) return 0.0;
    std::string cmd = "valgrind --tool=callgrind --callgrind-out-file=/dev/null "
                      "--toggle-collect='qm47host::runScenario*' " +
                      quoted(fs::read_symlink("/proc/self/exe").string()) + " --loop-only --lib " + quoted(lib);
    if (!scenarioPath.empty()) cmd += " --scenario " + quoted(scenarioPath);
    const std::string out = capture(cmd + " 2>&1");
    const auto c = out.find("Collected : "), h = out.find(" host steps");
    if (c == std::string::npos || h == std::string::npos) return 0.0;
    const auto lineStart = out.rfind('\n', h);
    const double collected = std::strtod(out.c_str() + c + 12, nullptr);
    const double steps = std::strtod(out.c_str() + (lineStart == std::string::npos ? 0 : lineStart + 1), nullptr);
    return steps > 0 ? collected / steps : 0.0;
}

// The shipped grid bench's CPU time as its last line gives it; negative when it failed.
double gridBenchCpu(const std::string &qm47sim, const std::string &lib, const fs::path &outDir) {
    const std::string profile = std::string(QM47_SOURCE_DIR) + "/grid-codes/example_operator.toml";
    const std::string out = capture(quoted(qm47sim) + " grid-bench " + quoted(profile) + " -j 4 --lib " +
                                    quoted(lib) + " --out " + quoted(outDir.string()) + " 2>&1");
    const auto at = out.rfind(" s CPU time");
    if (at == std::string::npos) return -1.0;
    const auto from = out.rfind(", ", at);
    return from == std::string::npos ? -1.0 : std::strtod(out.c_str() + from + 2, nullptr);
}

void print(const char *what, const Figure &f) {
    std::printf("  %-14s %8.1f simulated s per CPU s  (%.3f s CPU, %.3f s wall for %.2f simulated s",
                what, f.simulated / f.cpu, f.cpu, f.wall, f.simulated);
    if (f.steps) std::printf(", %.0f ns per host step", 1e9 * f.cpu / static_cast<double>(f.steps));
    std::printf(")\n");
}

Figure best(Figure a, const Figure &b) {
    if (b.cpu < a.cpu) a = b;
    return a;
}

}  // namespace

int main(int argc, char **argv) {
    std::string lib = QM47TRX_LIBRARY_PATH, qm47sim = QM47SIM_PATH, scenarioPath;
    int repeat = 0;  // unset: 3 for the figures, 1 for --loop-only
    bool loopOnly = false, withWriters = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--lib" && i + 1 < argc) lib = argv[++i];
        else if (a == "--qm47sim" && i + 1 < argc) qm47sim = argv[++i];
        else if (a == "--scenario" && i + 1 < argc) scenarioPath = argv[++i];
        else if (a == "--repeat" && i + 1 < argc) repeat = std::max(1, std::atoi(argv[++i]));
        else if (a == "--loop-only") loopOnly = true;
        else if (a == "--writers") withWriters = true;
        else {
            std::fprintf(stderr, "usage: qm47sim_bench [--lib PATH] [--qm47sim PATH] [--scenario FILE] "
                                 "[--repeat N] [--loop-only [--writers]]\n");
            return 2;
        }
    }
    try {
        const Scenario s = scenarioPath.empty() ? defaultScenario() : loadScenarioFile(scenarioPath);
        if (loopOnly) {
            const fs::path dir = fs::temp_directory_path() / ("qm47sim_bench." + std::to_string(getpid()));
            if (withWriters) fs::create_directories(dir);
            Figure f;
            for (int k = 0; k < (repeat > 0 ? repeat : 1); ++k)
                f = best(f, loop(s, lib, withWriters ? &dir : nullptr));
            if (withWriters) fs::remove_all(dir);
            std::printf("%zu host steps, %.1f simulated s per CPU s\n", f.steps, f.simulated / f.cpu);
            return 0;
        }
        if (repeat == 0) repeat = 3;
        const fs::path out = fs::temp_directory_path() / ("qm47sim_bench." + std::to_string(getpid()));
        fs::create_directories(out);
        std::printf("qm47sim speed, scenario %s (%.2f s simulated, step %g us), best of %d\n", s.name.c_str(),
                    s.duration, s.step * 1e6, repeat);
        Figure l, lw, e, ec;
        for (int k = 0; k < repeat; ++k) {
            l = best(l, loop(s, lib, nullptr));
            lw = best(lw, loop(s, lib, &out));
            e = best(e, endToEnd(qm47sim, lib, scenarioPath, out / "e2e", l.simulated));
            ec = best(ec,
                      endToEnd(qm47sim, lib, scenarioPath, out / "e2e", l.simulated, {"--records", "csv,comtrade"}));
        }
        print("loop", l);
        print("loop+writers", lw);
        print("end to end", e);
        print("  with the CSV", ec);
        // Peak memory against the length of the run: the writers hold a fixed amount.
        const Figure shortRun = endToEnd(qm47sim, lib, scenarioPath, out / "mem", 6.0, {"--duration", "6"});
        const Figure longRun = endToEnd(qm47sim, lib, scenarioPath, out / "mem", 600.0, {"--duration", "600"});
        std::printf("  peak memory    %ld kB for 6 s, %ld kB for 600 s simulated (%+.1f %%); the 600 s run: %.1f "
                    "simulated s per CPU s\n",
                    shortRun.maxRssKb, longRun.maxRssKb,
                    100.0 * (static_cast<double>(longRun.maxRssKb) / static_cast<double>(shortRun.maxRssKb) - 1.0),
                    longRun.simulated / longRun.cpu);
        if (const double ips = instructionsPerStep(lib, scenarioPath); ips > 0)
            std::printf("  instructions   %.0f per host step in the loop (callgrind)\n", ips);
        else
            std::printf("  instructions   not counted (valgrind missing or its count unreadable)\n");
        if (scenarioPath.empty()) {
            double cpu = 1e300;
            for (int k = 0; k < repeat; ++k) {
                const double c = gridBenchCpu(qm47sim, lib, out / ("grid-bench-" + std::to_string(k)));
                if (c >= 0) cpu = std::min(cpu, c);
            }
            if (cpu < 1e300) std::printf("  grid bench     %.1f s CPU time (shipped profile, -j 4)\n", cpu);
            else std::printf("  grid bench     failed\n");
        }
        fs::remove_all(out);
    } catch (const std::exception &ex) {
        std::fprintf(stderr, "qm47sim_bench: %s\n", ex.what());
        return 2;
    }
    return 0;
}
