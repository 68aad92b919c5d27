#include "api/api_token.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "platform/fs.hpp"

namespace kestan::api {

std::expected<std::string, std::string> generate_api_token() {
    unsigned char bytes[32];
    std::size_t got = 0;
    while (got < sizeof bytes) {
        ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(platform::errno_text(errno));
        }
        got += static_cast<std::size_t>(n);
    }
    std::string out;
    for (unsigned char b : bytes) out += fmt::format("{:02x}", b);
    return out;
}

std::expected<std::filesystem::path, std::string> write_api_token_file(const core::AppDirs& app,
                                                                       const std::string& token) {
    auto dir = app.app_data_dir();
    if (!dir) return std::unexpected(dir.error());
    std::error_code ec;
    std::filesystem::create_directories(*dir, ec);
    if (ec) return std::unexpected(ec.message());
    std::filesystem::path target = *dir / kApiTokenFile;
    // mkostemp creates the file 0600, so the token is never readable by others, not even briefly.
    std::string tmpl = (*dir / ".api-token.XXXXXX").string();
    int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
    if (fd < 0) return std::unexpected(platform::errno_text(errno));
    bool ok = ::fchmod(fd, 0600) == 0;
    std::size_t done = 0;
    while (ok && done < token.size()) {
        ssize_t n = ::write(fd, token.data() + done, token.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0)
            ok = false;
        else
            done += static_cast<std::size_t>(n);
    }
    ok = ok && ::fsync(fd) == 0;
    int err = errno;
    ::close(fd);
    if (!ok || ::rename(tmpl.c_str(), target.c_str()) != 0) {
        if (ok) err = errno;
        ::unlink(tmpl.c_str());
        return std::unexpected(platform::errno_text(err));
    }
    return target;
}

namespace {

int open_lock_file(const std::filesystem::path& path) {
    return ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
}

int flock_retrying(int fd, int op) {
    int r;
    do {
        r = ::flock(fd, op);
    } while (r != 0 && errno == EINTR);
    return r;
}

// 64 lower-case hex digits, as generate_api_token makes them.
bool is_token(const std::string& text) {
    if (text.size() != 64) return false;
    for (char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

}  // namespace

SharedApiToken::SharedApiToken(SharedApiToken&& o) noexcept
    : token_(std::move(o.token_)), write_error_(std::move(o.write_error_)), users_fd_(std::exchange(o.users_fd_, -1)) {}

SharedApiToken& SharedApiToken::operator=(SharedApiToken&& o) noexcept {
    if (this != &o) {
        if (users_fd_ >= 0) ::close(users_fd_);
        token_ = std::move(o.token_);
        write_error_ = std::move(o.write_error_);
        users_fd_ = std::exchange(o.users_fd_, -1);
    }
    return *this;
}

SharedApiToken::~SharedApiToken() {
    if (users_fd_ >= 0) ::close(users_fd_);
}

std::expected<SharedApiToken, std::string> SharedApiToken::take(const core::AppDirs& app) {
    auto dir = app.app_data_dir();
    if (!dir) return std::unexpected(dir.error());
    std::error_code ec;
    std::filesystem::create_directories(*dir, ec);
    if (ec) return std::unexpected(ec.message());

    SharedApiToken out;
    out.users_fd_ = open_lock_file(*dir / "api-token.lock");
    if (out.users_fd_ < 0) return std::unexpected(platform::errno_text(errno));
    // Held while this copy decides, so two copies starting together never both make a token.
    const int start_fd = open_lock_file(*dir / "api-token.start");
    if (start_fd < 0 || flock_retrying(start_fd, LOCK_EX) != 0) {
        const int err = errno;
        if (start_fd >= 0) ::close(start_fd);
        return std::unexpected(platform::errno_text(err));
    }
    std::expected<void, std::string> result;
    const bool alone = flock_retrying(out.users_fd_, LOCK_EX | LOCK_NB) == 0;
    if (!alone) {
        auto stored = platform::read_file(*dir / kApiTokenFile);
        if (stored && is_token(*stored)) out.token_ = *stored;
    }
    if (out.token_.empty()) {
        // Alone, or the running copies' file is gone: a new token (they answer to theirs).
        auto made = generate_api_token();
        if (!made) {
            result = std::unexpected(made.error());
        } else {
            out.token_ = std::move(*made);
            if (auto w = write_api_token_file(app, out.token_); !w) out.write_error_ = w.error();
        }
    }
    // From exclusive (alone) or none to shared; the start lock keeps other starters out meanwhile.
    if (result && flock_retrying(out.users_fd_, LOCK_SH) != 0) result = std::unexpected(platform::errno_text(errno));
    ::close(start_fd);
    if (!result) return std::unexpected(result.error());
    return out;
}

}  // namespace kestan::api
