// audio:import and audio:export: audio files across the program's boundary through the
// native file dialogs.
#include <fcntl.h>
#include <stdio.h>  // renameat2
#include <unistd.h>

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
#include "core/session_rows.hpp"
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

void remove_quietly(const fs::path& p) {
    std::error_code ec;
    fs::remove(p, ec);
}

// An import's copy is made under this name beside its final place; nothing else reads such a
// file, so one left by a quit, signal or crash mid-copy is only litter. Once its session row is
// made, the copy is named after its final place (".import-<final name>.part") until the row
// has committed; a start after a crash then finds from the row which of the two it was.
constexpr std::string_view kImportPartPrefix = ".import-";
constexpr std::string_view kImportPartSuffix = ".part";

fs::path staged_name(const fs::path& dest) {
    return dest.parent_path() / fmt::format("{}{}{}", kImportPartPrefix, dest.filename().string(), kImportPartSuffix);
}

struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

// Copies `src` into a new private file in `folder` and makes it durable; its path, or the
// system's error text (the file is then gone).
std::expected<fs::path, std::string> copy_to_part_file(const fs::path& src, const fs::path& folder,
                                                       const std::function<void()>& on_piece) {
    const std::string tmpl = (folder / fmt::format("{}XXXXXX{}", kImportPartPrefix, kImportPartSuffix)).string();
    std::vector<char> name(tmpl.begin(), tmpl.end());
    name.push_back('\0');
    Fd out;
    out.fd = ::mkostemps(name.data(), static_cast<int>(kImportPartSuffix.size()), O_CLOEXEC);  // 0600
    if (out.fd < 0) return std::unexpected(platform::errno_text(errno));
    const fs::path part(name.data());
    auto fail = [&](int err) -> std::expected<fs::path, std::string> {
        remove_quietly(part);
        return std::unexpected(platform::errno_text(err));
    };
    Fd in;
    in.fd = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
    if (in.fd < 0) return fail(errno);
    std::vector<char> buf(1 << 20);
    for (;;) {
        ssize_t n = ::read(in.fd, buf.data(), buf.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(errno);
        }
        if (n == 0) break;
        for (ssize_t done = 0; done < n;) {
            ssize_t w = ::write(out.fd, buf.data() + done, static_cast<std::size_t>(n - done));
            if (w < 0) {
                if (errno == EINTR) continue;
                return fail(errno);
            }
            done += w;
        }
        if (on_piece) on_piece();
    }
    if (::fsync(out.fd) != 0) return fail(errno);
    const int fd = std::exchange(out.fd, -1);
    if (::close(fd) != 0) return fail(errno);
    return part;
}

void sync_folder(const fs::path& folder) {
    Fd d;
    d.fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (d.fd >= 0) (void)::fsync(d.fd);
}

}  // namespace

std::size_t remove_unfinished_imports(const core::DataRoot& root) {
    const fs::path sessions_folder = root.sessions();
    std::size_t removed = 0;
    std::error_code ec;
    std::vector<fs::path> litter;
    for (fs::directory_iterator it(sessions_folder, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string n = it->path().filename().string();
        if (n.starts_with(kImportPartPrefix) && n.ends_with(kImportPartSuffix)) litter.push_back(it->path());
    }
    std::optional<core::DbConnection> db;
    for (const auto& p : litter) {
        const std::string n = p.filename().string();
        const std::string final_name =
            n.substr(kImportPartPrefix.size(), n.size() - kImportPartPrefix.size() - kImportPartSuffix.size());
        if (final_name.starts_with("session_")) {
            // A copy named after its place: it stays when its row cannot be looked up.
            if (!db) {
                auto opened = core::open_db(root);
                if (!opened) continue;
                db = std::move(*opened);
            }
            const fs::path dest = p.parent_path() / final_name;
            auto rows = core::count_sessions_with_file(*db, dest.string());
            if (!rows) continue;
            if (*rows > 0) {
                if (::renameat2(AT_FDCWD, p.c_str(), AT_FDCWD, dest.c_str(), RENAME_NOREPLACE) == 0) {
                    sync_folder(p.parent_path());
                    fmt::print(stderr, "[kestan] completed an import cut short: {}\n", dest.string());
                }
                continue;
            }
        }
        std::error_code rm;
        if (fs::remove(p, rm)) ++removed;
    }
    return removed;
}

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

    // The session appears only with its whole file: copy under a private name first, then the
    // row and its path in one transaction; the copy takes its place once the row has committed.
    // A quit, signal or crash on the way leaves no row and a part file, or the row and a copy
    // named after its place; the next start removes the one and puts the other in place.
    auto part = copy_to_part_file(*chosen, folder, ctx.on_import_piece);
    if (!part) return refused("文件复制失败: " + part.error());
    auto give_up = [&](std::string error) -> ChannelResult {
        remove_quietly(*part);
        core::rollback(*db);
        return std::unexpected(std::move(error));
    };
    if (auto begun = core::begin_immediate(*db); !begun) return give_up(begun.error());
    auto id = core::insert_session(*db, name, start, end);
    if (!id) return give_up(id.error());
    const fs::path dest = folder / core::imported_audio_name(*id, secs, ext);
    // A row without its path would show as audio still being prepared for ever.
    if (auto stored = core::update_session_file_path(*db, *id, dest.string()); !stored) {
        remove_quietly(*part);
        core::rollback(*db);
        return refused(stored.error());
    }
    const fs::path staged = staged_name(dest);
    if (::rename(part->c_str(), staged.c_str()) != 0) {
        const std::string reason = platform::errno_text(errno);
        remove_quietly(*part);
        core::rollback(*db);
        return refused("文件复制失败: " + reason);
    }
    sync_folder(folder);
    if (auto committed = core::commit(*db); !committed) {
        remove_quietly(staged);
        core::rollback(*db);
        return std::unexpected(committed.error());
    }
    if (::renameat2(AT_FDCWD, staged.c_str(), AT_FDCWD, dest.c_str(), RENAME_NOREPLACE) != 0) {
        const std::string reason = platform::errno_text(errno);
        // Without its row the copy is litter; with it, the next start puts it in place.
        if (core::delete_session_row(*db, *id)) remove_quietly(staged);
        return refused("文件复制失败: " + reason);
    }
    sync_folder(folder);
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
