#pragma once
// The background AI jobs of a session: transcription, the full pipeline (transcription, then
// every analysis template of the session) and the single analysis of one session template.
// A job reports only through the session row (ai_status, ai_error, transcript, templates,
// outputs), the result files beside the audio, stderr lines and usage events.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ai/ai_client.hpp"
#include "ai/speaker_identity.hpp"
#include "core/ai_records.hpp"
#include "core/db.hpp"
#include "core/json_util.hpp"
#include "platform/clock.hpp"
#include "platform/process.hpp"

namespace kestan::ai {

// How a job's last status write is retried: a job that cannot write it leaves its session
// busy, and every later start answers 409 until the next program start.
struct StatusWriteRetry {
    int attempts = 6;
    std::chrono::milliseconds first_pause{100};  // doubled after each failed attempt
    std::chrono::milliseconds max_pause{2000};
};

// What every job uses besides the database and the files.
struct JobContext {
    AiClientOptions client;                                                 // polling clock, time-outs
    platform::Clock* clock = &platform::system_clock();                     // elapsed times, identity stamps
    platform::ProcessRunner* runner = &platform::default_process_runner();  // decoder, prober
    StatusWriteRetry status_retry;
    // How long each statement of the job's connection waits for a write lock; none keeps the
    // connection's own (tests shorten it).
    std::optional<std::chrono::milliseconds> busy_wait;
    // The data folder the jobs read and write; start-up hands over the one it fixed.
    core::DataRoot data_root;
};

inline constexpr std::size_t kAiErrorLimit = 4000;
inline constexpr std::string_view kNoAudioError = "无可用音频文件，请等待片段生成完成后再试";

// At most 4,000 bytes, cut at a character boundary.
std::string cut_ai_error(std::string_view message);

// "analyzing:" + id.
std::string analyzing_status(std::string_view session_template_id);

// The source template id when there is one (empty included), else the session template id.
std::string output_key_for_template(const core::SessionAnalysisTemplate& t);

// The entry a key names: the first whose session template id or source template id equals it;
// the index is that of the first entry with the same session template id.
std::optional<std::size_t> find_template_for_key(const std::vector<core::SessionAnalysisTemplate>& list,
                                                 std::string_view key);

// "0-5m", "5-30m" or "30m+" for the session's length in seconds.
std::string duration_bucket(double seconds);

// Lines of the identified speaker ("说话人 N" with N = self_speaker_id + 1) relabelled "我";
// lines joined with "\n", no final line end.
std::string mark_self_in_transcript(std::string_view transcript, const std::optional<SpeakerIdentityResult>& identity);

// Identification right after a transcription: none without a usable profile or transcripts;
// the result is stored beside the audio (a failed store is logged).
std::optional<SpeakerIdentityResult> identify_self_after_transcription(const std::filesystem::path& audio,
                                                                       const std::optional<core::json>& transcripts,
                                                                       const JobContext& ctx);

// --- starting a job ---

// Writes `status` into the session's ai_status in one conditional UPDATE, only when the row
// exists and is not busy. False when another start got there first (or the row is gone).
std::expected<bool, std::string> claim_session(core::DbConnection& db, std::int64_t session_id,
                                               std::string_view status);
// Puts `previous` back when the session still holds `claimed` (a job that could not start).
void release_claim(core::DbConnection& db, std::int64_t session_id, std::string_view claimed,
                   const std::optional<std::string>& previous);

// What a session reads when its job ended before it could report.
inline constexpr std::string_view kJobEndedEarlyError = "AI 任务意外中止，请重试";

// For a job that ended before its outcome reached the row (no database connection, an
// exception, a last status write that failed): a session that still holds the status it was
// claimed with, or any busy status the job moved on to ("analyzing:<id>" after
// "transcribing"), is set to "error" with kJobEndedEarlyError in one update, retried as the
// job's own last write, so the page stops waiting and the next start is taken. True when the
// session was set.
bool settle_claim(const JobContext& ctx, core::DbConnection& db, std::int64_t session_id, std::string_view claimed);

// The busy status a single analysis of `key` is claimed with: the status its job writes when
// the stored list has that key, else "analyzing:" + key.
std::string single_analysis_claim_status(const std::optional<std::string>& templates_json, std::string_view key);

// --- the jobs (each blocks its thread to the end, with the context it is handed) ---

using Token = std::optional<std::string>;

// Each is true once its outcome ("done" or "error") is in the session row (or the session is
// gone), false when it ended without writing it (no database connection, or the last status
// write failed on every retry): a busy status is then still in place, for the route to settle.
bool run_transcription_job(const JobContext& ctx, std::int64_t session_id, Token token);
bool run_full_pipeline_job(const JobContext& ctx, std::int64_t session_id, Token token);
bool run_session_template_analysis(const JobContext& ctx, std::int64_t session_id, std::string_view key,
                                   const Token& token);
bool run_summary_job(const JobContext& ctx, std::int64_t session_id, Token token);
bool run_report_job(const JobContext& ctx, std::int64_t session_id, Token token);
bool run_methodology_job(const JobContext& ctx, std::int64_t session_id, Token token);
bool run_review_job(const JobContext& ctx, std::int64_t session_id, Token token);
bool run_template_job(const JobContext& ctx, std::int64_t session_id, std::string key, Token token);
// One analysis per id, in order; a failed one does not stop the next. The route claimed the
// session for the first; each later one claims it again and the chain ends when another job
// holds the session. A later run that could not report has its claim settled here; false
// when the first could not.
bool run_added_templates_job(const JobContext& ctx, std::int64_t session_id, std::vector<std::string> ids, Token token);

}  // namespace kestan::ai
