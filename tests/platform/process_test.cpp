#include "platform/process.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

namespace kestan::platform {
namespace {

TEST(SpawnProcessRunner, CapturesOutputStreamsAndExitCode) {
    SpawnProcessRunner runner;
    auto r = runner.run("sh", {"-c", "echo out; echo err >&2; exit 3"});
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->out, "out\n");
    EXPECT_EQ(r->err, "err\n");
    EXPECT_EQ(r->exit_code, 3);
    EXPECT_FALSE(r->success());
}

TEST(SpawnProcessRunner, ArgumentsAreNotInterpretedByAShell) {
    SpawnProcessRunner runner;
    auto r = runner.run("printf", {"%s|", "a b", "$HOME;rm -rf x", "`id`"});
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->out, "a b|$HOME;rm -rf x|`id`|");
    EXPECT_TRUE(r->success());
}

TEST(SpawnProcessRunner, StandardInputIsEmpty) {
    SpawnProcessRunner runner;
    auto r = runner.run("cat", {});
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->out, "");
    EXPECT_EQ(r->exit_code, 0);
}

TEST(SpawnProcessRunner, DrainsLargeOutputOnBothStreams) {
    SpawnProcessRunner runner;
    // More than a pipe buffer on each stream: a runner that read one after the other would hang.
    auto r = runner.run("sh", {"-c", "head -c 300000 /dev/zero >&2; head -c 300000 /dev/zero"});
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->out.size(), 300000u);
    EXPECT_EQ(r->err.size(), 300000u);
}

// A program run to its end that neither writes nor uses CPU time for the stall limit (hung, or
// stopped by a signal) is ended; one that works quietly or writes now and then is left alone.
TEST(SpawnProcessRunner, AProgramWithNoSignOfLifeForTheStallLimitIsEnded) {
    using namespace std::chrono_literals;
    struct Case {
        const char* what;
        std::string program;
        std::vector<std::string> args;
        bool ended;
    };
    const Case cases[] = {
        {"sleeps", "sh", {"-c", "exec sleep 30"}, true},
        {"works quietly", "python3", {"-c", "import time\nt = time.time() + 3\nwhile time.time() < t: pass"}, false},
        {"writes now and then", "sh", {"-c", "for i in 1 2 3 4 5 6 7 8 9 10; do echo tick; sleep 0.3; done"}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        SpawnProcessRunner runner(1000ms);
        auto r = runner.run(c.program, c.args);
        ASSERT_TRUE(r.has_value()) << r.error();
        EXPECT_EQ(r->err.find("took nothing for 1000 ms and was ended") != std::string::npos, c.ended) << r->err;
        EXPECT_EQ(r->exit_code, c.ended ? -1 : 0);
    }
}

TEST(SpawnProcessRunner, MissingProgramIsAnError) {
    SpawnProcessRunner runner;
    auto r = runner.run("kestan-no-such-program-xyz", {});
    EXPECT_FALSE(r.has_value());
}

// The program blocks its exit signals in every thread; here the test thread does the same and
// also ignores SIGINT, as a program started under nohup or in the background might.
class SignalsOfTheParent : public ::testing::Test {
protected:
    void SetUp() override {
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGTERM);
        sigaddset(&set, SIGHUP);
        ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &set, &saved_mask_), 0);
        struct sigaction ignore{};
        ignore.sa_handler = SIG_IGN;
        sigemptyset(&ignore.sa_mask);
        ASSERT_EQ(::sigaction(SIGINT, &ignore, &saved_int_), 0);
        restore_ = true;
    }
    void TearDown() override {
        if (!restore_) return;
        ::sigaction(SIGINT, &saved_int_, nullptr);
        pthread_sigmask(SIG_SETMASK, &saved_mask_, nullptr);
    }

    sigset_t saved_mask_{};
    struct sigaction saved_int_{};
    bool restore_ = false;
};

// A child of this process running `comm`, from /proc/<pid>/stat ("pid (comm) state ppid ...").
std::optional<pid_t> child_running(const std::string& comm) {
    for (const auto& e : std::filesystem::directory_iterator("/proc")) {
        std::ifstream in(e.path() / "stat");
        std::string stat;
        if (!std::getline(in, stat)) continue;
        auto open = stat.find('(');
        auto close = stat.rfind(')');
        if (open == std::string::npos || close == std::string::npos) continue;
        std::istringstream rest(stat.substr(close + 1));
        char state = 0;
        pid_t ppid = 0;
        rest >> state >> ppid;
        if (ppid == ::getpid() && stat.substr(open + 1, close - open - 1) == comm) return std::stoi(stat);
    }
    return std::nullopt;
}

// The signals of a mask line of /proc/<pid>/status ("SigBlk:\t<hex>") that programs can use:
// glibc keeps two real-time signals below SIGRTMIN for itself and its posix_spawn leaves them
// ignored in the child, where the new program's C library takes them over.
std::vector<int> usable_signals_in(const std::string& status, const std::string& field) {
    auto at = status.find(field + ":\t");
    if (at == std::string::npos) return {-1};
    std::uint64_t mask = std::stoull(status.substr(at + field.size() + 2, 16), nullptr, 16);
    std::vector<int> out;
    for (int sig = 1; sig <= 64; ++sig) {
        if ((sig < 32 || (sig >= SIGRTMIN && sig <= SIGRTMAX)) && (mask >> (sig - 1)) & 1) out.push_back(sig);
    }
    return out;
}

TEST_F(SignalsOfTheParent, ChildrenStartWithNoBlockedAndNoIgnoredSignal) {
    SpawnProcessRunner runner;
    auto r = runner.run("grep", {"-E", "^Sig(Blk|Ign):", "/proc/self/status"});
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(usable_signals_in(r->out, "SigBlk"), std::vector<int>{}) << r->out;
    EXPECT_EQ(usable_signals_in(r->out, "SigIgn"), std::vector<int>{}) << r->out;
    // The parent keeps its own mask.
    sigset_t now;
    pthread_sigmask(SIG_BLOCK, nullptr, &now);
    EXPECT_TRUE(sigismember(&now, SIGTERM));
}

TEST_F(SignalsOfTheParent, ChildEndsOnSigterm) {
    SpawnProcessRunner runner;
    // The worker inherits this thread's mask, as every thread of the program does.
    std::optional<std::expected<ProcessResult, std::string>> result;
    std::thread worker([&] { result = runner.run("sleep", {"30"}); });
    std::optional<pid_t> pid;
    for (int i = 0; i < 1000 && !pid; ++i) {
        pid = child_running("sleep");
        if (!pid) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(pid) << "sleep never started";
    ::kill(*pid, SIGTERM);
    worker.join();
    ASSERT_TRUE(result && result->has_value());
    // sleep that outlived the signal would end normally after its 30 s with 0.
    EXPECT_EQ((*result)->exit_code, -1);
}

// A program fed on its standard input: what it is given arrives whole, its output is captured
// meanwhile, and a program that stops reading fails the writes instead of ending this process.
TEST(FedProcess, InputArrivesWholeWhileOutputIsDrained) {
    SpawnProcessRunner runner;
    // cat answers every byte at once; more than the pipes hold on both sides, so a runner that
    // did not drain the output while feeding would hang.
    auto p = runner.start_fed("sh", {"-c", "cat; echo done >&2"});
    ASSERT_TRUE(p.has_value()) << p.error();
    std::string sent;
    for (int i = 0; i < 64; ++i) {
        std::string block(64 * 1024, static_cast<char>('a' + i % 26));
        ASSERT_TRUE((*p)->write(block).has_value());
        sent += block;
    }
    ProcessResult r = (*p)->finish();
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_TRUE(r.out == sent) << r.out.size() << " of " << sent.size() << " bytes";
    EXPECT_EQ(r.err, "done\n");
}

TEST(FedProcess, AProgramThatStopsReadingFailsTheWriteNotThisProcess) {
    SpawnProcessRunner runner;
    auto p = runner.start_fed("sh", {"-c", "echo gone >&2; exit 3"});
    ASSERT_TRUE(p.has_value()) << p.error();
    // Writes succeed into the pipe until the reader is gone; then EPIPE, with no SIGPIPE.
    const std::string block(256 * 1024, 'x');
    bool failed = false;
    for (int i = 0; i < 100 && !failed; ++i) failed = !(*p)->write(block).has_value();
    EXPECT_TRUE(failed);
    sigset_t pending;
    sigpending(&pending);
    EXPECT_FALSE(sigismember(&pending, SIGPIPE));
    ProcessResult r = (*p)->finish();
    EXPECT_EQ(r.exit_code, 3);
    EXPECT_EQ(r.err, "gone\n");
}

TEST(FedProcess, DroppingAnUnfinishedOneStopsTheProgram) {
    SpawnProcessRunner runner;
    auto p = runner.start_fed("sleep", {"30"});
    ASSERT_TRUE(p.has_value()) << p.error();
    ASSERT_TRUE(child_running("sleep"));
    p->reset();  // killed and waited for: no child left, not even a zombie
    EXPECT_FALSE(child_running("sleep"));
    EXPECT_FALSE(runner.start_fed("kestan-no-such-program-xyz", {}).has_value());
}

// An encoder that stops taking input (hung, or stopped by a signal) must not hold its caller for
// good: after the stall limit it is ended and the call fails as for a program that died. One
// that reads slowly but steadily is left alone. Hung here: the kernel may end a stopped child at
// once when its process group has lost its shell.
TEST(FedProcess, AProgramThatTakesNothingForTheStallLimitIsEnded) {
    using namespace std::chrono_literals;
    struct Case {
        const char* what;
        std::vector<std::string> args;  // for sh -c
        std::size_t bytes;              // written before finish()
        bool ended;                     // by the stall limit
    };
    const Case cases[] = {
        {"never reads", {"-c", "exec sleep 30"}, 8u << 20, true},
        {"hangs after its input", {"-c", "cat >/dev/null; exec sleep 30"}, 4096, true},
        {"reads slowly but steadily",
         {"-c", "while [ \"$(head -c 262144 | wc -c)\" -gt 0 ]; do sleep 0.05; done"},
         3u << 20,
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        SpawnProcessRunner runner(1000ms);
        auto p = runner.start_fed("sh", c.args);
        ASSERT_TRUE(p.has_value()) << p.error();
        const std::string block(64 * 1024, 'x');
        bool write_failed = false;
        for (std::size_t sent = 0; sent < c.bytes && !write_failed; sent += block.size())
            write_failed = !(*p)->write(std::span<const char>(block.data(), std::min(block.size(), c.bytes - sent)));
        ProcessResult r = (*p)->finish();
        EXPECT_EQ(r.err.find("took nothing for 1000 ms and was ended") != std::string::npos, c.ended) << r.err;
        if (c.ended) {
            EXPECT_EQ(r.exit_code, -1);  // killed
        } else {
            EXPECT_FALSE(write_failed);
            EXPECT_EQ(r.exit_code, 0);
        }
        EXPECT_FALSE(child_running("sh") || child_running("sleep")) << "the program is still there";
    }
}

// The usual soft limit of 1,024 is raised to whatever the hard limit allows; the hard one stays.
// Programs started afterwards get the soft limit of before, plain or fed.
TEST(OpenFileLimit, TheSoftLimitIsRaisedToTheHardOneAndStartedProgramsKeepTheFirst) {
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    if (saved.rlim_max <= 64) GTEST_SKIP() << "the hard open-file limit is too low to lower the soft one";
    rlimit low = saved;
    low.rlim_cur = 64;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    raise_open_file_limit();
    rlimit now{};
    ::getrlimit(RLIMIT_NOFILE, &now);
    EXPECT_EQ(now.rlim_cur, saved.rlim_max);
    EXPECT_EQ(now.rlim_max, saved.rlim_max);

    SpawnProcessRunner runner;
    const std::string limits = "64\n" + std::to_string(saved.rlim_max) + "\n";
    auto r = runner.run("sh", {"-c", "ulimit -Sn; ulimit -Hn"});
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(r->out, limits);
    auto fed = runner.start_fed("sh", {"-c", "ulimit -Sn; ulimit -Hn"});
    ASSERT_TRUE(fed.has_value()) << fed.error();
    EXPECT_EQ((*fed)->finish().out, limits);
    ::setrlimit(RLIMIT_NOFILE, &saved);
}

// A started program holds no descriptor of this process but its standard three, also ones
// this process inherited without close-on-exec, plain or fed, and above its own open-file limit.
TEST(SpawnProcessRunner, AStartedProgramInheritsNoDescriptorAboveTwo) {
    rlimit limit{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
    std::vector<int> held;
    for (int i = 0; i < 3; ++i) held.push_back(::open("/dev/null", O_RDONLY));  // inheritable
    for (int high : {900, 5000}) {
        if (static_cast<rlim_t>(high) < limit.rlim_cur) held.push_back(::dup2(held.front(), high));
    }
    for (int fd : held) ASSERT_GE(fd, 3);
    std::string probe = "for n in";
    for (int fd : held) probe += " " + std::to_string(fd);
    // The shell's own descriptors by number (a test of a path opens none), then all that ls
    // holds, which it inherits from the shell: 0 to 2 and the folder it reads (3).
    probe += "; do [ -e /proc/$$/fd/$n ] && echo $n; done; ls /proc/self/fd | sort -n | tr '\\n' ' '";
    SpawnProcessRunner runner;
    auto plain = runner.run("sh", {"-c", probe});
    auto fed = runner.start_fed("sh", {"-c", probe});
    for (int fd : held) ::close(fd);
    ASSERT_TRUE(plain.has_value()) << plain.error();
    ASSERT_TRUE(fed.has_value()) << fed.error();
    for (const auto& out : {plain->out, (*fed)->finish().out}) EXPECT_EQ(out, "0 1 2 3 ") << out;
}

// The program is looked for along PATH as execvp does: a folder without it, or with a file of
// that name that may not be run, is passed over; one found nowhere is an error.
TEST(SpawnProcessRunner, TheProgramIsLookedForAlongThePath) {
    const auto dir = std::filesystem::temp_directory_path() / ("kestan-path-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir / "a");
    std::filesystem::create_directories(dir / "b");
    std::ofstream(dir / "a" / "kestan-probe") << "#!/bin/sh\necho a\n";  // not executable
    std::ofstream(dir / "b" / "kestan-probe") << "#!/bin/sh\necho b\n";
    std::filesystem::permissions(dir / "b" / "kestan-probe", std::filesystem::perms::owner_all);
    const char* old = std::getenv("PATH");
    const std::string saved = old ? old : "";
    ::setenv("PATH", (dir.string() + "/none:" + (dir / "a").string() + ":" + (dir / "b").string()).c_str(), 1);
    SpawnProcessRunner runner;
    auto found = runner.run("kestan-probe", {});
    ::setenv("PATH", (dir / "a").string().c_str(), 1);
    auto refused = runner.run("kestan-probe", {});
    ::setenv("PATH", saved.c_str(), 1);
    std::filesystem::remove_all(dir);
    ASSERT_TRUE(found.has_value()) << found.error();
    EXPECT_EQ(found->out, "b\n");
    ASSERT_FALSE(refused.has_value());
    EXPECT_NE(refused.error().find("ermission"), std::string::npos) << refused.error();
}

}  // namespace
}  // namespace kestan::platform
