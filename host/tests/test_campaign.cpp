// Campaign folders as users and clusters leave them: damaged and stale case results (the
// report names them and --resume runs exactly those again), folders that are not the
// campaign's own, a second campaign on a busy folder, a full disk, and a campaign stopped
// by SIGTERM.
#include "qm47sim_fixture.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

namespace {

// The summary table of a campaign's output (from the "case" header line to the next blank line).
std::string table(const std::string &output) {
    const size_t b = output.find("\ncase ");
    if (b == std::string::npos) return "";
    const size_t e = output.find("\n\n", b + 1);
    return output.substr(b + 1, e == std::string::npos ? std::string::npos : e - b - 1);
}

const char kPlain[] = "name = \"plain\"\nduration_s = 0.05\n[[expect]]\nkind = \"no_trip\"\n";
const char kSweep[] = "name = \"sw\"\nduration_s = 0.05\n[[expect]]\nkind = \"no_trip\"\n"
                      "[sweep]\n\"grid.scr\" = [2, 3, 5, 8, 13, 20, 30, 50]\n";

}  // namespace

TEST_F(Qm47sim, DamagedCasesAreReportedAndRunAgainExactly) {
    write("scn/plain.toml", kPlain);
    write("scn/sweep.toml", kSweep);
    const std::string campaign = "campaign scn --out camp -j 2 --no-plots" + kLib;
    Result r = run(campaign);
    ASSERT_EQ(r.code, 0) << r.output;
    const std::string clean = table(r.output);
    ASSERT_FALSE(clean.empty()) << r.output;

    struct Damage {
        const char *name;
        std::function<void(const fs::path &)> apply;
        const char *reason;  // in the report ("" for a case that shows as not run)
    };
    auto summaryText = [](const std::string &text) {
        return [text](const fs::path &c) { std::ofstream(c / "summary.json", std::ios::binary) << text; };
    };
    auto editSummary = [](std::function<void(nlohmann::json &)> edit) {
        return [edit](const fs::path &c) {
            std::ifstream in(c / "summary.json");
            nlohmann::json j = nlohmann::json::parse(in);
            edit(j);
            std::ofstream(c / "summary.json") << j.dump(2);
        };
    };
    const std::vector<Damage> damages = {
        {"sw-scr2", summaryText(R"({"metrics": {}, "expectations": []})"), "summary.json: metrics."},
        {"sw-scr3", editSummary([](nlohmann::json &j) { j["expectations"][0]["held"] = 1; }),
         "summary.json: expectations[0].held: expected a boolean"},
        {"sw-scr5", editSummary([](nlohmann::json &j) { j["metrics"] = "x"; }),
         "summary.json: metrics: expected an object"},
        {"sw-scr8", editSummary([](nlohmann::json &j) { j["expectations"] = 5; }),
         "summary.json: expectations: expected an array"},
        {"sw-scr13",
         [](const fs::path &c) {
             fs::remove(c / "summary.json");
             fs::create_directory(c / "summary.json");
         },
         "summary.json is not a regular file"},
        {"sw-scr20",
         [](const fs::path &c) {
             std::ifstream in(c / "summary.json", std::ios::binary);
             std::string text((std::istreambuf_iterator<char>(in)), {});
             std::ofstream(c / "summary.json", std::ios::binary) << text.substr(0, text.size() / 2);
         },
         "summary.json is not valid JSON"},
        {"sw-scr30", [](const fs::path &c) { fs::remove(c / "summary.json"); }, ""},
    };
    for (const auto &d : damages) d.apply(dir_ / "camp" / d.name);
    // The scenario of one case changes: its results are stale.
    write("scn/plain.toml", std::string(kPlain) + "# edited\n");

    r = run("report camp");
    EXPECT_EQ(r.code, 1) << r.output;
    const std::string html = read("camp/report.html");
    for (const auto &d : damages) {
        const std::string row = std::string("<tr class=\"") + (*d.reason ? "damaged" : "notrun") + "\" data-case=\"" +
                                d.name + "\"";
        EXPECT_NE(html.find(row), std::string::npos) << d.name;
        if (*d.reason) EXPECT_NE(r.output.find(std::string(d.name) + ": " + d.reason), std::string::npos) << d.name << "\n" << r.output;
    }
    // The report reads campaign.json as written, so the edited file shows only to the campaign.
    EXPECT_NE(html.find("<tr class=\"held\" data-case=\"plain\""), std::string::npos);

    // A case folder that is a symbolic link (here a loop) is damaged too; the campaign
    // refuses to touch it.
    fs::rename(dir_ / "camp" / "sw-scr2", dir_ / "moved");
    fs::create_directory_symlink("sw-scr2", dir_ / "camp" / "sw-scr2");
    r = run("report camp");
    EXPECT_EQ(r.code, 1) << r.output;
    EXPECT_NE(r.output.find("sw-scr2: the case folder is a symbolic link"), std::string::npos) << r.output;
    r = run(campaign + " --resume");
    EXPECT_EQ(r.code, 2) << r.output;
    EXPECT_NE(r.output.find("camp/sw-scr2 exists and is not a case folder this campaign made"), std::string::npos)
        << r.output;
    fs::remove(dir_ / "camp" / "sw-scr2");
    fs::rename(dir_ / "moved", dir_ / "camp" / "sw-scr2");

    r = run(campaign + " --resume");
    ASSERT_EQ(r.code, 0) << r.output;
    std::set<std::string> again;
    for (size_t p = r.output.find(" runs again: "); p != std::string::npos; p = r.output.find(" runs again: ", p + 1))
        again.insert(r.output.substr(r.output.rfind('\n', p) + 1, p - r.output.rfind('\n', p) - 1));
    std::set<std::string> expected{"plain"};
    for (const auto &d : damages) expected.insert(d.name);
    EXPECT_EQ(again, expected) << r.output;
    EXPECT_NE(r.output.find("plain runs again: ran with another scenario"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("(1 kept from an earlier run)"), std::string::npos) << r.output;
    EXPECT_EQ(table(r.output), clean);

    // Nothing is damaged any more: a second --resume keeps everything.
    r = run(campaign + " --resume");
    EXPECT_EQ(r.code, 0) << r.output;
    EXPECT_NE(r.output.find("(9 kept from an earlier run)"), std::string::npos) << r.output;
}

TEST_F(Qm47sim, DamagedCampaignFilesEndTheReportWithExitTwo) {
    write("plain.toml", kPlain);
    ASSERT_EQ(run("campaign plain.toml --out camp --no-plots" + kLib).code, 0);
    const std::string manifest = read("camp/campaign.json");
    struct Case {
        std::string manifest, message;
    } cases[] = {
        {"[]", "campaign.json: (top): expected an object"},
        {R"({"format": "qm47sim-campaign-1", "cases": [{"name": 3}], "sweeps": [], "folders": []})",
         "cases[0].name: expected a string"},
        {R"({"format": "qm47sim-campaign-1", "cases": [{"name": "../x", "file": "", "group": "", "key": "",)"
         R"( "parameters": []}], "sweeps": [], "folders": []})",
         "cases[0].name: a case name cannot hold '/'"},
        {R"({"format": "qm47sim-campaign-1", "cases": [], "folders": [], "sweeps": [{"group": "g", "file": "f",)"
         R"( "heatmap": "", "paths": ["a", "b", "c"], "values": [["1"]]}]})",
         "sweeps[0]: 3 paths but 1 value lists"},
        {"{\"format\": ", "not valid JSON"},
    };
    for (const auto &c : cases) {
        write("camp/campaign.json", c.manifest);
        const Result r = run("report camp");
        EXPECT_EQ(r.code, 2) << c.manifest << "\n" << r.output;
        EXPECT_NE(r.output.find(c.message), std::string::npos) << c.manifest << "\n" << r.output;
    }
    write("camp/campaign.json", manifest);
    fs::remove(dir_ / "camp" / "report.html");
    fs::create_directory(dir_ / "camp" / "report.html");
    Result r = run("report camp");
    EXPECT_EQ(r.code, 2) << r.output;
    EXPECT_NE(r.output.find("camp/report.html"), std::string::npos) << r.output;
}

TEST_F(Qm47sim, CampaignTouchesOnlyItsOwnFolder) {
    write("plain.toml", kPlain);
    write("user/plain/thesis.txt", "years of work");
    struct Case {
        std::string args, message;
    } cases[] = {
        {"campaign plain.toml --out user", "user holds files and is no campaign folder"},
        {"campaign plain.toml --out user --resume", "user holds files and is no campaign folder"},
        {"campaign plain.toml --out ''", "--out: an empty path"},
        {"campaign plain.toml --out 'new\tline'", "a path with a control character"},
        {"campaign plain.toml --out c --run-option=--out=x", "--run-option: --out is set by the campaign"},
        {"campaign plain.toml --out c --run-option=--check", "--run-option: --check is set by the campaign"},
        {"campaign plain.toml --out c --run-option=--duration=abc", "--run-option: --duration: expected a finite"},
    };
    for (const auto &c : cases) {
        const Result r = run(c.args + kLib);
        EXPECT_EQ(r.code, 2) << c.args << "\n" << r.output;
        EXPECT_NE(r.output.find(c.message), std::string::npos) << c.args << "\n" << r.output;
    }
    EXPECT_EQ(read("user/plain/thesis.txt"), "years of work");
    EXPECT_FALSE(fs::exists(dir_ / "user" / "campaign.json"));
    EXPECT_FALSE(fs::exists(dir_ / "c"));

    // In its own folder a campaign clears only the files a run leaves, and a new case whose
    // name is taken by a folder it did not make is refused before anything changes.
    ASSERT_EQ(run("campaign plain.toml --out camp --no-plots" + kLib).code, 0);
    write("camp/plain/notes.txt", "mine");
    write("camp/other/keep.txt", "mine too");
    write("other.toml", "name = \"other\"\nduration_s = 0.05\n");
    Result r = run("campaign plain.toml other.toml --out camp --no-plots" + kLib);
    EXPECT_EQ(r.code, 2) << r.output;
    EXPECT_NE(r.output.find("camp/other exists and is not a case folder this campaign made"), std::string::npos)
        << r.output;
    EXPECT_TRUE(fs::exists(dir_ / "camp" / "plain" / "summary.json"));
    r = run("campaign plain.toml --out camp --no-plots" + kLib);
    EXPECT_EQ(r.code, 0) << r.output;
    EXPECT_EQ(read("camp/plain/notes.txt"), "mine");
    EXPECT_EQ(read("camp/other/keep.txt"), "mine too");
}

TEST_F(Qm47sim, SecondCampaignOnABusyFolderSaysWhoHoldsIt) {
    write("plain.toml", kPlain);
    ASSERT_EQ(run("campaign plain.toml --out camp --no-plots" + kLib).code, 0);
    // This test holds the lock as a running campaign would.
    const int fd = ::open((dir_ / "camp" / "campaign.lock").c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(flock(fd, LOCK_EX | LOCK_NB), 0);
    const std::string holder = "pid 4242 on node7 since 2026-01-01T00:00:00Z\n";
    ASSERT_EQ(ftruncate(fd, 0), 0);
    ASSERT_EQ(pwrite(fd, holder.data(), holder.size(), 0), static_cast<ssize_t>(holder.size()));
    const std::string before = read("camp/plain/summary.json");
    const Result r = run("campaign plain.toml --out camp --no-plots" + kLib);
    ::close(fd);
    EXPECT_EQ(r.code, 2) << r.output;
    EXPECT_NE(r.output.find("in use by another campaign (pid 4242 on node7 since 2026-01-01T00:00:00Z)"),
              std::string::npos)
        << r.output;
    EXPECT_EQ(read("camp/plain/summary.json"), before);
}

// A full disk, in effect: a file size limit under which summary.json cannot be written.
TEST_F(Qm47sim, FailedWriteFailsTheCase) {
    std::string scenario = "name = \"plain\"\nduration_s = 0.05\n[output]\ncsv_decimation = 1000\n"
                           "comtrade_decimation = 100\n";
    for (int k = 0; k < 12; ++k) scenario += "[[expect]]\nkind = \"no_trip\"\n";
    write("plain.toml", scenario);
    Result r = run("campaign plain.toml --out camp --no-plots" + kLib,
                   "bash -c 'ulimit -f 2; trap \"\" XFSZ; exec \"$0\" \"$@\"'");
    EXPECT_NE(r.code, 0) << r.output;
    EXPECT_NE(r.output.find("ERROR   plain"), std::string::npos) << r.output;
    EXPECT_NE(read("camp/plain/qm47sim.log").find("summary.json"), std::string::npos) << read("camp/plain/qm47sim.log");
    EXPECT_FALSE(fs::exists(dir_ / "camp" / "plain" / "summary.json"));
    r = run("campaign plain.toml --out camp --no-plots --resume" + kLib);
    EXPECT_EQ(r.code, 0) << r.output;
    EXPECT_NE(r.output.find("plain runs again: no summary.json"), std::string::npos) << r.output;
}

namespace {


bool alive(pid_t pid) { return fs::exists("/proc/" + std::to_string(pid)); }

}  // namespace

TEST_F(Qm47sim, SigtermStopsEveryCaseAndTheResumeCompletesTheCampaign) {
    // Cases long enough to be running when the signal comes, with the plotting process.
    write("sweep.toml", "name = \"long\"\nduration_s = 20\n[output]\ncsv_decimation = 1000\n"
                        "comtrade_decimation = 1000\n[sweep]\n\"grid.scr\" = [5, 10, 20]\n");
    const std::string args = "campaign sweep.toml --out camp -j 2" + kLib;
    const pid_t campaign = fork();
    ASSERT_GE(campaign, 0);
    if (campaign == 0) {
        const std::string cmd = "cd " + dir_.string() + " && exec " + QM47SIM_PATH + " " + args + " > log.txt 2>&1";
        execl("/bin/sh", "sh", "-c", cmd.c_str(), static_cast<char *>(nullptr));
        _exit(127);
    }
    // Wait for both cases and the plotter to be running.
    std::set<pid_t> children;
    for (int k = 0; k < 600 && children.size() < 3; ++k) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        children = childrenOf(campaign);
    }
    ASSERT_EQ(children.size(), 3u) << read("log.txt");
    ASSERT_EQ(kill(campaign, SIGTERM), 0);
    int status = 0;
    ASSERT_EQ(waitpid(campaign, &status, 0), campaign);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 128 + SIGTERM) << status << "\n" << read("log.txt");
    for (const pid_t c : children) EXPECT_FALSE(alive(c)) << c;

    // What the stopped cases left is not taken for a result: the resume runs them again.
    const Result r = run(args + " --resume --no-plots");
    EXPECT_EQ(r.code, 0) << r.output;
    EXPECT_NE(r.output.find("runs again: no summary.json"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("3 cases in"), std::string::npos) << r.output;
}
