#include "ai/ai_jobs.hpp"

#include <charconv>
#include <chrono>
#include <cstdio>
#include <functional>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>
#include <sqlite3.h>

#include "ai/ai_artifacts.hpp"
#include "ai/session_lock.hpp"
#include "ai/voice_profile.hpp"
#include "core/ai_job_rows.hpp"
#include "core/paths.hpp"
#include "core/session_results.hpp"
#include "core/session_rows.hpp"
#include "core/settings.hpp"
#include "core/text.hpp"
#include "recording/wav.hpp"

namespace kestan::ai {

namespace fs = std::filesystem;
using core::DbConnection;
using core::SessionAnalysisTemplate;

namespace {

void log_line(const std::string& line) { std::fputs((line + "\n").c_str(), stderr); }

// "12.3s", "850.0ms": one decimal in the largest unit that fits.
std::string format_elapsed(std::chrono::nanoseconds d) {
    auto ns = d.count() < 0 ? 0 : d.count();
    if (ns >= 1'000'000'000) return fmt::format("{:.1f}s", static_cast<double>(ns) / 1e9);
    if (ns >= 1'000'000) return fmt::format("{:.1f}ms", static_cast<double>(ns) / 1e6);
    if (ns >= 1'000) return fmt::format("{:.1f}\u00b5s", static_cast<double>(ns) / 1e3);
    return fmt::format("{}ns", ns);
}

// Runs one update until it goes through or the attempts are used up ("database is locked"
// behind a long writer, "database or disk is full" until space is freed), pausing a little
// longer each time. The rows it changed, or none when every attempt failed.
std::optional<std::int64_t> write_retried(const StatusWriteRetry& retry, std::int64_t id,
                                          const std::function<std::expected<std::int64_t, std::string>()>& write) {
    auto pause = retry.first_pause;
    for (int attempt = 1;; ++attempt) {
        auto r = write();
        if (r) return *r;
        if (attempt >= retry.attempts) {
            log_line(fmt::format("[ai] session_id={} 任务状态写入失败: {}", id, r.error()));
            return std::nullopt;
        }
        std::this_thread::sleep_for(pause);
        pause = std::min(pause * 2, retry.max_pause);
    }
}

// The session row as a job reports into it. Progress (a busy status, the cleared error) is
// best effort: a later write corrects it. The outcome ("done", or "error" with its text in the
// same update) is retried, and whether it landed is what the job returns.
class Reporter {
public:
    Reporter(DbConnection& db, std::int64_t id, const JobContext& ctx) : db_(db), id_(id), retry_(ctx.status_retry) {}

    void progress(std::string_view status) { (void)core::update_session_text_column(db_, id_, "ai_status", status); }
    void clear_error() { (void)core::update_session_text_column(db_, id_, "ai_error", std::nullopt); }

    bool done() {
        return write_retried(retry_, id_, [&] { return core::mark_ai_done(db_, id_); }).has_value();
    }
    bool fail(std::string_view message) {
        const std::string error = cut_ai_error(message);
        return write_retried(retry_, id_, [&] { return core::mark_ai_failed(db_, id_, error); }).has_value();
    }

private:
    DbConnection& db_;
    std::int64_t id_;
    StatusWriteRetry retry_;
};

// The job's own connection, with the context's lock wait when it sets one.
std::expected<DbConnection, std::string> open_job_db(const JobContext& ctx) {
    auto db = core::open_db(ctx.data_root);
    if (db && ctx.busy_wait) sqlite3_busy_timeout(db->handle(), static_cast<int>(ctx.busy_wait->count()));
    return db;
}

bool is_file(const fs::path& p) {
    std::error_code ec;
    return fs::is_regular_file(p, ec);
}

core::json duration_props(const core::SessionRow& row) {
    return core::json{{"duration_bucket", duration_bucket(row.end_time - row.start_time)}};
}

// The entry as stored now, marked running; none when an edit removed it meanwhile. When the
// stored list cannot be read, the job goes on with its own copy and nothing is saved.
std::optional<SessionAnalysisTemplate> mark_running(DbConnection& db, std::int64_t id,
                                                    const SessionAnalysisTemplate& mine) {
    auto guard = lock_session_results(id);
    auto list = core::load_session_templates(db, id);
    if (!list) {
        SessionAnalysisTemplate copy = mine;
        copy.status = "running";
        copy.last_error.reset();
        return copy;
    }
    for (auto& t : *list) {
        if (t.session_template_id != mine.session_template_id) continue;
        t.status = "running";
        t.last_error.reset();
        SessionAnalysisTemplate current = t;
        (void)core::save_session_templates(db, id, *list);
        return current;
    }
    return std::nullopt;
}

enum class StoreOutcome { stored, gone, list_failed, outputs_failed };

// Writes the entry's run state into the list as stored now (so templates added, synced or
// deleted while the job ran keep that change), then its output into the outputs map.
StoreOutcome store_outcome(DbConnection& db, std::int64_t id, const SessionAnalysisTemplate& done,
                           const std::optional<std::pair<std::string, core::OutputRecord>>& output,
                           bool unreadable_outputs_start_empty) {
    auto guard = lock_session_results(id);
    auto list = core::load_session_templates(db, id);
    if (!list) return StoreOutcome::list_failed;
    SessionAnalysisTemplate* entry = nullptr;
    for (auto& t : *list) {
        if (t.session_template_id == done.session_template_id) {
            entry = &t;
            break;
        }
    }
    if (!entry) return StoreOutcome::gone;
    entry->status = done.status;
    entry->last_error = done.last_error;
    entry->result_markdown = done.result_markdown;
    entry->prompt_fingerprint = done.prompt_fingerprint;
    if (!core::save_session_templates(db, id, *list)) return StoreOutcome::list_failed;
    if (!output) return StoreOutcome::stored;
    auto outputs = core::load_analysis_outputs(db, id);
    if (!outputs) {
        if (!unreadable_outputs_start_empty) return StoreOutcome::outputs_failed;
        outputs = core::OutputsMap{};
    }
    (*outputs)[output->first] = output->second;
    if (!core::save_analysis_outputs(db, id, *outputs)) return StoreOutcome::outputs_failed;
    return StoreOutcome::stored;
}

void store_failure(DbConnection& db, std::int64_t id, SessionAnalysisTemplate entry, const std::string& cut) {
    entry.status = "error";
    entry.last_error = cut;
    (void)store_outcome(db, id, entry, std::nullopt, false);
}

// A failed analysis: the entry's error, then the session's "error" and its (cut) text. True
// when the session's outcome landed.
bool record_analysis_failure(Reporter& report, DbConnection& db, std::int64_t id, const SessionAnalysisTemplate& entry,
                             const std::string& cut) {
    store_failure(db, id, entry, cut);
    return report.fail(cut);
}

// A finished analysis: the entry marked done with its result and fingerprint, stored with its
// output under `key`. When storing failed the session is marked failed instead, and the error
// says whether that landed.
std::expected<StoreOutcome, bool> store_analysis_result(Reporter& report, DbConnection& db, std::int64_t id,
                                                        SessionAnalysisTemplate& entry, const std::string& key,
                                                        const std::string& markdown,
                                                        bool unreadable_outputs_start_empty) {
    const std::string fingerprint = compute_prompt_fingerprint(entry.task_prompt);
    entry.status = "done";
    entry.result_markdown = markdown;
    entry.prompt_fingerprint = fingerprint;
    entry.last_error.reset();
    auto stored = store_outcome(db, id, entry, std::pair{key, core::OutputRecord{markdown, fingerprint}},
                                unreadable_outputs_start_empty);
    if (stored == StoreOutcome::list_failed) return std::unexpected(report.fail("写入会话模板结果失败"));
    if (stored == StoreOutcome::outputs_failed) return std::unexpected(report.fail("写入分析结果失败"));
    return stored;
}

core::SessionRow reload_or(DbConnection& db, std::int64_t id, const core::SessionRow& fallback, bool& found) {
    auto row = core::load_session_row(db, id);
    found = row && *row;
    return found ? **row : fallback;
}

SessionHeading heading_of(const core::SessionRow& row) { return SessionHeading{row.id, row.name}; }

// What the transcription steps leave for the pipeline.
struct Transcribed {
    core::SessionRow row;
    fs::path audio;
    std::string text;
    std::optional<SpeakerIdentityResult> identity;
};

// Steps 2 to 17 of a transcription on the job's one connection. When the job ended there,
// the error says whether its outcome reached the row (a session that is gone counts).
std::expected<Transcribed, bool> transcribe(Reporter& report, DbConnection& db, std::int64_t id, const Token& token,
                                            const JobContext& ctx, const AiClient& client) {
    auto loaded = core::load_session_row(db, id);
    if (!loaded || !*loaded) {
        log_line(fmt::format("[ai] session_id={} 不存在，跳过", id));
        // A start claimed the session; a row that cannot be read must not stay busy.
        if (!loaded) return std::unexpected(report.fail(loaded.error()));
        return std::unexpected(true);
    }
    core::SessionRow row = std::move(**loaded);

    auto audio = core::resolve_audio_path(ctx.data_root, row.file_path);
    if (row.file_path.empty() || !audio || !is_file(*audio)) {
        log_line(fmt::format("[ai] session_id={} 无可用音频文件", id));
        return std::unexpected(report.fail(kNoAudioError));
    }

    report.clear_error();
    report.progress("transcribing");

    double minutes = 0.0;
    if (auto secs = recording::audio_duration(*audio, *ctx.runner); secs && *secs > 0) minutes = *secs / 60.0;

    const std::string bearer = token.value_or("");
    auto policy = client.request_upload_policy(bearer, minutes);
    if (!policy) {
        const bool reported = report.fail(policy.error());
        log_line(fmt::format("[ai] session_id={} 获取上传凭证失败: {}", id, policy.error()));
        return std::unexpected(reported);
    }
    auto oss_url = client.upload_to_object_storage(*policy, *audio);
    if (!oss_url) {
        client.release_reservation(bearer, policy->reservation_id);
        const bool reported = report.fail(oss_url.error());
        log_line(fmt::format("[ai] session_id={} OSS 上传失败: {}", id, oss_url.error()));
        return std::unexpected(reported);
    }

    std::string hotwords;
    for (const auto& w : core::load_hotwords(ctx.data_root)) {
        if (!hotwords.empty()) hotwords += ' ';
        hotwords += w;
    }
    std::optional<std::string_view> hot;
    if (!hotwords.empty()) hot = hotwords;

    auto task = client.submit_transcription(*oss_url, policy->reservation_id, hot, bearer);
    if (!task) {
        client.release_reservation(bearer, policy->reservation_id);
        const bool reported = report.fail(task.error());
        log_line(fmt::format("[ai] session_id={} 提交转写任务失败: {}", id, task.error()));
        return std::unexpected(reported);
    }
    auto result = client.wait_for_transcription(*task, bearer);
    if (!result) {
        const bool reported = report.fail(result.error());
        log_line(fmt::format("[ai] session_id={} 转写失败: {}", id, result.error()));
        return std::unexpected(reported);
    }
    if (result->text.empty()) {
        const bool reported = report.fail("转写结果为空");
        log_line(fmt::format("[ai] session_id={} 转写结果为空", id));
        return std::unexpected(reported);
    }

    (void)remove_speaker_identity(*audio);
    if (result->transcripts) write_asr_result(*audio, *result->transcripts);
    auto identity = identify_self_after_transcription(*audio, result->transcripts, ctx);

    if (auto stored = core::update_session_text_column(db, id, "transcription_text", result->text); !stored) {
        // Reporting "done" over a transcript that was never stored would lose it silently.
        const bool reported = report.fail("写入转写结果失败: " + stored.error());
        log_line(fmt::format("[ai] session_id={} 写入转写结果失败: {}", id, stored.error()));
        return std::unexpected(reported);
    }
    bool found = false;
    core::SessionRow fresh = reload_or(db, id, row, found);
    if (found) write_transcript_markdown(heading_of(fresh), fresh.transcription_text, *audio);

    return Transcribed{std::move(row), *audio, std::move(result->text), std::move(identity)};
}

std::optional<std::string_view> token_view(const Token& token) {
    if (!token) return std::nullopt;
    return std::string_view(*token);
}

}  // namespace

std::string cut_ai_error(std::string_view message) { return std::string(core::cut_utf8(message, kAiErrorLimit)); }

std::string analyzing_status(std::string_view session_template_id) {
    return "analyzing:" + std::string(session_template_id);
}

std::string output_key_for_template(const SessionAnalysisTemplate& t) {
    return t.source_template_id ? *t.source_template_id : t.session_template_id;
}

std::optional<std::size_t> find_template_for_key(const std::vector<SessionAnalysisTemplate>& list,
                                                 std::string_view key) {
    for (const auto& t : list) {
        if (t.session_template_id == key || (t.source_template_id && *t.source_template_id == key)) {
            for (std::size_t i = 0; i < list.size(); ++i) {
                if (list[i].session_template_id == t.session_template_id) return i;
            }
        }
    }
    return std::nullopt;
}

std::string duration_bucket(double seconds) {
    if (!(seconds > 0)) seconds = 0;
    if (seconds < 300) return "0-5m";
    if (seconds < 1800) return "5-30m";
    return "30m+";
}

std::string mark_self_in_transcript(std::string_view transcript, const std::optional<SpeakerIdentityResult>& identity) {
    if (!identity || !identity->self_speaker_id) return std::string(transcript);
    const std::uint64_t target = static_cast<std::uint64_t>(*identity->self_speaker_id) + 1;
    constexpr std::string_view label = "说话人 ";

    std::vector<std::string_view> lines;
    std::size_t pos = 0;
    while (pos < transcript.size()) {
        std::size_t nl = transcript.find('\n', pos);
        std::string_view line =
            nl == std::string_view::npos ? transcript.substr(pos) : transcript.substr(pos, nl - pos);
        if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
        lines.push_back(line);
        if (nl == std::string_view::npos) break;
        pos = nl + 1;
    }

    std::string out;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i) out += '\n';
        std::string_view line = lines[i];
        std::string_view trimmed = core::trim(line);
        std::size_t lead = trimmed.empty() ? line.size() : static_cast<std::size_t>(trimmed.data() - line.data());
        std::string_view rest = line.substr(lead);
        bool replaced = false;
        if (rest.starts_with(label)) {
            std::string_view after = rest.substr(label.size());
            std::size_t blank = after.find(' ');
            std::string_view number = after.substr(0, blank);
            if (number.starts_with('+')) number.remove_prefix(1);
            std::uint32_t n = 0;
            auto [p, ec] = std::from_chars(number.data(), number.data() + number.size(), n);
            if (!number.empty() && ec == std::errc() && p == number.data() + number.size() && n == target) {
                out += line.substr(0, lead);
                out += "我";
                if (blank != std::string_view::npos) out += after.substr(blank);
                replaced = true;
            }
        }
        if (!replaced) out += line;
    }
    return out;
}

std::optional<SpeakerIdentityResult> identify_self_after_transcription(const fs::path& audio,
                                                                       const std::optional<core::json>& transcripts,
                                                                       const JobContext& ctx) {
    auto profile = load_voice_profile(ctx.data_root, *ctx.clock);
    if (!profile) return std::nullopt;
    if (!transcripts) return std::nullopt;
    auto result = identify_self_speaker(audio, *transcripts, *profile, *ctx.clock, *ctx.runner);
    if (!result) {
        log_line(fmt::format("[ai] 本地声纹匹配失败: {}", result.error()));
        return std::nullopt;
    }
    if (auto saved = save_speaker_identity(audio, *result); !saved) {
        log_line(fmt::format("[ai] 写入 speaker identity 失败: {}", saved.error()));
    }
    return std::move(*result);
}

std::expected<bool, std::string> claim_session(DbConnection& db, std::int64_t session_id, std::string_view status) {
    auto changed = core::claim_ai_status(db, session_id, status);
    if (!changed) return std::unexpected(changed.error());
    return *changed > 0;
}

void release_claim(DbConnection& db, std::int64_t session_id, std::string_view claimed,
                   const std::optional<std::string>& previous) {
    (void)core::release_ai_claim(db, session_id, claimed, previous);
}

bool settle_claim(const JobContext& ctx, DbConnection& db, std::int64_t session_id, std::string_view claimed) {
    // Any busy status, not only the claim: the job may have moved on before it stopped. It is
    // still this job's: no other start takes a session while it reads busy.
    auto changed = write_retried(ctx.status_retry, session_id,
                                 [&] { return core::settle_ai_claim(db, session_id, claimed, kJobEndedEarlyError); });
    return changed && *changed > 0;
}

std::string single_analysis_claim_status(const std::optional<std::string>& templates_json, std::string_view key) {
    if (auto list = core::deserialize_session_template(templates_json)) {
        if (auto i = find_template_for_key(*list, key)) return analyzing_status((*list)[*i].session_template_id);
    }
    return analyzing_status(key);
}

bool run_transcription_job(const JobContext& ctx, std::int64_t session_id, Token token) {
    log_line(fmt::format("[ai] === 仅转写任务开始: session_id={} ===", session_id));
    const auto start = ctx.clock->steady_now();
    auto db = open_job_db(ctx);
    if (!db) {
        log_line(fmt::format("[ai] DB connection failed: {}", db.error()));
        return false;
    }
    Reporter report(*db, session_id, ctx);
    AiClient client(ctx.client);
    auto done = transcribe(report, *db, session_id, token, ctx, client);
    if (!done) return done.error();
    if (!report.done()) return false;
    client.track_event(token_view(token), "transcription_succeeded", session_id, duration_props(done->row));
    log_line(fmt::format("[ai] === 仅转写任务完成: session_id={}, elapsed={} ===", session_id,
                         format_elapsed(ctx.clock->steady_now() - start)));
    return true;
}

bool run_full_pipeline_job(const JobContext& ctx, std::int64_t session_id, Token token) {
    log_line(fmt::format("[ai] === 全量 AI 流水线开始: session_id={} ===", session_id));
    const auto start = ctx.clock->steady_now();
    auto elapsed = [&] { return format_elapsed(ctx.clock->steady_now() - start); };
    auto dbc = open_job_db(ctx);
    if (!dbc) {
        log_line(fmt::format("[ai] DB connection failed: {}", dbc.error()));
        return false;
    }
    DbConnection& db = *dbc;
    Reporter report(db, session_id, ctx);
    AiClient client(ctx.client);
    auto done = transcribe(report, db, session_id, token, ctx, client);
    if (!done) return done.error();
    log_line(fmt::format("[ai] session_id={} 转写完成，text_len={}", session_id, done->text.size()));

    auto templates = core::load_session_templates(db, session_id);
    if (!templates) {
        const bool reported = report.fail(templates.error());
        log_line(fmt::format("[ai] session_id={} 加载会话模板失败: {}", session_id, templates.error()));
        return reported;
    }
    if (templates->empty()) {
        if (!report.done()) return false;
        log_line(
            fmt::format("[ai] === 全量流水线完成（无模板）: session_id={}, elapsed={} ===", session_id, elapsed()));
        return true;
    }
    const std::size_t count = templates->size();
    log_line(fmt::format("[ai] session_id={} 开始运行 {} 个分析模板", session_id, count));
    const std::string marked = mark_self_in_transcript(done->text, done->identity);

    if (auto outputs = core::load_analysis_outputs(db, session_id); !outputs) {
        const bool reported = report.fail(outputs.error());
        log_line(fmt::format("[ai] session_id={} 读取历史分析结果失败: {}", session_id, outputs.error()));
        return reported;
    }

    for (std::size_t n = 0; n < count; ++n) {
        const SessionAnalysisTemplate& mine = (*templates)[n];
        log_line(fmt::format("[ai] session_id={} 模板 [{}/{}] id={}, title={}", session_id, n + 1, count,
                             mine.session_template_id, mine.title));
        auto current = mark_running(db, session_id, mine);
        if (!current) {
            // Deleted while the job ran: nothing left to run or store for it.
            log_line(fmt::format("[ai] session_id={} 模板 {} 已删除，跳过", session_id, mine.session_template_id));
            continue;
        }
        SessionAnalysisTemplate entry = std::move(*current);
        report.progress(analyzing_status(entry.session_template_id));

        auto md = client.analyze_transcript(marked, entry.task_prompt, token_view(token));
        if (!md) {
            const std::string cut = cut_ai_error(md.error());
            const bool reported = record_analysis_failure(report, db, session_id, entry, cut);
            log_line(
                fmt::format("[ai] session_id={} 模板 {} 分析失败: {}", session_id, entry.session_template_id, cut));
            return reported;
        }
        const std::string key = output_key_for_template(entry);
        auto stored = store_analysis_result(report, db, session_id, entry, key, *md, false);
        if (!stored) return stored.error();
        if (*stored == StoreOutcome::gone) continue;
        bool found = false;
        core::SessionRow fresh = reload_or(db, session_id, done->row, found);
        if (found) write_output_markdown(heading_of(fresh), done->audio, key, entry.title, *md);
    }

    if (!report.done()) return false;
    client.track_event(token_view(token), "analysis_succeeded", session_id, core::json{{"mode", "batch"}});
    log_line(fmt::format("[ai] === 全量流水线完成: session_id={}, templates={}, elapsed={} ===", session_id, count,
                         elapsed()));
    return true;
}

bool run_session_template_analysis(const JobContext& ctx, std::int64_t session_id, std::string_view key,
                                   const Token& token) {
    auto dbc = open_job_db(ctx);
    if (!dbc) {
        log_line(fmt::format("[ai] DB connection failed: {}", dbc.error()));
        return false;
    }
    DbConnection& db = *dbc;
    Reporter report(db, session_id, ctx);
    auto loaded = core::load_session_row(db, session_id);
    if (!loaded || !*loaded) {
        // The start claimed the session; an unreadable row must not stay busy.
        if (!loaded) return report.fail(loaded.error());
        return true;
    }
    const core::SessionRow row = std::move(**loaded);
    const std::string transcript = core::trim_copy(row.transcription_text.value_or(""));
    if (transcript.empty()) return report.fail("暂无转写文本，请先执行转写");
    auto list = core::load_session_templates(db, session_id);
    if (!list) return report.fail(list.error());
    auto index = find_template_for_key(*list, key);
    if (!index) return report.fail("未知会话模板 id");
    const SessionAnalysisTemplate& mine = (*list)[*index];
    if (core::trim(mine.task_prompt).empty()) return report.fail("当前会话模板缺少可用提示词");

    report.clear_error();
    auto current = mark_running(db, session_id, mine);
    if (!current) return report.fail("未知会话模板 id");
    SessionAnalysisTemplate entry = std::move(*current);
    report.progress(analyzing_status(entry.session_template_id));

    std::optional<SpeakerIdentityResult> identity;
    if (auto audio = session_audio_path(ctx.data_root, row.file_path)) identity = load_speaker_identity(*audio);
    const std::string marked = mark_self_in_transcript(transcript, identity);

    AiClient client(ctx.client);
    auto md = client.analyze_transcript(marked, entry.task_prompt, token_view(token));
    if (!md) return record_analysis_failure(report, db, session_id, entry, cut_ai_error(md.error()));
    const std::string out_key = output_key_for_template(entry);
    auto stored = store_analysis_result(report, db, session_id, entry, out_key, *md, true);
    if (!stored) return stored.error();
    if (!report.done()) return false;
    client.track_event(token_view(token), "analysis_succeeded", session_id,
                       core::json{{"mode", "single"}, {"template_id", std::string(key)}});
    if (*stored == StoreOutcome::gone) return true;

    bool found = false;
    core::SessionRow fresh = reload_or(db, session_id, row, found);
    if (!found) return true;
    auto audio = session_audio_path(ctx.data_root, fresh.file_path);
    if (audio && is_file(*audio)) write_output_markdown(heading_of(fresh), *audio, out_key, entry.title, *md);
    return true;
}

bool run_summary_job(const JobContext& ctx, std::int64_t session_id, Token token) {
    return run_session_template_analysis(ctx, session_id, "summary", token);
}
bool run_report_job(const JobContext& ctx, std::int64_t session_id, Token token) {
    return run_session_template_analysis(ctx, session_id, "report", token);
}
bool run_methodology_job(const JobContext& ctx, std::int64_t session_id, Token token) {
    return run_session_template_analysis(ctx, session_id, "methodology", token);
}
bool run_review_job(const JobContext& ctx, std::int64_t session_id, Token token) {
    return run_session_template_analysis(ctx, session_id, "review", token);
}
bool run_template_job(const JobContext& ctx, std::int64_t session_id, std::string key, Token token) {
    return run_session_template_analysis(ctx, session_id, key, token);
}

bool run_added_templates_job(const JobContext& ctx, std::int64_t session_id, std::vector<std::string> ids,
                             Token token) {
    for (std::size_t i = 0; i < ids.size(); ++i) {
        const std::string claim = analyzing_status(ids[i]);
        std::optional<DbConnection> db;
        if (i > 0) {
            // Between two analyses the session reads "done"; take it again so no other start
            // slips in and runs beside this chain.
            auto opened = core::open_db(ctx.data_root);
            if (!opened) {
                log_line(fmt::format("[ai] DB connection failed: {}", opened.error()));
                return true;
            }
            auto claimed = claim_session(*opened, session_id, claim);
            if (!claimed || !*claimed) {
                log_line(fmt::format("[ai] session_id={} 已有其他任务进行中，停止运行新增模板", session_id));
                return true;
            }
            db = std::move(*opened);
        }
        Token copy = token;
        if (run_session_template_analysis(ctx, session_id, ids[i], copy)) continue;
        // The run could not report: the first run's claim is the route's to settle, a later
        // one's is this chain's.
        if (!db) return false;
        (void)settle_claim(ctx, *db, session_id, claim);
    }
    return true;
}

}  // namespace kestan::ai
