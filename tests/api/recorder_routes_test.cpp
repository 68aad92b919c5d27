// Recorder status and control, hot words and diagnostics over real HTTP on loopback; the
// control test runs a live recorder on the file capture source.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <thread>

#include <fmt/format.h>

#include "api/recorder_routes.hpp"
#include "api_test_client.hpp"
#include "recording/state_machine.hpp"
#include "core/db.hpp"
#include "core/session_rows.hpp"
#include "core/level_rows.hpp"
#include "core/settings.hpp"
#include "platform/fs.hpp"
#include "recording/fake_converter.hpp"
#include "recording/file_capture.hpp"
#include "recording/listening.hpp"
#include "recording/wav.hpp"
#include "support/temp_env.hpp"

namespace kestan::api {
namespace {

using namespace std::chrono_literals;
using testing::Reply;
using testing::RunningApi;
using verb = http::verb;
namespace fs = std::filesystem;

template <class F>
bool eventually(F&& done) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

core::json body_of(const Reply& r) { return core::json::parse(r.body); }

// The watchdog's ticks pass in a few milliseconds, so a stop never waits out a 2 s sleep.
class QuickClock final : public platform::Clock {
public:
    std::chrono::system_clock::time_point now() const override { return std::chrono::system_clock::now(); }
    std::chrono::steady_clock::time_point steady_now() const override {
        std::lock_guard g(mu_);
        return steady_;
    }
    void sleep_for(std::chrono::nanoseconds d) override {
        std::this_thread::sleep_for(2ms);
        std::lock_guard g(mu_);
        steady_ += std::chrono::duration_cast<std::chrono::steady_clock::duration>(d);
    }

private:
    mutable std::mutex mu_;
    std::chrono::steady_clock::time_point steady_{};
};

class RecorderRoutesTest : public kestan::testing::TempEnvTest {
protected:
    void SetUp() override {
        TempEnvTest::SetUp();
        ASSERT_TRUE(core::prepare_database(root()).has_value());
        core::RecorderSettings settings;
        settings.save_dir = data() / "recordings";
        fs::create_directories(settings.save_dir);
        state = make_app_state("dev", std::make_shared<recording::RecorderHandle>(settings), 0, true);
    }
    void TearDown() override {
        if (listener) listener->stop_listening();
        TempEnvTest::TearDown();
    }

    ApiContext context(RecorderControl control = {}) {
        ApiContext ctx;
        ctx.data_root = root();
        ctx.state = state;
        ctx.recorder_control = std::move(control);
        return ctx;
    }

    AppStateHandle state;
    std::optional<recording::Listener> listener;
};

TEST_F(RecorderRoutesTest, StatusKeysInOrderAndTheLastErrorIsHandedOutOnce) {
    ApiContext ctx = context();
    ctx.build_git_sha = "5c200f6";
    RunningApi api(std::move(ctx));
    auto& h = *state->recorder;
    h.set_live_input_level(0.01);
    h.set_live_noise_floor(0.0);
    h.set_last_error(recording::kErrRecordingWriteFailed);
    h.set_disk_low(true);

    Reply first = api.get("/api/status?_=123");
    ASSERT_EQ(first.status, 200u);
    EXPECT_EQ(first.header("cache-control"), "no-store, no-cache, must-revalidate, max-age=0");
    EXPECT_EQ(first.header("pragma"), "no-cache");
    auto j = core::ordered_json::parse(first.body);
    std::vector<std::string> keys;
    for (auto& [k, v] : j.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"state", "level", "noise_floor", "snr", "recording_thread_alive",
                                              "disk_low", "error", "app_env", "ai_env_mismatch", "build_version",
                                              "build_number", "build_git_sha", "build_epoch"}));
    EXPECT_EQ(j["state"], "idle");
    EXPECT_DOUBLE_EQ(j["snr"].get<double>(), 20.0);
    EXPECT_EQ(j["error"], "recording_write_failed");
    EXPECT_EQ(j["disk_low"], true);
    EXPECT_EQ(j["app_env"], "dev");
    EXPECT_EQ(j["ai_env_mismatch"], true);
    EXPECT_EQ(j["build_version"], "1.1.4");
    EXPECT_EQ(j["build_git_sha"], "5c200f6");
    EXPECT_TRUE(j["build_number"].is_null());
    EXPECT_TRUE(j["build_epoch"].is_null());

    auto second = body_of(api.get("/api/status"));
    EXPECT_TRUE(second["error"].is_null());
    EXPECT_EQ(second["disk_low"], true);  // stays while the disk is low

    struct Case {
        double level, floor, snr;
    };
    // An unknown floor counts as the smallest one.
    for (const Case& c :
         {Case{0.0, 0.0, 0.0}, Case{0.01, 0.002, 5.0}, Case{0.001, 0.0001, 2.0}, Case{0.01, std::nan(""), 20.0}}) {
        h.set_live_input_level(c.level);
        h.set_live_noise_floor(c.floor);
        EXPECT_DOUBLE_EQ(body_of(api.get("/api/status"))["snr"].get<double>(), c.snr) << c.level << " " << c.floor;
    }
}

// A missing input device is reported on every answer while it lasts; an error handed out
// once goes first and is not lost behind it.
// The revision is the one start-up passes in (the build's, as About shows it); a build that
// knows none answers null.
TEST_F(RecorderRoutesTest, StatusReportsTheRevisionItWasGiven) {
    for (const char* given : {"a1b2c3d", ""}) {
        ApiContext ctx = context();
        ctx.build_git_sha = given;
        RunningApi api(std::move(ctx));
        auto j = body_of(api.get("/api/status"));
        if (*given)
            EXPECT_EQ(j["build_git_sha"], given);
        else
            EXPECT_TRUE(j["build_git_sha"].is_null()) << j.dump();
    }
}

// While a low-disk stop holds the recorder off, the status says so on every answer, whatever
// space a moment frees, until listening is back; the stop's error is handed out once. A
// recorder that listens checks only every 10 s, so the status reads the free space itself.
TEST_F(RecorderRoutesTest, DiskLowLastsWhileTheRecorderWaitsForSpaceThenTellsTheFreeSpaceNow) {
    std::atomic<std::uint64_t> free_bytes{recording::kLowDiskBytes - 1};
    std::atomic<bool> probe_fails{false};
    RecorderControl control;
    control.recordings_free_bytes = [&]() -> std::optional<std::uint64_t> {
        if (probe_fails) return std::nullopt;
        return free_bytes.load();
    };
    auto& h = *state->recorder;
    h.mark_disk_full();
    RunningApi api(context(control));

    auto first = body_of(api.get("/api/status"));
    EXPECT_EQ(first["disk_low"], true);
    EXPECT_EQ(first["error"], "disk_full");
    free_bytes = 182ull << 20;  // a session deleted; the watchdog has not looked yet
    auto waiting = body_of(api.get("/api/status"));
    EXPECT_EQ(waiting["disk_low"], true);
    EXPECT_TRUE(waiting["error"].is_null());

    h.clear_status();  // listening is back
    EXPECT_EQ(body_of(api.get("/api/status"))["disk_low"], false);
    free_bytes = 10ull << 20;
    EXPECT_EQ(body_of(api.get("/api/status"))["disk_low"], true);
    EXPECT_TRUE(h.disk_low());  // the recorder's own flag agrees
    // A probe that fails leaves the flag as it was.
    probe_fails = true;
    EXPECT_EQ(body_of(api.get("/api/status"))["disk_low"], true);
    probe_fails = false;
    free_bytes = recording::kLowDiskBytes;
    EXPECT_EQ(body_of(api.get("/api/status"))["disk_low"], false);
    EXPECT_FALSE(h.disk_low());

    // A stop of the user's ends the wait: the flag tells the space again.
    h.mark_disk_full();
    h.end_disk_space_wait();
    EXPECT_EQ(body_of(api.get("/api/status"))["disk_low"], false);
}

TEST_F(RecorderRoutesTest, AMissingInputDeviceIsReportedOnEveryAnswerUntilOneAppears) {
    RunningApi api(context());
    auto& h = *state->recorder;
    h.set_no_input_device(true);
    EXPECT_EQ(body_of(api.get("/api/status"))["error"], "no_input_device");
    EXPECT_EQ(body_of(api.get("/api/status"))["error"], "no_input_device");

    h.set_last_error(recording::kErrM4aConversionFailed);
    EXPECT_EQ(body_of(api.get("/api/status"))["error"], "m4a_conversion_failed");
    EXPECT_EQ(body_of(api.get("/api/status"))["error"], "no_input_device");

    h.set_no_input_device(false);
    EXPECT_TRUE(body_of(api.get("/api/status"))["error"].is_null());
}

TEST_F(RecorderRoutesTest, WithoutAListeningControlStartAndStopAreNotReportedAsDone) {
    RunningApi api(context());
    for (const char* path : {"/api/start", "/api/stop", "/api/manual_start"}) {
        Reply r = api.request(verb::post, path);
        EXPECT_EQ(r.status, 500u) << path;
        EXPECT_EQ(body_of(r)["detail"], "listening control is not available");
    }
    // The stop request needs no control: it is only a flag for the capture loop.
    EXPECT_EQ(api.request(verb::post, "/api/manual_stop").body, R"({"status":"ok"})");
    EXPECT_TRUE(state->recorder->manual_stop_requested.load());
}

TEST_F(RecorderRoutesTest, LiveRecorderMovesIdleListeningRecordingListeningAndStopJoinsTheThreads) {
    // Ten seconds of quiet room noise played in real time by the file capture source.
    const fs::path wav = tmp_.path() / "room.wav";
    std::vector<std::int16_t> pcm(160000);
    std::uint32_t seed = 7;
    for (auto& s : pcm) {
        seed = seed * 1664525u + 1013904223u;
        s = static_cast<std::int16_t>(static_cast<int>((seed >> 16) % 81) - 40);
    }
    ASSERT_TRUE(recording::write_wav_file(wav, pcm, 16000));
    auto host = recording::make_file_capture_host(wav);
    ASSERT_TRUE(host) << host.error();

    // The encoder refuses, so the WAV stays and the recorder reports the conversion failure.
    kestan::testing::CopyingConverter converter;
    converter.encode_ok = false;
    QuickClock watchdog_clock;
    recording::ListeningServices services;
    services.data_root = root();
    services.host = *host;
    services.runner = &converter.runner;
    services.watchdog_clock = &watchdog_clock;
    services.receive_wait = 5ms;
    listener.emplace(state->recorder, std::move(services));
    RunningApi api(context(RecorderControl{
        [this] { listener->start_listening(); }, [this] { listener->stop_listening(); }, *host, nullptr, {}}));
    // Every error any status answer carried, so a poll never hides one.
    std::vector<std::string> errors;
    auto status = [&] {
        auto j = body_of(api.get("/api/status"));
        if (!j["error"].is_null()) errors.push_back(j["error"]);
        return j;
    };
    EXPECT_EQ(status()["state"], "idle");

    ASSERT_EQ(api.request(verb::post, "/api/start").body, R"({"status":"ok"})");
    auto s = status();
    EXPECT_EQ(s["state"], "listening");
    EXPECT_EQ(s["recording_thread_alive"], true);
    // A second start while running changes nothing: same thread, same state, the error kept.
    std::thread::id first_thread;
    {
        std::lock_guard g(state->recorder->recorder_thread.mu);
        ASSERT_TRUE(state->recorder->recorder_thread.thread.has_value());
        first_thread = state->recorder->recorder_thread.thread->get_id();
    }
    state->recorder->set_last_error("recording_write_failed");
    ASSERT_EQ(api.request(verb::post, "/api/start").body, R"({"status":"ok"})");
    {
        std::lock_guard g(state->recorder->recorder_thread.mu);
        EXPECT_EQ(state->recorder->recorder_thread.thread->get_id(), first_thread);
    }
    EXPECT_EQ(status()["state"], "listening");
    ASSERT_EQ(errors, std::vector<std::string>{"recording_write_failed"});
    errors.clear();

    // A stop request while only listening stays pending for the capture loop.
    ASSERT_EQ(api.request(verb::post, "/api/manual_stop").body, R"({"status":"ok"})");
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(state->recorder->manual_stop_requested.load());
    state->recorder->manual_stop_requested.store(false);

    ASSERT_EQ(api.request(verb::post, "/api/manual_start").body, R"({"status":"ok"})");
    ASSERT_TRUE(eventually([&] { return status()["state"] == "recording"; }));
    // At least one level row names the fragment before it is closed.
    ASSERT_TRUE(eventually([&] {
        auto db = core::open_db(root());
        auto n = db->query_int64("SELECT COUNT(*) FROM volume_data WHERE is_recording = 1 AND file_path IS NOT NULL");
        return n && *n >= 2;
    }));

    ASSERT_EQ(api.request(verb::post, "/api/manual_stop").body, R"({"status":"ok"})");
    ASSERT_TRUE(eventually([&] { return status()["state"] == "listening"; }));
    // The failed encoding is reported to exactly one status answer.
    ASSERT_TRUE(eventually([&] {
        status();
        return !errors.empty();
    }));
    status();
    EXPECT_EQ(errors, std::vector<std::string>{"m4a_conversion_failed"});

    ASSERT_EQ(api.request(verb::post, "/api/stop").body, R"({"status":"ok"})");
    // Both threads have ended by the time the answer arrives.
    auto& h = *state->recorder;
    EXPECT_FALSE(h.thread_alive.load());
    {
        std::lock_guard g(h.recorder_thread.mu);
        EXPECT_FALSE(h.recorder_thread.thread.has_value());
    }
    {
        std::lock_guard g(h.watchdog_thread.mu);
        EXPECT_FALSE(h.watchdog_thread.thread.has_value());
    }
    EXPECT_FALSE(listener->watchdog_running());
    EXPECT_EQ(status()["state"], "idle");
    // A stop while stopped answers at once.
    EXPECT_EQ(api.request(verb::post, "/api/stop").status, 200u);

    // The recorded range previews as its fragment, served by the media route.
    auto db = core::open_db(root());
    auto first = db->query_optional_double("SELECT MIN(timestamp) FROM volume_data WHERE is_recording = 1");
    ASSERT_TRUE(first && *first);
    Reply preview = api.post_json("/api/preview_range_segments",
                                  fmt::format(R"({{"start_time":{},"end_time":{}}})", **first - 5, **first + 60));
    ASSERT_EQ(preview.status, 200u) << preview.body;
    auto segs = body_of(preview)["segments"];
    ASSERT_EQ(segs.size(), 1u);
    std::string media = segs[0]["media"];
    EXPECT_TRUE(media.starts_with("recordings/") && media.ends_with(".wav")) << media;
    EXPECT_DOUBLE_EQ(segs[0]["start"].get<double>(), 0.0);
    EXPECT_GT(segs[0]["end"].get<double>(), 0.5);
    EXPECT_DOUBLE_EQ(segs[0]["global_start"].get<double>(), **first);
    Reply audio = api.get("/media/" + media);
    ASSERT_EQ(audio.status, 200u);
    EXPECT_EQ(audio.header("content-type"), "audio/wav");
    EXPECT_EQ(audio.body, *platform::read_file(data() / media));
}

TEST_F(RecorderRoutesTest, ConfigReadsTheLiveSettingsAndTheFileRetention) {
    RunningApi api(context());
    auto& h = *state->recorder;
    h.set_silence_range(30, 90);
    h.set_sensitivity("high");
    h.set_sensitivity_ratios({{"low", 8.0}, {"high", 1.5}});  // "medium" missing: its fallback
    kestan::testing::write_text(data() / "recorder_settings.json", R"({"recording_retention_days": 9000})");
    Reply r = api.get("/api/config");
    ASSERT_EQ(r.status, 200u);
    EXPECT_EQ(r.body, R"({"silence_stop_min_sec":30.0,"silence_stop_max_sec":90.0,"sensitivity":"high",)"
                      R"("sensitivity_ratios":{"low":8.0,"medium":3.0,"high":1.5},"recording_retention_days":3650,)"
                      R"("recording_retention_unreadable":false})");
}

TEST_F(RecorderRoutesTest, HotwordsAreTrimmedStoredBesideOtherKeysAndReadBack) {
    RunningApi api(context());
    EXPECT_EQ(api.get("/api/hotwords").body, R"({"hotwords":[]})");
    kestan::testing::write_text(data() / "recorder_settings.json", R"({"voice_guard_enabled": true})");

    Reply r = api.post_json("/api/hotwords", R"({"hotwords":[" a ","","  ","b"]})");
    ASSERT_EQ(r.body, R"({"status":"ok"})");
    auto file = core::load_recorder_settings(root());
    EXPECT_EQ(file["hotwords"], core::json::array({"a", "b"}));
    EXPECT_EQ(file["voice_guard_enabled"], true);
    EXPECT_EQ(api.get("/api/hotwords").body, R"({"hotwords":["a","b"]})");

    // A body without the list is refused before anything is written.
    Reply bad = api.post_json("/api/hotwords", R"({"words":["c"]})");
    EXPECT_EQ(bad.status, 422u);
    EXPECT_NE(bad.body.find("struct HotwordsPayload"), std::string::npos) << bad.body;
    EXPECT_EQ(core::load_hotwords(root()), (std::vector<std::string>{"a", "b"}));
}

TEST_F(RecorderRoutesTest, HotwordsThatCannotBeWrittenAnswerTheWriteError) {
    RunningApi api(context());
    // A folder in the file's place: the replacement cannot land.
    fs::create_directories(data() / "recorder_settings.json");
    Reply r = api.post_json("/api/hotwords", R"({"hotwords":["a"]})");
    EXPECT_EQ(r.status, 500u);
    EXPECT_FALSE(body_of(r)["detail"].get<std::string>().empty());
}

TEST_F(RecorderRoutesTest, AudioDiagnosticsListTheUsableSourcesOfTheCaptureHost) {
    RunningApi api(context());
    // No host: nothing to list.
    auto none = body_of(api.get("/api/debug/audio"));
    EXPECT_TRUE(none["default_input_device"].is_null());
    EXPECT_EQ(none["device_count"], 0);
    EXPECT_EQ(none["input_devices"], core::json::array());

    // A host without any device answers the same.
    auto host = std::make_shared<recording::ScriptedCaptureHost>();
    RunningApi with_host(context(RecorderControl{nullptr, nullptr, host, nullptr, {}}));
    auto empty_host = body_of(with_host.get("/api/debug/audio"));
    EXPECT_TRUE(empty_host["default_input_device"].is_null());
    EXPECT_EQ(empty_host["device_count"], 0);
    EXPECT_EQ(empty_host["input_devices"], core::json::array());

    auto mic = std::make_shared<recording::ScriptedDevice>("Built-in Mic", 48000, 2, std::vector<float>{});
    auto broken = std::make_shared<recording::ScriptedDevice>("Broken", 16000, 1, std::vector<float>{});
    broken->set_config_error("no config");
    auto usb = std::make_shared<recording::ScriptedDevice>("USB Mic", 16000, 1, std::vector<float>{});
    host->add_device(mic);
    host->add_device(broken);
    host->add_device(usb);
    state->recorder->set_live_input_level(0.004);
    state->recorder->set_live_noise_floor(0.002);

    Reply r = with_host.get("/api/debug/audio");
    EXPECT_EQ(r.header("cache-control"), "no-store, no-cache, must-revalidate, max-age=0");
    EXPECT_EQ(
        r.body,
        R"({"default_input_device":"Built-in Mic","device_count":2,"input_devices":[{"channels":2,"name":"Built-in Mic"},)"
        R"({"channels":1,"name":"USB Mic"}],"live_input_level":0.004,"live_noise_floor":0.002,"live_snr":2.0,)"
        R"("state":"idle","thread_alive":false})");

    // A default device whose name cannot be read shows as an empty name.
    mic->set_name_error(true);
    EXPECT_EQ(body_of(with_host.get("/api/debug/audio"))["default_input_device"], "");
}

TEST_F(RecorderRoutesTest, StorageDiagnosticsOnAnEmptyAndOnAFilledDatabase) {
    RunningApi api(context());
    auto empty = core::ordered_json::parse(api.get("/api/debug/storage").body);
    std::vector<std::string> keys;
    for (auto& [k, v] : empty.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"data_root", "legacy_data_root", "db_path", "recorder_save_dir",
                                              "data_root_exists", "legacy_root_exists", "db_exists", "volume_rows",
                                              "session_rows", "latest_volume_file_path", "latest_volume_file_resolved",
                                              "latest_volume_file_exists"}));
    EXPECT_EQ(empty["data_root"], data().string());
    EXPECT_EQ(empty["recorder_save_dir"], (data() / "recordings").string());
    EXPECT_EQ(empty["db_exists"], true);
    EXPECT_EQ(empty["legacy_root_exists"], false);
    EXPECT_EQ(empty["volume_rows"], 0);
    EXPECT_EQ(empty["session_rows"], 0);
    EXPECT_TRUE(empty["latest_volume_file_path"].is_null());
    EXPECT_TRUE(empty["latest_volume_file_resolved"].is_null());
    EXPECT_EQ(empty["latest_volume_file_exists"], false);

    // The newest row with a path names an m4a whose WAV is what exists.
    auto db = core::open_db(root());
    std::vector<std::int16_t> pcm(1600, 0);
    ASSERT_TRUE(recording::write_wav_file(data() / "recordings" / "b.wav", pcm, 16000));
    ASSERT_TRUE(core::insert_volume_row(*db, 100.0, 0.1, true, std::string("/gone/a.m4a")));
    ASSERT_TRUE(core::insert_volume_row(*db, 200.0, 0.1, true, std::string("/gone/b.m4a")));
    ASSERT_TRUE(core::insert_volume_row(*db, 300.0, 0.1, false, std::nullopt));
    ASSERT_TRUE(core::insert_session(*db, "s", 1, 2));
    auto filled = body_of(api.get("/api/debug/storage"));
    EXPECT_EQ(filled["volume_rows"], 3);
    EXPECT_EQ(filled["session_rows"], 1);
    EXPECT_EQ(filled["latest_volume_file_path"], "/gone/b.m4a");
    EXPECT_EQ(filled["latest_volume_file_resolved"], fs::canonical(data() / "recordings" / "b.wav").string());
    EXPECT_EQ(filled["latest_volume_file_exists"], true);
}

}  // namespace
}  // namespace kestan::api
