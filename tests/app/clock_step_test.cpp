// The real program with its wall clock stepped an hour (forwards, then in another run back)
// while it records, by libfaketime, which leaves the monotonic clock alone: the capture file
// goes on at its pace, as a microphone would. A speaker talks through the step, one voice
// before it and another after; a session over what the timeline shows on either side must
// hold that side's voice.
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <regex>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "ai/voice_synth.hpp"
#include "child_process.hpp"
#include "core/db.hpp"
#include "core/session_rows.hpp"
#include "fake_ai_server.hpp"
#include "recording/wav.hpp"
#include "support/desktop_session.hpp"
#include "support/temp_env.hpp"

namespace kestan::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

constexpr double kRoomSec = 6.0;
constexpr double kFirstVoiceSec = 10.0;
constexpr double kSecondVoiceSec = 12.0;
// Into the second voice, so the step falls while it speaks however late the recorder runs.
constexpr double kStepAtSec = kRoomSec + kFirstVoiceSec + 1.0;

double unix_now() { return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count(); }

std::optional<fs::path> libfaketime() {
    for (const char* p :
         {"/usr/lib/x86_64-linux-gnu/faketime/libfaketimeMT.so.1",
          "/usr/lib/aarch64-linux-gnu/faketime/libfaketimeMT.so.1", "/usr/lib/faketime/libfaketimeMT.so.1"})
        if (fs::exists(p)) return fs::path(p);
    return std::nullopt;
}

// A quiet room, the low voice, the high voice, the room again.
std::vector<std::int16_t> capture_audio() {
    std::vector<std::int16_t> out;
    std::uint32_t state = 11;
    auto noise = [&] {
        state = state * 1664525u + 1013904223u;
        return static_cast<int>(state >> 27) - 16;
    };
    auto room = [&](double seconds) {
        for (int i = 0; i < static_cast<int>(seconds * 16000); ++i) out.push_back(static_cast<std::int16_t>(noise()));
    };
    auto voice = [&](const kestan::testing::SynthVoice& v, double seconds, std::uint32_t seed) {
        for (float s : kestan::testing::synth_voice(v, seconds, seed))
            out.push_back(
                static_cast<std::int16_t>(std::clamp(static_cast<int>(s * 32767.0f) + noise(), -32768, 32767)));
    };
    room(kRoomSec);
    voice(kestan::testing::kVoiceLow, kFirstVoiceSec, 3);
    voice(kestan::testing::kVoiceHigh, kSecondVoiceSec, 5);
    room(60.0);
    return out;
}

// What a session's audio holds: seconds of voice (40 ms frames ten times the room's level, so the
// quiet between syllables counts too), and of those the share spoken by the high voice (its
// pitch by autocorrelation: 215 Hz against 115).
struct Held {
    double voiced_sec = 0.0;
    double high_share = 0.0;
};

Held listen(const std::vector<std::int16_t>& s) {
    constexpr std::size_t kFrame = 640;
    std::size_t voiced = 0, high = 0;
    for (std::size_t at = 0; at + kFrame + 200 <= s.size(); at += kFrame) {
        double energy = 0.0;
        for (std::size_t i = 0; i < kFrame; ++i) energy += double(s[at + i]) * s[at + i];
        if (std::sqrt(energy / kFrame) < 100.0) continue;
        ++voiced;
        std::vector<double> r(201, 0.0);
        double best = 0.0;
        for (std::size_t lag = 40; lag <= 200; ++lag) {
            double xy = 0.0, yy = 0.0;
            for (std::size_t i = 0; i < kFrame; ++i) {
                xy += double(s[at + i]) * s[at + i + lag];
                yy += double(s[at + i + lag]) * s[at + i + lag];
            }
            r[lag] = xy / std::sqrt(energy * yy + 1.0);
            best = std::max(best, r[lag]);
        }
        // The shortest period that correlates nearly as well as the best (not its multiples).
        for (std::size_t lag = 41; lag < 200; ++lag) {
            if (r[lag] >= 0.9 * best && r[lag] >= r[lag - 1] && r[lag] >= r[lag + 1]) {
                high += 16000.0 / double(lag) > 160.0;
                break;
            }
        }
    }
    return {double(voiced) * kFrame / 16000.0, voiced ? double(high) / double(voiced) : 0.0};
}

struct StepCase {
    const char* name;
    const char* faketime;  // the offset libfaketime is given at the step
    double step_sec;
};

class ClockStepProgramTest : public ::testing::TestWithParam<StepCase> {};

TEST_P(ClockStepProgramTest, SessionsOverTheSpeechShownOnEitherSideOfTheStepHoldThatSpeech) {
    const auto faketime = libfaketime();
    if (!faketime) GTEST_SKIP() << "libfaketime is not installed (Debian package libfaketime)";
    testing::PortRangeLock ports;
    kestan::testing::TempDir tmp;
    fakes::FakeAiServer ai;
    for (const char* d : {"home", "xdg", "tmp"}) fs::create_directories(tmp.path() / d);
    const fs::path capture = tmp.path() / "speech.wav";
    ASSERT_TRUE(recording::write_wav_file(capture, capture_audio(), 16000));
    const fs::path offset = tmp.path() / "faketime";
    kestan::testing::write_text(offset, "+0\n");
    const std::map<std::string, std::string> env = {
        {"HOME", (tmp.path() / "home").string()},
        {"XDG_DATA_HOME", (tmp.path() / "xdg").string()},
        {"TMPDIR", (tmp.path() / "tmp").string()},
        {"PATH", std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin"},
        {"LANG", "en_US.UTF-8"},
        {"KESTAN_AI_SERVER_URL", ai.base_url()},
        {"KESTAN_CAPTURE_FILE", capture.string()},
        // The wall clock from the file, read at every look; the monotonic clock and the files'
        // times as they are.
        {"LD_PRELOAD", faketime->string()},
        {"FAKETIME_TIMESTAMP_FILE", offset.string()},
        {"FAKETIME_NO_CACHE", "1"},
        {"FAKETIME_DONT_FAKE_MONOTONIC", "1"},
        {"NO_FAKE_STAT", "1"}};
    const fs::path datas = tmp.path() / "xdg" / "com.tovix.kestan" / "datas";

    testing::Child kestan(testing::kestan_binary(), env);
    ASSERT_TRUE(kestan.started());
    static const std::regex bound(R"(\[server\] listening on http://127\.0\.0\.1:(\d+)\n)");
    std::smatch m;
    ASSERT_TRUE(kestan.read_until(
        [&](const std::string& o, const std::string&) { return std::regex_search(o, m, bound); }, 60s))
        << kestan.out << kestan.err;
    const auto port = static_cast<std::uint16_t>(std::stoi(m[1]));
    const std::string token = kestan::testing::read_text(tmp.path() / "xdg" / "com.tovix.kestan" / "api-token");
    ASSERT_TRUE(kestan.wait_stdout("[recorder] stream started successfully", 60s)) << kestan.out << kestan.err;
    // The capture file plays from here, at the monotonic clock's pace.
    const auto played_from = std::chrono::steady_clock::now();
    ASSERT_TRUE(kestan.wait_stdout("[recorder] recording started", 60s)) << kestan.out << kestan.err;

    // The step, while the second voice speaks (a schedule on the capture's timeline).
    std::this_thread::sleep_until(played_from + std::chrono::milliseconds(std::lround(kStepAtSec * 1000)));
    const double stepped_at = unix_now();
    kestan::testing::write_text(offset, std::string(GetParam().faketime) + "\n");

    // The silence after the speech stops the recording; its fragments are encoded.
    ASSERT_TRUE(kestan.wait_stdout("stopping recording", 150s)) << kestan.out << kestan.err;
    auto unfinished = [&] {
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(datas / "recordings", ec))
            if (e.path().extension() == ".wav") return true;
        return false;
    };
    const auto encoded_by = std::chrono::steady_clock::now() + 60s;
    while (unfinished() && std::chrono::steady_clock::now() < encoded_by) std::this_thread::sleep_for(200ms);
    ASSERT_FALSE(unfinished()) << "a fragment was not encoded: " << kestan.out << kestan.err;

    // What the timeline shows: every level row, as the page reads them.
    json rows;
    const auto rows_by = std::chrono::steady_clock::now() + 30s;
    do {
        std::this_thread::sleep_for(500ms);
        auto a = testing::parse_http_answer(
            testing::http_call("GET", port, "/api/volume_data?start=0&end=4102444800&max_points=0", token));
        ASSERT_EQ(a.status, 200) << a.body;
        rows = json::parse(a.body);
    } while (rows.size() < 60 && std::chrono::steady_clock::now() < rows_by);

    // The speech on either side: loud rows on the clock before the step, and on the one after.
    auto after_step = [&](double ts) { return std::abs(ts - (stepped_at + GetParam().step_sec)) < 1800.0; };
    struct Side {
        const char* name;
        bool after;
        double start = 1e300, end = -1e300, loud_sec = 0.0;
    };
    Side sides[] = {{"before", false}, {"after", true}};
    for (Side& side : sides) {
        for (const auto& r : rows) {
            const double ts = r.at("timestamp").get<double>();
            if (after_step(ts) != side.after || r.at("level").get<double>() < 0.005) continue;
            side.start = std::min(side.start, ts - 1.0);
            side.end = std::max(side.end, ts + 1.0);
            side.loud_sec += 1.0;
        }
        ASSERT_LT(side.start, side.end) << "no speech on the timeline " << side.name << " the step: " << rows.dump();
    }

    for (const Side& side : sides) {
        SCOPED_TRACE(side.name);
        const json body = {{"name", side.name}, {"start_time", side.start}, {"end_time", side.end}};
        auto created =
            testing::parse_http_answer(testing::http_call("POST", port, "/api/sessions", token, body.dump()));
        ASSERT_EQ(created.status, 200) << created.body;
        const std::int64_t id = json::parse(created.body).at("id").get<std::int64_t>();
        std::optional<core::SessionRow> row;
        const auto merged_by = std::chrono::steady_clock::now() + 90s;
        while (std::chrono::steady_clock::now() < merged_by) {
            auto db = core::open_db_at(datas / "data.db");
            ASSERT_TRUE(db) << db.error();
            auto r = core::load_session_row(*db, id);
            ASSERT_TRUE(r) << r.error();
            row = *r;
            if (row && (!row->file_path.empty() || row->name != side.name)) break;
            std::this_thread::sleep_for(200ms);
        }
        ASSERT_TRUE(row);
        Held held;
        if (!row->file_path.empty()) {
            auto wav = recording::m4a_to_wav(row->file_path);
            ASSERT_TRUE(wav) << row->file_path;
            auto audio = recording::read_wav_mono(wav->path());
            ASSERT_TRUE(audio) << audio.error();
            held = listen(audio->samples);
        }
        std::printf(
            "[figures] %s, %s the step: the timeline shows %.0f s of speech; the session \"%s\" holds %.1f s "
            "of voice, %.0f %% of it the voice spoken after the step\n",
            GetParam().name, side.name, side.loud_sec, row->name.c_str(), held.voiced_sec, 100.0 * held.high_share);
        EXPECT_EQ(row->name, side.name) << "the merge found no audio";
        EXPECT_GE(held.voiced_sec, 0.8 * side.loud_sec);
        if (side.after)
            EXPECT_GE(held.high_share, 0.9) << "the session after the step holds other speech than the timeline shows";
        else
            EXPECT_LE(held.high_share, 0.3) << "the session before the step holds other speech than the timeline shows";
    }
}

// The desktop's sleep signal reaches the program: logind (a connection of the test's own on a
// private bus in the system bus's place) says the machine sleeps, and the input is opened anew.
TEST(SleepSignalProgramTest, PrepareForSleepReopensTheInput) {
    testing::PortRangeLock ports;
    kestan::testing::TempDir tmp;
    fakes::FakeAiServer ai;
    pid_t bus_pid = -1;
    std::string why;
    const std::string bus = kestan::testing::spawn_reporting(
        {"dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address=3"}, &bus_pid, &why);
    ASSERT_FALSE(bus.empty()) << "no private message bus: " << why;
    GError* error = nullptr;
    GDBusConnection* logind = g_dbus_connection_new_for_address_sync(
        bus.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    ASSERT_TRUE(logind) << (error ? error->message : "");
    GVariant* owned =
        g_dbus_connection_call_sync(logind, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                    "RequestName", g_variant_new("(su)", "org.freedesktop.login1", 0u),
                                    G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
    ASSERT_TRUE(owned);
    g_variant_unref(owned);

    for (const char* d : {"home", "xdg", "tmp"}) fs::create_directories(tmp.path() / d);
    const fs::path capture = tmp.path() / "room.wav";
    ASSERT_TRUE(recording::write_wav_file(capture, capture_audio(), 16000));
    testing::Child kestan(testing::kestan_binary(),
                          {{"HOME", (tmp.path() / "home").string()},
                           {"XDG_DATA_HOME", (tmp.path() / "xdg").string()},
                           {"TMPDIR", (tmp.path() / "tmp").string()},
                           {"PATH", std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin"},
                           {"LANG", "en_US.UTF-8"},
                           {"KESTAN_AI_SERVER_URL", ai.base_url()},
                           {"KESTAN_CAPTURE_FILE", capture.string()},
                           {"DBUS_SYSTEM_BUS_ADDRESS", bus}});
    ASSERT_TRUE(kestan.started());
    ASSERT_TRUE(kestan.wait_stdout("[recorder] stream started successfully", 60s)) << kestan.out << kestan.err;

    // The program subscribes on a thread of its own: the signal is sent until it is heard.
    const std::string reopened = "[recorder] the system sleeps or has woken, reopening stream";
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (kestan.err.find(reopened) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
        g_dbus_connection_emit_signal(logind, nullptr, "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                                      "PrepareForSleep", g_variant_new("(b)", TRUE), nullptr);
        g_dbus_connection_flush_sync(logind, nullptr, nullptr);
        kestan.read_until(
            [&](const std::string&, const std::string& e) { return e.find(reopened) != std::string::npos; }, 500ms);
    }
    EXPECT_NE(kestan.err.find(reopened), std::string::npos) << kestan.err;
    // A new stream follows.
    EXPECT_TRUE(kestan.read_until(
        [](const std::string& o, const std::string&) {
            const std::string line = "[recorder] stream started successfully";
            const auto first = o.find(line);
            return first != std::string::npos && o.find(line, first + 1) != std::string::npos;
        },
        60s))
        << kestan.out << kestan.err;

    g_object_unref(logind);
    ::kill(bus_pid, SIGTERM);
    ::waitpid(bus_pid, nullptr, 0);
}

INSTANTIATE_TEST_SUITE_P(Steps, ClockStepProgramTest,
                         ::testing::Values(StepCase{"an_hour_forward", "+3600", 3600.0},
                                           StepCase{"an_hour_back", "-3600", -3600.0}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kestan::app
