// The AI job routes, the identification route and the template addition over real HTTP,
// with the jobs running against the loopback fake AI server.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>

#include "ai/ai_artifacts.hpp"
#include "ai/ai_jobs.hpp"
#include "ai/job_pool.hpp"
#include "ai/speaker_identity.hpp"
#include "ai/voice_features.hpp"
#include "ai/voice_profile.hpp"
#include "api/job_routes.hpp"
#include "api_test_client.hpp"
#include "core/db.hpp"
#include "core/session_rows.hpp"
#include "core/level_rows.hpp"
#include "core/session_results.hpp"
#include "core/text.hpp"
#include "fake_ai_server.hpp"
#include "recording/session_merge.hpp"
#include "recording/wav.hpp"
#include "support/temp_env.hpp"
#include "../ai/voice_synth.hpp"

namespace kestan::api {
namespace {

using core::json;
using fakes::FakeAiServer;
using fakes::RecordedRequest;
using fakes::ScriptedReply;
using testing::Reply;
using testing::RunningApi;
using verb = http::verb;
namespace fs = std::filesystem;

std::string detail(const Reply& r) {
    auto j = json::parse(r.body, nullptr, false);
    return j.is_object() && j.contains("detail") ? j["detail"].get<std::string>() : "<" + r.body + ">";
}

// Holds a fake reply until released, so a job stays busy while the test looks at it.
struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    bool open = false;
    void wait() {
        std::unique_lock g(mu);
        cv.wait(g, [&] { return open; });
    }
    void release() {
        std::lock_guard g(mu);
        open = true;
        cv.notify_all();
    }
};

class JobRoutesTest : public kestan::testing::TempEnvTest {
protected:
    void SetUp() override {
        TempEnvTest::SetUp();
        ASSERT_TRUE(core::prepare_database(root()).has_value());
        env_.set("KESTAN_AI_SERVER_URL", fake.base_url());
        jobs->client.clock = &clock;
        jobs->clock = &clock;
        jobs->data_root = root();
    }
    void TearDown() override {
        EXPECT_TRUE(ai::job_pool().wait_idle(std::chrono::seconds(60)));
        TempEnvTest::TearDown();
    }

    ApiContext context() {
        ApiContext ctx;
        ctx.data_root = root();
        ctx.jobs = jobs;
        ctx.load_templates = [this]() -> std::expected<std::vector<core::AnalysisTemplate>, std::string> {
            return library;
        };
        ctx.merge_session_audio = [data_root = root()](std::int64_t id, double start, double end) {
            (void)recording::merge_session_audio(data_root, id, start, end);
        };
        ctx.clock = &clock;
        return ctx;
    }

    core::DbConnection db() { return std::move(core::open_db(root()).value()); }
    core::SessionRow row(std::int64_t id) {
        auto c = db();
        return core::load_session_row(c, id).value().value();
    }
    void set_column(std::int64_t id, std::string_view column, std::optional<std::string> v) {
        auto c = db();
        ASSERT_TRUE(core::update_session_text_column(c, id, column, v).has_value());
    }
    std::vector<core::SessionAnalysisTemplate> templates(std::int64_t id) {
        auto c = db();
        return core::load_session_templates(c, id).value();
    }

    std::int64_t plain_session(std::optional<std::string> transcript = std::nullopt) {
        auto c = db();
        auto id = core::insert_session(c, "会议", 1700000000.0, 1700000060.0).value();
        if (transcript) set_column(id, "transcription_text", transcript);
        return id;
    }

    // A session with a WAV of speech stored as its audio.
    std::int64_t session_with_audio(std::optional<std::string> transcript = std::nullopt) {
        std::int64_t id = plain_session(std::move(transcript));
        audio = data() / "Sessions" / fmt::format("session_{}_1700000000.wav", id);
        fs::create_directories(audio.parent_path());
        std::vector<std::int16_t> pcm;
        for (float v : kestan::testing::synth_voice(kestan::testing::kVoiceHigh, 2.0, 7))
            pcm.push_back(recording::float_to_i16(v));
        EXPECT_TRUE(recording::write_wav_file(audio, pcm, 16000).has_value());
        auto c = db();
        EXPECT_TRUE(core::update_session_file_path(c, id, audio.string()).has_value());
        return id;
    }

    // One idle session template copied from the global template `key`.
    void seed_template(std::int64_t id, const std::string& key, const std::string& title, const std::string& prompt) {
        auto c = db();
        core::SessionAnalysisTemplate t;
        t.session_template_id = "stpl_0_" + key;
        t.source_template_id = key;
        t.title = title;
        t.task_prompt = prompt;
        t.status = "idle";
        ASSERT_TRUE(core::save_session_templates(c, id, {t}).has_value());
    }

    void enroll(const kestan::testing::SynthVoice& voice) {
        ai::VoiceProfile p;
        p.embedding = *ai::compute_voice_embedding(kestan::testing::synth_voice(voice, 12.0, 1));
        p.created_at = p.updated_at = "2026-12-01T00:00:00+00:00";
        ASSERT_TRUE(ai::save_voice_profile(root(), p).has_value());
    }

    static Reply post(const RunningApi& api, const std::string& path,
                      std::vector<std::pair<std::string, std::string>> headers = {},
                      std::optional<std::string> body = std::nullopt) {
        if (body) headers.emplace_back("Content-Type", "application/json");
        return api.request(verb::post, path, std::move(headers), std::move(body));
    }

    json session_doc(const RunningApi& api, std::int64_t id) {
        return json::parse(api.get(fmt::format("/api/sessions/{}", id)).body);
    }

    bool wait_jobs() { return ai::job_pool().wait_idle(std::chrono::seconds(60)); }

    std::vector<core::AnalysisTemplate> library{{"general_analysis", "通用分析", "分析要点"},
                                                {"user_interview", "用户访谈", "找出洞察"},
                                                {"report", "报告", "写报告"}};
    FakeAiServer fake;
    platform::ManualClock clock{std::chrono::system_clock::time_point(std::chrono::seconds(1797328800))};
    // What the jobs the routes start are handed.
    std::shared_ptr<ai::JobContext> jobs = std::make_shared<ai::JobContext>();
    fs::path audio;
};

// Fragments recorded by the recorder, a session made from them through the API, the full run
// through the API, and every result read back from the session document and the files.
TEST_F(JobRoutesTest, RunFromRecordedFragmentsToDone) {
    using kestan::testing::kVoiceHigh;
    using kestan::testing::kVoiceLow;
    RunningApi api(context());
    enroll(kVoiceLow);

    // Two fragments: the other voice then the user's voice, and again; 2 s apart on the timeline.
    const double t0 = 1797320000.0;
    struct Part {
        const kestan::testing::SynthVoice* voice;
        std::uint32_t speaker;
        double seconds;
    };
    const std::vector<std::vector<Part>> fragments{{{&kVoiceHigh, 0, 4.0}, {&kVoiceLow, 1, 5.0}},
                                                   {{&kVoiceHigh, 0, 4.0}, {&kVoiceLow, 1, 4.0}}};
    json sentences = json::array();
    std::string text;
    double at = t0;
    std::uint32_t seed = 100;
    auto c = db();
    for (std::size_t f = 0; f < fragments.size(); ++f) {
        std::vector<std::int16_t> pcm;
        for (const auto& part : fragments[f]) {
            pcm.insert(pcm.end(), 6400, 0);
            const double begin = at - t0 + static_cast<double>(pcm.size()) / 16000.0;
            for (float v : kestan::testing::synth_voice(*part.voice, part.seconds, seed++))
                pcm.push_back(recording::float_to_i16(v));
            const double end = at - t0 + static_cast<double>(pcm.size()) / 16000.0;
            sentences.push_back({{"begin_time", static_cast<std::int64_t>(begin * 1000)},
                                 {"end_time", static_cast<std::int64_t>(end * 1000)},
                                 {"speaker_id", part.speaker},
                                 {"text", "内容"}});
            text += fmt::format("说话人 {} 内容\n", part.speaker + 1);
        }
        pcm.insert(pcm.end(), 6400, 0);
        const fs::path wav = data() / "recordings" / fmt::format("rec_{}.wav", f);
        fs::create_directories(wav.parent_path());
        ASSERT_TRUE(recording::write_wav_file(wav, pcm, 16000).has_value());
        const double seconds = static_cast<double>(pcm.size()) / 16000.0;
        for (double s = 0; s < seconds; s += 1.0) {
            ASSERT_TRUE(core::insert_volume_row(c, at + s, 0.05, true, wav.string()).has_value());
        }
        at += seconds + 2.0;
    }
    fake.set_result(
        {{"transcription", text}, {"transcripts", json::array({{{"channel_id", 0}, {"sentences", sentences}}})}});
    fake.set_handler("POST", "/api/v1/analyze", [](const RecordedRequest& r) {
        return ScriptedReply::json(200, {{"analysis_markdown", "## " + r.json()["task_prompt"].get<std::string>()}});
    });

    Reply created =
        api.post_json("/api/sessions", json({{"name", "产品周会"}, {"start_time", t0}, {"end_time", at}}).dump());
    ASSERT_EQ(created.status, 200u) << created.body;
    const std::int64_t id = json::parse(created.body)["id"].get<std::int64_t>();
    // Until the merge has stored the audio, the page sees an empty path.
    json doc;
    for (int i = 0; i < 3000; ++i) {
        doc = session_doc(api, id);
        if (!doc["file_path"].get<std::string>().empty()) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_FALSE(doc["file_path"].get<std::string>().empty()) << doc.dump();
    const fs::path session_audio = doc["file_path"].get<std::string>();

    Reply added = post(api, fmt::format("/api/sessions/{}/analysis-templates/add", id), {},
                       R"({"template_ids":["general_analysis","user_interview"]})");
    ASSERT_EQ(added.status, 200u) << added.body;
    EXPECT_EQ(
        added.body,
        R"({"added_session_template_ids":["stpl_0_general_analysis","stpl_1_user_interview"],"status":"ok","transcription_ready":false})");

    Reply run = post(api, fmt::format("/api/sessions/{}/ai/run", id), {{"Authorization", "Bearer tok-9"}});
    ASSERT_EQ(run.status, 200u) << run.body;
    EXPECT_EQ(run.body, R"({"status":"started"})");
    // The page polls while busy; the job pool draining stands for the poll loop's patience.
    ASSERT_TRUE(wait_jobs());
    doc = session_doc(api, id);

    EXPECT_EQ(doc["ai_status"], "done");
    EXPECT_EQ(doc["ai_error"], nullptr);
    const std::string trimmed = core::trim_copy(text);
    // The detail leaves the transcript to its own route.
    EXPECT_EQ(doc["transcription_text"], nullptr);
    EXPECT_EQ(json::parse(api.get(fmt::format("/api/sessions/{}/transcription", id)).body)["transcription_text"],
              trimmed);
    ASSERT_EQ(doc["session_analysis_templates"].size(), 2u);
    for (const auto& t : doc["session_analysis_templates"]) {
        EXPECT_EQ(t["status"], "done");
        EXPECT_EQ(t["stale"], false);
    }
    EXPECT_EQ(doc["analysis_outputs"]["general_analysis"]["markdown"], "## 分析要点");
    EXPECT_EQ(doc["analysis_outputs"]["user_interview"]["markdown"], "## 找出洞察");

    // The user's voice is speaker 1, so "说话人 2" lines reach the analysis as "我".
    ASSERT_TRUE(doc["speaker_identity"].is_object()) << doc.dump();
    EXPECT_EQ(doc["speaker_identity"]["self_identified"], true);
    EXPECT_EQ(doc["speaker_identity"]["self_speaker_id"], 1);
    auto analyses = fake.requests_to("/api/v1/analyze");
    ASSERT_EQ(analyses.size(), 2u);
    EXPECT_EQ(analyses[0].json()["transcript"], "说话人 1 内容\n我 内容\n说话人 1 内容\n我 内容");
    EXPECT_EQ(analyses[0].header("Authorization"), "Bearer tok-9");

    // Result files with their names and contents.
    const ai::SessionHeading h{id, "产品周会"};
    const fs::path transcript_md = ai::session_markdown_paths(session_audio)[0];
    EXPECT_EQ(doc["transcript_md_path"], fs::canonical(transcript_md).string());
    EXPECT_EQ(kestan::testing::read_text(transcript_md),
              ai::result_markdown_text("语音转写", h, session_audio, trimmed));
    EXPECT_EQ(transcript_md.filename().string(), session_audio.stem().string() + "_transcript.md");
    EXPECT_EQ(kestan::testing::read_text(ai::output_markdown_path(session_audio, "general_analysis")),
              ai::result_markdown_text("通用分析", h, session_audio, "## 分析要点"));
    EXPECT_EQ(kestan::testing::read_text(ai::output_markdown_path(session_audio, "user_interview")),
              ai::result_markdown_text("用户访谈", h, session_audio, "## 找出洞察"));
    EXPECT_TRUE(fs::exists(ai::asr_result_path(session_audio)));
    EXPECT_EQ(ai::load_speaker_identity(session_audio)->self_speaker_id, 1u);
}

TEST_F(JobRoutesTest, TwoStartsAtOnceStartOneJob) {
    RunningApi api(context());
    const std::int64_t id = session_with_audio();
    Gate gate;
    fake.set_handler("POST", "/api/v1/upload-policy", [&](const RecordedRequest&) {
        gate.wait();
        return ScriptedReply::json(402, {{"detail", "额度不足"}});
    });
    std::vector<std::future<Reply>> replies;
    std::promise<void> go;
    std::shared_future<void> start = go.get_future().share();
    for (int i = 0; i < 8; ++i) {
        replies.push_back(std::async(std::launch::async, [&, i, start] {
            start.wait();
            return post(api, fmt::format("/api/sessions/{}/ai/{}", id, i % 2 ? "run" : "transcribe"));
        }));
    }
    go.set_value();
    int started = 0, refused = 0;
    for (auto& f : replies) {
        Reply r = f.get();
        if (r.status == 200) ++started;
        if (r.status == 409 && detail(r) == "已有 AI 任务进行中") ++refused;
    }
    EXPECT_EQ(started, 1);
    EXPECT_EQ(refused, 7);
    // While the job runs, every start is refused with its route's text.
    EXPECT_EQ(detail(post(api, fmt::format("/api/sessions/{}/ai/run", id))), "已有 AI 任务进行中");
    set_column(id, "transcription_text", "内容");
    for (const char* route : {"summarize", "report", "methodology", "review"}) {
        Reply r = post(api, fmt::format("/api/sessions/{}/ai/{}", id, route));
        EXPECT_EQ(r.status, 409u) << route;
        EXPECT_EQ(detail(r), "已有任务进行中") << route;
    }
    gate.release();
    ASSERT_TRUE(wait_jobs());
    auto r = row(id);
    EXPECT_EQ(r.ai_status, "error");
    EXPECT_EQ(r.ai_error, "额度不足");
    EXPECT_EQ(fake.count("/api/v1/upload-policy"), 1u);
}

TEST_F(JobRoutesTest, AJobThatCannotOpenTheDatabaseLeavesTheSessionFree) {
    // The route claims the session; the job, held back here, then finds no database (a folder
    // where the file should be).
    std::vector<std::function<void()>> held;
    ApiContext ctx = context();
    ctx.spawn_job = [&](std::function<void()> job) {
        held.push_back(std::move(job));
        return true;
    };
    RunningApi api(std::move(ctx));
    const std::int64_t id = session_with_audio("内容");
    seed_template(id, "general_analysis", "通用分析", "分析要点");
    const fs::path broken = tmp_.path() / "broken";
    fs::create_directories(broken / "data.db");

    struct Case {
        std::string path;
        std::optional<std::string> body;
    };
    const Case cases[] = {
        {"ai/run", std::nullopt},
        {"ai/transcribe", std::nullopt},
        {"ai/summarize", std::nullopt},
        {"ai/analyze", R"({"template_id":"general_analysis"})"},
        {"analysis-templates/add", R"({"template_ids":["report"],"run_now":true})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        // Each start is taken: the one before did not leave the session busy.
        Reply r = post(api, fmt::format("/api/sessions/{}/{}", id, c.path), {{"Authorization", "Bearer tok"}}, c.body);
        ASSERT_EQ(r.status, 200u) << r.body;
        ASSERT_EQ(held.size(), 1u);
        EXPECT_TRUE(core::is_ai_busy(row(id).ai_status));
        {
            // The held job was handed the routes' job context.
            jobs->data_root = core::DataRoot(broken);
            ::testing::internal::CaptureStderr();
            held.front()();
            const std::string err = ::testing::internal::GetCapturedStderr();
            jobs->data_root = root();
            EXPECT_NE(err.find("[ai] DB connection failed: "), std::string::npos) << err;
        }
        held.clear();
        // The page polling the session sees the job end, with a reason.
        auto after = row(id);
        EXPECT_EQ(after.ai_status, "error");
        EXPECT_EQ(after.ai_error, std::string(ai::kJobEndedEarlyError));
        EXPECT_EQ(after.transcription_text, "内容");
    }
}

TEST_F(JobRoutesTest, AJobThatEndsWithoutItsOutcomeLeavesNoBusyStatus) {
    std::vector<std::function<void()>> held;
    ApiContext ctx = context();
    ctx.spawn_job = [&](std::function<void()> job) {
        held.push_back(std::move(job));
        return true;
    };
    const std::int64_t id = plain_session("内容");
    // Each job moved on from the claim to a template's status before it ended.
    auto moved_on = [&] { set_column(id, "ai_status", "analyzing:stpl_0_summary"); };
    struct Case {
        const char* name;
        JobBody body;
    };
    const Case cases[] = {
        {"threw",
         [&](std::optional<std::string>) -> bool {
             moved_on();
             throw std::runtime_error("boom");
         }},
        {"could not write its outcome",
         [&](std::optional<std::string>) {
             moved_on();
             return false;
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ::testing::internal::CaptureStderr();
        Response r = claim_and_start(ctx, row(id), "transcribing", "busy", std::nullopt, c.body);
        EXPECT_EQ(r.result_int(), 200);
        ASSERT_EQ(held.size(), 1u);
        held.front()();
        held.clear();
        (void)::testing::internal::GetCapturedStderr();
        auto after = row(id);
        EXPECT_EQ(after.ai_status, "error");
        EXPECT_EQ(after.ai_error, std::string(ai::kJobEndedEarlyError));
    }
}

TEST_F(JobRoutesTest, StartChecksAndTheirTexts) {
    RunningApi api(context());
    const std::int64_t bare = plain_session();
    const std::int64_t blank = plain_session("   ");
    const std::int64_t busy = plain_session("内容");
    set_column(busy, "ai_status", "analyzing:stpl_0_x");
    const std::int64_t ready = plain_session("内容");

    struct Case {
        std::int64_t id;
        const char* route;
        std::optional<std::string> body;
        unsigned status;
        std::string text;
    } cases[] = {
        {999, "run", {}, 404, "Session not found"},
        {999, "summarize", {}, 404, "Session not found"},
        {999, "analyze", R"({"template_id":"   "})", 404, "Session not found"},
        {999, "identify-self", {}, 404, "Session not found"},
        {busy, "transcribe", {}, 409, "已有 AI 任务进行中"},
        {busy, "review", {}, 409, "已有任务进行中"},
        {busy, "analyze", R"({"template_id":"   "})", 409, "已有任务进行中"},
        {busy, "identify-self", {}, 409, "已有任务进行中"},
        {bare, "report", {}, 400, "暂无转写文本"},
        {blank, "summarize", {}, 400, "暂无转写文本"},
        {blank, "identify-self", {}, 400, "暂无转写文本"},
        {ready, "analyze", R"({"template_id":" \t "})", 400, "template_id 不能为空"},
    };
    for (const auto& c : cases) {
        Reply r = post(api, fmt::format("/api/sessions/{}/ai/{}", c.id, c.route), {}, c.body);
        EXPECT_EQ(r.status, c.status) << c.route << " " << c.id;
        EXPECT_EQ(detail(r), c.text) << c.route << " " << c.id;
    }
    // An id that is no integer is refused before any route code runs.
    for (const char* route : {"run", "transcribe", "summarize", "report", "methodology", "review", "identify-self"}) {
        Reply r = post(api, fmt::format("/api/sessions/abc/ai/{}", route));
        EXPECT_EQ(r.status, 400u) << route;
        EXPECT_EQ(r.body.find("detail"), std::string::npos) << route << " " << r.body;
    }
    // Nothing was started or written by a refusal.
    ASSERT_TRUE(wait_jobs());
    EXPECT_EQ(row(busy).ai_status, "analyzing:stpl_0_x");
    EXPECT_EQ(row(bare).ai_status, std::nullopt);
    EXPECT_EQ(fake.requests().size(), 0u);

    // The framework refuses a non-integer id and a body of the wrong shape.
    EXPECT_EQ(post(api, "/api/sessions/abc/ai/run").status, 400u);
    EXPECT_EQ(post(api, fmt::format("/api/sessions/{}/ai/analyze", ready), {}, R"({"template":"x"})").status, 422u);

    // Run needs no transcript: it starts and the job ends on the missing audio.
    Reply r = post(api, fmt::format("/api/sessions/{}/ai/run", bare));
    EXPECT_EQ(r.status, 200u);
    ASSERT_TRUE(wait_jobs());
    EXPECT_EQ(row(bare).ai_status, "error");
    EXPECT_EQ(row(bare).ai_error, std::string(ai::kNoAudioError));
}

TEST_F(JobRoutesTest, SingleAnalysisRoutesAndTheTokenRule) {
    RunningApi api(context());
    const std::int64_t id = session_with_audio("说话人 1 内容");
    seed_template(id, "report", "报告", "写报告");
    struct Case {
        std::vector<std::pair<std::string, std::string>> headers;
        std::optional<std::string> sent;
    } cases[] = {
        {{}, std::nullopt},
        {{{"Authorization", "Basic abc"}}, std::nullopt},
        {{{"Authorization", "bearer abc"}}, std::nullopt},
        {{{"Authorization", "Bearer    "}}, std::nullopt},
        {{{"Authorization", "Bearer   abc  "}}, "Bearer abc"},
    };
    for (const auto& c : cases) {
        fake.clear_requests();
        Reply r = post(api, fmt::format("/api/sessions/{}/ai/analyze", id), c.headers, R"({"template_id":" report "})");
        ASSERT_EQ(r.status, 200u) << r.body;
        ASSERT_TRUE(wait_jobs());
        auto analyses = fake.requests_to("/api/v1/analyze");
        ASSERT_EQ(analyses.size(), 1u);
        EXPECT_EQ(analyses[0].header("Authorization"), c.sent);
        EXPECT_EQ(row(id).ai_status, "done");
    }
    auto c = db();
    EXPECT_EQ(core::load_analysis_outputs(c, id).value().count("report"), 1u);
    EXPECT_EQ(templates(id)[0].status, "done");

    // The report route runs the same template; summarize finds no template for its key.
    Reply r = post(api, fmt::format("/api/sessions/{}/ai/report", id));
    EXPECT_EQ(r.status, 200u);
    ASSERT_TRUE(wait_jobs());
    EXPECT_EQ(row(id).ai_status, "done");
    r = post(api, fmt::format("/api/sessions/{}/ai/summarize", id));
    EXPECT_EQ(r.status, 200u);
    ASSERT_TRUE(wait_jobs());
    EXPECT_EQ(row(id).ai_status, "error");
    EXPECT_EQ(row(id).ai_error, "未知会话模板 id");

    // The answer comes before the job runs, but the session already reads busy.
    Gate gate;
    fake.set_handler("POST", "/api/v1/analyze", [&](const RecordedRequest&) {
        gate.wait();
        return ScriptedReply::json(200, {{"analysis_markdown", "x"}});
    });
    EXPECT_EQ(post(api, fmt::format("/api/sessions/{}/ai/report", id)).status, 200u);
    EXPECT_EQ(row(id).ai_status, "analyzing:stpl_0_report");
    EXPECT_EQ(post(api, fmt::format("/api/sessions/{}/ai/methodology", id)).status, 409u);
    gate.release();
    ASSERT_TRUE(wait_jobs());
    EXPECT_EQ(row(id).ai_status, "done");
}

TEST_F(JobRoutesTest, IdentifySelfAnswersTheStoredResult) {
    using kestan::testing::kVoiceHigh;
    using kestan::testing::kVoiceLow;
    RunningApi api(context());
    const std::int64_t id = plain_session("说话人 1 内容");
    // Session audio: the other voice, then the user's.
    std::vector<std::int16_t> pcm(6400, 0);
    for (float v : kestan::testing::synth_voice(kVoiceHigh, 4.0, 3)) pcm.push_back(recording::float_to_i16(v));
    const std::int64_t mid = static_cast<std::int64_t>(pcm.size() / 16);
    pcm.insert(pcm.end(), 6400, 0);
    for (float v : kestan::testing::synth_voice(kVoiceLow, 5.0, 4)) pcm.push_back(recording::float_to_i16(v));
    const std::int64_t end = static_cast<std::int64_t>(pcm.size() / 16);
    pcm.insert(pcm.end(), 6400, 0);
    audio = data() / "Sessions" / "session_x_1.wav";
    fs::create_directories(audio.parent_path());
    ASSERT_TRUE(recording::write_wav_file(audio, pcm, 16000).has_value());
    {
        auto c = db();
        ASSERT_TRUE(core::update_session_file_path(c, id, audio.string()).has_value());
    }
    json sentences = json::array({{{"begin_time", 400}, {"end_time", mid}, {"speaker_id", 0}, {"text", "a"}},
                                  {{"begin_time", mid + 400}, {"end_time", end}, {"speaker_id", 1}, {"text", "b"}}});
    ai::write_asr_result(audio, json::array({{{"sentences", sentences}}}));

    Reply r = post(api, fmt::format("/api/sessions/{}/ai/identify-self", id));
    EXPECT_EQ(r.status, 400u);
    EXPECT_EQ(detail(r), "请先录入你的声纹");

    enroll(kVoiceLow);
    r = post(api, fmt::format("/api/sessions/{}/ai/identify-self", id));
    ASSERT_EQ(r.status, 200u) << r.body;
    auto answer = json::parse(r.body);
    EXPECT_EQ(answer["status"], "done");
    EXPECT_EQ(answer["speaker_identity"]["self_speaker_id"], 1);
    EXPECT_EQ(answer["speaker_identity"], json::parse(kestan::testing::read_text(ai::speaker_identity_path(audio))));
    EXPECT_TRUE(r.body.starts_with(R"({"status":"done","speaker_identity":{"self_identified":true,)")) << r.body;
    EXPECT_EQ(row(id).ai_status, std::nullopt);  // not marked busy
}

TEST_F(JobRoutesTest, TemplateAddition) {
    RunningApi api(context());
    const std::int64_t id = session_with_audio("   ");
    auto add = [&](const std::string& body, std::vector<std::pair<std::string, std::string>> headers = {}) {
        return post(api, fmt::format("/api/sessions/{}/analysis-templates/add", id), std::move(headers), body);
    };
    // Nothing to add still writes the list: a NULL column becomes [].
    Reply r = add(R"({"template_ids":[]})");
    EXPECT_EQ(r.body, R"({"added_session_template_ids":[],"status":"ok","transcription_ready":false})");
    EXPECT_EQ(row(id).session_analysis_templates_json, "[]");

    r = add(R"({"template_ids":["  general_analysis ", "", "user_interview"]})");
    EXPECT_EQ(
        r.body,
        R"({"added_session_template_ids":["stpl_0_general_analysis","stpl_1_user_interview"],"status":"ok","transcription_ready":false})");
    auto list = templates(id);
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].source_template_id, "general_analysis");
    EXPECT_EQ(list[0].title, "通用分析");
    EXPECT_EQ(list[0].task_prompt, "分析要点");
    EXPECT_EQ(list[0].created_at, 1797328800);
    EXPECT_EQ(list[1].sort_order, 1);
    EXPECT_EQ(list[1].status, "idle");
    EXPECT_EQ(list[1].prompt_fingerprint, std::nullopt);

    // Present sources are skipped; an unknown id refuses the whole request.
    r = add(R"({"template_ids":["general_analysis","report","nope"]})");
    EXPECT_EQ(r.status, 400u);
    EXPECT_EQ(detail(r), "模板不存在: nope");
    EXPECT_EQ(templates(id).size(), 2u);
    r = add(R"({"template_ids":["general_analysis"]})");
    EXPECT_EQ(r.body, R"({"added_session_template_ids":[],"status":"ok","transcription_ready":false})");

    // run_now: the start checks come first, then the token (after the save).
    r = add(R"({"template_ids":["report"],"run_now":true})");
    EXPECT_EQ(r.status, 400u);
    EXPECT_EQ(detail(r), "暂无转写文本");
    EXPECT_EQ(templates(id).size(), 2u);
    set_column(id, "transcription_text", "内容");
    r = add(R"({"template_ids":["report"],"run_now":true})");
    EXPECT_EQ(r.status, 401u);
    EXPECT_EQ(detail(r), "缺少登录凭证");
    list = templates(id);
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[2].session_template_id, "stpl_2_report");
    EXPECT_EQ(list[2].status, "idle");

    library.push_back({"risks", "风险", "列出风险"});
    r = add(R"({"template_ids":["risks"],"run_now":true})", {{"Authorization", "Bearer t"}});
    EXPECT_EQ(r.body,
              R"({"added_session_template_ids":["stpl_3_risks"],"status":"started","transcription_ready":true})");
    ASSERT_TRUE(wait_jobs());
    list = templates(id);
    ASSERT_EQ(list.size(), 4u);
    EXPECT_EQ(list[3].status, "done");
    EXPECT_EQ(list[2].status, "idle");
    EXPECT_EQ(row(id).ai_status, "done");
    EXPECT_EQ(fake.requests_to("/api/v1/analyze").at(0).json()["task_prompt"], "列出风险");

    // run_now with nothing new: "started", no job, no token needed.
    r = add(R"({"template_ids":["risks"],"run_now":true})");
    EXPECT_EQ(r.body, R"({"added_session_template_ids":[],"status":"started","transcription_ready":true})");
    EXPECT_EQ(post(api, "/api/sessions/999/analysis-templates/add", {}, R"({"template_ids":[]})").status, 404u);
}

TEST_F(JobRoutesTest, SummarizeHandsOnlyABearerTokenToItsJob) {
    RunningApi api(context());
    const std::int64_t id = session_with_audio("说话人 1 内容");
    seed_template(id, "summary", "纪要", "写纪要");
    struct Case {
        std::vector<std::pair<std::string, std::string>> headers;
        std::optional<std::string> sent;
    } cases[] = {
        {{}, std::nullopt},
        {{{"Authorization", "Token abc"}}, std::nullopt},
        {{{"Authorization", "Basic YTpi"}}, std::nullopt},
        {{{"Authorization", "BEARER abc"}}, std::nullopt},
        {{{"Authorization", "Bearerabc"}}, std::nullopt},
        {{{"Authorization", "Bearer abc"}}, "Bearer abc"},
    };
    for (const auto& c : cases) {
        const std::string shown = c.headers.empty() ? "<none>" : c.headers[0].second;
        fake.clear_requests();
        Reply r = post(api, fmt::format("/api/sessions/{}/ai/summarize", id), c.headers);
        ASSERT_EQ(r.status, 200u) << shown << " " << r.body;
        EXPECT_EQ(r.body, R"({"status":"started"})");
        ASSERT_TRUE(wait_jobs());
        auto analyses = fake.requests_to("/api/v1/analyze");
        ASSERT_EQ(analyses.size(), 1u) << shown;
        EXPECT_EQ(analyses[0].header("Authorization"), c.sent) << shown;
        EXPECT_EQ(analyses[0].json()["task_prompt"], "写纪要");
        EXPECT_EQ(row(id).ai_status, "done") << shown;
    }
}

TEST_F(JobRoutesTest, TemplateAdditionRunNowEdges) {
    // Nothing to add with run_now: "started" without a token, and no job runs.
    {
        RunningApi api(context());
        const std::int64_t id = session_with_audio("内容");
        Reply r = post(api, fmt::format("/api/sessions/{}/analysis-templates/add", id), {},
                       R"({"template_ids":[],"run_now":true})");
        ASSERT_EQ(r.status, 200u) << r.body;
        EXPECT_EQ(r.body, R"({"added_session_template_ids":[],"status":"started","transcription_ready":true})");
        ASSERT_TRUE(wait_jobs());
        EXPECT_EQ(row(id).session_analysis_templates_json, "[]");
        EXPECT_EQ(row(id).ai_status, std::nullopt);
        EXPECT_EQ(fake.requests().size(), 0u);
    }
    // run_now without a transcript is refused before the library is read, so a missing library
    // file is not seeded; the same request without run_now reads (and seeds) it.
    {
        ApiContext ctx = context();
        ctx.load_templates = [data_root = root()] { return ai::load_templates_unhinted(data_root); };
        RunningApi api(std::move(ctx));
        const std::int64_t id = plain_session("  ");
        const fs::path library_file = data() / "analysis_templates.json";
        ASSERT_FALSE(fs::exists(library_file));
        Reply r = post(api, fmt::format("/api/sessions/{}/analysis-templates/add", id), {{"Authorization", "Bearer t"}},
                       R"({"template_ids":["general_analysis"],"run_now":true})");
        EXPECT_EQ(r.status, 400u);
        EXPECT_EQ(detail(r), "暂无转写文本");
        EXPECT_FALSE(fs::exists(library_file));
        EXPECT_EQ(row(id).session_analysis_templates_json, std::nullopt);

        r = post(api, fmt::format("/api/sessions/{}/analysis-templates/add", id), {}, R"({"template_ids":[]})");
        EXPECT_EQ(r.status, 200u) << r.body;
        EXPECT_TRUE(fs::exists(library_file));
    }
    // The new entry's number is the list's length, not one past the highest stored sort order.
    {
        RunningApi api(context());
        const std::int64_t id = plain_session();
        std::vector<core::SessionAnalysisTemplate> stored;
        for (auto [sid, order] : {std::pair{"stpl_0_a", 0}, std::pair{"stpl_4_b", 4}, std::pair{"stpl_9_c", 9}}) {
            core::SessionAnalysisTemplate t;
            t.session_template_id = sid;
            t.title = sid;
            t.task_prompt = "p";
            t.sort_order = order;
            t.status = "idle";
            stored.push_back(t);
        }
        {
            auto c = db();
            ASSERT_TRUE(core::save_session_templates(c, id, stored).has_value());
        }
        Reply r = post(api, fmt::format("/api/sessions/{}/analysis-templates/add", id), {},
                       R"({"template_ids":["user_interview"]})");
        EXPECT_EQ(
            r.body,
            R"({"added_session_template_ids":["stpl_3_user_interview"],"status":"ok","transcription_ready":false})");
        auto list = templates(id);
        ASSERT_EQ(list.size(), 4u);
        EXPECT_EQ(list[3].session_template_id, "stpl_3_user_interview");
        EXPECT_EQ(list[3].sort_order, 3);
        EXPECT_EQ(list[3].source_template_id, "user_interview");
        EXPECT_EQ(list[2].session_template_id, "stpl_9_c");
        EXPECT_EQ(list[2].sort_order, 9);
    }
}

}  // namespace
}  // namespace kestan::api
