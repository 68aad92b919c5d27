#include "ai/templates.hpp"

#include <cstdio>
#include <mutex>
#include <system_error>

#include <fmt/format.h>

#include "core/json_util.hpp"
#include "core/paths.hpp"
#include "core/text.hpp"
#include "platform/env.hpp"
#include "platform/fs.hpp"

namespace kestan::ai {

namespace {

#include "ai/templates.inc"

constexpr std::size_t kMaxIdChars = 64;
constexpr std::size_t kMaxTitleChars = 200;
constexpr std::size_t kMaxPromptChars = 32768;

std::size_t char_count(std::string_view s) {
    std::size_t n = 0;
    for (unsigned char c : s) {
        if ((c & 0xC0) != 0x80) ++n;
    }
    return n;
}

// The reader's words for a value of an unexpected kind.
std::string describe(const core::ordered_json& v) {
    switch (v.type()) {
        case core::ordered_json::value_t::null: return "null";
        case core::ordered_json::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>());
        case core::ordered_json::value_t::number_integer:
        case core::ordered_json::value_t::number_unsigned: return fmt::format("integer `{}`", v.dump());
        case core::ordered_json::value_t::number_float: return fmt::format("floating point `{}`", v.dump());
        case core::ordered_json::value_t::string: return fmt::format("string {}", v.dump());
        case core::ordered_json::value_t::array: return "sequence";
        default: return "map";
    }
}

std::string invalid_type(const core::ordered_json& v, std::string_view expected) {
    return fmt::format("invalid type: {}, expected {}", describe(v), expected);
}

std::expected<std::string, std::string> text_field(const core::ordered_json& obj, const char* key) {
    auto it = obj.find(key);
    if (it == obj.end()) return std::unexpected(fmt::format("missing field `{}`", key));
    if (!it->is_string()) return std::unexpected(invalid_type(*it, "a string"));
    return it->get<std::string>();
}

bool same_list(const std::vector<AnalysisTemplate>& a, const std::vector<AnalysisTemplate>& b) { return a == b; }

std::expected<std::vector<AnalysisTemplate>, std::string> builtin_list(TemplateLanguage lang, bool legacy) {
    return parse_templates_text(builtin_templates_text(lang, legacy));
}

std::expected<std::vector<AnalysisTemplate>, std::string> read_stored(const fs::path& path) {
    auto text = platform::read_file(path);
    if (!text) return std::unexpected(text.error());
    auto list = parse_templates_file(*text);
    if (!list) return list;
    if (auto v = validate_templates(*list); !v) return std::unexpected(v.error());
    return list;
}

bool id_is_valid(std::string_view id) {
    if (id.empty() || id.size() > kMaxIdChars) return false;
    for (char c : id) {
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
    }
    return true;
}

}  // namespace

std::string_view builtin_templates_text(TemplateLanguage lang, bool legacy) {
    switch (lang) {
        case TemplateLanguage::zh: return legacy ? kLegacy_zh : kCurrent_zh;
        case TemplateLanguage::ar: return legacy ? kLegacy_ar : kCurrent_ar;
        case TemplateLanguage::en: break;
    }
    return legacy ? kLegacy_en : kCurrent_en;
}

fs::path templates_file_path(const core::DataRoot& root) { return root.analysis_templates(); }

std::expected<std::vector<AnalysisTemplate>, std::string> parse_templates_file(std::string_view text) {
    if (text.starts_with("\xEF\xBB\xBF")) return std::unexpected(std::string("expected value at line 1 column 1"));
    if (!core::is_valid_utf8(text)) return std::unexpected(std::string("stream did not contain valid UTF-8"));
    auto doc = core::parse_strict_ordered(text);
    if (!doc) return std::unexpected(doc.error());
    if (!doc->is_object()) return std::unexpected(invalid_type(*doc, "struct FileShape"));
    auto it = doc->find("templates");
    if (it == doc->end()) return std::unexpected(std::string("missing field `templates`"));
    if (!it->is_array()) return std::unexpected(invalid_type(*it, "a sequence"));
    std::vector<AnalysisTemplate> out;
    out.reserve(it->size());
    for (const auto& item : *it) {
        if (!item.is_object()) return std::unexpected(invalid_type(item, "struct AnalysisTemplate"));
        AnalysisTemplate t;
        for (auto [key, field] :
             {std::pair{"id", &t.id}, std::pair{"title", &t.title}, std::pair{"task_prompt", &t.task_prompt}}) {
            auto v = text_field(item, key);
            if (!v) return std::unexpected(v.error());
            *field = std::move(*v);
        }
        out.push_back(std::move(t));
    }
    return out;
}

std::expected<std::vector<AnalysisTemplate>, std::string> parse_templates_text(std::string_view text) {
    return parse_templates_file(text);
}

std::expected<void, std::string> validate_templates(const std::vector<AnalysisTemplate>& list) {
    for (const auto& t : list) {
        if (!id_is_valid(t.id)) {
            return std::unexpected(fmt::format("非法 id: {}（仅小写 a-z、数字、下划线，长度 1～64）", t.id));
        }
        if (core::trim(t.title).empty() || char_count(t.title) > kMaxTitleChars) {
            return std::unexpected(std::string("标题须非空且不超过 200 字符"));
        }
        if (core::trim(t.task_prompt).empty() || char_count(t.task_prompt) > kMaxPromptChars) {
            return std::unexpected(std::string("提示词须非空且不超过 32768 字符"));
        }
    }
    return {};
}

bool is_arabic_language(std::optional<std::string_view> hint) {
    if (!hint) return false;
    return core::to_lower_ascii(core::trim(*hint)).starts_with("ar");
}

TemplateLanguage default_templates_language(std::optional<std::string_view> hint) {
    if (hint) {
        std::string h = core::to_lower_ascii(core::trim(*hint));
        if (!h.empty()) {
            if (h.starts_with("zh")) return TemplateLanguage::zh;
            if (is_arabic_language(hint)) return TemplateLanguage::ar;
            return TemplateLanguage::en;
        }
    }
    // The first locale variable that is set decides, even when it is empty.
    std::string locale;
    for (const char* name : {"LC_ALL", "LANG", "LANGUAGE", "LC_CTYPE"}) {
        auto v = platform::get_env(name);
        if (v && core::is_valid_utf8(*v)) {
            locale = core::to_lower_ascii(*v);
            break;
        }
    }
    return locale.find("zh") != std::string::npos ? TemplateLanguage::zh : TemplateLanguage::en;
}

std::expected<void, std::string> write_templates_file(const fs::path& path, std::string_view text) {
    if (!path.parent_path().empty()) {
        std::error_code ec;
        fs::create_directories(path.parent_path(), ec);
        if (ec) return std::unexpected(ec.message());
    }
    return platform::atomic_write_file(path, text);
}

std::expected<void, std::string> write_default_templates(const fs::path& path, std::optional<std::string_view> hint) {
    return write_templates_file(path, builtin_templates_text(default_templates_language(hint)));
}

std::expected<std::optional<std::string>, std::string> upgrade_legacy_templates(
    const std::vector<AnalysisTemplate>& list) {
    for (auto lang : {TemplateLanguage::zh, TemplateLanguage::ar, TemplateLanguage::en}) {
        auto legacy = builtin_list(lang, true);
        if (!legacy) return std::unexpected(legacy.error());
        if (same_list(list, *legacy)) return std::string(builtin_templates_text(lang));
    }
    return std::optional<std::string>();
}

std::string unreadable_templates_file(const fs::path& path, const std::string& why) {
    std::error_code ec;
    if (fs::exists(fs::symlink_status(path, ec)) && !fs::is_regular_file(fs::symlink_status(path, ec)))
        return fmt::format(
            "The analysis templates file {} cannot be read ({}): it is not a file. Move it aside, and the "
            "templates are made anew.",
            path.string(), why);
    return fmt::format(
        "The analysis templates file {} cannot be read ({}); it was left as it is. Saving a list in the "
        "templates dialog replaces it and keeps the damaged file beside it as {}.damaged.",
        path.string(), why, path.filename().string());
}

std::expected<void, std::string> replace_templates_file(const fs::path& path, std::string_view text) {
    std::error_code ec;
    if (fs::is_regular_file(fs::symlink_status(path, ec))) {
        if (auto stored = read_stored(path); !stored) {
            auto aside = platform::set_aside_damaged(path);
            if (!aside) return std::unexpected(unreadable_templates_file(path, stored.error()) + " " + aside.error());
            std::fprintf(stderr, "[kestan] %s could not be read (%s); kept as %s and replaced by the saved list\n",
                         path.string().c_str(), stored.error().c_str(), aside->string().c_str());
        }
    }
    return write_templates_file(path, text);
}

std::expected<std::vector<AnalysisTemplate>, std::string> load_templates(const core::DataRoot& root,
                                                                         std::optional<std::string_view> hint) {
    const fs::path path = templates_file_path(root);
    std::lock_guard lock(platform::file_mutex(path));
    std::error_code ec;
    if (!fs::is_regular_file(path, ec)) {
        if (auto w = write_default_templates(path, hint); !w) return std::unexpected(w.error());
    }
    auto stored = read_stored(path);
    if (!stored) return stored;

    if (is_arabic_language(hint)) {
        auto arabic = builtin_list(TemplateLanguage::ar, false);
        if (!arabic) return std::unexpected(arabic.error());
        if (!same_list(*stored, *arabic)) {
            bool replaceable = false;
            for (auto [lang, legacy] : {std::pair{TemplateLanguage::zh, false}, std::pair{TemplateLanguage::en, false},
                                        std::pair{TemplateLanguage::zh, true}, std::pair{TemplateLanguage::ar, true},
                                        std::pair{TemplateLanguage::en, true}}) {
                auto builtin = builtin_list(lang, legacy);
                if (!builtin) return std::unexpected(builtin.error());
                if (same_list(*stored, *builtin)) replaceable = true;
            }
            if (replaceable) {
                if (auto w = write_default_templates(path, hint); !w) return std::unexpected(w.error());
                return read_stored(path);
            }
        }
        return stored;
    }

    auto upgrade = upgrade_legacy_templates(*stored);
    if (!upgrade) return std::unexpected(upgrade.error());
    if (*upgrade) {
        if (auto w = write_templates_file(path, **upgrade); !w) return std::unexpected(w.error());
        return read_stored(path);
    }
    return stored;
}

std::expected<std::vector<AnalysisTemplate>, std::string> load_templates_unhinted(const core::DataRoot& root) {
    return load_templates(root, std::nullopt);
}

std::optional<AnalysisTemplate> find_template(const std::vector<AnalysisTemplate>& list, std::string_view id) {
    for (const auto& t : list) {
        if (t.id == id) return t;
    }
    return std::nullopt;
}

std::optional<std::string> find_session_template(const std::vector<core::SessionAnalysisTemplate>& list,
                                                 std::string_view session_template_id) {
    for (const auto& t : list) {
        if (t.session_template_id == session_template_id && t.source_template_id) return t.source_template_id;
    }
    return std::nullopt;
}

}  // namespace kestan::ai
