#include "shell/bridge.hpp"

#include <fmt/format.h>

#include <chrono>
#include <string_view>

#include "core/settings.hpp"
#include "core/text.hpp"
#include "shell/bridge_channels.hpp"
#include "shell/bridge_payload.hpp"
#include "shell/downloads.hpp"
#include "shell/menu_texts.hpp"
#include "shell/quit.hpp"
#include "shell/windows.hpp"

namespace kestan::shell {

namespace {

constexpr std::string_view kCommand = "ipc_invoke";

json ok() { return json{{"ok", true}}; }

const json* member(const json& payload, const char* key) {
    if (!payload.is_object()) return nullptr;
    auto it = payload.find(key);
    return it == payload.end() ? nullptr : &*it;
}

ChannelResult ui_prefs_get(const ShellContext& ctx) {
    auto path = core::ui_prefs_path(*ctx.dirs);
    if (!path) return std::unexpected(path.error());
    return core::load_ui_prefs(*path);
}

ChannelResult ui_prefs_set(const ShellContext& ctx, const json& payload) {
    const json patch = payload.is_object() ? payload : json::object();
    if (auto r = core::save_ui_prefs_patch(*ctx.dirs, patch); !r) return std::unexpected(r.error());
    return ok();
}

ChannelResult templates_open_window(const ShellContext& ctx, const json& payload) {
    if (auto r = core::save_ui_prefs_patch(*ctx.dirs, json{{"templatesDialogIntent", payload}}); !r) {
        return std::unexpected(r.error());
    }
    open_templates_window(ctx, core::ui_language(*ctx.dirs));
    return ok();
}

ChannelResult theme_apply(const ShellContext& ctx, const json& payload) {
    const json* t = member(payload, "theme");
    const std::string theme = t && t->is_string() ? t->get<std::string>() : std::string("blue");
    if (auto r = core::save_ui_prefs_patch(*ctx.dirs, json{{"theme", theme}}); !r) return std::unexpected(r.error());
    // A page that misses the event picks the theme up from the preferences at its next load.
    (void)ctx.shell->emit_all("set-theme", json(theme));
    return ok();
}

ChannelResult recordings_open_folder(const ShellContext& ctx) {
    auto root = core::app_data_root(*ctx.dirs);
    if (!root) return std::unexpected(root.error());
    if (!ctx.open_folder) return std::unexpected(std::string("no file browser available"));
    if (auto r = ctx.open_folder(*root); !r) return std::unexpected(r.error());
    return ok();
}

ChannelResult window_close(const ShellContext& ctx, const json& payload) {
    const json* label = member(payload, "label");
    if (label && label->is_string()) {
        const std::string l = label->get<std::string>();
        if (ctx.shell->has_window(l)) {
            if (auto r = ctx.shell->close_window(l); !r) return std::unexpected(r.error());
        }
    }
    return ok();
}

ChannelResult get_server_port(const ShellContext& ctx) { return json{{"port", ctx.state ? ctx.state->port : 0}}; }

// The scheme as written, or none when the text does not start with one.
std::optional<std::string_view> url_scheme(std::string_view url) {
    auto colon = url.find(':');
    if (colon == std::string_view::npos || colon == 0) return std::nullopt;
    std::string_view s = url.substr(0, colon);
    auto alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
    if (!alpha(s.front())) return std::nullopt;
    for (char c : s) {
        if (!alpha(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') return std::nullopt;
    }
    return s;
}

ChannelResult open_url(const ShellContext& ctx, const json& payload) {
    const json* u = member(payload, "url");
    if (!u || !u->is_string()) return std::unexpected(std::string("missing url"));
    const std::string url = u->get<std::string>();
    auto scheme = url_scheme(url);
    if (!scheme)
        return std::unexpected(std::string("refused to open a URL without a scheme: only http and https are allowed"));
    const std::string lower = core::to_lower_ascii(*scheme);
    if (lower != "http" && lower != "https") {
        return std::unexpected(fmt::format("refused to open a URL of scheme \"{}\": only http and https are allowed",
                                           core::sanitize_utf8(*scheme)));
    }
    if (!ctx.open_url) return std::unexpected(std::string("no URL handler available"));
    if (auto r = ctx.open_url(url); !r) return std::unexpected(r.error());
    return json{{"status", "ok"}};
}

using Channel = ChannelResult (*)(const ShellContext&, const json&);

struct ChannelRow {
    std::string_view name;
    Channel run;
};

// Dispatch order; names compared byte for byte.
constexpr ChannelRow kChannels[] = {
    {"ui-prefs:get", [](const ShellContext& c, const json&) { return ui_prefs_get(c); }},
    {"ui-prefs:set", ui_prefs_set},
    {"templates:open-window", templates_open_window},
    {"theme:apply", theme_apply},
    {"recordings:open-folder", [](const ShellContext& c, const json&) { return recordings_open_folder(c); }},
    {"voice-profile:get", [](const ShellContext& c, const json&) { return voice_profile_get_channel(c); }},
    {"voice-profile:enroll", voice_profile_enroll_channel},
    {"voice-profile:set-threshold", voice_profile_set_threshold_channel},
    {"voice-profile:delete", [](const ShellContext& c, const json&) { return voice_profile_delete_channel(c); }},
    {"window:close", window_close},
    {"app:exit", [](const ShellContext& c, const json&) -> ChannelResult { return confirm_app_exit(c); }},
    {"audio:export", audio_export_channel},
    {"audio:import", [](const ShellContext& c, const json&) { return audio_import_channel(c); }},
    {"client-logs:save", client_logs_save_channel},
    {"client-logs:append", client_logs_append_channel},
    {"client-logs:export-current",
     [](const ShellContext& c, const json&) { return client_logs_export_current_channel(c); }},
    {"get-server-port", [](const ShellContext& c, const json&) { return get_server_port(c); }},
    {"open-url", open_url},
};

std::string argument_error(const std::string& reason) {
    return fmt::format("invalid args `channel` for command `{}`: {}", kCommand, reason);
}

}  // namespace

std::string extension_with_dot(const std::filesystem::path& path) {
    const std::string name = path.filename().string();
    const auto dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0) return ".m4a";
    return name.substr(dot);
}

std::optional<std::filesystem::path> save_dialog_start(const ShellContext& ctx) {
    return ctx.downloads_folder ? ctx.downloads_folder() : downloads_folder();
}

FileDialogOptions file_dialog_in_ui_language(const ShellContext& ctx, std::string_view title_key,
                                             std::string_view filter_key, std::vector<std::string> extensions) {
    const UiLanguage lang = core::ui_language(*ctx.dirs);
    FileDialogOptions options;
    options.title = std::string(file_dialog_text(lang, title_key));
    options.filters = {{std::string(file_dialog_text(lang, filter_key)), std::move(extensions)}};
    return options;
}

std::string suggested_file_name(std::string_view name) {
    const auto slash = name.rfind('/');
    if (slash != std::string_view::npos) name.remove_prefix(slash + 1);
    // Leading dots would make a hidden file (and "." or ".." no file at all).
    const auto first = name.find_first_not_of('.');
    if (first == std::string_view::npos) return {};
    name.remove_prefix(first);
    return std::string(name);
}

std::string path_text(const std::filesystem::path& p) { return core::sanitize_utf8(p.string()); }

std::int64_t unix_seconds_now(const ShellContext& ctx) {
    const auto since = ctx.clock->now().time_since_epoch();
    const auto secs = std::chrono::floor<std::chrono::seconds>(since).count();
    return secs < 0 ? 0 : static_cast<std::int64_t>(secs);
}

std::expected<json, std::string> ipc_invoke(const ShellContext& ctx, const std::string& channel, const json& payload) {
    for (const auto& row : kChannels) {
        if (row.name == channel) return row.run(ctx, payload);
    }
    return std::unexpected("unsupported ipc channel: " + channel);
}

CommandResult invoke_handler(const ShellContext& ctx, const std::string& command, const json& args) {
    if (command != kCommand) return std::nullopt;
    const json* channel = member(args, "channel");
    if (!channel)
        return std::unexpected(argument_error(fmt::format("command {} missing required key channel", kCommand)));
    if (!channel->is_string()) {
        return std::unexpected(
            argument_error(fmt::format("invalid type: {}, expected a string", describe_unexpected(*channel))));
    }
    const json* payload = member(args, "payload");
    static const json kNone;
    return ipc_invoke(ctx, channel->get<std::string>(), payload ? *payload : kNone);
}

}  // namespace kestan::shell
