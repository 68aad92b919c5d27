#pragma once
// The bridge's file, voice-profile and client-log channels (the dispatcher is in bridge.cpp).
// Each takes the payload (null: none) and gives the answer or the rejection text.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/context.hpp"

namespace kestan::shell {

using ChannelResult = std::expected<json, std::string>;

ChannelResult audio_import_channel(const ShellContext& ctx);
ChannelResult audio_export_channel(const ShellContext& ctx, const json& payload);

ChannelResult voice_profile_get_channel(const ShellContext& ctx);
ChannelResult voice_profile_enroll_channel(const ShellContext& ctx, const json& payload);
ChannelResult voice_profile_set_threshold_channel(const ShellContext& ctx, const json& payload);
ChannelResult voice_profile_delete_channel(const ShellContext& ctx);

ChannelResult client_logs_save_channel(const ShellContext& ctx, const json& payload);
ChannelResult client_logs_append_channel(const ShellContext& ctx, const json& payload);
ChannelResult client_logs_export_current_channel(const ShellContext& ctx);

// --- shared by the channels ---

// ".ext" of the file name, case kept; ".m4a" when the name has no extension (no dot, or only
// a leading one); "." for a name ending in a dot.
std::string extension_with_dot(const std::filesystem::path& path);
// Where save dialogs start: the context's Downloads folder, none when unknown.
std::optional<std::filesystem::path> save_dialog_start(const ShellContext& ctx);
// A file dialog titled and filtered in the UI language (keys of `file_dialog_text`).
FileDialogOptions file_dialog_in_ui_language(const ShellContext& ctx, std::string_view title_key,
                                             std::string_view filter_key, std::vector<std::string> extensions);
// Only the last part of a name a page proposes for a save dialog: the dialog would resolve
// "../x" against the folder it shows and write outside it. Leading dots go (no hidden file);
// a name of dots only leaves nothing.
std::string suggested_file_name(std::string_view name);
// A path as answer text (invalid UTF-8 replaced).
std::string path_text(const std::filesystem::path& p);
// Whole Unix seconds of the context's clock; 0 before 1970.
std::int64_t unix_seconds_now(const ShellContext& ctx);

}  // namespace kestan::shell
