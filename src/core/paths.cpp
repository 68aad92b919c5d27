#include "core/paths.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <vector>

#include "core/text.hpp"
#include "platform/env.hpp"

namespace kestan::core {

namespace {

std::expected<fs::path, std::string> ensure_app_dir(const AppDirs& app) {
    auto dir = app.app_data_dir();
    if (!dir) return dir;
    std::error_code ec;
    fs::create_directories(*dir, ec);
    if (ec) return std::unexpected(ec.message());
    return *dir;
}

std::optional<fs::path> canonical_of(const fs::path& p) {
    std::error_code ec;
    auto c = fs::canonical(p, ec);
    if (ec) return std::nullopt;
    return c;
}

bool is_regular(const fs::path& p) {
    std::error_code ec;
    return fs::is_regular_file(p, ec);
}

std::optional<fs::path> find_in_candidate_dirs(const std::vector<fs::path>& roots, const fs::path& file_name) {
    for (const auto& root : roots) {
        for (const char* sub : {"recordings", "Sessions"}) {
            auto c = canonical_of(root / sub / file_name);
            if (c && path_is_within(*c, root) && is_regular(*c)) return c;
        }
    }
    return std::nullopt;
}

// A file name usable for the search: one plain component, valid text.
std::optional<fs::path> usable_file_name(const fs::path& p) {
    auto name = p.filename();
    if (name.empty() || name == "." || name == "..") return std::nullopt;
    if (!is_valid_utf8(name.string())) return std::nullopt;
    return name;
}

}  // namespace

std::expected<fs::path, std::string> XdgAppDirs::app_data_dir() const { return platform::app_data_dir(kAppIdentifier); }

std::expected<fs::path, std::string> app_data_root(const AppDirs& app) {
    auto dir = app.app_data_dir();
    if (!dir) return dir;
    fs::path root = *dir / "datas";
    std::error_code ec;
    fs::create_directories(root, ec);
    if (ec) return std::unexpected(ec.message());
    return root;
}

std::expected<fs::path, std::string> lifecycle_state_path(const AppDirs& app) {
    auto dir = ensure_app_dir(app);
    if (!dir) return dir;
    return *dir / "app-lifecycle.json";
}

std::expected<fs::path, std::string> ui_prefs_path(const AppDirs& app) {
    auto dir = ensure_app_dir(app);
    if (!dir) return dir;
    return *dir / "ui-prefs.json";
}

std::expected<fs::path, std::string> window_state_path(const AppDirs& app) {
    auto dir = ensure_app_dir(app);
    if (!dir) return dir;
    return *dir / "window-state.json";
}

std::expected<fs::path, std::string> client_error_log_path(const AppDirs& app) {
    auto root = app_data_root(app);
    if (!root) return root;
    return *root / "client-errors.ndjson";
}

fs::path DataRoot::ensure() const {
    std::error_code ec;
    if (!dir_.empty()) fs::create_directories(dir_, ec);
    return dir_;
}

DataRoot data_root_from_environment() {
    if (auto env = platform::get_env("KESTAN_DATA_DIR"); env && is_valid_utf8(*env)) {
        auto t = trim(*env);
        if (!t.empty()) return DataRoot(fs::path(std::string(t)));
    }
    return DataRoot(legacy_data_root());
}

std::optional<fs::path> home_dir() {
    auto home = platform::get_env("HOME");
    if (!home) return std::nullopt;
    return fs::path(*home);
}

fs::path legacy_data_root() {
    fs::path base = home_dir().value_or(fs::path("/tmp"));
    return base / ".kestan" / "datas";
}

std::expected<DataRoot, std::string> fix_data_root(const AppDirs& app) {
    auto root = app_data_root(app);
    if (!root) return std::unexpected(root.error());
    platform::set_env("KESTAN_DATA_DIR", root->string());
    std::fputs(fmt::format("[kestan] data root: {}\n", root->string()).c_str(), stdout);
    std::fflush(stdout);
    return DataRoot(*root);
}

bool path_is_within(const fs::path& candidate, const fs::path& root) {
    auto c = candidate.begin();
    for (auto r = root.begin(); r != root.end(); ++r, ++c) {
        // A trailing separator on the root yields an empty last component; it matches anything.
        if (r->empty() && std::next(r) == root.end()) return true;
        if (c == candidate.end() || *c != *r) return false;
    }
    return true;
}

std::optional<fs::path> resolve_audio_path(const DataRoot& data_root, std::string_view stored) {
    auto text = trim(stored);
    if (text.empty()) return std::nullopt;
    fs::path p{std::string(text)};

    if (is_regular(p)) return canonical_of(p);

    auto name = usable_file_name(p);
    if (!name) return std::nullopt;

    std::vector<fs::path> roots;
    for (const fs::path& root : {data_root.dir(), legacy_data_root()}) {
        fs::path chosen;
        if (auto c = canonical_of(root)) {
            chosen = *c;
        } else {
            std::error_code ec;
            if (!fs::exists(root, ec)) continue;
            chosen = root;
        }
        bool seen = false;
        for (const auto& r : roots) seen = seen || r == chosen;
        if (!seen) roots.push_back(chosen);
    }

    if (auto found = find_in_candidate_dirs(roots, *name)) return found;

    std::string ext = p.extension().string();
    fs::path swapped = p;
    if (ext == ".m4a") {
        swapped.replace_extension(".wav");
    } else if (ext == ".wav") {
        swapped.replace_extension(".m4a");
    } else {
        return std::nullopt;
    }
    auto swapped_name = usable_file_name(swapped);
    if (!swapped_name) return std::nullopt;
    return find_in_candidate_dirs(roots, *swapped_name);
}

}  // namespace kestan::core
