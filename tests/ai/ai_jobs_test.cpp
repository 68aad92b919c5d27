// The AI jobs against the loopback fake AI server, a real database and real result files.
#include "ai/ai_jobs.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "ai/ai_artifacts.hpp"
#include "ai/job_pool.hpp"
#include "ai/session_lock.hpp"
#include "ai/voice_features.hpp"
#include "ai/voice_profile.hpp"
#include "core/db.hpp"
#include "core/session_rows.hpp"
#include "core/session_results.hpp"
#include "core/text.hpp"
#include "fake_ai_server.hpp"
#include "recording/wav.hpp"
#include "support/temp_env.hpp"
#include "voice_synth.hpp"

namespace kestan::ai {
namespace {

namespace fs = std::filesystem;
using core::json;
using core::SessionAnalysisTemplate;
using fakes::FakeAiServer;
using fakes::RecordedRequest;
using fakes::ScriptedReply;

SessionAnalysisTemplate entry(std::string stid, std::optional<std::string> source, std::string title,
                              std::string prompt, std::int64_t order) {
    SessionAnalysisTemplate t;
    t.session_template_id = std::move(stid);
    t.source_template_id = std::move(source);
    t.title = std::move(title);
    t.task_prompt = std::move(prompt);
    t.created_at = 1700000000;
    t.sort_order = order;
    t.status = "idle";
    return t;
}

TEST(AiJobRules, SelfMarking) {
    SpeakerIdentityResult self;
    self.self_identified = true;
    self.self_speaker_id = 1;
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"  说话人 2 你好", "  我 你好"},
        {"说话人 2：你好", "说话人 2：你好"},  // full-width colon: no blank after the number
        {"说话人 12 你好", "说话人 12 你好"},
        {"说话人 +2 好", "我 好"},
        {"说话人 2", "我"},
        {"说话人 1 a\r\n说话人 2 b\r\n", "说话人 1 a\n我 b"},
        {"说话人 x 2", "说话人 x 2"},
        {"\t说话人 2\t好", "\t说话人 2\t好"},  // the number runs to the next blank, tab included
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(mark_self_in_transcript(c.in, self), c.out) << c.in;
    // Without an identified speaker the text passes unchanged, line ends included.
    SpeakerIdentityResult none;
    EXPECT_EQ(mark_self_in_transcript("说话人 1 a\r\n", none), "说话人 1 a\r\n");
    EXPECT_EQ(mark_self_in_transcript("说话人 1 a\r\n", std::nullopt), "说话人 1 a\r\n");
}

TEST(AiJobRules, KeysBucketsAndCuts) {
    std::vector<SessionAnalysisTemplate> list{entry("stpl_0_a", "general_analysis", "A", "p", 0),
                                              entry("stpl_1_summary", "summary", "S", "p", 1),
                                              entry("stpl_2_x", std::nullopt, "X", "p", 2)};
    EXPECT_EQ(find_template_for_key(list, "summary"), 1u);
    EXPECT_EQ(find_template_for_key(list, "stpl_2_x"), 2u);
    EXPECT_EQ(find_template_for_key(list, "missing"), std::nullopt);
    EXPECT_EQ(output_key_for_template(list[1]), "summary");
    EXPECT_EQ(output_key_for_template(list[2]), "stpl_2_x");
    list[2].source_template_id = "";
    EXPECT_EQ(output_key_for_template(list[2]), "");
    EXPECT_EQ(analyzing_status("stpl_1_summary"), "analyzing:stpl_1_summary");

    EXPECT_EQ(duration_bucket(-5), "0-5m");
    EXPECT_EQ(duration_bucket(299.9), "0-5m");
    EXPECT_EQ(duration_bucket(300), "5-30m");
    EXPECT_EQ(duration_bucket(1800), "30m+");

    std::string long_text;
    for (int i = 0; i < 5000 / 3 + 1; ++i) long_text += "错";
    EXPECT_EQ(cut_ai_error(long_text).size(), 3999u);
    EXPECT_EQ(single_analysis_claim_status(core::serialize_session_templates(list).value(), "summary"),
              "analyzing:stpl_1_summary");
    EXPECT_EQ(single_analysis_claim_status(std::nullopt, "report"), "analyzing:report");
}

TEST(AiJobPool, GrowsWithDemandAndDrains) {
    JobPool pool(std::chrono::milliseconds(50));
    std::atomic<int> inside{0};
    std::atomic<bool> release{false};
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(pool.spawn([&] {
            ++inside;
            while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }));
    }
    // Three long jobs run side by side: none waits for another's thread.
    while (inside < 3) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(pool.running(), 3u);
    EXPECT_FALSE(pool.wait_idle(std::chrono::milliseconds(10)));
    release = true;
    EXPECT_TRUE(pool.wait_idle(std::chrono::seconds(5)));
    // An idle thread takes the next job instead of a new one.
    std::atomic<bool> ran{false};
    ASSERT_TRUE(pool.spawn([&] { ran = true; }));
    EXPECT_TRUE(pool.wait_idle(std::chrono::seconds(5)));
    EXPECT_TRUE(ran);
    EXPECT_LE(pool.threads(), 3u);
}

// --- jobs against the fake server ---

struct Turn {
    const testing::SynthVoice* voice;
    std::uint32_t speaker;
    double seconds;
};

class AiJobsTest : public kestan::testing::TempEnvTest {
protected:
    void SetUp() override {
        TempEnvTest::SetUp();
        ASSERT_TRUE(core::prepare_database(root()).has_value());
        env_.set("KESTAN_AI_SERVER_URL", fake.base_url() + "/");
        jobs.client.clock = &clock;
        jobs.clock = &clock;
        jobs.data_root = root();
    }

    core::DbConnection db() { return std::move(core::open_db(root()).value()); }

    // A session whose audio is a WAV in the Sessions folder, with these turns of speech.
    std::int64_t session_with_audio(const std::vector<Turn>& turns, double length_s = 120.0) {
        auto c = db();
        std::int64_t id = core::insert_session(c, "周会", 1700000000.0, 1700000000.0 + length_s).value();
        std::vector<float> audio;
        json sentences = json::array();
        std::uint32_t seed = 100;
        for (const auto& t : turns) {
            audio.insert(audio.end(), 6400, 0.0f);
            const std::uint64_t begin = audio.size() / 16;
            auto take = testing::synth_voice(*t.voice, t.seconds, seed++);
            audio.insert(audio.end(), take.begin(), take.end());
            sentences.push_back(
                {{"begin_time", begin}, {"end_time", audio.size() / 16}, {"speaker_id", t.speaker}, {"text", "你好"}});
        }
        audio.insert(audio.end(), 16000, 0.0f);
        audio_file = data() / "Sessions" / fmt::format("session_{}_1700000000.wav", id);
        fs::create_directories(audio_file.parent_path());
        std::vector<std::int16_t> pcm;
        for (float v : audio) pcm.push_back(recording::float_to_i16(v));
        EXPECT_TRUE(recording::write_wav_file(audio_file, pcm, 16000).has_value());
        EXPECT_TRUE(core::update_session_file_path(c, id, audio_file.string()).has_value());
        transcripts = json::array({json{{"channel_id", 0}, {"sentences", sentences}}});
        return id;
    }

    void set_templates(std::int64_t id, const std::vector<SessionAnalysisTemplate>& list) {
        auto c = db();
        ASSERT_TRUE(core::save_session_templates(c, id, list).has_value());
    }
    std::vector<SessionAnalysisTemplate> templates(std::int64_t id) {
        auto c = db();
        return core::load_session_templates(c, id).value();
    }
    core::OutputsMap outputs(std::int64_t id) {
        auto c = db();
        return core::load_analysis_outputs(c, id).value();
    }
    core::SessionRow row(std::int64_t id) {
        auto c = db();
        return core::load_session_row(c, id).value().value();
    }
    void set_column(std::int64_t id, std::string_view column, std::optional<std::string> v) {
        auto c = db();
        ASSERT_TRUE(core::update_session_text_column(c, id, column, v).has_value());
    }

    // The analysis answers with the prompt in its markdown, so each template's output differs.
    void echo_prompts() {
        fake.set_handler("POST", "/api/v1/analyze", [](const RecordedRequest& r) {
            return ScriptedReply::json(
                200, {{"analysis_markdown", "  ## 结果\n\n" + r.json()["task_prompt"].get<std::string>() + "  "}});
        });
    }

    std::vector<json> events(std::string_view name) {
        std::vector<json> out;
        for (const auto& r : fake.requests_to("/api/v1/analytics/track")) {
            if (r.json().value("event_name", "") == name) out.push_back(r.json());
        }
        return out;
    }

    FakeAiServer fake;
    platform::ManualClock clock{std::chrono::system_clock::time_point(std::chrono::seconds(1797328800))};
    fs::path audio_file;
    json transcripts;
    // What the jobs are handed.
    JobContext jobs;
};

TEST_F(AiJobsTest, FullPipelineStoresTranscriptOutputsAndFiles) {
    const std::int64_t id = session_with_audio({{&testing::kVoiceHigh, 0, 2.0}});
    set_templates(id, {entry("stpl_0_general", "general_analysis", "通用分析", "分析一下", 0),
                       entry("stpl_1_mine", std::nullopt, "我的模板", "找出风险", 1)});
    set_column(id, "ai_error", "old failure");
    fake.set_result({{"transcription", "  说话人 1 大家好  "}, {"transcripts", transcripts}});
    fake.set_polls_before_done(3);
    echo_prompts();

    run_full_pipeline_job(jobs, id, "tok-1");

    auto r = row(id);
    EXPECT_EQ(r.ai_status, "done");
    EXPECT_EQ(r.ai_error, std::nullopt);
    EXPECT_EQ(r.transcription_text, "说话人 1 大家好");
    auto list = templates(id);
    ASSERT_EQ(list.size(), 2u);
    for (const auto& t : list) {
        EXPECT_EQ(t.status, "done") << t.session_template_id;
        EXPECT_EQ(t.result_markdown, "## 结果\n\n" + t.task_prompt);
        EXPECT_EQ(t.prompt_fingerprint, compute_prompt_fingerprint(t.task_prompt));
        EXPECT_EQ(t.last_error, std::nullopt);
    }
    auto out = outputs(id);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out.at("general_analysis").markdown, "## 结果\n\n分析一下");
    EXPECT_EQ(out.at("stpl_1_mine").prompt_fingerprint, compute_prompt_fingerprint("找出风险"));

    const SessionHeading h{id, "周会"};
    EXPECT_EQ(kestan::testing::read_text(session_markdown_paths(audio_file)[0]),
              result_markdown_text("语音转写", h, audio_file, "说话人 1 大家好"));
    EXPECT_EQ(kestan::testing::read_text(output_markdown_path(audio_file, "general_analysis")),
              result_markdown_text("通用分析", h, audio_file, "## 结果\n\n分析一下"));
    EXPECT_EQ(kestan::testing::read_text(output_markdown_path(audio_file, "stpl_1_mine")),
              result_markdown_text("我的模板", h, audio_file, "## 结果\n\n找出风险"));
    EXPECT_EQ(json::parse(kestan::testing::read_text(asr_result_path(audio_file))),
              json({{"transcripts", transcripts}}));
    // No profile: no identity file, and the transcript is analysed as it came.
    EXPECT_FALSE(fs::exists(speaker_identity_path(audio_file)));

    // The protocol: policy, upload, submit, polls 2 s apart until done, result, two analyses.
    EXPECT_EQ(fake.count("/api/v1/upload-policy"), 1u);
    EXPECT_EQ(fake.count(FakeAiServer::kUploadPath), 1u);
    EXPECT_EQ(fake.count("/api/v1/transcribe-async"), 1u);
    EXPECT_EQ(fake.count("/api/v1/tasks/task-1"), 4u);
    EXPECT_EQ(fake.count("/api/v1/reservations/res-1/release"), 0u);
    auto analyses = fake.requests_to("/api/v1/analyze");
    ASSERT_EQ(analyses.size(), 2u);
    EXPECT_EQ(analyses[0].json()["transcript"], "说话人 1 大家好");
    EXPECT_EQ(analyses[0].header("Authorization"), "Bearer tok-1");
    EXPECT_EQ(fake.requests_to("/api/v1/upload-policy")[0].header("Authorization"), "Bearer tok-1");
    EXPECT_NEAR(fake.requests_to("/api/v1/upload-policy")[0].json()["audio_minutes"].get<double>(), 3.4 / 60.0, 0.001);
    EXPECT_EQ(events("analysis_succeeded").size(), 1u);
    EXPECT_EQ(events("analysis_succeeded")[0]["props"], json({{"mode", "batch"}}));
    EXPECT_TRUE(events("transcription_succeeded").empty());
}

TEST_F(AiJobsTest, PipelineIdentifiesTheEnrolledSpeakerAndMarksTheTranscript) {
    using testing::kVoiceHigh;
    using testing::kVoiceLow;
    const std::int64_t id =
        session_with_audio({{&kVoiceHigh, 0, 4.0}, {&kVoiceLow, 1, 5.0}, {&kVoiceHigh, 0, 4.0}, {&kVoiceLow, 1, 4.0}});
    VoiceProfile p;
    p.embedding = *compute_voice_embedding(testing::synth_voice(kVoiceLow, 12.0, 1));
    p.created_at = p.updated_at = "2026-12-01T00:00:00+00:00";
    ASSERT_TRUE(save_voice_profile(root(), p).has_value());
    // An identity file of an earlier transcription is replaced.
    kestan::testing::write_text(speaker_identity_path(audio_file), "{}");
    set_templates(id, {entry("stpl_0_general", "general_analysis", "通用分析", "分析一下", 0)});
    fake.set_result({{"transcription", "说话人 1 你好\n说话人 2 我来说\n说话人 1 好的"}, {"transcripts", transcripts}});

    run_full_pipeline_job(jobs, id, std::nullopt);

    EXPECT_EQ(row(id).ai_status, "done");
    auto identity = load_speaker_identity(audio_file);
    ASSERT_TRUE(identity.has_value());
    EXPECT_TRUE(identity->self_identified);
    EXPECT_EQ(identity->self_speaker_id, 1u);
    auto analyses = fake.requests_to("/api/v1/analyze");
    ASSERT_EQ(analyses.size(), 1u);
    EXPECT_EQ(analyses[0].json()["transcript"], "说话人 1 你好\n我 我来说\n说话人 1 好的");
    // Without a token the always-bearer calls carry an empty one and the analysis none.
    EXPECT_EQ(analyses[0].header("Authorization"), std::nullopt);
    auto policy_auth = fake.requests_to("/api/v1/upload-policy")[0].header("Authorization");
    ASSERT_TRUE(policy_auth.has_value());
    EXPECT_EQ(core::trim_copy(*policy_auth), "Bearer");
    // The stored transcript stays unmarked; a later single analysis marks it from the file.
    EXPECT_EQ(row(id).transcription_text, "说话人 1 你好\n说话人 2 我来说\n说话人 1 好的");
    run_summary_job(jobs, id, std::nullopt);  // no template for "summary"
    EXPECT_EQ(row(id).ai_error, "未知会话模板 id");
    run_template_job(jobs, id, "general_analysis", std::nullopt);
    EXPECT_EQ(row(id).ai_status, "done");
    EXPECT_EQ(fake.requests_to("/api/v1/analyze").back().json()["transcript"],
              "说话人 1 你好\n我 我来说\n说话人 1 好的");
}

TEST_F(AiJobsTest, TranscriptionFailuresEndInErrorWithTheirText) {
    struct Case {
        const char* name;
        std::function<void(FakeAiServer&)> script;
        std::string error;
        std::size_t releases;
    } cases[] = {
        {"policy refused",
         [](FakeAiServer& f) {
             f.enqueue("POST", "/api/v1/upload-policy", ScriptedReply::json(402, {{"detail", "额度不足"}}));
         },
         "额度不足", 0},
        {"upload refused",
         [](FakeAiServer& f) { f.enqueue("POST", FakeAiServer::kUploadPath, ScriptedReply::text(403, "denied")); }, "",
         1},
        {"submit refused",
         [](FakeAiServer& f) {
             f.enqueue("POST", "/api/v1/transcribe-async", ScriptedReply::json(500, {{"detail", "队列已满"}}));
         },
         "队列已满", 1},
        {"task failed",
         [](FakeAiServer& f) {
             f.enqueue("GET", "/api/v1/tasks/task-1",
                       ScriptedReply::json(200, {{"status", "failed"}, {"error", "音频损坏"}}));
         },
         "转写失败: 音频损坏", 0},
        {"poll time-out",
         [](FakeAiServer& f) {
             f.set_handler("GET", "/api/v1/tasks/task-1",
                           [](const RecordedRequest&) { return ScriptedReply::json(200, {{"status", "running"}}); });
         },
         "轮询超时 (2700s)", 0},
        {"empty transcript", [](FakeAiServer& f) { f.set_result({{"transcription", "   "}}); }, "转写结果为空", 0},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        fake.clear_handler("GET", "/api/v1/tasks/task-1");
        fake.set_result(nullptr);
        fake.clear_requests();
        const std::int64_t id = session_with_audio({{&testing::kVoiceHigh, 0, 1.0}});
        set_column(id, "transcription_text", "旧的转写");
        set_templates(id, {entry("stpl_0_general", "general_analysis", "通用分析", "分析一下", 0)});
        c.script(fake);

        run_full_pipeline_job(jobs, id, "tok");

        auto r = row(id);
        EXPECT_EQ(r.ai_status, "error");
        EXPECT_FALSE(core::is_ai_busy(r.ai_status));
        if (c.error.empty()) {
            EXPECT_TRUE(r.ai_error.has_value() && !r.ai_error->empty());
        } else {
            EXPECT_EQ(r.ai_error, c.error);
        }
        EXPECT_EQ(r.transcription_text, "旧的转写");
        EXPECT_EQ(fake.count("/api/v1/reservations/res-1/release"), c.releases);
        EXPECT_EQ(fake.count("/api/v1/analyze"), 0u);
        EXPECT_EQ(templates(id)[0].status, "idle");
        EXPECT_FALSE(fs::exists(session_markdown_paths(audio_file)[0]));
        // Polled every 2 s of the job's clock until 2,700 s had passed.
        if (std::string_view(c.name) == "poll time-out") {
            EXPECT_EQ(fake.count("/api/v1/tasks/task-1"), 1351u);
        }
    }
}

TEST_F(AiJobsTest, SessionWithoutAudioEndsAtOnce) {
    auto c = db();
    const std::int64_t id = core::insert_session(c, "未合并", 1.0, 2.0).value();
    set_column(id, "transcription_text", "旧的转写");
    for (auto job : {run_full_pipeline_job, run_transcription_job}) {
        job(jobs, id, "tok");
        auto r = row(id);
        EXPECT_EQ(r.ai_status, "error");
        EXPECT_EQ(r.ai_error, std::string(kNoAudioError));
        EXPECT_EQ(r.transcription_text, "旧的转写");
    }
    EXPECT_EQ(fake.requests().size(), 0u);
}

TEST_F(AiJobsTest, TranscriptionJobSendsItsEventAndTemplateFailureStopsThePipeline) {
    const std::int64_t id = session_with_audio({{&testing::kVoiceHigh, 0, 1.0}}, 600.0);
    set_templates(id, {entry("stpl_0_a", "a", "A", "pa", 0), entry("stpl_1_b", "b", "B", "pb", 1),
                       entry("stpl_2_c", "c", "C", "pc", 2)});
    run_transcription_job(jobs, id, "tok");
    EXPECT_EQ(row(id).ai_status, "done");
    ASSERT_EQ(events("transcription_succeeded").size(), 1u);
    EXPECT_EQ(events("transcription_succeeded")[0]["props"], json({{"duration_bucket", "5-30m"}}));
    EXPECT_EQ(fake.count("/api/v1/analyze"), 0u);

    // Second of three templates fails.
    fake.set_handler("POST", "/api/v1/analyze", [](const RecordedRequest& r) {
        if (r.json()["task_prompt"] == "pb") return ScriptedReply::json(503, {{"detail", "模型繁忙"}});
        return ScriptedReply::json(200, {{"analysis_markdown", "ok " + r.json()["task_prompt"].get<std::string>()}});
    });
    run_full_pipeline_job(jobs, id, "tok");
    auto r = row(id);
    EXPECT_EQ(r.ai_status, "error");
    EXPECT_EQ(r.ai_error, "模型繁忙");
    auto list = templates(id);
    EXPECT_EQ(list[0].status, "done");
    EXPECT_EQ(list[1].status, "error");
    EXPECT_EQ(list[1].last_error, "模型繁忙");
    EXPECT_EQ(list[1].result_markdown, "");
    EXPECT_EQ(list[2].status, "idle");
    EXPECT_EQ(outputs(id).size(), 1u);
    EXPECT_TRUE(fs::exists(output_markdown_path(audio_file, "a")));
    EXPECT_FALSE(fs::exists(output_markdown_path(audio_file, "b")));
    EXPECT_TRUE(events("analysis_succeeded").empty());
}

TEST_F(AiJobsTest, SingleAnalysisResolvesItsKeyAndReportsProgress) {
    const std::int64_t id = session_with_audio({{&testing::kVoiceHigh, 0, 1.0}});
    set_templates(id, {entry("stpl_0_a", "general_analysis", "A", "pa", 0),
                       entry("stpl_1_summary", "summary", "会议纪要", "总结", 1)});
    set_column(id, "transcription_text", "  说话人 1 你好  ");
    std::optional<std::string> status_seen;
    std::string entry_status_seen;
    fake.set_handler("POST", "/api/v1/analyze", [&](const RecordedRequest&) {
        status_seen = row(id).ai_status;
        entry_status_seen = templates(id)[1].status;
        return ScriptedReply::json(200, {{"analysis_markdown", "纪要"}});
    });

    run_summary_job(jobs, id, "tok");

    EXPECT_EQ(status_seen, "analyzing:stpl_1_summary");
    EXPECT_EQ(entry_status_seen, "running");
    auto r = row(id);
    EXPECT_EQ(r.ai_status, "done");
    EXPECT_EQ(fake.requests_to("/api/v1/analyze")[0].json()["transcript"], "说话人 1 你好");
    EXPECT_EQ(outputs(id).at("summary"), (core::OutputRecord{"纪要", compute_prompt_fingerprint("总结")}));
    EXPECT_EQ(templates(id)[1].status, "done");
    EXPECT_EQ(templates(id)[0].status, "idle");
    EXPECT_EQ(kestan::testing::read_text(output_markdown_path(audio_file, "summary")),
              result_markdown_text("会议纪要", SessionHeading{id, "周会"}, audio_file, "纪要"));
    ASSERT_EQ(events("analysis_succeeded").size(), 1u);
    EXPECT_EQ(events("analysis_succeeded")[0]["props"], json({{"mode", "single"}, {"template_id", "summary"}}));

    // Refusals inside the job, each leaving the session in "error" with its text.
    struct Case {
        std::optional<std::string> transcript;
        std::string key;
        std::string error;
    } cases[] = {
        {"   ", "summary", "暂无转写文本，请先执行转写"},
        {"text", "nope", "未知会话模板 id"},
        {"text", "stpl_0_a", "当前会话模板缺少可用提示词"},
    };
    auto list = templates(id);
    list[0].task_prompt = " \n ";
    set_templates(id, list);
    for (const auto& c : cases) {
        set_column(id, "transcription_text", c.transcript);
        run_template_job(jobs, id, c.key, "tok");
        EXPECT_EQ(row(id).ai_status, "error") << c.key;
        EXPECT_EQ(row(id).ai_error, c.error) << c.key;
    }
}

TEST_F(AiJobsTest, EditsMadeWhileAJobRunsAreKept) {
    const std::int64_t id = session_with_audio({{&testing::kVoiceHigh, 0, 1.0}});
    set_templates(id, {entry("stpl_0_a", "a", "A", "pa", 0), entry("stpl_1_b", "b", "B", "pb", 1),
                       entry("stpl_2_c", "c", "C", "pc", 2)});
    int calls = 0;
    // While the first analysis runs: another request syncs b's title, deletes c (and its
    // output) and adds d, each under the session's lock.
    fake.set_handler("POST", "/api/v1/analyze", [&](const RecordedRequest& r) {
        if (calls++ == 0) {
            auto guard = lock_session_results(id);
            auto c = db();
            auto list = core::load_session_templates(c, id).value();
            list[1].title = "B (synced)";
            list.erase(list.begin() + 2);
            list.push_back(entry("stpl_3_d", "d", "D", "pd", 3));
            EXPECT_TRUE(core::save_session_templates(c, id, list).has_value());
        }
        return ScriptedReply::json(200, {{"analysis_markdown", "md " + r.json()["task_prompt"].get<std::string>()}});
    });
    run_full_pipeline_job(jobs, id, "tok");

    EXPECT_EQ(row(id).ai_status, "done");
    auto list = templates(id);
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0].session_template_id, "stpl_0_a");
    EXPECT_EQ(list[0].status, "done");
    EXPECT_EQ(list[1].title, "B (synced)");
    EXPECT_EQ(list[1].status, "done");
    EXPECT_EQ(list[2].session_template_id, "stpl_3_d");
    EXPECT_EQ(list[2].status, "idle");
    // The deleted template was neither run nor given an output back.
    EXPECT_EQ(fake.count("/api/v1/analyze"), 2u);
    auto out = outputs(id);
    EXPECT_EQ(out.count("c"), 0u);
    EXPECT_EQ(out.size(), 2u);
}

TEST_F(AiJobsTest, ClaimIsOneConditionalUpdate) {
    auto c = db();
    const std::int64_t id = core::insert_session(c, "s", 1.0, 2.0).value();
    // NULL, finished and failed sessions can be claimed; busy ones cannot.
    for (std::optional<std::string> before :
         {std::optional<std::string>(), std::optional<std::string>("done"), std::optional<std::string>("error")}) {
        set_column(id, "ai_status", before);
        EXPECT_TRUE(claim_session(c, id, "transcribing").value());
        EXPECT_EQ(row(id).ai_status, "transcribing");
        EXPECT_FALSE(claim_session(c, id, "analyzing:x").value());
        EXPECT_EQ(row(id).ai_status, "transcribing");
    }
    for (const char* busy : {"analyzing:", "summarizing", "generating_review"}) {
        set_column(id, "ai_status", std::string(busy));
        EXPECT_FALSE(claim_session(c, id, "transcribing").value()) << busy;
    }
    EXPECT_FALSE(claim_session(c, 999, "transcribing").value());
    release_claim(c, id, "transcribing", std::nullopt);  // holds another status: untouched
    EXPECT_EQ(row(id).ai_status, "generating_review");

    // Many starts at once, each on its own connection: exactly one wins.
    set_column(id, "ai_status", "done");
    std::atomic<int> wins{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([&] {
            auto own = core::open_db(root());
            if (own && claim_session(*own, id, "transcribing").value_or(false)) ++wins;
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(wins.load(), 1);
}

TEST_F(AiJobsTest, AddedTemplatesRunInOrderAndAFailureDoesNotStopTheNext) {
    const std::int64_t id = session_with_audio({{&testing::kVoiceHigh, 0, 1.0}});
    set_column(id, "transcription_text", "内容");
    set_templates(id, {entry("stpl_0_a", "a", "A", "pa", 0), entry("stpl_1_b", "b", "B", "pb", 1),
                       entry("stpl_2_c", "c", "C", "pc", 2)});
    fake.set_handler("POST", "/api/v1/analyze", [](const RecordedRequest& r) {
        if (r.json()["task_prompt"] == "pb") return ScriptedReply::json(500, {{"detail", "坏了"}});
        return ScriptedReply::json(200, {{"analysis_markdown", "ok"}});
    });
    {
        auto c = db();
        ASSERT_TRUE(claim_session(c, id, analyzing_status("stpl_1_b")).value());
    }
    run_added_templates_job(jobs, id, {"stpl_1_b", "stpl_2_c"}, "tok");
    auto list = templates(id);
    EXPECT_EQ(list[1].status, "error");
    EXPECT_EQ(list[2].status, "done");
    EXPECT_EQ(list[0].status, "idle");
    EXPECT_EQ(row(id).ai_status, "done");

    // Another start taking the session between two runs (here: while the first run reports
    // its event) ends the chain.
    fake.clear_requests();
    fake.set_handler("POST", "/api/v1/analytics/track", [&](const RecordedRequest&) {
        set_column(id, "ai_status", std::string("transcribing"));
        return ScriptedReply::json(200, {{"ok", true}});
    });
    set_column(id, "ai_status", analyzing_status("stpl_0_a"));
    run_added_templates_job(jobs, id, {"stpl_0_a", "stpl_2_c"}, "tok");
    EXPECT_EQ(fake.count("/api/v1/analyze"), 1u);
    EXPECT_EQ(row(id).ai_status, "transcribing");
}

TEST_F(AiJobsTest, FullPipelineWithoutTemplatesEndsDoneAndSendsNoEvent) {
    // No stored list at all, and an explicitly empty one.
    for (bool explicit_empty : {false, true}) {
        SCOPED_TRACE(explicit_empty ? "empty list" : "no list");
        fake.clear_requests();
        const std::int64_t id = session_with_audio({{&testing::kVoiceHigh, 0, 1.0}});
        if (explicit_empty) set_templates(id, {});
        set_column(id, "ai_error", "old failure");
        fake.set_result({{"transcription", "说话人 1 大家好"}, {"transcripts", transcripts}});

        run_full_pipeline_job(jobs, id, "tok");

        auto r = row(id);
        EXPECT_EQ(r.ai_status, "done");
        EXPECT_EQ(r.ai_error, std::nullopt);
        EXPECT_EQ(r.transcription_text, "说话人 1 大家好");
        EXPECT_EQ(fake.count("/api/v1/analyze"), 0u);
        // Neither the batch event nor the transcription job's event.
        EXPECT_EQ(fake.count("/api/v1/analytics/track"), 0u);
        EXPECT_TRUE(fs::exists(session_markdown_paths(audio_file)[0]));
    }
}

TEST_F(AiJobsTest, NewTranscriptionWithoutProfileDropsTheOldIdentity) {
    const std::int64_t id = session_with_audio({{&testing::kVoiceHigh, 0, 1.0}});
    set_templates(id, {entry("stpl_0_general", "general_analysis", "通用分析", "分析一下", 0)});
    const std::string text = "说话人 1 你好\n说话人 2 我来说";
    set_column(id, "transcription_text", text);
    // An identity file of an earlier identification: the user is speaker 2.
    SpeakerIdentityResult old;
    old.self_identified = true;
    old.self_speaker_id = 1;
    old.self_match_score = 0.97;
    old.self_threshold_used = 0.92;
    old.self_score_margin = 0.2;
    old.profile_version = 7;
    old.updated_at = "2026-12-01T00:00:00+00:00";
    ASSERT_TRUE(save_speaker_identity(audio_file, old).has_value());
    run_template_job(jobs, id, "general_analysis", "tok");
    ASSERT_EQ(fake.count("/api/v1/analyze"), 1u);
    EXPECT_EQ(fake.requests_to("/api/v1/analyze").back().json()["transcript"], "说话人 1 你好\n我 我来说");

    // No voice profile exists: the new transcription removes the file and writes none.
    ASSERT_FALSE(load_voice_profile(root(), clock).has_value());
    fake.set_result({{"transcription", text}, {"transcripts", transcripts}});
    run_transcription_job(jobs, id, "tok");
    EXPECT_EQ(row(id).ai_status, "done");
    EXPECT_FALSE(fs::exists(speaker_identity_path(audio_file)));

    run_template_job(jobs, id, "general_analysis", "tok");
    EXPECT_EQ(row(id).ai_status, "done");
    ASSERT_EQ(fake.count("/api/v1/analyze"), 2u);
    EXPECT_EQ(fake.requests_to("/api/v1/analyze").back().json()["transcript"], text);
}

TEST_F(AiJobsTest, SingleAnalysisMarksOnlyFromAReadableIdentityFile) {
    const std::string text = "说话人 1 你好\n  说话人 2 我来说\n说话人 1 好的";
    const std::string marked = "说话人 1 你好\n  我 我来说\n说话人 1 好的";
    SpeakerIdentityResult self;
    self.self_identified = true;
    self.self_speaker_id = 1;
    self.self_threshold_used = 0.92;
    self.profile_version = 7;
    self.updated_at = "2026-12-01T00:00:00+00:00";
    SpeakerIdentityResult nobody = self;
    nobody.self_identified = false;
    nobody.self_speaker_id.reset();
    struct Case {
        const char* name;
        std::optional<std::string> identity_text;  // none: no file
        bool without_audio;
        std::string sent;
    } cases[] = {
        {"identified speaker", serialize_speaker_identity(self), false, marked},
        {"missing identity file", std::nullopt, false, text},
        {"unreadable identity file", std::string("{\"self_identified\": tr"), false, text},
        {"nobody identified", serialize_speaker_identity(nobody), false, text},
        {"no audio file, identity beside where it was", serialize_speaker_identity(self), true, text},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fake.clear_requests();
        const std::int64_t id = session_with_audio({{&testing::kVoiceHigh, 0, 1.0}});
        set_templates(id, {entry("stpl_0_general", "general_analysis", "通用分析", "分析一下", 0)});
        set_column(id, "transcription_text", text);
        if (c.identity_text) kestan::testing::write_text(speaker_identity_path(audio_file), *c.identity_text);
        if (c.without_audio) fs::remove(audio_file);

        run_template_job(jobs, id, "general_analysis", "tok");

        EXPECT_EQ(row(id).ai_status, "done");
        auto sent = fake.requests_to("/api/v1/analyze");
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].json()["transcript"], c.sent);
    }
}

TEST_F(AiJobsTest, LongFailureTextsAreStoredCutAtACharacterBoundary) {
    std::string wide;  // 5,001 bytes of three-byte characters
    for (int i = 0; i < 1667; ++i) wide += "错";
    std::string shifted = "ab";  // the boundary falls 2 bytes below the limit
    for (int i = 0; i < 1666; ++i) shifted += "错";
    struct Message {
        const char* name;
        std::string text;
        std::size_t kept;
    } messages[] = {
        {"three-byte characters", wide, 3999},
        {"ASCII", std::string(5000, 'x'), 4000},
        {"shifted boundary", shifted, 3998},
        {"exactly the limit", std::string(4000, 'y'), 4000},
        {"short", "模型繁忙", std::string("模型繁忙").size()},
    };
    enum class Job { single, pipeline, transcription };
    for (const auto& m : messages) {
        const std::string expected = m.text.substr(0, m.kept);
        ASSERT_TRUE(core::is_valid_utf8(expected)) << m.name;
        for (Job job : {Job::single, Job::pipeline, Job::transcription}) {
            SCOPED_TRACE(fmt::format("{} / job {}", m.name, static_cast<int>(job)));
            fake.clear_handler("POST", "/api/v1/analyze");
            fake.clear_handler("POST", "/api/v1/upload-policy");
            const std::int64_t id = session_with_audio({{&testing::kVoiceHigh, 0, 1.0}});
            set_templates(id, {entry("stpl_0_a", "a", "A", "pa", 0)});
            set_column(id, "transcription_text", "内容");
            const json reply = {{"detail", m.text}};
            const char* path = job == Job::transcription ? "/api/v1/upload-policy" : "/api/v1/analyze";
            fake.set_handler("POST", path, [reply](const RecordedRequest&) { return ScriptedReply::json(500, reply); });

            if (job == Job::single) run_template_job(jobs, id, "a", "tok");
            if (job == Job::pipeline) run_full_pipeline_job(jobs, id, "tok");
            if (job == Job::transcription) run_transcription_job(jobs, id, "tok");

            auto r = row(id);
            EXPECT_EQ(r.ai_status, "error");
            ASSERT_TRUE(r.ai_error.has_value());
            EXPECT_EQ(r.ai_error->size(), m.kept);
            EXPECT_EQ(*r.ai_error, expected);
            auto t = templates(id)[0];
            if (job == Job::transcription) {
                EXPECT_EQ(t.status, "idle");
                EXPECT_EQ(t.last_error, std::nullopt);
            } else {
                EXPECT_EQ(t.status, "error");
                EXPECT_EQ(t.last_error, expected);
            }
        }
    }
    fake.clear_handler("POST", "/api/v1/analyze");
    fake.clear_handler("POST", "/api/v1/upload-policy");
}

// --- the outcome against a busy database ---

// Another connection holding data.db's write lock, as a long writer (the retention archive)
// does.
class WriteLockHolder {
public:
    void take(const core::DataRoot& root) {
        std::lock_guard g(mu_);
        db_ = std::move(core::open_db(root).value());
        ASSERT_TRUE(db_.exec("BEGIN IMMEDIATE").has_value());
    }
    void release() {
        std::lock_guard g(mu_);
        if (db_) {
            ASSERT_TRUE(db_.exec("COMMIT").has_value());
        }
        db_ = core::DbConnection();
    }

private:
    std::mutex mu_;
    core::DbConnection db_;
};

class AiJobsBusyDatabaseTest : public AiJobsTest {
protected:
    void SetUp() override {
        AiJobsTest::SetUp();
        // Each statement gives up after 20 ms, as one that has waited out its whole wait.
        jobs.busy_wait = std::chrono::milliseconds(20);
        jobs.status_retry = {8, std::chrono::milliseconds(20), std::chrono::milliseconds(400)};
        id = session_with_audio({{&testing::kVoiceHigh, 0, 1.0}});
        fake.set_result({{"transcription", "大家好"}});
        set_templates(id, {entry("stpl_0_a", "a", "A", "pa", 0)});
    }
    void TearDown() override {
        if (releaser.joinable()) releaser.join();
        holder.release();
        AiJobsTest::TearDown();
    }
    // The analysis fails while another writer holds the database; `hold_for` ends the hold by
    // itself, none leaves it to the test.
    void fail_analysis_under_lock(std::optional<std::chrono::milliseconds> hold_for) {
        fake.set_handler("POST", "/api/v1/analyze", [this, hold_for](const RecordedRequest&) {
            holder.take(root());
            if (hold_for) {
                releaser = std::thread([this, d = *hold_for] {
                    std::this_thread::sleep_for(d);
                    holder.release();
                });
            }
            return ScriptedReply::json(503, {{"detail", "模型繁忙"}});
        });
    }

    std::int64_t id = 0;
    WriteLockHolder holder;
    std::thread releaser;
};

TEST_F(AiJobsBusyDatabaseTest, TheOutcomeWaitsForAWriterThatHoldsTheDatabase) {
    // Held longer than one statement waits, shorter than the retries.
    fail_analysis_under_lock(std::chrono::milliseconds(400));
    EXPECT_TRUE(run_full_pipeline_job(jobs, id, "tok"));
    auto r = row(id);
    EXPECT_EQ(r.ai_status, "error");
    EXPECT_EQ(r.ai_error, "模型繁忙");
    EXPECT_EQ(r.transcription_text, "大家好");
}

TEST_F(AiJobsBusyDatabaseTest, AJobThatMovedOnAndCouldNotReportIsSettled) {
    // Held past every retry: the job ends with its session still reading the template it was
    // analysing, not the claim.
    fail_analysis_under_lock(std::nullopt);
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(run_full_pipeline_job(jobs, id, "tok"));
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find(fmt::format("[ai] session_id={} 任务状态写入失败: database is locked", id)), std::string::npos)
        << err;
    holder.release();
    EXPECT_EQ(row(id).ai_status, "analyzing:stpl_0_a");

    auto c = db();
    EXPECT_TRUE(settle_claim(jobs, c, id, "transcribing"));
    auto r = row(id);
    EXPECT_EQ(r.ai_status, "error");
    EXPECT_EQ(r.ai_error, kJobEndedEarlyError);
    // A session that finished is not touched.
    set_column(id, "ai_status", "done");
    EXPECT_FALSE(settle_claim(jobs, c, id, "transcribing"));
    EXPECT_EQ(row(id).ai_status, "done");
}

}  // namespace
}  // namespace kestan::ai
