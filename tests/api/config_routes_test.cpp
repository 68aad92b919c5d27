// The recorder configuration update over real HTTP: live settings, the settings file, the
// retention cleanup thread and the answer when the file cannot be written.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "api/recorder_routes.hpp"
#include "api_test_client.hpp"
#include "core/db.hpp"
#include "core/settings.hpp"
#include "recording/retention.hpp"
#include "support/temp_env.hpp"

namespace kestan::api {
namespace {

using namespace std::chrono_literals;
using testing::Reply;
using testing::RunningApi;
namespace fs = std::filesystem;

class ConfigRoutesTest : public kestan::testing::TempEnvTest {
protected:
    void SetUp() override {
        TempEnvTest::SetUp();
        ASSERT_TRUE(core::prepare_database(root()).has_value());
        core::RecorderSettings settings;
        settings.save_dir = data() / "recordings";
        settings.sensitivity_ratios = core::default_sensitivity_ratios();
        state = make_app_state("release", std::make_shared<recording::RecorderHandle>(settings), 0, false);
        control = RecorderControl{nullptr,
                                  nullptr,
                                  nullptr,
                                  [this](std::uint32_t days) {
                                      std::lock_guard g(mu);
                                      cleanups.push_back(days);
                                  },
                                  {}};
    }

    ApiContext context() {
        ApiContext ctx;
        ctx.data_root = root();
        ctx.state = state;
        ctx.recorder_control = control;
        return ctx;
    }
    fs::path settings_file() const { return data() / "recorder_settings.json"; }
    std::vector<std::uint32_t> cleanup_runs() {
        std::lock_guard g(mu);
        return cleanups;
    }

    AppStateHandle state;
    RecorderControl control;
    std::mutex mu;
    std::vector<std::uint32_t> cleanups;
};

TEST_F(ConfigRoutesTest, SilenceWindowIsClampedOrderedAndReachesLiveSettingsAndFile) {
    struct Case {
        double cur_min, cur_max;
        const char* body;
        double min, max;
    };
    const Case cases[] = {
        {30, 90, R"({"silence_stop_min_sec": 5})", 10, 90},
        {30, 90, R"({"silence_stop_min_sec": 150, "silence_stop_max_sec": 20})", 20, 120},
        {60, 90, R"({"silence_stop_max_sec": 5})", 10, 60},
        {30, 90, R"({"silence_stop_min_sec": 45.5, "silence_stop_max_sec": 100})", 45.5, 100},
    };
    RunningApi api(context());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        state->recorder->set_silence_range(c.cur_min, c.cur_max);
        Reply r = api.post_json("/api/config", c.body);
        ASSERT_EQ(r.body, R"({"status":"ok"})");
        auto live = state->recorder->settings_snapshot();
        EXPECT_DOUBLE_EQ(live.silence_stop_min_sec, c.min);
        EXPECT_DOUBLE_EQ(live.silence_stop_max_sec, c.max);
        auto file = core::load_recorder_settings(root());
        EXPECT_DOUBLE_EQ(file["silence_stop_min_sec"].get<double>(), c.min);
        EXPECT_DOUBLE_EQ(file["silence_stop_max_sec"].get<double>(), c.max);
        // The read route shows the change at once.
        auto cfg = core::json::parse(api.get("/api/config").body);
        EXPECT_DOUBLE_EQ(cfg["silence_stop_min_sec"].get<double>(), c.min);
    }
    EXPECT_TRUE(cleanup_runs().empty());
}

TEST_F(ConfigRoutesTest, SensitivityLevelAndRatiosAreNormalisedAndTheLegacyKeyGoes) {
    kestan::testing::write_text(
        settings_file(), R"({"hotwords": ["x"], "sensitivity_thresholds": {"low": 1}, "voice_guard_enabled": true})");
    RunningApi api(context());

    struct LevelCase {
        const char* given;
        const char* stored;
    };
    for (const LevelCase& c : {LevelCase{"HIGH", "high"}, LevelCase{" high", "medium"}, LevelCase{"extreme", "medium"},
                               LevelCase{"Low", "low"}}) {
        ASSERT_EQ(api.post_json("/api/config", core::json{{"sensitivity", c.given}}.dump()).status, 200u);
        EXPECT_EQ(core::load_recorder_settings(root())["sensitivity"], c.stored) << c.given;
        EXPECT_EQ(state->recorder->settings_snapshot().sensitivity, c.stored) << c.given;
    }
    // Updates of other fields keep the legacy key.
    ASSERT_EQ(api.post_json("/api/config", R"({"silence_stop_min_sec": 20, "recording_retention_days": 30})").status,
              200u);
    EXPECT_TRUE(core::load_recorder_settings(root()).contains("sensitivity_thresholds"));

    ASSERT_EQ(api.post_json("/api/config", R"({"sensitivity_ratios": {"low": 1, "medium": 30, "high": 4}})").status,
              200u);
    auto file = core::load_recorder_settings(root());
    EXPECT_FALSE(file.contains("sensitivity_thresholds"));
    EXPECT_EQ(file["sensitivity_ratios"], (core::json{{"low", 20.0}, {"medium", 4.0}, {"high", 1.2}}));
    EXPECT_EQ(file["hotwords"], core::json::array({"x"}));
    EXPECT_EQ(file["voice_guard_enabled"], true);
    EXPECT_EQ(state->recorder->settings_snapshot().sensitivity_ratios,
              (core::SensitivityRatios{{"low", 20.0}, {"medium", 4.0}, {"high", 1.2}}));
    EXPECT_EQ(core::json::parse(api.get("/api/config").body)["sensitivity_ratios"].dump(),
              R"({"high":1.2,"low":20.0,"medium":4.0})");
}

TEST_F(ConfigRoutesTest, RetentionIsClampedStoredAndEachRequestStartsOneCleanup) {
    RunningApi api(context());
    struct Case {
        const char* body;
        std::uint32_t stored;
    };
    for (const Case& c :
         {Case{R"({"recording_retention_days": 1})", 3}, Case{R"({"recording_retention_days": 10000})", 3650},
          Case{R"({"recording_retention_days": 3650})", 3650}}) {
        ASSERT_EQ(api.post_json("/api/config", c.body).body, R"({"status":"ok"})");
        EXPECT_EQ(core::load_recorder_settings(root())["recording_retention_days"], c.stored) << c.body;
    }
    // The same value twice still runs the cleanup twice.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (cleanup_runs().size() < 3 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(2ms);
    auto runs = cleanup_runs();
    std::sort(runs.begin(), runs.end());
    EXPECT_EQ(runs, (std::vector<std::uint32_t>{3, 3650, 3650}));

    // Wrong shapes never reach the handler.
    Reply neg = api.post_json("/api/config", R"({"recording_retention_days": -1})");
    EXPECT_EQ(neg.status, 422u);
    EXPECT_NE(neg.body.find("recording_retention_days"), std::string::npos) << neg.body;
    Reply list = api.post_json("/api/config", "[1]");
    EXPECT_EQ(list.status, 422u);
    EXPECT_NE(list.body.find("struct ConfigUpdate"), std::string::npos) << list.body;
    Reply ratios = api.post_json("/api/config", R"({"sensitivity_ratios": {"low": 1}})");
    EXPECT_EQ(ratios.status, 422u);
    EXPECT_NE(ratios.body.find("struct SensitivityRatiosPayload"), std::string::npos) << ratios.body;
}

TEST_F(ConfigRoutesTest, TheCleanupRunsOnItsOwnThreadAfterTheAnswer) {
    // An expired fragment that the real cleanup moves into the trash.
    fs::create_directories(data() / "recordings");
    const fs::path old = data() / "recordings" / "rec_old.wav";
    kestan::testing::write_text(old, "RIFF");
    fs::last_write_time(old, fs::file_time_type::clock::now() - std::chrono::hours(24 * 30));

    // The cleanup waits for the gate; the guard opens it whatever happens to the test.
    auto gate = std::make_shared<std::promise<void>>();
    std::shared_future<void> open = gate->get_future().share();
    struct Opener {
        std::shared_ptr<std::promise<void>> g;
        bool done = false;
        void now() {
            if (!done) g->set_value();
            done = true;
        }
        ~Opener() { now(); }
    } opener{gate};
    auto ran = std::make_shared<std::promise<std::thread::id>>();
    control = RecorderControl{nullptr,
                              nullptr,
                              nullptr,
                              [ran, open, data_root = root()](std::uint32_t days) {
                                  open.wait();
                                  recording::run_retention_change_cleanup(data_root, days);
                                  ran->set_value(std::this_thread::get_id());
                              },
                              {}};
    RunningApi api(context());
    // The answer arrives while the cleanup is still held back.
    ASSERT_EQ(api.post_json("/api/config", R"({"recording_retention_days": 7})").body, R"({"status":"ok"})");
    EXPECT_TRUE(fs::exists(old));
    opener.now();
    auto fut = ran->get_future();
    ASSERT_EQ(fut.wait_for(10s), std::future_status::ready);
    EXPECT_NE(fut.get(), std::this_thread::get_id());
    EXPECT_FALSE(fs::exists(old));
    bool trashed = false;
    for (const auto& e : fs::recursive_directory_iterator(data() / "Trash"))
        trashed = trashed || e.path().filename() == "rec_old.wav";
    EXPECT_TRUE(trashed);
}

// A damaged file or a period that is not a number: the read shows the period that still stands
// (or says that none does), and a save of another setting keeps a period that stood.
TEST_F(ConfigRoutesTest, TheReadShowsAPeriodThatStillStandsAndAnotherSaveKeepsIt) {
    struct Case {
        const char* file;
        std::int64_t shown;
        bool unreadable;
        core::json stored_after;  // the period in the file after a silence save; null: none
    };
    const Case cases[] = {
        {R"({"recording_retention_days": 30, garbage)", 30, false, 30},
        {R"({"silence_stop_max_sec": 90, "recording_retention_days": 3)", 15, true, nullptr},
        {R"({"recording_retention_days": "thirty"})", 15, true, "thirty"},
        {R"({"recording_retention_days": 30})", 30, false, 30},
    };
    RunningApi api(context());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        for (const auto& e : fs::directory_iterator(data()))
            if (e.path().filename().string().starts_with("recorder_settings")) fs::remove(e.path());
        kestan::testing::write_text(settings_file(), c.file);
        auto read = [&] { return core::json::parse(api.get("/api/config").body); };
        EXPECT_EQ(read()["recording_retention_days"], c.shown);
        EXPECT_EQ(read()["recording_retention_unreadable"], c.unreadable);

        ASSERT_EQ(api.post_json("/api/config", R"({"silence_stop_min_sec": 20})").body, R"({"status":"ok"})");
        auto file = core::load_recorder_settings(root());
        EXPECT_EQ(file.value("recording_retention_days", core::json()), c.stored_after);
        EXPECT_EQ(read()["recording_retention_days"], c.shown);
        EXPECT_EQ(read()["recording_retention_unreadable"], c.unreadable);
        // The cleanup acts only on a period it can read.
        EXPECT_EQ(core::stored_retention_days(root()).has_value(), !c.unreadable);
    }
    EXPECT_TRUE(cleanup_runs().empty());
}

TEST_F(ConfigRoutesTest, AnEmptyBodyChangesNothingAndWritesNoFile) {
    RunningApi api(context());
    // An existing file keeps its exact bytes (not even rewritten in another layout).
    const std::string odd = R"({"hotwords":["x"],   "recording_retention_days": 30})";
    kestan::testing::write_text(settings_file(), odd);
    EXPECT_EQ(api.post_json("/api/config", "{}").body, R"({"status":"ok"})");
    EXPECT_EQ(kestan::testing::read_text(settings_file()), odd);
    fs::remove(settings_file());

    auto before = state->recorder->settings_snapshot();
    EXPECT_EQ(api.post_json("/api/config", "{}").body, R"({"status":"ok"})");
    EXPECT_FALSE(fs::exists(settings_file()));
    auto after = state->recorder->settings_snapshot();
    EXPECT_EQ(after.silence_stop_min_sec, before.silence_stop_min_sec);
    EXPECT_EQ(after.sensitivity, before.sensitivity);
    EXPECT_TRUE(cleanup_runs().empty());
}

// The answer tells what happened: a change the file did not take is not applied anywhere
// (no live value, no cleanup with the new period), and one it took is answered ok.
TEST_F(ConfigRoutesTest, AFileThatCannotBeWrittenIsAnsweredAsTheErrorAndNothingIsApplied) {
    fs::create_directories(settings_file());  // a folder where the file belongs
    RunningApi api(context());
    const auto before = state->recorder->settings_snapshot();
    const std::string all = R"({"silence_stop_min_sec": 40, "sensitivity": "low", "recording_retention_days": 30,)"
                            R"( "sensitivity_ratios": {"low": 9, "medium": 6, "high": 3}})";
    Reply r = api.post_json("/api/config", all);
    EXPECT_EQ(r.status, 500u);
    auto detail = core::json::parse(r.body)["detail"].get<std::string>();
    EXPECT_FALSE(detail.empty());
    auto live = state->recorder->settings_snapshot();
    EXPECT_DOUBLE_EQ(live.silence_stop_min_sec, before.silence_stop_min_sec);
    EXPECT_DOUBLE_EQ(live.silence_stop_max_sec, before.silence_stop_max_sec);
    EXPECT_EQ(live.sensitivity, before.sensitivity);
    EXPECT_EQ(live.sensitivity_ratios, before.sensitivity_ratios);
    EXPECT_TRUE(cleanup_runs().empty());

    // Once the file can be written, the same change is answered ok and is applied.
    fs::remove(settings_file());
    r = api.post_json("/api/config", all);
    EXPECT_EQ(r.status, 200u) << r.body;
    live = state->recorder->settings_snapshot();
    EXPECT_DOUBLE_EQ(live.silence_stop_min_sec, 40);
    EXPECT_EQ(live.sensitivity, "low");
    EXPECT_DOUBLE_EQ(live.sensitivity_ratios["low"], 9);
    auto file = core::json::parse(kestan::testing::read_text(settings_file()));
    EXPECT_EQ(file["silence_stop_min_sec"], 40.0);
    EXPECT_EQ(file["sensitivity"], "low");
    EXPECT_EQ(file["recording_retention_days"], 30);
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (cleanup_runs().empty() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(2ms);
    EXPECT_EQ(cleanup_runs(), std::vector<std::uint32_t>{30}) << "waited 20 s for the cleanup";
}

}  // namespace
}  // namespace kestan::api
