#pragma once
// A small tmpfs volume of the test's own (mounting needs root), and a file that fills it to the
// last byte.
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace kestan::testing {

class SmallVolume {
public:
    // Mounts a tmpfs of `size` (mount's notation, "8m") on `dir`, which is created.
    SmallVolume(std::filesystem::path dir, const std::string& size) : dir_(std::move(dir)) {
        std::filesystem::create_directories(dir_);
        const std::string options = "size=" + size + ",mode=0700";
        if (::mount("tmpfs", dir_.c_str(), "tmpfs", 0, options.c_str()) == 0) {
            mounted_ = true;
        } else {
            error_ = std::strerror(errno);
        }
    }
    ~SmallVolume() {
        if (mounted_ && ::umount2(dir_.c_str(), 0) != 0) (void)::umount2(dir_.c_str(), MNT_DETACH);
    }
    SmallVolume(const SmallVolume&) = delete;
    SmallVolume& operator=(const SmallVolume&) = delete;

    bool mounted() const { return mounted_; }
    // Why the mount failed, for the skip message.
    const std::string& error() const { return error_; }
    const std::filesystem::path& path() const { return dir_; }

    std::uint64_t free_bytes() const {
        struct statvfs v {};
        if (::statvfs(dir_.c_str(), &v) != 0) return UINT64_MAX;
        return static_cast<std::uint64_t>(v.f_bavail) * v.f_frsize;
    }

    // Appends to `file` until the volume refuses a single byte more.
    void fill(const std::filesystem::path& file) const {
        int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        if (fd < 0) return;
        std::vector<char> chunk(1 << 20, 'x');
        for (std::size_t n = chunk.size(); n > 0;) {
            if (::write(fd, chunk.data(), n) < 0) n /= 2;
        }
        ::close(fd);
    }

private:
    std::filesystem::path dir_;
    bool mounted_ = false;
    std::string error_;
};

}  // namespace kestan::testing
