#pragma once
// A session's AI result files beside its audio file, and the prompt fingerprints that tell a
// stale output from a current one. The outputs map's JSON forms live in core/ai_records.hpp.
#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/ai_records.hpp"
#include "core/json_util.hpp"
#include "core/paths.hpp"

namespace kestan::ai {

namespace fs = std::filesystem;

// The audio file's name without its last extension; "audio" when there is none or it is not
// UTF-8.
std::string result_file_stem(const fs::path& audio);

fs::path asr_result_path(const fs::path& audio);        // {stem}_asr.json
fs::path speaker_identity_path(const fs::path& audio);  // {stem}_speaker_identity.json
// transcript, meeting-summary, report, methodology, review (other keys' files are not listed).
std::array<fs::path, 5> session_markdown_paths(const fs::path& audio);

// "meeting-summary" for "summary"; "report", "methodology", "review" as they are; otherwise
// ASCII letters, digits and "-" kept, every other character "_", at most 48, "analysis" if empty.
std::string output_file_suffix(std::string_view output_key);
fs::path output_markdown_path(const fs::path& audio, std::string_view output_key);

// The session's audio file found by the stored path, or none.
std::optional<fs::path> session_audio_path(const core::DataRoot& root, std::string_view stored_audio_path);

// What the markdown headers show of a session.
struct SessionHeading {
    std::int64_t id = 0;
    std::string name;  // as stored, untrimmed
};

// Writes {"transcripts": value} pretty when the value is an array; problems go to stderr only.
void write_asr_result(const fs::path& audio, const core::json& transcripts);
// Writes the transcript file when the trimmed transcript is not empty; failures are ignored.
void write_transcript_markdown(const SessionHeading& session, std::optional<std::string_view> transcript,
                               const fs::path& audio);
// Writes one output file when the trimmed markdown is not empty; failures are ignored.
void write_output_markdown(const SessionHeading& session, const fs::path& audio, std::string_view output_key,
                           std::string_view title, std::string_view markdown);

// The contents of those files, for a heading line, a session, an audio path and a body.
std::string result_markdown_text(std::string_view heading, const SessionHeading& session, const fs::path& audio,
                                 std::string_view body);

// SHA-256 of the prompt with CR LF made LF and surrounding white space trimmed; 64 hex digits.
std::string compute_prompt_fingerprint(std::string_view task_prompt);
// The output came from another prompt (a blank output or one without fingerprint never is).
bool is_output_stale(std::string_view task_prompt, const core::OutputRecord& record);

}  // namespace kestan::ai
