#include "platform/fs.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <vector>

namespace kestan::platform {

std::string errno_text(int err) { return std::strerror(err); }

namespace {
std::function<void()> g_copy_piece_hook;

struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

std::expected<void, std::string> write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(errno_text(errno));
        }
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    return {};
}
}  // namespace

std::expected<void, std::string> atomic_write_file(const std::filesystem::path& path, std::string_view bytes) {
    auto dir = path.parent_path();
    if (dir.empty()) dir = ".";
    std::string tmpl = (dir / ("." + path.filename().string() + ".tmp-XXXXXX")).string();
    std::vector<char> name(tmpl.begin(), tmpl.end());
    name.push_back('\0');
    Fd f;
    f.fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (f.fd < 0) return std::unexpected(errno_text(errno));
    std::string tmp(name.data());
    auto fail = [&](std::string err) -> std::expected<void, std::string> {
        ::unlink(tmp.c_str());
        return std::unexpected(std::move(err));
    };
    // The user's alone, whatever the file it replaces had.
    ::fchmod(f.fd, 0600);
    if (auto w = write_all(f.fd, bytes); !w) return fail(w.error());
    if (::fsync(f.fd) != 0) return fail(errno_text(errno));
    ::close(f.fd);
    f.fd = -1;
    if (::rename(tmp.c_str(), path.c_str()) != 0) return fail(errno_text(errno));
    // Make the rename itself durable.
    Fd d;
    d.fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (d.fd >= 0) ::fsync(d.fd);
    return {};
}

std::expected<std::filesystem::path, std::string> set_aside_damaged(const std::filesystem::path& path) {
    for (int n = 1; n < 1000; ++n) {
        std::filesystem::path aside = path;
        aside += n == 1 ? std::string(".damaged") : ".damaged." + std::to_string(n);
        if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE) == 0) return aside;
        if (errno != EEXIST) return std::unexpected(errno_text(errno));
    }
    return std::unexpected(std::string("too many damaged copies beside it"));
}

int rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
    return ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0 ? 0 : errno;
}

std::filesystem::path partial_copy_path(const std::filesystem::path& to) {
    return to.parent_path() / ("." + to.filename().string() + kPartialCopySuffix);
}

bool is_partial_copy(const std::filesystem::path& path) {
    const std::string name = path.filename().string();
    return name.size() > 1 + std::strlen(kPartialCopySuffix) && name.front() == '.' &&
           name.ends_with(kPartialCopySuffix);
}

std::expected<void, std::string> copy_file_flushed(const std::filesystem::path& from, const std::filesystem::path& to) {
    Fd in;
    in.fd = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
    if (in.fd < 0) return std::unexpected(errno_text(errno));
    struct stat st{};
    if (::fstat(in.fd, &st) != 0) return std::unexpected(errno_text(errno));
    if (!S_ISREG(st.st_mode)) return std::unexpected(std::string("not a regular file"));
    if (::access(to.c_str(), F_OK) == 0) return std::unexpected(errno_text(EEXIST));
    // The copy is made under a name of its own and takes its name only once it is on disk
    // whole, so a copy a kill cuts short never stands as the file. Its writer holds a lock on it
    // meanwhile: one whose lock is free was left by a run that ended.
    const std::filesystem::path part = partial_copy_path(to);
    Fd out;
    out.fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, st.st_mode & 0777);
    if (out.fd < 0) return std::unexpected(errno_text(errno));
    auto fail = [&](int err) -> std::expected<void, std::string> {
        ::unlink(part.c_str());
        return std::unexpected(errno_text(err));
    };
    if (::flock(out.fd, LOCK_EX | LOCK_NB) != 0) return fail(errno);
    std::vector<char> buf(1 << 20);
    for (;;) {
        ssize_t n = ::read(in.fd, buf.data(), buf.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail(errno);
        if (n == 0) break;
        if (auto w = write_all(out.fd, std::string_view(buf.data(), static_cast<std::size_t>(n))); !w) {
            ::unlink(part.c_str());
            return std::unexpected(w.error());
        }
        if (g_copy_piece_hook) g_copy_piece_hook();
    }
    if (::fsync(out.fd) != 0) return fail(errno);
    if (::renameat2(AT_FDCWD, part.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0) return fail(errno);
    // The copy's name is on disk too before anyone removes the original.
    auto dir = to.parent_path();
    Fd d;
    d.fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (d.fd < 0 || ::fsync(d.fd) != 0) {
        const int err = errno ? errno : EIO;
        ::unlink(to.c_str());
        return std::unexpected(errno_text(err));
    }
    return {};
}

std::size_t remove_abandoned_partial_copies(const std::filesystem::path& dir) {
    std::size_t removed = 0;
    std::error_code ec;
    std::vector<std::filesystem::path> found;
    for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
        if (is_partial_copy(it->path())) found.push_back(it->path());
    for (const auto& p : found) {
        Fd f;
        f.fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
        if (f.fd < 0) continue;
        // A copy still being written (another copy of the program) is held by its writer.
        if (::flock(f.fd, LOCK_EX | LOCK_NB) != 0) continue;
        if (::unlink(p.c_str()) == 0) ++removed;
    }
    return removed;
}

void set_copy_piece_hook(std::function<void()> hook) { g_copy_piece_hook = std::move(hook); }

std::expected<std::string, std::string> read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::unexpected(errno_text(errno ? errno : ENOENT));
    std::ostringstream ss;
    ss << in.rdbuf();
    if (in.bad()) return std::unexpected(std::string("read failed"));
    return ss.str();
}

std::mutex& file_mutex(const std::filesystem::path& path) {
    static std::mutex registry_lock;
    static std::map<std::string, std::unique_ptr<std::mutex>> registry;
    std::string key = path.lexically_normal().string();
    std::lock_guard g(registry_lock);
    auto& slot = registry[key];
    if (!slot) slot = std::make_unique<std::mutex>();
    return *slot;
}

void keep_new_files_private() { ::umask(077); }

namespace {
// Sets the mode when it differs; true when it changed.
bool tighten(const std::filesystem::path& p, std::filesystem::perms want, std::filesystem::perms have) {
    if ((have & std::filesystem::perms::mask) == want) return false;
    return ::chmod(p.c_str(), static_cast<mode_t>(want)) == 0;
}
}  // namespace

std::size_t make_tree_private(const std::filesystem::path& root) {
    namespace fs = std::filesystem;
    constexpr auto dir_mode = fs::perms::owner_all;
    constexpr auto file_mode = fs::perms::owner_read | fs::perms::owner_write;
    std::size_t changed = 0;
    std::error_code ec;
    const auto top = fs::symlink_status(root, ec);
    if (ec || !fs::is_directory(top)) return 0;
    if (tighten(root, dir_mode, top.permissions())) ++changed;
    // A folder that cannot be read is skipped, not the end of the walk.
    for (fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec), end;
         !ec && it != end; it.increment(ec)) {
        std::error_code st_ec;
        const auto st = it->symlink_status(st_ec);
        if (st_ec) continue;
        if (fs::is_directory(st)) {
            if (tighten(it->path(), dir_mode, st.permissions())) ++changed;
        } else if (fs::is_regular_file(st)) {
            if (tighten(it->path(), file_mode, st.permissions())) ++changed;
        }
    }
    return changed;
}

std::expected<std::uint64_t, std::string> free_space(const std::filesystem::path& path) {
    struct statvfs st{};
    if (::statvfs(path.c_str(), &st) != 0) return std::unexpected(errno_text(errno));
    return static_cast<std::uint64_t>(st.f_bavail) * static_cast<std::uint64_t>(st.f_frsize);
}

}  // namespace kestan::platform
