// qm47sim run as a program from tests: a scratch folder per test, files written into it
// and the command's exit code and output.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

struct Result {
    int code = -1;
    std::string output;  // standard output and error
};

class Qm47sim : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id keeps test runs of other build folders on this machine apart.
        dir_ = fs::temp_directory_path() /
               ("qm47sim_cli_" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + "_" +
                std::to_string(getpid()));
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override {
        if (!HasFailure()) fs::remove_all(dir_);
    }

    std::string write(const std::string &name, const std::string &text) {
        const fs::path p = dir_ / name;
        fs::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary) << text;
        return p.string();
    }

    // `shell`: a shell command to run qm47sim through, e.g. "bash -c 'ulimit -f 8; exec \"$0\" \"$@\"'".
    Result run(const std::string &args, const std::string &shell = "") {
        const fs::path log = dir_ / "output.txt";
        const std::string cmd = "cd " + dir_.string() + " && " + shell + (shell.empty() ? "" : " ") + QM47SIM_PATH +
                                " " + args + " > " + log.string() + " 2>&1 < /dev/null";
        const int rc = std::system(cmd.c_str());
        Result r;
        r.code = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
        std::ifstream in(log);
        std::stringstream ss;
        ss << in.rdbuf();
        r.output = ss.str();
        return r;
    }

    std::string read(const std::string &name) const {
        std::ifstream in(dir_ / name, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }

    fs::path dir_;
};

const std::string kLib = std::string(" --lib ") + CONTROLLER_LIBRARY_PATH;

// The processes whose parent is `pid`.
inline std::set<pid_t> childrenOf(pid_t pid) {
    std::set<pid_t> out;
    for (const auto &e : fs::directory_iterator("/proc")) {
        const std::string name = e.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream in(e.path() / "stat");
        std::string stat;
        std::getline(in, stat);
        const size_t close = stat.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(stat.substr(close + 2));
        char state;
        pid_t ppid = 0;
        rest >> state >> ppid;
        if (ppid == pid) out.insert(std::stoi(name));
    }
    return out;
}

}  // namespace

