// Session routes over real HTTP against a real database in a temporary data root.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <chrono>
#include <cmath>
#include <future>
#include <iterator>
#include <thread>
#include <tuple>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "ai/ai_artifacts.hpp"
#include "api_test_client.hpp"
#include "core/db.hpp"
#include "core/session_rows.hpp"
#include "core/level_rows.hpp"
#include "core/session_results.hpp"
#include "platform/fs.hpp"
#include "recording/session_merge.hpp"
#include "support/other_file_system.hpp"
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
        auto r = core::prepare_database(root());
        ASSERT_TRUE(r.has_value()) << r.error();
    }

    core::DbConnection db() {
        auto c = core::open_db(root());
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
        ASSERT_TRUE(
            c.exec_bound(fmt::format("UPDATE recording_sessions SET {} = ?1 WHERE id = ?2", column), {value, id})
                .has_value());
    }

    std::string created_at(std::int64_t id) {
        auto c = db();
        auto t = c.query_optional_text("SELECT created_at FROM recording_sessions WHERE id = ?1", {id});
        return t && *t ? **t : std::string();
    }

    ApiContext context() {
        ApiContext ctx;
        ctx.data_root = root();
        ctx.load_templates = [this]() -> std::expected<std::vector<core::AnalysisTemplate>, std::string> {
            return templates;
        };
        ctx.merge_session_audio = [this](std::int64_t id, double, double) {
            if (hold_merge) merge_gate.wait();
            fs::create_directories(data() / "Sessions");
            fs::path audio = data() / "Sessions" / fmt::format("session_{}.m4a", id);
            kestan::testing::write_text(audio, "audio");
            auto c = core::open_db(root());
            if (c) (void)core::update_session_file_path(*c, id, audio.string());
            std::lock_guard g(merge_mu);
            merged.set_value(audio.string());
        };
        return ctx;
    }

    std::vector<core::AnalysisTemplate> templates{{"general_analysis", "General", "Analyse it."},
                                                  {"user_interview", "Interview", "Find insights."}};
    // Lets the merge finish only once the test has read the create answer.
    void open_merge() {
        std::call_once(merge_opened, [&] { merge_go.set_value(); });
    }
    struct MergeOpener {
        SessionRoutesTest* test;
        ~MergeOpener() { test->open_merge(); }
    };

    std::mutex merge_mu;
    std::promise<std::string> merged;
    bool hold_merge = false;
    std::promise<void> merge_go;
    std::shared_future<void> merge_gate = merge_go.get_future().share();
    std::once_flag merge_opened;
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
    hold_merge = true;
    RunningApi api(context());
    MergeOpener opener{this};  // declared after the server, so a failed check cannot leave the merge waiting
    Reply r = api.post_json("/api/sessions",
                            R"({"name":"周会 \"A\"","start_time":1700000000.25,"end_time":1700000060,"extra":[1]})");
    ASSERT_EQ(r.status, 200u) << r.body;
    EXPECT_EQ(r.header("content-type"), "application/json");
    EXPECT_FALSE(r.has("cache-control"));
    std::int64_t id = core::json::parse(r.body)["id"].get<std::int64_t>();
    // The merge is held until here, so the answer shows the row before it stored any audio.
    std::string expected = fmt::format(
        R"({{"id":{},"name":"周会 \"A\"","start_time":1700000000.25,"end_time":1700000060.0,"file_path":"","created_at":"{}",)"
        R"("transcription_text":null,"summary_markdown":null,"report_markdown":null,"methodology_markdown":null,)"
        R"("review_markdown":null,"ai_status":null,"ai_error":null,"transcript_md_path":null,)"
        R"("meeting_summary_md_path":null,"report_md_path":null,"methodology_md_path":null,"review_md_path":null,)"
        R"("speaker_identity":null,"analysis_outputs":{{}},"analysis_template_states":[{{"id":"general_analysis",)"
        R"("stale":false,"has_output":false}},{{"id":"user_interview","stale":false,"has_output":false}}],)"
        R"("template_tab_snapshot":null,"session_analysis_templates":[]}})",
        id, created_at(id));
    EXPECT_EQ(r.body, expected);
    open_merge();
    auto audio = merged.get_future().get();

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
    EXPECT_EQ(r.body,
              fmt::format(R"([{{"id":{},"name":"c","start_time":5.0,"end_time":6.0,"file_path":"","created_at":"{}",)"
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

    const std::string not_the_type = "Failed to deserialize the JSON body into the target type: ";
    struct Case {
        std::string target, body, content_type;
        unsigned status;
        std::string text;
        bool prefix_only = false;  // the reader's wording after its first words is its own
    };
    std::vector<Case> cases = {
        {path, R"({"name":"   "})", "application/json", 400, R"({"detail":"名称不能为空"})"},
        {path, R"({"name":""})", "application/json", 400, R"({"detail":"名称不能为空"})"},
        {path, R"({"name":null})", "application/json", 422, not_the_type, true},
        {path, R"({"name":"a","name":"b"})", "application/json", 422, not_the_type, true},
        {path, R"({"name":null,"name":null})", "application/json", 422, not_the_type, true},
        {"/api/sessions/999", R"({"name":" "})", "application/json", 400, R"({"detail":"名称不能为空"})"},
        {"/api/sessions/999", R"({"name":"x"})", "application/json", 404, R"({"detail":"Session not found"})"},
        {path, R"({"name":"x"})", "text/plain", 415, "Expected request with `Content-Type: application/json`"},
        {path, R"({})", "application/json", 422,
         "Failed to deserialize the JSON body into the target type: missing field `name` in struct SessionRename at "
         "line 1 column 2"},
        {path, R"({"name":5})", "application/json", 422,
         "Failed to deserialize the JSON body into the target type: name: invalid type: integer `5`, expected a string "
         "in struct SessionRename at line 1 column 9"},
    };
    for (const Case& c : cases) {
        Reply x = api.request(verb::patch, c.target, {{"Content-Type", c.content_type}}, c.body);
        EXPECT_EQ(x.status, c.status) << c.body;
        if (c.prefix_only) {
            EXPECT_TRUE(x.body.starts_with(c.text)) << c.body << " -> " << x.body;
        } else {
            EXPECT_EQ(x.body, c.text) << c.body;
        }
    }
    EXPECT_EQ(core::json::parse(api.get(path).body)["name"], "new name");

    // A member the body type does not have is skipped, whatever its value.
    Reply extra = api.request(verb::patch, path, {{"Content-Type", "application/json"}},
                              R"({"colour":{"x":[1,null]},"name":" 周会 ","id":"7"})");
    ASSERT_EQ(extra.status, 200u) << extra.body;
    auto doc = core::json::parse(extra.body);
    EXPECT_EQ(doc["name"], "周会");
    EXPECT_EQ(doc["id"], id);
    EXPECT_EQ(core::json::parse(api.get(path).body)["name"], "周会");
}

TEST_F(SessionRoutesTest, WaveformBinsAndPeaks) {
    std::int64_t id = insert("w", 1000, 1060);
    {
        auto c = db();
        for (int s = 0; s <= 60; ++s)
            ASSERT_TRUE(core::insert_volume_row(c, 1000 + s, s == 30 ? 0.04 : 0.2, false, std::nullopt));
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
    for (const Case& c : std::vector<Case>{
             {"", 2400}, {"?bins=0", 200}, {"?bins=150", 200}, {"?bins=200", 200}, {"?bins=10000&_=1", 6000}}) {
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

// The microphone goes on writing level rows after an import, over the span the imported
// session takes from that moment: they are never drawn as its audio.
TEST_F(SessionRoutesTest, AnImportedSessionsWaveformNeverShowsTheLevelsOfTheImportTime) {
    {
        auto c = db();
        for (int s = 0; s <= 60; ++s) ASSERT_TRUE(core::insert_volume_row(c, 1000 + s, 0.2, false, std::nullopt));
    }
    struct Case {
        const char* what;
        std::function<std::string(std::int64_t)> file;  // the stored audio path of the session
        bool imported;
    } cases[] = {
        {"imported wav",
         [&](std::int64_t id) { return (data() / "Sessions" / core::imported_audio_name(id, 1000, "wav")).string(); },
         true},
        {"imported m4a, stored as a bare name",
         [](std::int64_t id) { return core::imported_audio_name(id, 1000, "m4a"); }, true},
        {"merged after its range",
         [&](std::int64_t id) { return (data() / "Sessions" / fmt::format("session_{}_1100.m4a", id)).string(); },
         false},
        {"another session's import",
         [&](std::int64_t id) {
             return (data() / "Sessions" / core::imported_audio_name(id + 1, 1000, "wav")).string();
         },
         false},
        {"audio still being prepared", [](std::int64_t) { return std::string(); }, false},
    };
    RunningApi api(context());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::int64_t id = insert(c.what, 1000, 1060);
        set_column(id, "file_path", c.file(id));
        Reply r = api.get(fmt::format("/api/sessions/{}/waveform?bins=200", id));
        ASSERT_EQ(r.status, 200u) << r.body;
        const auto j = core::json::parse(r.body);
        EXPECT_EQ(j["duration"], 60.0);
        if (c.imported) {
            // The page then draws the file itself.
            EXPECT_EQ(j["peaks"], core::json::array());
        } else {
            ASSERT_EQ(j["peaks"].size(), 200u);
            EXPECT_EQ(j["peaks"][0], 1.0);
        }
    }
}

// An empty name is stored as given (the range checks are in the table below); a row with its end
// before its start, as an older version stored it, makes no waveform.
TEST_F(SessionRoutesTest, CreateStoresAnEmptyNameAndAnOldReversedRowMakesNoWaveform) {
    std::promise<std::tuple<std::int64_t, double, double>> asked;
    ApiContext ctx = context();
    ctx.merge_session_audio = [&asked](std::int64_t id, double s, double e) { asked.set_value({id, s, e}); };
    RunningApi api(std::move(ctx));
    Reply r = api.post_json("/api/sessions", R"({"name":"","start_time":1700000040.5,"end_time":1700000100})");
    ASSERT_EQ(r.status, 200u) << r.body;
    auto doc = core::ordered_json::parse(r.body);
    const std::int64_t id = doc["id"].get<std::int64_t>();
    EXPECT_EQ(doc["name"], "");
    EXPECT_NE(r.body.find(R"("start_time":1700000040.5,"end_time":1700000100.0,)"), std::string::npos) << r.body;
    // The merge is asked for the range as given.
    EXPECT_EQ(asked.get_future().get(), std::make_tuple(id, 1700000040.5, 1700000100.0));

    auto c = db();
    auto row = core::load_session_row(c, id);
    ASSERT_TRUE(row && *row);
    EXPECT_EQ((*row)->start_time, 1700000040.5);
    EXPECT_EQ((*row)->end_time, 1700000100.0);
    const std::int64_t reversed = insert("old", 1700000100, 1700000040.5);
    ASSERT_TRUE(core::insert_volume_row(c, 1700000050, 0.2, false, std::nullopt));
    EXPECT_EQ(api.get(fmt::format("/api/sessions/{}/waveform", reversed)).body, R"({"duration":0.0,"peaks":[]})");
}

// A range the merge cannot hold (its frame count would wrap) is refused before any row or
// merge; the longest one it holds is taken.
TEST_F(SessionRoutesTest, CreateRefusesARangeThatIsNotFiniteBackwardsOrLongerThanTheMergeHolds) {
    std::atomic<int> merges{0};
    ApiContext ctx = context();
    ctx.merge_session_audio = [&merges](std::int64_t, double, double) { ++merges; };
    RunningApi api(std::move(ctx));
    const double longest = recording::kMaxMergedSeconds;
    struct Case {
        const char* name;
        double start, end;
        unsigned status;
    };
    const Case cases[] = {
        {"huge end", 1700000000, 1e300, 400},
        {"huge start before", -1e300, 1700000000, 400},
        {"bounds far apart whose difference overflows", -1.7e308, 1.7e308, 400},
        {"one second longer than the merge holds", 1700000000, 1700000000 + longest + 1, 400},
        {"the longest the merge holds", 1700000000, 1700000000 + std::floor(longest), 200},
        {"end an hour before the start", 1700003600, 1700000000, 400},
        {"end a millisecond before the start", 1700000000.001, 1700000000, 400},
    };
    std::int64_t rows = 0;
    for (const Case& c : cases) {
        Reply r = api.post_json("/api/sessions",
                                core::json{{"name", "x"}, {"start_time", c.start}, {"end_time", c.end}}.dump());
        EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
        if (c.status == 400) {
            EXPECT_NE(r.body.find("Invalid session range"), std::string::npos) << c.name;
        }
        if (c.status == 200) ++rows;
    }
    // JSON has no infinity; a number too large for a double is read as one.
    Reply inf = api.post_json("/api/sessions", R"({"name":"x","start_time":1700000000,"end_time":1e400})");
    EXPECT_GE(inf.status, 400u) << inf.body;
    EXPECT_LT(inf.status, 500u) << inf.body;
    auto c = db();
    EXPECT_EQ(c.query_int64("SELECT COUNT(*) FROM recording_sessions").value_or(-1), rows);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (merges.load() < rows && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(merges.load(), rows) << "waited 20 s for the one merge";
}

TEST_F(SessionRoutesTest, BlankOutputsFallBackAndUnfingerprintedResultsAreNeverStale) {
    std::int64_t id = insert("s", 0, 1);
    set_column(id, "summary_markdown", "legacy sum");
    set_column(id, "methodology_markdown", "legacy m");
    set_column(id, "analysis_outputs_json",
               R"({"summary":{"markdown":" \n\t "},"methodology":{"markdown":"new m"},)"
               R"("general_analysis":{"markdown":"g"},"user_interview":{"markdown":"  ","prompt_fingerprint":"zzz"}})");
    set_column(id, "session_analysis_templates_json",
               R"([{"session_template_id":"stpl_0_g","source_template_id":"general_analysis","title":"G",)"
               R"("task_prompt":"changed prompt","created_at":5,"sort_order":0,"status":"done",)"
               R"("result_markdown":"r","prompt_fingerprint":null,"last_error":null}])");
    RunningApi api(context());
    Reply r = api.get(fmt::format("/api/sessions/{}", id));
    ASSERT_EQ(r.status, 200u) << r.body;
    auto doc = core::ordered_json::parse(r.body);
    // A blank output does not hide the stored legacy text; a non-blank one replaces it.
    EXPECT_EQ(doc["summary_markdown"], "legacy sum");
    EXPECT_EQ(doc["methodology_markdown"], "new m");
    EXPECT_EQ(doc["analysis_outputs"]["general_analysis"].dump(), R"({"markdown":"g"})");
    EXPECT_EQ(doc["analysis_template_states"].dump(), R"([{"id":"general_analysis","stale":false,"has_output":true},)"
                                                      R"({"id":"user_interview","stale":false,"has_output":false}])");
    ASSERT_EQ(doc["session_analysis_templates"].size(), 1u);
    EXPECT_EQ(doc["session_analysis_templates"][0]["prompt_fingerprint"], nullptr);
    EXPECT_EQ(doc["session_analysis_templates"][0]["stale"], false);
}

TEST_F(SessionRoutesTest, ArtefactPathsAndIdentityFollowTheAudioFile) {
    fs::create_directories(data() / "Sessions");
    const fs::path audio = data() / "Sessions" / "meet_7.m4a";
    kestan::testing::write_text(audio, "a");
    const auto md = ai::session_markdown_paths(audio);
    for (const auto& p : md) kestan::testing::write_text(p, "# x");
    // Members in another order than the document's, with the optional ones null.
    kestan::testing::write_text(
        ai::speaker_identity_path(audio),
        R"({"updated_at":"2026-12-01T08:00:00+00:00","speaker_scores":[{"duration_ms":5300,"score":0.25,"speaker_id":1},)"
        R"({"score":1,"speaker_id":0,"duration_ms":0}],"profile_version":2,"self_score_margin":null,)"
        R"("self_threshold_used":0.72,"self_match_score":null,"self_identified":false})");
    std::int64_t id = insert("m", 1, 2);
    set_column(id, "file_path", audio.string());
    RunningApi api(context());

    auto identity_text = [](const std::string& body) {
        auto from = body.find("\"speaker_identity\":");
        auto to = body.find(",\"analysis_outputs\":");
        return from == std::string::npos || to == std::string::npos ? std::string("<missing>")
                                                                    : body.substr(from + 19, to - from - 19);
    };
    const char* keys[] = {"transcript_md_path", "meeting_summary_md_path", "report_md_path", "methodology_md_path",
                          "review_md_path"};
    Reply r = api.get(fmt::format("/api/sessions/{}", id));
    ASSERT_EQ(r.status, 200u) << r.body;
    auto doc = core::ordered_json::parse(r.body);
    for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(doc[keys[i]], fs::canonical(md[i]).string()) << keys[i];
    EXPECT_EQ(
        identity_text(r.body),
        R"({"self_identified":false,"self_speaker_id":null,"self_match_score":null,"self_threshold_used":0.72,)"
        R"("self_score_margin":null,"profile_version":2,"speaker_scores":[{"speaker_id":1,"score":0.25,"duration_ms":5300},)"
        R"({"speaker_id":0,"score":1.0,"duration_ms":0}],"updated_at":"2026-12-01T08:00:00+00:00"})");

    // The audio is gone while everything beside it stays: nothing is shown.
    fs::remove(audio);
    r = api.get(fmt::format("/api/sessions/{}", id));
    ASSERT_EQ(r.status, 200u) << r.body;
    doc = core::ordered_json::parse(r.body);
    for (const char* k : keys) EXPECT_TRUE(doc[k].is_null()) << k;
    EXPECT_EQ(identity_text(r.body), "null");
    for (const auto& p : md) EXPECT_TRUE(fs::exists(p)) << p;
    EXPECT_TRUE(fs::exists(ai::speaker_identity_path(audio)));
}

// Another connection holding data.db's write lock, a file that cannot move, audio on another
// file system: after the delete the row and the session's files agree (both gone to Trash, or
// both in place).
TEST_F(SessionRoutesTest, DeleteLeavesRowAndFilesAgreeingWhateverFails) {
    const auto restore = core::busy_timeout();
    core::set_busy_timeout(std::chrono::milliseconds(1000));
    struct Restore {
        std::chrono::milliseconds t;
        ~Restore() { core::set_busy_timeout(t); }
    } restored{restore};
    const kestan::testing::OtherFileSystem other(tmp_.path());
    // The cases with their audio elsewhere refuse renames as a move across file systems would,
    // where the machine offers no second file system.
    std::atomic<bool> refuse_renames{false};
    platform::ManualClock clock(std::chrono::system_clock::time_point(std::chrono::milliseconds(1'700'000'000'000)));
    ApiContext ctx = context();
    ctx.clock = &clock;
    ctx.rename_file = [&](const fs::path& from, const fs::path& to) {
        return refuse_renames ? EXDEV : platform::rename_no_replace(from, to);
    };
    RunningApi api(std::move(ctx));

    enum class Hold { None, Shorter, Longer, MoveFails };
    // Where the audio lies: in Sessions; on another file system, reached through a link from
    // Sessions or named by its own path outside the data root; or in Sessions with every rename
    // refused as across file systems.
    enum class Where { Sessions, LinkedFolder, OutsideTheRoot, RenameRefused };
    struct Case {
        const char* name;
        Where where;
        Hold hold;
        unsigned status;
        const char* detail;
    } cases[] = {
        {"a hold shorter than the busy timeout", Where::Sessions, Hold::Shorter, 200, nullptr},
        {"a hold longer than the busy timeout", Where::Sessions, Hold::Longer, 500, "database is locked"},
        {"a file that cannot move", Where::Sessions, Hold::MoveFails, 500,
         "Session files could not be moved to Trash: "},
        {"audio in a linked folder on another file system", Where::LinkedFolder, Hold::None, 200, nullptr},
        {"an old path outside the data root on another file system", Where::OutsideTheRoot, Hold::None, 200, nullptr},
        {"renames refused as across file systems", Where::RenameRefused, Hold::None, 200, nullptr},
        {"another file system and a hold longer than the busy timeout", Where::OutsideTheRoot, Hold::Longer, 500,
         "database is locked"},
        {"a copy across file systems that fails midway", Where::RenameRefused, Hold::MoveFails, 500,
         "Session files could not be moved to Trash: "},
    };
    if (other.dir().empty())
        std::printf("[note] no second file system (%s): its cases refuse renames with EXDEV instead\n",
                    other.how().c_str());
    else
        std::printf("[note] second file system: %s\n", other.how().c_str());
    int n = 0;
    for (const auto& c : cases) {
        clock.advance(std::chrono::seconds(1));
        const bool elsewhere = c.where == Where::LinkedFolder || c.where == Where::OutsideTheRoot;
        refuse_renames = c.where == Where::RenameRefused || (elsewhere && other.dir().empty());
        fs::path dir = data() / "Sessions";
        fs::path stored_dir = dir;
        if (elsewhere && !other.dir().empty()) {
            dir = other.dir() / fmt::format("case{}", n + 1);
            stored_dir = dir;
            if (c.where == Where::LinkedFolder) {
                stored_dir = data() / fmt::format("Linked{}", n + 1);
                fs::create_directory_symlink(dir, stored_dir);
            }
        }
        fs::create_directories(dir);
        const std::string file = fmt::format("meet{}.m4a", ++n);
        const fs::path audio = dir / file;
        kestan::testing::write_text(audio, std::string(100'000, 'a'));
        const auto md = ai::session_markdown_paths(audio);
        kestan::testing::write_text(md[0], "t");
        kestan::testing::write_text(ai::asr_result_path(audio), "{}");
        const std::vector<fs::path> files{audio, md[0], ai::asr_result_path(audio)};
        const std::int64_t id = insert(c.name, 1, 2);
        set_column(id, "file_path", (stored_dir / file).string());
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(clock.now().time_since_epoch()).count();
        const fs::path folder = data() / "Trash" / fmt::format("session_{}_{}", id, ms);
        // A folder in the way of the transcript's name: its move fails after the audio's.
        if (c.hold == Hold::MoveFails) fs::create_directories(folder / md[0].filename());

        auto holder = db();
        if (c.hold == Hold::Shorter || c.hold == Hold::Longer) {
            ASSERT_TRUE(holder.exec("BEGIN IMMEDIATE;")) << c.name;
        }
        std::thread release;
        if (c.hold == Hold::Shorter)
            release = std::thread([&] {
                std::this_thread::sleep_for(std::chrono::milliseconds(150));
                (void)holder.exec("COMMIT;");
            });
        Reply r = api.request(verb::delete_, fmt::format("/api/sessions/{}", id));
        if (release.joinable()) release.join();
        if (c.hold == Hold::Longer) {
            ASSERT_TRUE(holder.exec("COMMIT;")) << c.name;
        }

        EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
        if (c.detail) {
            EXPECT_NE(r.body.find(c.detail), std::string::npos) << c.name << ": " << r.body;
        }
        const bool gone = c.status == 200;
        EXPECT_EQ(api.get(fmt::format("/api/sessions/{}", id)).status, gone ? 404u : 200u) << c.name;
        for (const auto& f : files) {
            EXPECT_EQ(fs::exists(f), !gone) << c.name << ": " << f;
            EXPECT_EQ(fs::is_regular_file(folder / f.filename()), gone) << c.name << ": " << f;
        }
        // Whole, wherever it is now.
        EXPECT_EQ(kestan::testing::read_text(gone ? folder / file : audio).size(), 100'000u) << c.name;
    }
    // A session kept by a failure is deleted whole once the way is clear.
    refuse_renames = false;
    fs::remove_all(data() / "Trash");
    for (int kept : {2, 3, 7, 8}) {
        Reply again = api.request(verb::delete_, fmt::format("/api/sessions/{}", kept));
        EXPECT_EQ(again.status, 200u) << "session " << kept << ": " << again.body;
        EXPECT_EQ(api.get(fmt::format("/api/sessions/{}", kept)).status, 404u) << "session " << kept;
    }
}

TEST_F(SessionRoutesTest, DeleteWithoutItsAudioMovesNothingAndMakesNoTrash) {
    fs::create_directories(data() / "Sessions");
    const fs::path gone = data() / "Sessions" / "gone.m4a";
    // Companions of an audio file that no longer exists stay where they are.
    const auto md = ai::session_markdown_paths(gone);
    kestan::testing::write_text(md[0], "t");
    kestan::testing::write_text(ai::asr_result_path(gone), "{}");
    kestan::testing::write_text(ai::speaker_identity_path(gone), "{}");
    RunningApi api(context());
    struct Case {
        const char* name;
        std::optional<std::string> file_path;
    } cases[] = {
        {"null", std::nullopt},
        {"empty", ""},
        {"blanks", " \t "},
        {"missing file", gone.string()},
        {"missing bare name", "gone.m4a"},
        {"a folder", (data() / "Sessions").string()},
    };
    for (const auto& c : cases) {
        std::int64_t id = insert(c.name, 1, 2);
        set_column(id, "file_path", c.file_path);
        Reply r = api.request(verb::delete_, fmt::format("/api/sessions/{}", id));
        EXPECT_EQ(r.status, 200u) << c.name;
        EXPECT_EQ(r.body, R"({"status":"ok"})") << c.name;
        EXPECT_EQ(api.get(fmt::format("/api/sessions/{}", id)).status, 404u) << c.name;
        EXPECT_FALSE(fs::exists(data() / "Trash")) << c.name;
    }
    EXPECT_TRUE(fs::exists(md[0]));
    EXPECT_TRUE(fs::exists(ai::asr_result_path(gone)));
    EXPECT_TRUE(fs::exists(ai::speaker_identity_path(gone)));
    EXPECT_TRUE(fs::is_directory(data() / "Sessions"));
}

TEST_F(SessionRoutesTest, WaveformScaleAndTheOnePerSecondPattern) {
    // One row in the middle of each of the first bins of a 200 s session with 200 bins.
    struct Level {
        double rms, peak;
    } levels[] = {{0.08, 1.0}, {0.2, 1.0}, {0.04, 0.5}, {0.02, 0.25}, {0.0, 0.0}, {0.079, 0.9875}, {0.16, 1.0}};
    std::int64_t scale = insert("scale", 0, 200);
    std::int64_t pattern = insert("pattern", 1000, 1060);
    {
        auto c = db();
        for (std::size_t k = 0; k < std::size(levels); ++k) {
            ASSERT_TRUE(core::insert_volume_row(c, static_cast<double>(k) + 0.5, levels[k].rms, false, std::nullopt));
        }
        for (int s = 0; s <= 60; ++s) ASSERT_TRUE(core::insert_volume_row(c, 1000 + s, 0.1, s % 2 == 0, std::nullopt));
    }
    RunningApi api(context());
    auto peaks = [&](std::int64_t id, const std::string& q) {
        Reply r = api.get(fmt::format("/api/sessions/{}/waveform{}", id, q));
        EXPECT_EQ(r.status, 200u) << r.body;
        return core::json::parse(r.body)["peaks"].get<std::vector<double>>();
    };
    auto p = peaks(scale, "?bins=200");
    ASSERT_EQ(p.size(), 200u);
    for (std::size_t k = 0; k < std::size(levels); ++k) EXPECT_DOUBLE_EQ(p[k], levels[k].peak) << levels[k].rms;
    for (std::size_t k = std::size(levels); k < p.size(); ++k) EXPECT_EQ(p[k], 0.0) << k;

    // 60 s in 2400 bins: the rows at whole seconds land in every 40th bin, the one at the end in the last.
    std::vector<double> expected(2400, 0.0);
    for (std::size_t i = 0; i < expected.size(); i += 40) expected[i] = 1.0;
    expected[2399] = 1.0;
    EXPECT_EQ(peaks(pattern, ""), expected);
}

}  // namespace
}  // namespace kestan::api
