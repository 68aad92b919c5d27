#include "ai/ai_artifacts.hpp"

#include <openssl/evp.h>

#include <cstdio>
#include <system_error>

#include <fmt/format.h>

#include "core/paths.hpp"
#include "core/text.hpp"
#include "platform/fs.hpp"

namespace kestan::ai {

namespace {

constexpr std::size_t kMaxSuffixChars = 48;

fs::path beside(const fs::path& audio, const std::string& name) { return audio.parent_path() / name; }

void ensure_parent(const fs::path& file) {
    std::error_code ec;
    if (!file.parent_path().empty()) fs::create_directories(file.parent_path(), ec);
}

std::string final_component_or(const fs::path& p, std::string_view fallback) {
    std::string name = p.filename().string();
    if (name.empty() || !core::is_valid_utf8(name)) return std::string(fallback);
    return name;
}

}  // namespace

std::string result_file_stem(const fs::path& audio) {
    std::string stem = audio.stem().string();
    if (stem.empty() || !core::is_valid_utf8(stem)) return "audio";
    return stem;
}

fs::path asr_result_path(const fs::path& audio) { return beside(audio, result_file_stem(audio) + "_asr.json"); }

fs::path speaker_identity_path(const fs::path& audio) {
    return beside(audio, result_file_stem(audio) + "_speaker_identity.json");
}

std::array<fs::path, 5> session_markdown_paths(const fs::path& audio) {
    const std::string stem = result_file_stem(audio);
    return {beside(audio, stem + "_transcript.md"), beside(audio, stem + "_meeting-summary.md"),
            beside(audio, stem + "_report.md"), beside(audio, stem + "_methodology.md"),
            beside(audio, stem + "_review.md")};
}

std::string output_file_suffix(std::string_view key) {
    if (key == "summary") return "meeting-summary";
    if (key == "report" || key == "methodology" || key == "review") return std::string(key);
    std::string out;
    std::size_t produced = 0;
    for (std::size_t i = 0; i < key.size() && produced < kMaxSuffixChars; ++produced) {
        unsigned char c = static_cast<unsigned char>(key[i]);
        bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
        out.push_back(keep ? static_cast<char>(c) : '_');
        // Step over the whole character, so a non-ASCII one gives a single "_".
        ++i;
        while (i < key.size() && (static_cast<unsigned char>(key[i]) & 0xC0) == 0x80) ++i;
    }
    return out.empty() ? "analysis" : out;
}

fs::path output_markdown_path(const fs::path& audio, std::string_view key) {
    return beside(audio, fmt::format("{}_{}.md", result_file_stem(audio), output_file_suffix(key)));
}

std::optional<fs::path> session_audio_path(const core::DataRoot& root, std::string_view stored) {
    if (stored.empty()) return std::nullopt;
    return core::resolve_audio_path(root, stored);
}

void write_asr_result(const fs::path& audio, const core::json& transcripts) {
    if (!transcripts.is_array()) return;
    const fs::path path = asr_result_path(audio);
    ensure_parent(path);
    std::string text;
    try {
        text = core::json{{"transcripts", transcripts}}.dump(2, ' ', false, core::json::error_handler_t::strict);
    } catch (const core::json::exception& e) {
        std::fputs(fmt::format("[ai] transcripts JSON 序列化失败: {}\n", e.what()).c_str(), stderr);
        return;
    }
    if (auto w = platform::atomic_write_file(path, text); !w) {
        std::fputs(fmt::format("[ai] 写入 {} 失败: {}\n", path.string(), w.error()).c_str(), stderr);
    }
}

std::string result_markdown_text(std::string_view heading, const SessionHeading& session, const fs::path& audio,
                                 std::string_view body) {
    std::string_view name = session.name.empty() ? std::string_view("（未命名）") : std::string_view(session.name);
    return fmt::format("# {}\n\n- **会话名称**: {}\n- **会话 ID**: {}\n- **音频文件**: `{}`\n\n---\n\n{}\n", heading,
                       name, session.id, final_component_or(audio, "?"), core::trim(body));
}

void write_transcript_markdown(const SessionHeading& session, std::optional<std::string_view> transcript,
                               const fs::path& audio) {
    std::string_view text = core::trim(transcript.value_or(std::string_view{}));
    if (text.empty()) return;
    const fs::path path = session_markdown_paths(audio)[0];
    ensure_parent(path);
    (void)platform::atomic_write_file(path, result_markdown_text("语音转写", session, audio, text));
}

void write_output_markdown(const SessionHeading& session, const fs::path& audio, std::string_view key,
                           std::string_view title, std::string_view markdown) {
    std::string_view text = core::trim(markdown);
    if (text.empty()) return;
    const fs::path path = output_markdown_path(audio, key);
    ensure_parent(path);
    (void)platform::atomic_write_file(path, result_markdown_text(title, session, audio, text));
}

std::string compute_prompt_fingerprint(std::string_view task_prompt) {
    std::string normalised;
    normalised.reserve(task_prompt.size());
    for (std::size_t i = 0; i < task_prompt.size(); ++i) {
        if (task_prompt[i] == '\r' && i + 1 < task_prompt.size() && task_prompt[i + 1] == '\n') continue;
        normalised.push_back(task_prompt[i]);
    }
    std::string_view input = core::trim(normalised);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (EVP_Digest(input.data(), input.size(), digest, &len, EVP_sha256(), nullptr) != 1 || len != 32) {
        std::fputs("[ai] SHA-256 unavailable\n", stderr);
        std::abort();
    }
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(64);
    for (unsigned int i = 0; i < len; ++i) {
        out.push_back(hex[digest[i] >> 4]);
        out.push_back(hex[digest[i] & 0x0F]);
    }
    return out;
}

bool is_output_stale(std::string_view task_prompt, const core::OutputRecord& record) {
    if (core::trim(record.markdown).empty()) return false;
    if (!record.prompt_fingerprint) return false;
    return *record.prompt_fingerprint != compute_prompt_fingerprint(task_prompt);
}

}  // namespace kestan::ai
