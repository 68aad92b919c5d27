// The client error log channels: append the pages' entries to the native log, export it, or
// save the pages' own copy where the user picks.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "core/client_log.hpp"
#include "core/text.hpp"
#include "platform/fs.hpp"
#include "shell/bridge_channels.hpp"
#include "shell/bridge_payload.hpp"

namespace kestan::shell {

namespace fs = std::filesystem;

namespace {

json canceled() { return json{{"canceled", true}, {"ok", false}}; }

FileDialogOptions log_dialog(const ShellContext& ctx, std::string default_name) {
    FileDialogOptions options = file_dialog_in_ui_language(ctx, "save_error_log", "log_filter", {"log", "txt"});
    options.default_name = std::move(default_name);
    options.start_folder = save_dialog_start(ctx).value_or(fs::path());
    return options;
}

// Creates the file or replaces its contents.
std::expected<void, std::string> write_whole_file(const fs::path& path, std::string_view content) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return std::unexpected(platform::errno_text(errno));
    while (!content.empty()) {
        ssize_t n = ::write(fd, content.data(), content.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            const int err = errno;
            ::close(fd);
            return std::unexpected(platform::errno_text(err));
        }
        content.remove_prefix(static_cast<std::size_t>(n));
    }
    if (::close(fd) != 0) return std::unexpected(platform::errno_text(errno));
    return {};
}

}  // namespace

ChannelResult client_logs_save_channel(const ShellContext& ctx, const json& payload) {
    auto fields = read_text_fields(payload, "struct ClientLogSavePayload", {{"suggestedName", true}, {"content"}});
    if (!fields) return std::unexpected(fields.error());
    const auto& suggested = (*fields)[0];
    const std::string& content = *(*fields)[1];

    std::string offered = suggested ? suggested_file_name(*suggested) : std::string();
    std::string name = !core::trim(offered).empty() ? offered : "kestan-client-errors.log";
    auto chosen = ctx.shell->save_file_dialog(log_dialog(ctx, std::move(name)));
    if (!chosen) return canceled();
    if (auto w = write_whole_file(*chosen, content); !w) return std::unexpected(w.error());
    return json{{"filePath", path_text(*chosen)}, {"ok", true}};
}

ChannelResult client_logs_append_channel(const ShellContext& ctx, const json& payload) {
    auto fields = read_text_fields(payload, "struct ClientLogAppendPayload", {{"entry"}});
    if (!fields) return std::unexpected(fields.error());
    auto path = core::append_client_log_entry(*ctx.dirs, *(*fields)[0]);
    if (!path) return std::unexpected(path.error());
    return json{{"ok", true}, {"path", path_text(*path)}};
}

ChannelResult client_logs_export_current_channel(const ShellContext& ctx) {
    auto log = core::client_error_log_path(*ctx.dirs);
    if (!log) return std::unexpected(log.error());
    std::error_code ec;
    if (!fs::exists(*log, ec)) return json{{"error", "暂无错误日志"}, {"ok", false}};

    const std::string name = "kestan-client-errors-" + std::to_string(unix_seconds_now(ctx)) + ".log";
    auto chosen = ctx.shell->save_file_dialog(log_dialog(ctx, name));
    if (!chosen) return canceled();
    fs::copy_file(*log, *chosen, fs::copy_options::overwrite_existing, ec);
    if (ec) return std::unexpected(ec.message());
    return json{{"filePath", path_text(*chosen)}, {"ok", true}, {"sourcePath", path_text(*log)}};
}

}  // namespace kestan::shell
