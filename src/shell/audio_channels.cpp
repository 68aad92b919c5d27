// audio:import and audio:export: audio files across the program's boundary through the
// native file dialogs.
#include <fmt/format.h>

#include <array>
#include <cerrno>
#include <cmath>
#include <ctime>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include "core/db.hpp"
#include "core/level_rows.hpp"
#include "core/session_store.hpp"
#include "core/paths.hpp"
#include "core/text.hpp"
#include "platform/fs.hpp"
#include "recording/wav.hpp"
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
bool inside_data_roots(const core::DataRoot& data_root, const fs::path& canonical) {
    for (const fs::path& root : {data_root.dir(), core::legacy_data_root()}) {
        std::error_code ec;
        auto c = fs::canonical(root, ec);
        if (!ec && core::path_is_within(canonical, c)) return true;
    }
    return false;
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
    const fs::path folder = ctx.data_root.sessions();
    fs::create_directories(folder, ec);

    const std::int64_t secs = unix_seconds_now(ctx);
    // The session spans the audio's length from the moment of the import; a file that cannot
    // be measured still comes in, with no length.
    const double start = static_cast<double>(secs);
    const double length = recording::audio_duration(*chosen).value_or(0.0);
    const double end = std::isfinite(length) && length > 0 ? start + length : start;
    auto db = core::open_db(ctx.data_root);
    if (!db) return std::unexpected(db.error());

    core::SessionStore store(ctx.data_root);
    store.on_import_piece = ctx.on_import_piece;
    auto imported = store.import_session(*db, {*chosen, name, start, end, secs, ext});
    if (!imported) {
        const auto& e = imported.error();
        switch (e.kind) {
            case core::SessionStore::ImportFailure::Copy: return refused("文件复制失败: " + e.text);
            case core::SessionStore::ImportFailure::Path: return refused(e.text);
            case core::SessionStore::ImportFailure::Database: return std::unexpected(e.text);
        }
    }
    return json{{"name", name}, {"ok", true}, {"sessionId", imported->id}};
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
    if (ec || !inside_data_roots(ctx.data_root, canonical)) return refused("源文件不存在");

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
