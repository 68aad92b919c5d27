// A case that runs past its limit while its private sound server and a player run: the watchdog
// ends them with the test program. Shell scripts stand in for pulseaudio, pacat and paplay; each
// writes its process id down and then sleeps as the real ones would go on running.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <set>
#include <string>
#include <thread>

#include "support/case_watchdog.hpp"
#include <cerrno>
#include "support/private_pulse.hpp"
#include "support/temp_env.hpp"

namespace kestan::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kSharedDir = "KESTAN_WATCHDOG_CASE_DIR";

std::set<pid_t> stand_in_pids(const fs::path& file) {
    std::set<pid_t> pids;
    std::ifstream in(file);
    for (long pid = 0; in >> pid;) pids.insert(static_cast<pid_t>(pid));
    return pids;
}

// Gone, or a zombie that only waits for whoever now reaps it.
bool ended(pid_t pid) {
    if (::kill(pid, 0) != 0) return errno == ESRCH;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    const auto close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

// Runs in the death test's own program: a private server with its noise player and a sound
// that never ends, then the case's limit cut to a second.
[[noreturn]] void run_past_the_limit(const fs::path& dir) {
    const std::string path = (dir / "bin").string() + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "");
    ::setenv("PATH", path.c_str(), 1);
    auto* pulse = new PrivatePulse(dir / "pulse");  // left running: the watchdog must end it
    if (!pulse->running()) {
        std::fprintf(stderr, "stand-in server did not start: %s\n", pulse->why_not().c_str());
        std::_Exit(3);
    }
    std::thread([pulse, dir] { pulse->play(dir / "sound.wav"); }).detach();
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (stand_in_pids(dir / "pulse" / "stand-ins").size() < 3) {
        if (std::chrono::steady_clock::now() >= deadline) std::_Exit(4);
        std::this_thread::sleep_for(20ms);
    }
    case_started(current_case_name(), 1s);
    for (;;) std::this_thread::sleep_for(1s);
}

TEST(CaseWatchdog, EndsThePrivateSoundServerAndItsPlayersOfAnOverdueCase) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The death test runs this case again in a program of its own: it finds the folder here.
    if (const char* shared = std::getenv(kSharedDir)) run_past_the_limit(shared);

    TempDir tmp;
    ScopedEnv env;
    env.set(kSharedDir, tmp.path().string());
    fs::create_directories(tmp.path() / "bin");
    fs::create_directories(tmp.path() / "pulse");
    for (const char* name : {"pulseaudio", "pacat", "paplay"}) {
        const fs::path script = tmp.path() / "bin" / name;
        std::ofstream(script) << "#!/bin/sh\n"
                                 "echo $$ >> \"$XDG_RUNTIME_DIR/stand-ins\"\n"
                                 ": > \"$XDG_RUNTIME_DIR/native\"\n"
                                 "exec sleep 600\n";
        fs::permissions(script, fs::perms::owner_all);
    }

    EXPECT_EXIT(run_past_the_limit(tmp.path()), ::testing::ExitedWithCode(1), "past its limit of 1 s");

    const auto pids = stand_in_pids(tmp.path() / "pulse" / "stand-ins");
    EXPECT_EQ(pids.size(), 3u);
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    std::set<pid_t> left = pids;
    while (!left.empty() && std::chrono::steady_clock::now() < deadline) {
        std::erase_if(left, ended);
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_TRUE(left.empty()) << left.size() << " stand-in program(s) outlived the case";
    for (pid_t pid : left) ::kill(pid, SIGKILL);  // ours: never left behind by this test
}

}  // namespace
}  // namespace kestan::testing
