#include "core/settings.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "support/temp_env.hpp"

namespace kestan::core {
namespace {

using kestan::testing::read_text;
using kestan::testing::write_text;

class SettingsTest : public kestan::testing::TempEnvTest {
protected:
    fs::path file() const { return data() / "recorder_settings.json"; }
};

TEST_F(SettingsTest, StartupNormalisation) {
    struct Case {
        const char* name;
        std::optional<std::string> content;  // none: no file
        double min, max;
        double low, medium, high;
        const char* sensitivity;
        bool guard;
    };
    const Case cases[] = {
        {"no file", std::nullopt, 10, 120, 5, 3, 2, "medium", false},
        {"array", "[1,2]", 10, 120, 5, 3, 2, "medium", false},
        {"invalid json", "{not json", 10, 120, 5, 3, 2, "medium", false},
        {"min only", R"({"silence_stop_min_sec":60})", 10, 120, 5, 3, 2, "medium", false},
        {"clamped and ordered", R"({"silence_stop_min_sec":150,"silence_stop_max_sec":5})", 10, 120, 5, 3, 2, "medium",
         false},
        {"swapped", R"({"silence_stop_min_sec":90,"silence_stop_max_sec":30})", 30, 90, 5, 3, 2, "medium", false},
        {"legacy single", R"({"silence_stop_sec":5,"silence_stop_max_sec":50})", 10, 10, 5, 3, 2, "medium", false},
        {"legacy ignored when pair complete",
         R"({"silence_stop_sec":40,"silence_stop_min_sec":20,"silence_stop_max_sec":30})", 20, 30, 5, 3, 2, "medium",
         false},
        {"ratios clamped and sorted", R"({"sensitivity_ratios":{"low":1.0,"medium":50,"high":4}})", 10, 120, 20, 4, 1.2,
         "medium", false},
        {"string ratio member", R"({"sensitivity_ratios":{"low":"9","medium":3,"high":2}})", 10, 120, 5, 3, 2, "medium",
         false},
        {"ratios not object", R"({"sensitivity_ratios":[1,2,3]})", 10, 120, 5, 3, 2, "medium", false},
        {"sensitivity exact", R"({"sensitivity":"low","voice_guard_enabled":true})", 10, 120, 5, 3, 2, "low", true},
        {"sensitivity case", R"({"sensitivity":"High","voice_guard_enabled":"yes"})", 10, 120, 5, 3, 2, "medium",
         false},
        {"damaged after whole members",
         R"({"sensitivity":"low","silence_stop_max_sec":90,"silence_stop_min_sec":30,"voice_guard_enabled":tr)", 30, 90,
         5, 3, 2, "low", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(file());
        if (c.content) write_text(file(), *c.content);
        auto s = normalize_recorder_settings(root());
        EXPECT_DOUBLE_EQ(s.silence_stop_min_sec, c.min);
        EXPECT_DOUBLE_EQ(s.silence_stop_max_sec, c.max);
        EXPECT_DOUBLE_EQ(s.sensitivity_ratios.at("low"), c.low);
        EXPECT_DOUBLE_EQ(s.sensitivity_ratios.at("medium"), c.medium);
        EXPECT_DOUBLE_EQ(s.sensitivity_ratios.at("high"), c.high);
        EXPECT_EQ(s.sensitivity_ratios.size(), 3u);
        EXPECT_EQ(s.sensitivity, c.sensitivity);
        EXPECT_EQ(s.voice_guard_enabled, c.guard);
        // Without the older key nothing is written back.
        if (c.content) {
            EXPECT_EQ(read_text(file()), *c.content);
        } else {
            EXPECT_FALSE(fs::exists(file()));
        }
    }
}

TEST_F(SettingsTest, LegacyThresholdKeyIsReplacedByRatiosKeepingOtherKeys) {
    write_text(file(), R"({"zzz":{"b":1,"a":2},"sensitivity_thresholds":{"low":0.1},"hotwords":["x"]})");
    auto s = normalize_recorder_settings(root());
    EXPECT_DOUBLE_EQ(s.sensitivity_ratios.at("low"), 5.0);
    EXPECT_EQ(read_text(file()),
              "{\n"
              "  \"hotwords\": [\n"
              "    \"x\"\n"
              "  ],\n"
              "  \"sensitivity_ratios\": {\n"
              "    \"high\": 2.0,\n"
              "    \"low\": 5.0,\n"
              "    \"medium\": 3.0\n"
              "  },\n"
              "  \"zzz\": {\n"
              "    \"a\": 2,\n"
              "    \"b\": 1\n"
              "  }\n"
              "}\n");
}

TEST_F(SettingsTest, BuildingLiveSettingsCreatesTheRecordingsFolder) {
    StartupSettings s;
    s.silence_stop_min_sec = 90;
    s.silence_stop_max_sec = 30;
    s.sensitivity_ratios = default_sensitivity_ratios();
    auto r = build_recorder_settings(root(), s);
    EXPECT_EQ(r.save_dir, data() / "recordings");
    EXPECT_TRUE(fs::is_directory(r.save_dir));
    EXPECT_DOUBLE_EQ(r.silence_stop_min_sec, 30);
    EXPECT_DOUBLE_EQ(r.silence_stop_max_sec, 90);
    EXPECT_DOUBLE_EQ(r.header_refresh_sec, 10.0);
    EXPECT_DOUBLE_EQ(r.onset_sec, 2.0);
}

TEST_F(SettingsTest, RetentionDays) {
    struct Case {
        const char* value;
        std::int64_t days;
    };
    const Case cases[] = {{"7.9", 7}, {"-5", 3}, {"100000", 3650}, {"\"30\"", 15},  {"null", 15},
                          {"30", 30}, {"2", 3},  {"-0.5", 3},      {"1e300", 3650}, {"18446744073709551615", 3650}};
    for (const auto& c : cases) {
        write_text(file(), std::string(R"({"recording_retention_days":)") + c.value + "}");
        EXPECT_EQ(load_retention_days(root()), c.days) << c.value;
    }
    fs::remove(file());
    EXPECT_EQ(load_retention_days(root()), 15);
}

// A settings file that cannot be read is said at start-up, never written over (a write keeps it
// aside as .damaged), and gives no retention period a cleanup may act on until it is written
// again. What stands whole before the damage is kept, so the first write keeps a period that
// stood there.
TEST_F(SettingsTest, ADamagedFileIsNamedKeptAsideAndWhatStandsBeforeTheDamageIsKept) {
    struct Case {
        std::string text;
        json kept;                                    // what the program reads of it
        std::optional<std::int64_t> period_on_write;  // the cleanup's period after the first write
    };
    const Case cases[] = {
        {R"({"recording_retention_days": 30, "sensitivity": "lo)", {{"recording_retention_days", 30}}, 30},
        {R"({"recording_retention_days": 30, garbage)", {{"recording_retention_days", 30}}, 30},
        {R"({"sensitivity": "high", "recording_retention_days": 3)", {{"sensitivity", "high"}}, std::nullopt},
        {R"({"recording_retention_days": 30, "hotwords": ["a", )", {{"recording_retention_days", 30}}, 30},
        {"[30]", json::object(), std::nullopt},
        {"", json::object(), std::nullopt},
    };
    fs::create_directories(data());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        for (const auto& e : fs::directory_iterator(data())) fs::remove_all(e.path());
        write_text(file(), c.text);

        ::testing::internal::CaptureStderr();
        StartupSettings st = normalize_recorder_settings(root());
        std::string err = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(st.sensitivity, c.kept.value("sensitivity", "medium"));
        EXPECT_NE(err.find("[kestan] " + file().string() + " cannot be read ("), std::string::npos) << err;
        EXPECT_NE(err.find("no recording is moved to Trash"), std::string::npos) << err;
        EXPECT_EQ(read_text(file()), c.text);
        EXPECT_EQ(load_recorder_settings(root()), c.kept);
        // The dialog shows a period that still stands, and says when none does.
        auto shown = read_retention_period(root());
        EXPECT_EQ(shown.days, c.kept.value("recording_retention_days", 15));
        EXPECT_EQ(shown.unreadable.has_value(), !c.kept.contains("recording_retention_days"));
        auto days = stored_retention_days(root());
        ASSERT_FALSE(days.has_value());
        EXPECT_NE(days.error().find(file().string()), std::string::npos) << days.error();

        // A toggle writes a new file with what was kept; the damaged one stays beside it.
        ::testing::internal::CaptureStderr();
        ASSERT_TRUE(save_voice_guard_enabled(root(), true).has_value());
        err = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(read_text(fs::path(file().string() + ".damaged")), c.text);
        EXPECT_NE(err.find("kept as " + file().string() + ".damaged"), std::string::npos) << err;
        json written = c.kept;
        written["voice_guard_enabled"] = true;
        EXPECT_EQ(load_recorder_settings(root()), written);
        if (c.period_on_write) {
            EXPECT_EQ(stored_retention_days(root()).value_or(-1), *c.period_on_write);
        } else {
            EXPECT_FALSE(stored_retention_days(root()).has_value());
            EXPECT_TRUE(read_retention_period(root()).unreadable.has_value());
        }

        // Once the user sets it, passes act on it again; a second damaged file goes beside the first.
        ASSERT_TRUE(update_recorder_settings(root(), [](json& s) { s["recording_retention_days"] = 40; }).has_value());
        EXPECT_EQ(stored_retention_days(root()).value_or(-1), 40);
        EXPECT_FALSE(read_retention_period(root()).unreadable.has_value());
        write_text(file(), "{");
        ASSERT_TRUE(save_recorder_settings(root(), json{{"recording_retention_days", 50}}).has_value());
        EXPECT_EQ(read_text(fs::path(file().string() + ".damaged.2")), "{");
        EXPECT_EQ(stored_retention_days(root()).value_or(-1), 50);
    }
    // No file at all, or a readable one without the key: the default, as before.
    for (const auto& e : fs::directory_iterator(data())) fs::remove_all(e.path());
    EXPECT_EQ(stored_retention_days(root()).value(), 15);
    write_text(file(), "{}");
    EXPECT_EQ(stored_retention_days(root()).value(), 15);
    EXPECT_FALSE(read_retention_period(root()).unreadable.has_value());
}

// A settings file nested a hundred thousand levels deep (damaged, or whole JSON) is a damaged
// file like any other: the start goes on with what stands before the deep member, the file is
// kept aside at the next write, and nothing recurses once per level on the way.
TEST_F(SettingsTest, AFileNestedTooDeepIsDamagedAndWhatStandsBeforeItIsKept) {
    const std::string deep = std::string(100'000, '[') + std::string(100'000, ']');
    struct Case {
        const char* name;
        std::string text;
        json kept;
    };
    const Case cases[] = {
        {"its first member, cut short", "{\"a\": " + std::string(100'000, '['), json::object()},
        {"its first member, whole", "{\"a\": " + deep + ", \"sensitivity\": \"high\"}", json::object()},
        {"after whole members",
         "{\"sensitivity\": \"high\", \"recording_retention_days\": 30, \"a\": " + deep + "}",
         {{"sensitivity", "high"}, {"recording_retention_days", 30}}},
    };
    fs::create_directories(data());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (const auto& e : fs::directory_iterator(data())) fs::remove_all(e.path());
        write_text(file(), c.text);

        ::testing::internal::CaptureStderr();
        StartupSettings st = normalize_recorder_settings(root());
        std::string err = ::testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find(file().string() + " cannot be read ("), std::string::npos) << err;
        EXPECT_EQ(st.sensitivity, c.kept.value("sensitivity", "medium"));
        EXPECT_EQ(load_recorder_settings(root()), c.kept);
        EXPECT_FALSE(stored_retention_days(root()).has_value());

        ::testing::internal::CaptureStderr();
        ASSERT_TRUE(save_voice_guard_enabled(root(), true).has_value());
        err = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(read_text(fs::path(file().string() + ".damaged")), c.text);
        json written = c.kept;
        written["voice_guard_enabled"] = true;
        EXPECT_EQ(load_recorder_settings(root()), written);
    }
    // A file that is whole JSON says what is wrong with it.
    write_text(file(), "{\"a\": " + deep + "}");
    ::testing::internal::CaptureStderr();
    (void)normalize_recorder_settings(root());
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("cannot be read (nested deeper than 128 levels)"), std::string::npos) << err;
}

// A stored period that is not a number is said at start-up as a damaged file is, and no
// cleanup acts on the default in its place until the period is set again.
TEST_F(SettingsTest, ARetentionPeriodOfTheWrongTypeIsNamedAndGivesNoPeriod) {
    for (const char* value : {R"("thirty")", R"("30")", "null", "[30]", R"({"days":30})", "true"}) {
        SCOPED_TRACE(value);
        write_text(file(), std::string(R"({"hotwords": ["x"], "recording_retention_days": )") + value + "}");
        ::testing::internal::CaptureStderr();
        (void)normalize_recorder_settings(root());
        const std::string err = ::testing::internal::GetCapturedStderr();
        const std::string named = "recording_retention_days in " + file().string() + " is not a number but " +
                                  dump_compact(json::parse(value));
        EXPECT_NE(err.find("[kestan] " + named), std::string::npos) << err;
        EXPECT_NE(err.find("no recording is moved to Trash until the retention period is saved again"),
                  std::string::npos)
            << err;
        auto shown = read_retention_period(root());
        EXPECT_EQ(shown.days, 15);
        EXPECT_EQ(shown.unreadable.value_or(""), named);
        auto days = stored_retention_days(root());
        ASSERT_FALSE(days.has_value());
        EXPECT_EQ(days.error(), named);

        // Another key's write keeps the value as it is; setting the period mends it.
        ASSERT_TRUE(save_voice_guard_enabled(root(), true).has_value());
        EXPECT_FALSE(stored_retention_days(root()).has_value());
        ASSERT_TRUE(update_recorder_settings(root(), [](json& s) { s["recording_retention_days"] = 30; }).has_value());
        EXPECT_EQ(stored_retention_days(root()).value_or(-1), 30);
        ::testing::internal::CaptureStderr();
        (void)normalize_recorder_settings(root());
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    }
}

TEST_F(SettingsTest, Hotwords) {
    write_text(file(), R"({"hotwords":["  a  ","",5,"b","\u3000"]})");
    EXPECT_EQ(load_hotwords(root()), (std::vector<std::string>{"a", "b"}));
    write_text(file(), R"({"hotwords":"a,b"})");
    EXPECT_TRUE(load_hotwords(root()).empty());
    EXPECT_EQ(next_trimmed_hotword_text("  词 "), "词");
    EXPECT_EQ(next_trimmed_hotword_text(" "), std::nullopt);
}

TEST_F(SettingsTest, SilenceClampAndRatioNormalisation) {
    EXPECT_EQ(clamp_silence_range(150, 5), std::make_pair(10.0, 120.0));
    EXPECT_EQ(clamp_silence_range(90, 30), std::make_pair(30.0, 90.0));
    auto r = normalize_sensitivity_ratios({{"medium", 25}, {"other", 1}});
    EXPECT_EQ(r, (SensitivityRatios{{"low", 20.0}, {"medium", 5.0}, {"high", 2.0}}));
}

TEST_F(SettingsTest, VoiceGuardSaveWritesFileFormat) {
    ASSERT_TRUE(save_voice_guard_enabled(root(), true).has_value());
    EXPECT_EQ(read_text(file()), "{\n  \"voice_guard_enabled\": true\n}\n");
}

TEST_F(SettingsTest, ConcurrentWritersOfDistinctKeysLoseNothing) {
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([this, t] {
            for (int i = 0; i < 20; ++i) {
                (void)update_recorder_settings(root(), [&](json& s) { s["k" + std::to_string(t)] = i; });
            }
        });
    }
    for (auto& th : threads) th.join();
    json s = load_recorder_settings(root());
    for (int t = 0; t < 8; ++t) EXPECT_EQ(s.value("k" + std::to_string(t), -1), 19);
}

TEST_F(SettingsTest, UnwritableSettingsReportTheError) {
    fs::create_directories(file());  // a folder where the file should be
    EXPECT_FALSE(save_recorder_settings(root(), json{{"a", 1}}).has_value());
}

class UiPrefsTest : public kestan::testing::TempEnvTest {
protected:
    fs::path prefs() const { return app_dir() / "ui-prefs.json"; }
};

TEST_F(UiPrefsTest, Language) {
    FixedAppDirs app(app_dir());
    struct Case {
        std::optional<std::string> prefs;  // none: no file
        std::optional<std::string> lang_env;
        UiLanguage expected;
    };
    const Case cases[] = {
        {R"({"language":"  ZH-TW "})", "en_US.UTF-8", UiLanguage::Zh},
        {R"({"language":"zh"})", std::nullopt, UiLanguage::Zh},
        {R"({"language":"zh_cn"})", "zh_CN.UTF-8", UiLanguage::En},
        {R"({"language":"ar-EG"})", std::nullopt, UiLanguage::Ar},
        {R"({"language":"arabic"})", "ar_EG.UTF-8", UiLanguage::En},
        {R"({"language":""})", "zh_CN.UTF-8", UiLanguage::En},
        {R"({"language":5})", "ar_EG.UTF-8", UiLanguage::Ar},
        {std::nullopt, "ar_EG.UTF-8", UiLanguage::Ar},
        {std::nullopt, "ZH_tw", UiLanguage::Zh},
        {std::nullopt, std::nullopt, UiLanguage::En},
        {"not json", "zh_CN.UTF-8", UiLanguage::Zh},
    };
    for (const auto& c : cases) {
        fs::remove(prefs());
        if (c.prefs) write_text(prefs(), *c.prefs);
        c.lang_env ? env_.set("LANG", *c.lang_env) : env_.unset("LANG");
        EXPECT_EQ(ui_language(app), c.expected) << c.prefs.value_or("(none)") << " " << c.lang_env.value_or("-");
    }
}

TEST_F(UiPrefsTest, UnnamedAppFolderFallsBackToSystemLanguage) {
    write_text(tmp_.path() / "file", "x");
    FixedAppDirs app(tmp_.path() / "file" / "sub");
    env_.set("LANG", "ar_SA");
    EXPECT_EQ(ui_language(app), UiLanguage::Ar);
    EXPECT_FALSE(save_ui_prefs_patch(app, json{{"a", 1}}).has_value());
}

TEST_F(UiPrefsTest, PatchMergesKeysAndWritesWithoutFinalNewline) {
    FixedAppDirs app(app_dir());
    write_text(prefs(), R"({"theme":"blue","skipVersion":"1.0.0","userEmail":"u@x"})");
    ASSERT_TRUE(save_ui_prefs_patch(app, json{{"theme", "dark"}, {"language", "en"}, {"timeWindow", nullptr}}));
    EXPECT_EQ(read_text(prefs()),
              "{\n"
              "  \"language\": \"en\",\n"
              "  \"skipVersion\": \"1.0.0\",\n"
              "  \"theme\": \"dark\",\n"
              "  \"timeWindow\": null,\n"
              "  \"userEmail\": \"u@x\"\n"
              "}");
    EXPECT_STREQ(ui_language_code(UiLanguage::Zh), "zh-CN");
    EXPECT_STREQ(ui_language_code(UiLanguage::Ar), "ar");
}

}  // namespace
}  // namespace kestan::core
