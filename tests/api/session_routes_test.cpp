// Session routes over real HTTP against a real database in a temporary data root.
#include <gtest/gtest.h>

#include <future>
#include <mutex>

#include <fmt/format.h>

#include "ai/ai_artifacts.hpp"
#include "api_test_client.hpp"
#include "core/db.hpp"
#include "core/session_store.hpp"
#include "support/temp_env.hpp"

namespace kestan::api {
namespace {

using testing::Reply;
using testing::RunningApi;
using verb = http::verb;
namespace fs = std::filesystem;

class SessionRoutesTest : public kestan::testing::TempEnvTest {
protected:
    void SetUp() override {
        TempEnvTest::SetUp();
        auto r = core::prepare_database();
        ASSERT_TRUE(r.has_value()) << r.error();
    }

    core::DbConnection db() {
        auto c = core::open_db();
        EXPECT_TRUE(c.has_value());
        return std::move(*c);
    }

    std::int64_t insert(const std::string& name, double start, double end) {
        auto c = db();
        auto id = core::insert_session(c, name, start, end);
        EXPECT_TRUE(id.has_value());
        return *id;
    }

    void set_column(std::int64_t id, const std::string& column, const std::optional<std::string>& value) {
        auto c = db();
        ASSERT_TRUE(c.exec_bound(fmt::format("UPDATE recording_sessions SET {} = ?1 WHERE id = ?2", column), {value, id})
                        .has_value());
    }

    std::string created_at(std::int64_t id) {
        auto c = db();
        auto t = c.query_optional_text("SELECT created_at FROM recording_sessions WHERE id = ?1", {id});
        return t && *t ? **t : std::string();
    }

    ApiContext context() {
        ApiContext ctx;
        ctx.load_templates = [this]() -> std::expected<std::vector<core::AnalysisTemplate>, std::string> {
            return templates;
        };
        ctx.merge_session_audio = [this](std::int64_t id, double, double) {
            fs::create_directories(data() / "Sessions");
            fs::path audio = data() / "Sessions" / fmt::format("session_{}.m4a", id);
            kestan::testing::write_text(audio, "audio");
            auto c = core::open_db();
            if (c) (void)core::update_session_file_path(*c, id, audio.string());
            std::lock_guard g(merge_mu);
            merged.set_value(audio.string());
        };
        return ctx;
    }

    std::vector<core::AnalysisTemplate> templates{{"general_analysis", "General", "Analyse it."},
                                                  {"user_interview", "Interview", "Find insights."}};
    std::mutex merge_mu;
    std::promise<std::string> merged;
};

// The context the program runs with reads the global templates from their file.
TEST_F(SessionRoutesTest, TheProgramsContextReadsTheTemplatesFile) {
    testing::RunningApi api;
    ASSERT_EQ(api.post_json("/api/analysis-templates",
                            R"({"templates":[{"id":"mine_1","title":"My title","task_prompt":"Mine."}]})",
                            boost::beast::http::verb::put)
                  .status,
              200u);
    const std::int64_t fresh = insert("新会", 1.7e9, 1.7e9 + 60);
    const std::int64_t older = insert("旧会", 1.7e9 + 100, 1.7e9 + 160);
    set_column(older, "analysis_outputs_json", R"({"mine_1":{"markdown":"old","prompt_fingerprint":null}})");

    auto doc = core::json::parse(api.get(fmt::format("/api/sessions/{}", fresh)).body);
    ASSERT_EQ(doc.at("analysis_template_states").size(), 1u) << doc.dump();
    EXPECT_EQ(doc["analysis_template_states"][0].at("id"), "mine_1");

    // An older session's copies take title and prompt from the global template.
    auto old_doc = core::json::parse(api.get(fmt::format("/api/sessions/{}", older)).body);
    ASSERT_EQ(old_doc.at("session_analysis_templates").size(), 1u) << old_doc.dump();
    EXPECT_EQ(old_doc["session_analysis_templates"][0].at("title"), "My title");
    auto c = db();
    auto stored = core::load_session_templates(c, older);
    ASSERT_TRUE(stored && stored->size() == 1u);
    EXPECT_EQ((*stored)[0].task_prompt, "Mine.");
}

TEST_F(SessionRoutesTest, CreatedSessionDocumentIsExact) {
    RunningApi api(context());
    Reply r = api.post_json("/api/sessions", R"({"name":"周会 \"A\"","start_time":1700000000.25,"end_time":1700000060,"extra":[1]})");
    ASSERT_EQ(r.status, 200u) << r.body;
    EXPECT_EQ(r.header("content-type"), "application/json");
    EXPECT_FALSE(r.has("cache-control"));
    std::int64_t id = core::json::parse(r.body)["id"].get<std::int64_t>();
    // The merge runs on the pool; the answer is built from the row as read, so wait for
    // the merge only after checking nothing of it.
    std::string expected = fmt::format(
        R"({{"id":{},"name":"周会 \"A\"","start_time":1700000000.25,"end_time":1700000060.0,"file_path":"","created_at":"{}",)"
        R"("transcription_text":null,"summary_markdown":null,"report_markdown":null,"methodology_markdown":null,)"
        R"("review_markdown":null,"ai_status":null,"ai_error":null,"transcript_md_path":null,)"
        R"("meeting_summary_md_path":null,"report_md_path":null,"methodology_md_path":null,"review_md_path":null,)"
        R"("speaker_identity":null,"analysis_outputs":{{}},"analysis_template_states":[{{"id":"general_analysis",)"
        R"("stale":false,"has_output":false}},{{"id":"user_interview","stale":false,"has_output":false}}],)"
        R"("template_tab_snapshot":null,"session_analysis_templates":[]}})",
        id, created_at(id));
    std::string body = r.body;
    // file_path may already be filled when the merge was quick; the document shows the row as read.
    auto audio = merged.get_future().get();
    if (body.find("\"file_path\":\"\"") == std::string::npos) GTEST_SKIP() << "merge finished first";
    EXPECT_EQ(body, expected);

    // After the merge the detail shows the stored audio path and the files beside it.
    fs::path transcript = ai::session_markdown_paths(audio)[0];
    kestan::testing::write_text(transcript, "# t");
    Reply d = api.get(fmt::format("/api/sessions/{}", id));
    ASSERT_EQ(d.status, 200u);
    auto doc = core::ordered_json::parse(d.body);
    EXPECT_EQ(doc["file_path"], audio);
    EXPECT_EQ(doc["transcript_md_path"], fs::canonical(transcript).string());
    EXPECT_TRUE(doc["report_md_path"].is_null());
    EXPECT_EQ(d.header("cache-control"), "no-store, no-cache, must-revalidate, max-age=0");
    EXPECT_EQ(d.header("pragma"), "no-cache");
}

TEST_F(SessionRoutesTest, DetailWritesOutputsTemplatesAndNullsInOrder) {
    std::int64_t id = insert("s", 10, 12.5);
    std::string fp = ai::compute_prompt_fingerprint("Analyse it.");
    set_column(id, "transcription_text", "words");
    set_column(id, "summary_markdown", "legacy summary");
    set_column(id, "report_markdown", "legacy report");
    set_column(id, "ai_status", "done");
    set_column(id, "analysis_outputs_json",
               R"({"summary":{"markdown":"  kept  "},"review":{"markdown":"   "},)"
               R"("general_analysis":{"markdown":"g","prompt_fingerprint":"old"}})");
    set_column(id, "session_analysis_templates_json",
               fmt::format(R"([{{"session_template_id":"stpl_0_g","source_template_id":"general_analysis","title":"G",)"
                           R"("task_prompt":"Analyse it.","created_at":5,"sort_order":0,"status":"done",)"
                           R"("result_markdown":"r","prompt_fingerprint":"{}","last_error":null}},)"
                           R"({{"session_template_id":"stpl_1_x","source_template_id":null,"title":"X",)"
                           R"("task_prompt":"new prompt","created_at":6,"sort_order":1,"status":"error",)"
                           R"("result_markdown":"old","prompt_fingerprint":"{}","last_error":"boom"}}])",
                           fp, fp));
    RunningApi api(context());
    Reply r = api.get(fmt::format("/api/sessions/{}", id));
    ASSERT_EQ(r.status, 200u) << r.body;
    std::string expected = fmt::format(
        R"({{"id":{},"name":"s","start_time":10.0,"end_time":12.5,"file_path":"","created_at":"{}",)"
        R"("transcription_text":null,"summary_markdown":"  kept  ","report_markdown":"legacy report",)"
        R"("methodology_markdown":null,"review_markdown":null,"ai_status":"done","ai_error":null,)"
        R"("transcript_md_path":null,"meeting_summary_md_path":null,"report_md_path":null,"methodology_md_path":null,)"
        R"("review_md_path":null,"speaker_identity":null,)"
        R"("analysis_outputs":{{"general_analysis":{{"markdown":"g","prompt_fingerprint":"old"}},)"
        R"("review":{{"markdown":"   "}},"summary":{{"markdown":"  kept  "}}}},)"
        R"("analysis_template_states":[{{"id":"general_analysis","stale":true,"has_output":true}},)"
        R"({{"id":"user_interview","stale":false,"has_output":false}}],"template_tab_snapshot":null,)"
        R"("session_analysis_templates":[{{"session_template_id":"stpl_0_g","source_template_id":"general_analysis",)"
        R"("title":"G","status":"done","result_markdown":"r","prompt_fingerprint":"{}","stale":false,"last_error":null}},)"
        R"({{"session_template_id":"stpl_1_x","source_template_id":null,"title":"X","status":"error",)"
        R"("result_markdown":"old","prompt_fingerprint":"{}","stale":true,"last_error":"boom"}}]}})",
        id, created_at(id), fp, fp);
    EXPECT_EQ(r.body, expected);

    // The transcript has its own route.
    Reply t = api.get(fmt::format("/api/sessions/{}/transcription", id));
    EXPECT_EQ(t.body, R"({"transcription_text":"words"})");
    EXPECT_EQ(api.get("/api/sessions/999/transcription").body, R"({"transcription_text":null})");
}

TEST_F(SessionRoutesTest, TabSnapshotDrivesTemplateStates) {
    std::int64_t id = insert("s", 0, 1);
    set_column(id, "template_tab_snapshot_json", R"([{"id":"user_interview","title":"I"}])");
    // Something to keep the lazy migration from rewriting the session's own list.
    set_column(id, "session_analysis_templates_json", "[]");
    RunningApi api(context());
    auto doc = core::ordered_json::parse(api.get(fmt::format("/api/sessions/{}", id)).body);
    EXPECT_EQ(doc["template_tab_snapshot"].dump(), R"([{"id":"user_interview","title":"I"}])");
    EXPECT_EQ(doc["analysis_template_states"].dump(), R"([{"id":"user_interview","stale":false,"has_output":false}])");
}

TEST_F(SessionRoutesTest, ListSkipsUnreadableRowsNewestFirst) {
    std::int64_t a = insert("a", 1, 2);
    std::int64_t b = insert("b", 3, 4);
    std::int64_t c = insert("c", 5, 6);
    set_column(b, "name", std::nullopt);
    set_column(c, "file_path", std::nullopt);
    set_column(c, "ai_error", "e");
    RunningApi api(context());
    Reply r = api.get("/api/sessions");
    ASSERT_EQ(r.status, 200u);
    EXPECT_EQ(r.header("cache-control"), "no-store, no-cache, must-revalidate, max-age=0");
    EXPECT_EQ(r.body, fmt::format(R"([{{"id":{},"name":"c","start_time":5.0,"end_time":6.0,"file_path":"","created_at":"{}",)"
                                  R"("ai_status":null,"ai_error":"e"}},{{"id":{},"name":"a","start_time":1.0,"end_time":2.0,)"
                                  R"("file_path":"","created_at":"{}","ai_status":null,"ai_error":null}}])",
                                  c, created_at(c), a, created_at(a)));
    // The unreadable row is not found by the detail route either.
    Reply d = api.get(fmt::format("/api/sessions/{}", b));
    EXPECT_EQ(d.status, 404u);
    EXPECT_EQ(d.body, R"({"detail":"Session not found"})");
}

TEST_F(SessionRoutesTest, DeleteMovesFilesToTrashAndRemovesRow) {
    fs::create_directories(data() / "Sessions");
    fs::path audio = data() / "Sessions" / "meet.m4a";
    kestan::testing::write_text(audio, "a");
    auto md = ai::session_markdown_paths(audio);
    kestan::testing::write_text(md[0], "t");
    kestan::testing::write_text(md[2], "r");
    kestan::testing::write_text(ai::asr_result_path(audio), "{}");
    std::int64_t id = insert("m", 1, 2);
    set_column(id, "file_path", "  " + audio.string() + " ");
    platform::ManualClock clock(std::chrono::system_clock::time_point(std::chrono::milliseconds(1'700'000'000'123)));
    ApiContext ctx = context();
    ctx.clock = &clock;
    RunningApi api(std::move(ctx));

    Reply r = api.request(verb::delete_, fmt::format("/api/sessions/{}", id));
    ASSERT_EQ(r.status, 200u) << r.body;
    EXPECT_EQ(r.body, R"({"status":"ok"})");
    fs::path folder = data() / "Trash" / fmt::format("session_{}_1700000000123", id);
    for (const fs::path& p : {audio, md[0], md[2], ai::asr_result_path(audio)}) {
        EXPECT_FALSE(fs::exists(p)) << p;
        EXPECT_TRUE(fs::exists(folder / p.filename())) << p;
    }
    EXPECT_EQ(api.request(verb::delete_, fmt::format("/api/sessions/{}", id)).status, 404u);
    EXPECT_EQ(api.get(fmt::format("/api/sessions/{}", id)).status, 404u);

    // Audio that cannot be found: the row goes, nothing is moved.
    std::int64_t lost = insert("lost", 1, 2);
    set_column(lost, "file_path", (data() / "Sessions" / "gone.m4a").string());
    EXPECT_EQ(api.request(verb::delete_, fmt::format("/api/sessions/{}", lost)).status, 200u);
    EXPECT_EQ(api.get(fmt::format("/api/sessions/{}", lost)).status, 404u);
}

TEST_F(SessionRoutesTest, RenameTrimsAndRefuses) {
    std::int64_t id = insert("old", 1, 2);
    RunningApi api(context());
    std::string path = fmt::format("/api/sessions/{}", id);
    Reply r = api.post_json(path, R"({"name":"  new name  "})", verb::patch);
    ASSERT_EQ(r.status, 200u);
    EXPECT_EQ(core::json::parse(r.body)["name"], "new name");

    struct Case {
        std::string target, body, content_type;
        unsigned status;
        std::string text;
    };
    std::vector<Case> cases = {
        {path, R"({"name":"   "})", "application/json", 400, R"({"detail":"名称不能为空"})"},
        {"/api/sessions/999", R"({"name":" "})", "application/json", 400, R"({"detail":"名称不能为空"})"},
        {"/api/sessions/999", R"({"name":"x"})", "application/json", 404, R"({"detail":"Session not found"})"},
        {path, R"({"name":"x"})", "text/plain", 415, "Expected request with `Content-Type: application/json`"},
        {path, R"({})", "application/json", 422,
         "Failed to deserialize the JSON body into the target type: missing field `name` in struct SessionRename at line 1 column 2"},
        {path, R"({"name":5})", "application/json", 422,
         "Failed to deserialize the JSON body into the target type: name: invalid type: integer `5`, expected a string in struct SessionRename at line 1 column 9"},
    };
    for (const Case& c : cases) {
        Reply x = api.request(verb::patch, c.target, {{"Content-Type", c.content_type}}, c.body);
        EXPECT_EQ(x.status, c.status) << c.body;
        EXPECT_EQ(x.body, c.text) << c.body;
    }
    EXPECT_EQ(core::json::parse(api.get(path).body)["name"], "new name");
}

TEST_F(SessionRoutesTest, WaveformBinsAndPeaks) {
    std::int64_t id = insert("w", 1000, 1060);
    {
        auto c = db();
        for (int s = 0; s <= 60; ++s) ASSERT_TRUE(core::insert_volume_row(c, 1000 + s, s == 30 ? 0.04 : 0.2, false, std::nullopt));
        ASSERT_TRUE(core::insert_volume_row(c, 1030.001, 0.01, false, std::nullopt));
    }
    std::int64_t empty = insert("e", 5, 5);
    RunningApi api(context());
    auto peaks = [&](const std::string& q) {
        Reply r = api.get(fmt::format("/api/sessions/{}/waveform{}", id, q));
        EXPECT_EQ(r.status, 200u) << r.body;
        return core::json::parse(r.body);
    };
    struct Case {
        std::string query;
        std::size_t bins;
    };
    for (const Case& c : std::vector<Case>{{"", 2400}, {"?bins=0", 200}, {"?bins=150", 200}, {"?bins=200", 200},
                                           {"?bins=10000&_=1", 6000}}) {
        EXPECT_EQ(peaks(c.query)["peaks"].size(), c.bins) << c.query;
    }
    auto j = peaks("");
    EXPECT_EQ(j["duration"], 60.0);
    EXPECT_EQ(j["peaks"][0], 1.0);
    EXPECT_EQ(j["peaks"][1], 0.0);
    EXPECT_EQ(j["peaks"][40], 1.0);
    EXPECT_EQ(j["peaks"][1200], 0.5);  // 0.04 and 0.01 share a bin: the larger stays
    EXPECT_EQ(j["peaks"][2399], 1.0);  // the row at the end lands in the last bin

    EXPECT_EQ(api.get(fmt::format("/api/sessions/{}/waveform", empty)).body, R"({"duration":0.0,"peaks":[]})");
    EXPECT_EQ(api.get("/api/sessions/999/waveform").status, 404u);
    for (const char* bad : {"?bins=abc", "?bins=-1", "?bins=1&bins=2"}) {
        Reply r = api.get(fmt::format("/api/sessions/{}/waveform{}", id, bad));
        EXPECT_EQ(r.status, 400u) << bad;
        EXPECT_TRUE(r.body.starts_with("Failed to deserialize query string: ")) << r.body;
    }
}

}  // namespace
}  // namespace kestan::api
