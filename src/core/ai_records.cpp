#include "core/ai_records.hpp"

#include <fmt/format.h>

#include <initializer_list>
#include <limits>
#include <set>

#include "core/json_util.hpp"
#include "core/text.hpp"

namespace kestan::core {

namespace {

// Refuses a declared field named twice inside one record object (records sit at nesting
// depth 2: inside the outer object or array).
std::expected<ordered_json, std::string> parse_records(std::string_view text,
                                                       std::initializer_list<const char*> declared) {
    std::set<std::string, std::less<>> names(declared.begin(), declared.end());
    return parse_strict_ordered(
        text, [&](std::size_t depth, std::string_view key) { return depth == 2 && names.contains(key); });
}

// How a value is named in a type error ("invalid type: X, expected Y").
std::string describe(const ordered_json& v) {
    switch (v.type()) {
        case ordered_json::value_t::null: return "null";
        case ordered_json::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>());
        case ordered_json::value_t::number_integer: return fmt::format("integer `{}`", v.get<std::int64_t>());
        case ordered_json::value_t::number_unsigned: return fmt::format("integer `{}`", v.get<std::uint64_t>());
        case ordered_json::value_t::number_float: return fmt::format("floating point `{}`", v.get<double>());
        case ordered_json::value_t::string: return fmt::format("string {}", v.dump());
        case ordered_json::value_t::array: return "sequence";
        case ordered_json::value_t::object: return "map";
        default: return "value";
    }
}

std::string invalid_type(const ordered_json& v, std::string_view expected) {
    return fmt::format("invalid type: {}, expected {}", describe(v), expected);
}

// Field readers over one record object.
struct Fields {
    const ordered_json& obj;

    std::expected<std::string, std::string> text(const char* name) const {
        auto it = obj.find(name);
        if (it == obj.end()) return std::unexpected(fmt::format("missing field `{}`", name));
        if (!it->is_string()) return std::unexpected(invalid_type(*it, "a string"));
        return it->get<std::string>();
    }
    std::expected<std::optional<std::string>, std::string> optional_text(const char* name) const {
        auto it = obj.find(name);
        if (it == obj.end() || it->is_null()) return std::optional<std::string>{};
        if (!it->is_string()) return std::unexpected(invalid_type(*it, "a string"));
        return std::optional<std::string>(it->get<std::string>());
    }
    std::expected<std::int64_t, std::string> i64(const char* name) const {
        auto it = obj.find(name);
        if (it == obj.end()) return std::unexpected(fmt::format("missing field `{}`", name));
        if (it->is_number_unsigned()) {
            auto u = it->get<std::uint64_t>();
            if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
                return std::unexpected(fmt::format("invalid value: integer `{}`, expected i64", u));
            return static_cast<std::int64_t>(u);
        }
        if (it->is_number_integer()) return it->get<std::int64_t>();
        return std::unexpected(invalid_type(*it, "i64"));
    }
};

#define KESTAN_TRY_FIELD(var, expr)                                   \
    auto var##_r = (expr);                                            \
    if (!var##_r) return std::unexpected(std::move(var##_r.error())); \
    auto var = std::move(*var##_r)

bool is_blank(std::string_view s) { return trim(s).empty(); }

}  // namespace

ordered_json output_record_to_json(const OutputRecord& r) {
    ordered_json j = ordered_json::object();
    j["markdown"] = r.markdown;
    if (r.prompt_fingerprint) j["prompt_fingerprint"] = *r.prompt_fingerprint;
    return j;
}

std::expected<OutputRecord, std::string> output_record_from_json(const ordered_json& j) {
    if (!j.is_object()) return std::unexpected(invalid_type(j, "struct OutputRecord"));
    Fields f{j};
    KESTAN_TRY_FIELD(markdown, f.text("markdown"));
    KESTAN_TRY_FIELD(fingerprint, f.optional_text("prompt_fingerprint"));
    return OutputRecord{std::move(markdown), std::move(fingerprint)};
}

std::expected<std::string, std::string> serialize_analysis_outputs(const OutputsMap& outputs) {
    try {
        ordered_json j = ordered_json::object();
        for (const auto& [key, rec] : outputs) j[key] = output_record_to_json(rec);
        return dump_compact(j);
    } catch (const std::exception& e) {
        return std::unexpected(std::string(e.what()));
    }
}

std::expected<OutputsMap, std::string> parse_analysis_outputs(std::optional<std::string_view> text) {
    OutputsMap out;
    if (!text || text->empty()) return out;
    auto j = parse_records(*text, {"markdown", "prompt_fingerprint"});
    if (!j) return std::unexpected(j.error());
    if (!j->is_object()) return std::unexpected(invalid_type(*j, "a map"));
    for (const auto& [key, value] : j->items()) {
        auto rec = output_record_from_json(value);
        if (!rec) return std::unexpected(rec.error());
        out[key] = std::move(*rec);
    }
    return out;
}

ordered_json analysis_template_to_json(const AnalysisTemplate& t) {
    ordered_json j = ordered_json::object();
    j["id"] = t.id;
    j["title"] = t.title;
    j["task_prompt"] = t.task_prompt;
    return j;
}

ordered_json session_template_to_json(const SessionAnalysisTemplate& t) {
    auto opt = [](const std::optional<std::string>& v) { return v ? ordered_json(*v) : ordered_json(nullptr); };
    ordered_json j = ordered_json::object();
    j["session_template_id"] = t.session_template_id;
    j["source_template_id"] = opt(t.source_template_id);
    j["title"] = t.title;
    j["task_prompt"] = t.task_prompt;
    j["created_at"] = t.created_at;
    j["sort_order"] = t.sort_order;
    j["status"] = t.status;
    j["result_markdown"] = t.result_markdown;
    j["prompt_fingerprint"] = opt(t.prompt_fingerprint);
    j["last_error"] = opt(t.last_error);
    return j;
}

std::expected<SessionAnalysisTemplate, std::string> session_template_from_json(const ordered_json& j) {
    if (!j.is_object()) return std::unexpected(invalid_type(j, "struct SessionAnalysisTemplate"));
    Fields f{j};
    SessionAnalysisTemplate t;
    KESTAN_TRY_FIELD(sid, f.text("session_template_id"));
    KESTAN_TRY_FIELD(source, f.optional_text("source_template_id"));
    KESTAN_TRY_FIELD(title, f.text("title"));
    KESTAN_TRY_FIELD(prompt, f.text("task_prompt"));
    KESTAN_TRY_FIELD(created, f.i64("created_at"));
    KESTAN_TRY_FIELD(order, f.i64("sort_order"));
    KESTAN_TRY_FIELD(status, f.text("status"));
    KESTAN_TRY_FIELD(result, f.text("result_markdown"));
    KESTAN_TRY_FIELD(fingerprint, f.optional_text("prompt_fingerprint"));
    KESTAN_TRY_FIELD(last_error, f.optional_text("last_error"));
    t.session_template_id = std::move(sid);
    t.source_template_id = std::move(source);
    t.title = std::move(title);
    t.task_prompt = std::move(prompt);
    t.created_at = created;
    t.sort_order = order;
    t.status = std::move(status);
    t.result_markdown = std::move(result);
    t.prompt_fingerprint = std::move(fingerprint);
    t.last_error = std::move(last_error);
    return t;
}

std::expected<std::string, std::string> serialize_session_templates(const std::vector<SessionAnalysisTemplate>& list) {
    try {
        ordered_json j = ordered_json::array();
        for (const auto& t : list) j.push_back(session_template_to_json(t));
        return dump_compact(j);
    } catch (const std::exception& e) {
        return std::unexpected(std::string(e.what()));
    }
}

std::expected<std::vector<SessionAnalysisTemplate>, std::string> deserialize_session_template(
    std::optional<std::string_view> text) {
    std::vector<SessionAnalysisTemplate> out;
    if (!text || is_blank(*text)) return out;
    auto j = parse_records(*text, {"session_template_id", "source_template_id", "title", "task_prompt", "created_at",
                                   "sort_order", "status", "result_markdown", "prompt_fingerprint", "last_error"});
    if (!j) return std::unexpected(j.error());
    if (!j->is_array()) return std::unexpected(invalid_type(*j, "a sequence"));
    for (const auto& v : *j) {
        auto t = session_template_from_json(v);
        if (!t) return std::unexpected(t.error());
        out.push_back(std::move(*t));
    }
    return out;
}

std::expected<std::vector<TemplateTabSnapshotItem>, std::string> parse_template_tab_snapshot(std::string_view text) {
    auto j = parse_records(text, {"id", "title"});
    if (!j) return std::unexpected(j.error());
    if (!j->is_array()) return std::unexpected(invalid_type(*j, "a sequence"));
    std::vector<TemplateTabSnapshotItem> out;
    for (const auto& v : *j) {
        if (!v.is_object()) return std::unexpected(invalid_type(v, "struct TemplateTabSnapshotItem"));
        Fields f{v};
        KESTAN_TRY_FIELD(id, f.text("id"));
        KESTAN_TRY_FIELD(title, f.text("title"));
        out.push_back({std::move(id), std::move(title)});
    }
    return out;
}

std::string make_session_template_id(std::uint64_t n, std::string_view text, std::string_view fallback) {
    std::string_view source = is_blank(text) ? fallback : text;
    // One output character per input character (a multi-byte UTF-8 character counts once).
    std::string mapped;
    for (std::size_t i = 0; i < source.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(source[i]);
        if ((c & 0xC0) == 0x80) continue;  // continuation byte of a character already mapped
        if (c >= 'A' && c <= 'Z') {
            mapped.push_back(static_cast<char>(c - 'A' + 'a'));
        } else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
            mapped.push_back(static_cast<char>(c));
        } else {
            mapped.push_back('_');
        }
    }
    std::size_t b = mapped.find_first_not_of('_');
    std::string stripped;
    if (b != std::string::npos) {
        std::size_t e = mapped.find_last_not_of('_');
        stripped = mapped.substr(b, e - b + 1);
    }
    // A single left-to-right pass, so "___" becomes "__".
    std::string slug;
    for (std::size_t i = 0; i < stripped.size(); ++i) {
        if (stripped[i] == '_' && i + 1 < stripped.size() && stripped[i + 1] == '_') {
            slug.push_back('_');
            ++i;
        } else {
            slug.push_back(stripped[i]);
        }
    }
    if (slug.empty()) slug = "template";
    return fmt::format("stpl_{}_{}", n, slug);
}

TemplateIndexes index_templates(const std::vector<AnalysisTemplate>& templates) {
    TemplateIndexes idx;
    for (const auto& t : templates) {
        idx.by_id.insert_or_assign(t.id, t);
        idx.by_title.insert_or_assign(trim_copy(t.title), t);
    }
    return idx;
}

std::vector<SessionAnalysisTemplate> session_templates_from_snapshot(const std::vector<TemplateEntry>& entries,
                                                                     const OutputsMap& outputs,
                                                                     const TemplateIndexes& indexes,
                                                                     std::int64_t created_at) {
    std::vector<SessionAnalysisTemplate> out;
    for (std::size_t n = 0; n < entries.size(); ++n) {
        const TemplateEntry& e = entries[n];
        auto output = outputs.find(e.key);
        if (output == outputs.end()) continue;
        const AnalysisTemplate* tpl = nullptr;
        if (auto it = indexes.by_id.find(e.key); it != indexes.by_id.end()) {
            tpl = &it->second;
        } else if (auto it2 = indexes.by_title.find(trim_copy(e.title)); it2 != indexes.by_title.end()) {
            tpl = &it2->second;
        }
        SessionAnalysisTemplate t;
        t.title = tpl ? tpl->title : e.title;
        t.task_prompt = tpl ? tpl->task_prompt : std::string();
        if (tpl) {
            t.source_template_id = tpl->id;
        } else if (!is_blank(e.key)) {
            t.source_template_id = e.key;
        }
        t.session_template_id = make_session_template_id(n, e.key, t.title);
        t.status = is_blank(output->second.markdown) ? "idle" : "done";
        t.result_markdown = output->second.markdown;
        t.prompt_fingerprint = output->second.prompt_fingerprint;
        t.created_at = created_at;
        t.sort_order = static_cast<std::int64_t>(n);
        out.push_back(std::move(t));
    }
    return out;
}

std::vector<std::string> filter_unseen_templates(const OutputsMap& outputs, const std::set<std::string>& taken) {
    std::vector<std::string> out;
    for (const auto& [key, rec] : outputs) {
        if (!taken.contains(key)) out.push_back(key);
    }
    return out;
}

}  // namespace kestan::core
