// Another local account holds over a thousand idle connections to the program's port while
// someone speaks, with the program at an open-file limit of 1,024 (soft and hard, so raising
// the soft one gains nothing): the speech must be recorded whole, and the API must answer
// while the connections are still held.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <random>
#include <regex>
#include <thread>

#include <fmt/format.h>

#include "child_process.hpp"
#include "fake_ai_server.hpp"
#include "kestan_source_revision.h"
#include "core/settings.hpp"
#include "recording/wav.hpp"
#include "support/temp_env.hpp"
#include "support/loopback_socket.hpp"

namespace kestan::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kQuietLead = 5;  // seconds of room noise before the talk
constexpr int kTalk = 15;      // seconds of talk
constexpr int kConnections = 1100;

std::vector<fs::path> files_in(const fs::path& dir, const std::string& suffix) {
    std::vector<fs::path> out;
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
        if (it->path().filename().string().ends_with(suffix)) out.push_back(it->path());
    return out;
}

TEST(ConnectionFlood, IdleConnectionsOfAnotherProcessCostNoSampleAndTheApiStillAnswers) {
    if (::access("/usr/bin/prlimit", X_OK) != 0) GTEST_SKIP() << "prlimit (util-linux) is not installed";
    if (::access("/usr/bin/ffmpeg", X_OK) != 0 || ::access("/usr/bin/ffprobe", X_OK) != 0)
        GTEST_SKIP() << "ffmpeg/ffprobe not installed";
    // This process holds the connections: it needs more descriptors than the program gets.
    rlimit rl{};
    ::getrlimit(RLIMIT_NOFILE, &rl);
    if (rl.rlim_max < kConnections + 200) GTEST_SKIP() << "the open-file limit of the test is too low";
    rl.rlim_cur = rl.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &rl);

    testing::PortRangeLock ports;
    kestan::testing::TempDir tmp;
    fakes::FakeAiServer ai;
    for (const char* d : {"home", "xdg", "tmp"}) fs::create_directories(tmp.path() / d);
    // Room noise, talk with short pauses (never long enough to stop a recording), room noise.
    std::vector<std::int16_t> audio(16000 * (kQuietLead + kTalk + 60));
    std::mt19937 rng(11);
    std::uniform_int_distribution<int> quiet(-20, 20), loud(-6000, 6000);
    for (std::size_t i = 0; i < audio.size(); ++i) {
        const std::size_t t = i / 16000;
        const bool talking = t >= kQuietLead && t < kQuietLead + kTalk && (i / 8000) % 4 != 3;
        audio[i] = static_cast<std::int16_t>(talking ? loud(rng) : quiet(rng));
    }
    ASSERT_TRUE(recording::write_wav_file(tmp.path() / "talk.wav", audio, 16000));
    const char* path = std::getenv("PATH");
    const std::map<std::string, std::string> env = {{"HOME", (tmp.path() / "home").string()},
                                                    {"XDG_DATA_HOME", (tmp.path() / "xdg").string()},
                                                    {"TMPDIR", (tmp.path() / "tmp").string()},
                                                    {"PATH", path ? path : "/usr/bin:/bin"},
                                                    {"LANG", "en_US.UTF-8"},
                                                    {"KESTAN_AI_SERVER_URL", ai.base_url()},
                                                    {"KESTAN_CAPTURE_FILE", (tmp.path() / "talk.wav").string()}};
    const fs::path app_dir = tmp.path() / "xdg" / "com.tovix.kestan";
    const fs::path recordings = app_dir / "datas" / "recordings";

    testing::Child kestan("/usr/bin/prlimit", env, {"--nofile=1024:1024", "--", testing::kestan_binary().string()});
    ASSERT_TRUE(kestan.started());
    static const std::regex bound(R"(\[server\] listening on http://127\.0\.0\.1:(\d+)\n)");
    std::smatch m;
    ASSERT_TRUE(kestan.read_until(
        [&](const std::string& o, const std::string&) { return std::regex_search(o, m, bound); }, 60s))
        << kestan.out << kestan.err;
    const auto port = static_cast<std::uint16_t>(std::stoi(m[1]));
    const std::string token = kestan::testing::read_text(app_dir / "api-token");

    // Connections that never send a byte; the program is left to make of them what it will.
    std::vector<int> held;
    for (int i = 0; i < kConnections; ++i) {
        int fd = kestan::testing::connect_loopback(port);
        ASSERT_GE(fd, 0) << "connection " << i << " could not be made";
        held.push_back(fd);
    }

    // The capture file plays from the end of the stream's warm-up; the connections are held
    // until the talk is over.
    ASSERT_TRUE(kestan.wait_stdout("[recorder] warmup ended", 30s)) << kestan.out << kestan.err;
    const auto talk_over = Clock::now() + std::chrono::seconds(kQuietLead + kTalk + 1);

    // While every one of them is held, a new request is answered, and the talk is recorded.
    std::optional<testing::HttpAnswer> answered;
    double answered_after = 0;
    while (Clock::now() < talk_over) {
        if (!answered) {
            const auto asked = Clock::now();
            auto a = testing::parse_http_answer(testing::http_call("GET", port, "/api/status", token));
            if (a.status == 200) {
                answered = a;
                answered_after = std::chrono::duration<double>(Clock::now() - asked).count();
            }
        }
        (void)kestan.read_until([](const std::string&, const std::string&) { return false; }, 200ms);
    }
    EXPECT_TRUE(answered.has_value()) << "no request was answered while " << kConnections
                                      << " idle connections were held";
    if (answered) {
        auto status = core::json::parse(answered->body);
        const std::string revision = KESTAN_SOURCE_REVISION;
        if (revision.empty())
            EXPECT_TRUE(status["build_git_sha"].is_null()) << answered->body;
        else
            EXPECT_EQ(status["build_git_sha"], revision) << "About and the status tell different revisions";
    }
    for (int fd : held) ::close(fd);
    held.clear();

    ASSERT_TRUE(kestan.wait_stdout("[recorder] recording started", 20s)) << kestan.out << kestan.err;
    EXPECT_EQ(testing::parse_http_answer(testing::http_call("POST", port, "/api/manual_stop", token)).status, 200);
    // The fragment is encoded once stopped.
    const auto deadline = Clock::now() + 60s;
    while (Clock::now() < deadline && (files_in(recordings, ".m4a").empty() || !files_in(recordings, ".wav").empty()))
        (void)kestan.read_until([](const std::string&, const std::string&) { return false; }, 200ms);
    auto fragments = files_in(recordings, ".m4a");
    ASSERT_EQ(fragments.size(), 1u) << kestan.out << kestan.err;
    auto length = recording::audio_duration(fragments[0]);
    ASSERT_TRUE(length.has_value()) << length.error();
    std::printf("[flood] talk %d s, fragment %.2f s, a request answered %.2f s after it was sent\n", kTalk, *length,
                answered_after);
    EXPECT_GE(*length, kTalk - 0.5) << "the fragment lost talk";
    EXPECT_EQ(kestan.err.find("Too many open files"), std::string::npos) << kestan.err;
    EXPECT_EQ(kestan.err.find("failed to create wav"), std::string::npos) << kestan.err;

    kestan.signal(SIGTERM);
    EXPECT_EQ(kestan.wait(30s), 0) << kestan.err;
}

}  // namespace
}  // namespace kestan::app
