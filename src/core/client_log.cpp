#include "core/client_log.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "platform/fs.hpp"

namespace kestan::core {

std::expected<fs::path, std::string> append_client_log_entry(const AppDirs& app, std::string_view entry) {
    auto path = client_error_log_path(app);
    if (!path) return path;
    std::error_code ec;
    fs::create_directories(path->parent_path(), ec);
    if (ec) return std::unexpected(ec.message());

    auto size = fs::file_size(*path, ec);
    if (!ec && size > kClientLogRotateBytes) {
        fs::path rotated = *path;
        rotated += ".1";
        // A failed rename leaves the entry going to the large file; the next append retries.
        fs::rename(*path, rotated, ec);
    }

    int fd = ::open(path->c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return std::unexpected(platform::errno_text(errno));
    std::string line(entry);
    line.push_back('\n');
    std::string_view rest = line;
    while (!rest.empty()) {
        ssize_t n = ::write(fd, rest.data(), rest.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            int err = errno;
            ::close(fd);
            return std::unexpected(platform::errno_text(err));
        }
        rest.remove_prefix(static_cast<size_t>(n));
    }
    ::close(fd);
    return *path;
}

}  // namespace kestan::core
