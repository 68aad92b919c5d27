// audio:import and audio:export: audio files across the program's boundary through the
// native file dialogs.
#include <fmt/format.h>

#include <array>
#include <ctime>

#include "core/db.hpp"
#include "core/paths.hpp"
#include "core/text.hpp"
#include "shell/bridge_channels.hpp"
#include "shell/bridge_payload.hpp"

namespace kestan::shell {

namespace fs = std::filesystem;

namespace {

constexpr std::array<const char*, 5> kImportExtensions = {"m4a", "wav", "mp3", "ogg", "aac"};

json canceled() { return json{{"canceled", true}, {"ok", false}}; }
json refused(const std::string& text) { return json{{"error", text}, {"ok", false}}; }

// "%Y%m%d-%H:%M:%S" in local time.
std::string local_stamp(std::chrono::system_clock::time_point t) {
    const std::time_t tt = std::chrono::system_clock::to_time_t(t);
    std::tm tm{};
    localtime_r(&tt, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y%m%d-%H:%M:%S", &tm);
    return buf;
}

// The chosen file's extension in lower case; empty when it has none or it is not text.
std::string import_extension(const fs::path& p) {
    std::string ext = p.extension().string();
    if (!ext.empty()) ext.erase(0, 1);
    if (!core::is_valid_utf8(ext)) return {};
    return core::to_lower_ascii(ext);
}

bool is_import_extension(const std::string& ext) {
    for (const char* e : kImportExtensions) {
        if (ext == e) return true;
    }
    return false;
}

// Only files under the data root or the legacy root may be copied out; a path that leaves
// them (through "..", a symlink or an absolute path elsewhere) is treated as missing.
bool inside_data_roots(const fs::path& canonical) {
    for (const fs::path& root : {core::data_root(), core::legacy_data_root()}) {
        std::error_code ec;
        auto c = fs::canonical(root, ec);
        if (!ec && core::path_is_within(canonical, c)) return true;
    }
    return false;
}

void remove_quietly(const fs::path& p) {
    std::error_code ec;
    fs::remove(p, ec);
}

}  // namespace

ChannelResult audio_import_channel(const ShellContext& ctx) {
    FileDialogOptions options = file_dialog_in_ui_language(ctx, "import_audio", "audio_filter",
                                                           {kImportExtensions.begin(), kImportExtensions.end()});
    auto chosen = ctx.shell->open_file_dialog(options);
    if (!chosen) return canceled();

    std::error_code ec;
    if (!fs::is_regular_file(*chosen, ec)) return refused("文件不存在");
    const std::string ext = import_extension(*chosen);
    if (!is_import_extension(ext)) return refused("不支持的音频格式");

    std::string stem = chosen->stem().string();
    if (!core::is_valid_utf8(stem)) stem = "imported";
    const auto now = ctx.clock->now();
    const std::string name = "Rec-" + local_stamp(now) + "-" + stem;

    // A folder that cannot be made shows up as the copy's failure below.
    const fs::path folder = core::data_root() / "Sessions";
    fs::create_directories(folder, ec);

    const std::int64_t secs = unix_seconds_now(ctx);
    auto db = core::open_db();
    if (!db) return std::unexpected(db.error());
    auto id = core::insert_session(*db, name, static_cast<double>(secs), static_cast<double>(secs));
    if (!id) return std::unexpected(id.error());

    const fs::path dest = folder / fmt::format("session_{}_{}.{}", *id, secs, ext);
    fs::copy_file(*chosen, dest, fs::copy_options::overwrite_existing, ec);
    if (ec) {
        const std::string reason = ec.message();
        remove_quietly(dest);  // a copy cut short must not stay behind
        (void)core::delete_session_row(*db, *id);
        return refused("文件复制失败: " + reason);
    }
    // A row without its path would show as audio still being prepared for ever: undo both.
    if (auto stored = core::update_session_file_path(*db, *id, dest.string()); !stored) {
        remove_quietly(dest);
        (void)core::delete_session_row(*db, *id);
        return refused(stored.error());
    }
    return json{{"name", name}, {"ok", true}, {"sessionId", *id}};
}

ChannelResult audio_export_channel(const ShellContext& ctx, const json& payload) {
    auto fields = read_text_fields(payload, "struct ExportPayload", {{"srcPath"}, {"suggestedName"}});
    if (!fields) return std::unexpected(fields.error());
    const std::string& src = *(*fields)[0];
    const std::string suggested = suggested_file_name(*(*fields)[1]);

    if (core::trim(src).empty()) return refused("源文件不存在");
    const fs::path src_path(src);
    std::error_code ec;
    if (!fs::exists(src_path, ec)) return refused("源文件不存在");
    const fs::path canonical = fs::canonical(src_path, ec);
    if (ec || !inside_data_roots(canonical)) return refused("源文件不存在");

    const std::string default_name = core::trim(suggested).empty() ? "audio" + extension_with_dot(src_path) : suggested;
    const std::string dotted = extension_with_dot(default_name);
    const auto first = dotted.find_first_not_of('.');
    const std::string filter_ext = first == std::string::npos ? std::string() : dotted.substr(first);

    FileDialogOptions options = file_dialog_in_ui_language(ctx, "export_audio", "audio_filter", {filter_ext});
    options.default_name = default_name;
    options.start_folder = save_dialog_start(ctx).value_or(fs::path());
    auto chosen = ctx.shell->save_file_dialog(options);
    if (!chosen) return canceled();

    // The resolved path that passed the check, not the text as given.
    fs::copy_file(canonical, *chosen, fs::copy_options::overwrite_existing, ec);
    if (ec) return std::unexpected(ec.message());
    return json{{"filePath", path_text(*chosen)}, {"ok", true}};
}

}  // namespace kestan::shell
