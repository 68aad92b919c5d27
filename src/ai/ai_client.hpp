#pragma once
// The program's only way to the remote AI server and to the object storage it issues upload
// policies for. Every operation blocks on the calling thread; nothing is kept between calls.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/json_util.hpp"
#include "platform/clock.hpp"
#include "platform/http_client.hpp"

namespace kestan::ai {

// The base address: KESTAN_AI_SERVER_URL, else the build-time default, else the loopback
// fallback; every trailing "/" removed. Resolved anew on every call.
std::string ai_server_base_url();
inline constexpr const char* kLoopbackAiServer = "http://127.0.0.1:8777";
// Whether KESTAN_AI_SERVER_URL or the build-time default names a server; without one the
// loopback fallback is only a guess.
bool ai_server_configured();

// The start-up health check: GET {base}/health with no extra headers; the reply's
// "environment" trimmed and lower-cased, or none on any failure (nothing is printed).
std::optional<std::string> fetch_ai_server_environment(
    std::chrono::milliseconds timeout = std::chrono::milliseconds(5'000));

// Reply of the upload-policy request; a missing or non-text key gives an empty text.
struct UploadPolicy {
    std::string reservation_id;
    std::string host;  // complete URL the audio form is posted to
    std::string upload_dir;
    std::string oss_access_key_id;
    std::string signature;
    std::string policy;
    std::string x_oss_object_acl;
    std::string x_oss_forbid_overwrite;

    bool operator==(const UploadPolicy&) const = default;
};
UploadPolicy upload_policy_from_json(const core::json& reply);

// A finished transcription.
struct TranscriptionResult {
    std::string text;                       // result.transcription, trimmed
    std::optional<core::json> transcripts;  // result.transcripts, whole, when present
};

// --- Readers of the AI server's replies: each takes what one exchange gave ---

// A reply whose body is read as JSON: the exchange's error text, "Failed to read JSON: ..." for
// a body that broke off or is not JSON, else the value.
[[nodiscard]] std::expected<core::json, std::string> read_json_reply(const platform::HttpResult& result,
                                                                     std::string_view context);
// The "task_id" of a transcription submit.
[[nodiscard]] std::expected<std::string, std::string> task_id_from_reply(const core::json& reply);
// One poll of a transcription task.
struct TaskPoll {
    enum class State { Running, Succeeded, Failed };
    State state = State::Running;
    std::string error;  // Failed: the text the job reports
};
TaskPoll task_poll_from_reply(const core::json& reply);
// The result fetch of a finished task.
[[nodiscard]] std::expected<TranscriptionResult, std::string> transcription_from_reply(const core::json& reply);
// The analysis reply's body: its trimmed "analysis_markdown" (empty is a success).
[[nodiscard]] std::expected<std::string, std::string> analysis_from_reply_text(std::string_view text);

// Per-request time-outs; the defaults are the production values.
struct AiTimeouts {
    std::chrono::milliseconds upload_policy{30'000};
    std::chrono::milliseconds upload{600'000};
    std::chrono::milliseconds release{10'000};
    std::chrono::milliseconds submit{30'000};
    std::chrono::milliseconds poll{20'000};
    std::chrono::milliseconds result{180'000};
    std::chrono::milliseconds analyze{660'000};
    std::chrono::milliseconds track{5'000};
};

struct AiClientOptions {
    platform::Clock* clock = &platform::system_clock();  // sleeps, the poll deadline, event times
    AiTimeouts timeouts;
    std::chrono::milliseconds poll_interval{2'000};
    std::chrono::seconds poll_deadline{2'700};
    std::chrono::milliseconds result_retry_pause{800};
    int result_tries = 3;
};

// Reply bodies read as text are limited to this many bytes.
inline constexpr std::size_t kMaxTextReply = 10u * 1024 * 1024;
// JSON replies are read whole; this only keeps a broken peer from filling the memory.
inline constexpr std::size_t kMaxJsonReply = 256u * 1024 * 1024;

class AiClient {
public:
    explicit AiClient(AiClientOptions options = {});

    // POST {base}/api/v1/upload-policy {"audio_minutes": n}; bearer always (empty token too).
    [[nodiscard]] std::expected<UploadPolicy, std::string> request_upload_policy(std::string_view token,
                                                                                 double audio_minutes) const;

    // Posts the audio as a multipart form to policy.host; "oss://{upload_dir}/{file name}" on 200.
    [[nodiscard]] std::expected<std::string, std::string> upload_to_object_storage(
        const UploadPolicy& policy, const std::filesystem::path& audio) const;

    // POST {base}/api/v1/reservations/{id}/release with no body; the outcome is dropped.
    void release_reservation(std::string_view token, std::string_view reservation_id) const;

    // POST {base}/api/v1/transcribe-async; the task id.
    [[nodiscard]] std::expected<std::string, std::string> submit_transcription(std::string_view oss_url,
                                                                               std::string_view reservation_id,
                                                                               std::optional<std::string_view> hotwords,
                                                                               std::string_view token) const;

    // One GET with the bearer header, the reply as JSON.
    [[nodiscard]] std::expected<core::json, std::string> get_task_json(const std::string& url, std::string_view token,
                                                                       std::chrono::milliseconds timeout) const;

    // Polls the task until it succeeds or fails, then fetches its result (three tries).
    [[nodiscard]] std::expected<TranscriptionResult, std::string> wait_for_transcription(std::string_view task_id,
                                                                                         std::string_view token) const;

    // POST {base}/api/v1/analyze; the trimmed "analysis_markdown" (empty is a success).
    [[nodiscard]] std::expected<std::string, std::string> analyze_transcript(
        std::string_view transcript, std::string_view task_prompt, std::optional<std::string_view> token) const;

    // POST {base}/api/v1/analytics/track; waits for the exchange, ignores its outcome.
    void track_event(std::optional<std::string_view> token, std::string_view event_name, std::int64_t session_id,
                     const core::json& props) const;

    // The event object track_event posts, for the given time.
    static core::json analytics_event(std::string_view event_name, std::int64_t session_id,
                                      std::chrono::system_clock::time_point now, const core::json& props);

    // The upload form's body for these inputs (exposed so its bytes can be checked). A boundary
    // that is unusable or occurs in the content is a conflict (another boundary may do); a file
    // name that cannot be sent is invalid.
    [[nodiscard]] static core::Result<std::string> build_upload_form(const UploadPolicy& policy,
                                                                     std::string_view object_key,
                                                                     std::string_view file_name,
                                                                     std::string_view boundary,
                                                                     std::string_view file_bytes);

private:
    AiClientOptions opt_;
};

// The error text of a failed exchange: the server's message when it gives one, else
// "{context}: {description}" (no reply) or "{context} (HTTP {status})".
std::string ai_http_error_text(const platform::HttpError& failure, std::string_view context);

// A reply body as text: none when it is truncated, longer than 10 MiB or not UTF-8.
std::optional<std::string_view> reply_text(const platform::HttpResponse& reply);

// --- Relays of the local HTTP API (feedback, analytics) ---

// The token of an incoming "Authorization" header value: visible ASCII and tabs only, the
// prefix "Bearer " exactly, the rest trimmed and not empty.
std::optional<std::string> bearer_header_value(std::optional<std::string_view> authorization);

// "detail" string, else "message" string, else the trimmed body, else the fallback.
std::string ai_reply_error_text(std::string_view reply_body, std::string_view fallback);

// A relay failure the local HTTP API answers with this status and message.
struct AiRelayError {
    int status = 502;
    std::string message;
    std::string reason;  // the message without kRelayJsonErrorPrefix, for a relay that names its own service
};
inline constexpr const char* kRelayJsonErrorPrefix = "AI 服务响应无效: ";
[[nodiscard]] std::expected<core::json, AiRelayError> parse_ai_json_reply(const platform::HttpResponse& reply);

}  // namespace kestan::ai
