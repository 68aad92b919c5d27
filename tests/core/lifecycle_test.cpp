#include "core/lifecycle.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include "support/temp_env.hpp"

namespace kestan::core {
namespace {

using kestan::testing::read_text;
using kestan::testing::write_text;
using namespace std::chrono_literals;

class LifecycleTest : public kestan::testing::TempEnvTest {
protected:
    void SetUp() override {
        TempEnvTest::SetUp();
        dirs = std::make_unique<FixedAppDirs>(app_dir());
    }
    fs::path file() const { return app_dir() / "app-lifecycle.json"; }
    std::unique_ptr<FixedAppDirs> dirs;
    // 2026-12-15T20:52:10.123Z
    platform::ManualClock clock{std::chrono::system_clock::time_point(1'797'367'930'123ms)};
};

struct RecordingSink final : AnalyticsSink {
    std::expected<void, std::string> post_event(const json& e) override {
        events.push_back(e);
        if (fail) return std::unexpected("connection refused");
        return {};
    }
    std::vector<json> events;
    bool fail = false;
};

TEST_F(LifecycleTest, FirstStartWritesAnUncleanRecordWithoutPreviousRun) {
    auto r = start_run_record(*dirs, clock);
    ASSERT_TRUE(r) << r.error();
    EXPECT_FALSE(r->previous);
    std::string pid = std::to_string(::getpid());
    EXPECT_EQ(r->state.run_id, "run-1797367930123-" + pid);
    EXPECT_EQ(read_text(file()),
              "{\n"
              "  \"run_id\": \"run-1797367930123-" +
                  pid +
                  "\",\n"
                  "  \"started_at\": \"2026-12-15T20:52:10.123Z\",\n"
                  "  \"app_version\": \"1.1.4\",\n"
                  "  \"clean_exit\": false\n"
                  "}");
}

TEST_F(LifecycleTest, CleanThenUncleanRunAcrossStarts) {
    // Run 1 ends cleanly: the next start finds no previous run.
    auto first = start_run_record(*dirs, clock);
    ASSERT_TRUE(first);
    clock.advance(5s);
    mark_clean_exit(*dirs, clock);
    auto marked = read_lifecycle_state(file());
    ASSERT_TRUE(marked);
    EXPECT_TRUE(marked->clean_exit);
    EXPECT_EQ(marked->exited_at, "2026-12-15T20:52:15.123Z");
    EXPECT_EQ(marked->run_id, first->state.run_id);

    clock.advance(60s);
    auto second = start_run_record(*dirs, clock);
    ASSERT_TRUE(second);
    EXPECT_FALSE(second->previous);
    EXPECT_FALSE(read_lifecycle_state(file())->exited_at);

    // Run 2 is killed: the third start reports it.
    clock.advance(60s);
    auto third = start_run_record(*dirs, clock);
    ASSERT_TRUE(third);
    ASSERT_TRUE(third->previous);
    EXPECT_EQ(*third->previous, (PreviousRun{second->state.run_id, "2026-12-15T20:53:15.123Z", "1.1.4"}));

    RecordingSink sink;
    report_lifecycle_events(sink, third->state, third->previous, clock);
    ASSERT_EQ(sink.events.size(), 2u);
    EXPECT_EQ(dump_compact(sink.events[0]),
              "{\"app_version\":\"1.1.4\",\"event_id\":\"desktop_previous_exit_unclean-" + second->state.run_id +
                  "\",\"event_name\":\"desktop_previous_exit_unclean\",\"event_time\":\"2026-12-15T20:54:15.123Z\","
                  "\"platform\":\"desktop\",\"props\":{\"previous_app_version\":\"1.1.4\",\"previous_run_id\":\"" +
                  second->state.run_id +
                  "\",\"previous_started_at\":\"2026-12-15T20:53:15.123Z\",\"reason\":\"unclean_exit_detected_on_"
                  "next_launch\"},\"session_id\":\"" +
                  third->state.run_id + "\",\"user_id\":null}");
    EXPECT_EQ(sink.events[1]["event_id"], "desktop_app_opened-" + third->state.run_id);
    EXPECT_EQ(sink.events[1]["props"], (json{{"run_id", third->state.run_id},
                                             {"source", "desktop_startup"},
                                             {"started_at", "2026-12-15T20:54:15.123Z"}}));
}

TEST_F(LifecycleTest, UnreadableRecordsCountAsNone) {
    const std::pair<const char*, const char*> cases[] = {
        {"invalid", "{not json"},
        {"array", "[]"},
        {"no version", R"({"run_id":"r","started_at":"s","clean_exit":false})"},
        {"clean_exit text", R"({"run_id":"r","started_at":"s","app_version":"1","clean_exit":"false"})"},
        {"exited_at number", R"({"run_id":"r","started_at":"s","app_version":"1","clean_exit":false,"exited_at":5})"},
    };
    for (const auto& [name, text] : cases) {
        SCOPED_TRACE(name);
        write_text(file(), text);
        EXPECT_FALSE(read_lifecycle_state(file()));
        auto r = start_run_record(*dirs, clock);
        ASSERT_TRUE(r);
        EXPECT_FALSE(r->previous);
    }
    write_text(file(),
               R"({"run_id":"r","started_at":"s","app_version":"1","clean_exit":false,"exited_at":null,"x":1})");
    auto ok = read_lifecycle_state(file());
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->run_id, "r");
    EXPECT_FALSE(ok->exited_at);
}

TEST_F(LifecycleTest, MarkWithoutRecordPrintsAndWritesNothing) {
    ::testing::internal::CaptureStderr();
    mark_clean_exit(*dirs, clock);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "[kestan] failed to mark lifecycle clean exit: missing lifecycle state\n");
    EXPECT_FALSE(fs::exists(file()));
}

TEST_F(LifecycleTest, StartFailsWhenTheRecordCannotBeWritten) {
    fs::create_directories(app_dir() / "app-lifecycle.json" / "sub");  // a folder in the file's place
    EXPECT_FALSE(start_run_record(*dirs, clock));
    FixedAppDirs nowhere(data() / "file-not-folder" / "x");
    write_text(data() / "file-not-folder", "");
    EXPECT_FALSE(start_run_record(nowhere, clock));
}

TEST_F(LifecycleTest, FailedEventsPrintAndTheNextIsStillSent) {
    RecordingSink sink;
    sink.fail = true;
    LifecycleState cur{"run-2-1", "t", "1.1.4", false, std::nullopt};
    ::testing::internal::CaptureStderr();
    report_lifecycle_events(sink, cur, PreviousRun{"run-1-1", "t0", "1.1.3"}, clock);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "[kestan] lifecycle analytics failed: connection refused\n"
              "[kestan] lifecycle analytics failed: connection refused\n");
    ASSERT_EQ(sink.events.size(), 2u);
    EXPECT_EQ(sink.events[0]["session_id"], "run-2-1");
    EXPECT_EQ(sink.events[0]["event_id"], "desktop_previous_exit_unclean-run-1-1");
}

TEST(LifecycleUrl, TrailingSlashesAreRemoved) {
    EXPECT_EQ(lifecycle_analytics_url("https://ai.example/"), "https://ai.example/api/v1/analytics/track");
    EXPECT_EQ(lifecycle_analytics_url("http://127.0.0.1:9//"), "http://127.0.0.1:9/api/v1/analytics/track");
    EXPECT_EQ(lifecycle_analytics_url("http://h/base"), "http://h/base/api/v1/analytics/track");
}

TEST(RunId, ClockBeforeEpochGivesZero) {
    platform::ManualClock before(std::chrono::system_clock::time_point(-5s));
    EXPECT_EQ(make_run_id(before, 42), "run-0-42");
}

}  // namespace
}  // namespace kestan::core
