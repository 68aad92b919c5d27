#include "api/api_token.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>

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

}  // namespace kestan::api
