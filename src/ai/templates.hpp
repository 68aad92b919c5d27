#pragma once
// The global analysis templates in "analysis_templates.json" (seeded with a built-in set in
// the user's language, upgraded from an older built-in set) and lookups in a session's own
// template copies. The records and the session column's JSON live in core/ai_records.hpp.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/ai_records.hpp"
#include "core/paths.hpp"

namespace kestan::ai {

namespace fs = std::filesystem;
using core::AnalysisTemplate;
using AnalysisTemplateDto = core::AnalysisTemplate;

enum class TemplateLanguage { zh, en, ar };

// The built-in sets as the file text they are written with: the current set (two templates,
// CR LF) or the legacy set of an older version (the first template only, LF).
std::string_view builtin_templates_text(TemplateLanguage lang, bool legacy = false);

// "analysis_templates.json" in the data root (the root is created first; failure ignored).
fs::path templates_file_path(const core::DataRoot& root);

// The global list; seeds a missing file, upgrades an untouched older or (for an Arabic hint)
// Chinese/English built-in set. A file that cannot be read, parsed or validated is an error and
// is left as it is. The read-change-write runs under platform::file_mutex(path).
std::expected<std::vector<AnalysisTemplate>, std::string> load_templates(const core::DataRoot& root,
                                                                         std::optional<std::string_view> hint);
std::expected<std::vector<AnalysisTemplate>, std::string> load_templates_unhinted(const core::DataRoot& root);

// The current set the hint, else the locale variables, choose.
TemplateLanguage default_templates_language(std::optional<std::string_view> hint);
std::expected<void, std::string> write_default_templates(const fs::path& path, std::optional<std::string_view> hint);
// Creates the folder and replaces the file atomically with the text.
std::expected<void, std::string> write_templates_file(const fs::path& path, std::string_view text);
// The same for a list the user saves (the caller holds the file's lock): a file there that cannot
// be read is kept aside as .damaged, never written over.
std::expected<void, std::string> replace_templates_file(const fs::path& path, std::string_view text);
// For the user (the templates dialog shows it): the file that cannot be read, where it is, why,
// and what saving a list does.
std::string unreadable_templates_file(const fs::path& path, const std::string& why);

// Reads {"templates": [{"id", "title", "task_prompt"}, ...]}; other keys skipped; a missing key,
// a repeated key, a wrong type, a byte-order mark or invalid UTF-8 is an error.
std::expected<std::vector<AnalysisTemplate>, std::string> parse_templates_file(std::string_view text);
std::expected<std::vector<AnalysisTemplate>, std::string> parse_templates_text(std::string_view text);

// The message of the first rule a template breaks, in list order.
std::expected<void, std::string> validate_templates(const std::vector<AnalysisTemplate>& list);

// Trimmed and lower-cased, the hint begins with "ar".
bool is_arabic_language(std::optional<std::string_view> hint);

// The current set's text that replaces a legacy set equal to the list; none otherwise.
std::expected<std::optional<std::string>, std::string> upgrade_legacy_templates(
    const std::vector<AnalysisTemplate>& list);

// The first template with this id (byte for byte).
std::optional<AnalysisTemplate> find_template(const std::vector<AnalysisTemplate>& list, std::string_view id);

// The source template id of the first copy with this session template id that has one.
std::optional<std::string> find_session_template(const std::vector<core::SessionAnalysisTemplate>& list,
                                                 std::string_view session_template_id);

}  // namespace kestan::ai
