#pragma once
// A folder on a file system of its own, for moves that cross devices.

#include <sys/mount.h>
#include <sys/stat.h>
#include <stdlib.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>

#include <fmt/format.h>

namespace kestan::testing {

// A folder on a file system of its own: a tmpfs mounted for the test where that is allowed,
// else a folder in /dev/shm when that is another file system. Neither: empty, and the cases
// that need one say so and refuse renames as a cross-device move does instead.
class OtherFileSystem {
public:
    explicit OtherFileSystem(const std::filesystem::path& beside) {
        namespace fs = std::filesystem;
        const fs::path at = beside / "other-fs";
        fs::create_directories(at);
        if (::mount("tmpfs", at.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=8m,mode=0700") == 0) {
            dir_ = at;
            mounted_ = true;
            how_ = "a tmpfs mounted for the test";
            return;
        }
        how_ = fmt::format("no tmpfs could be mounted ({})", std::strerror(errno));
        char shm[] = "/dev/shm/kestan-test-XXXXXX";
        if (const char* made = ::mkdtemp(shm)) {
            if (device_of(made) != device_of(beside)) {
                dir_ = made;
                how_ += ", a folder in /dev/shm";
            } else {
                std::error_code ec;
                fs::remove(made, ec);
            }
        }
    }
    OtherFileSystem(const OtherFileSystem&) = delete;
    OtherFileSystem& operator=(const OtherFileSystem&) = delete;
    ~OtherFileSystem() {
        namespace fs = std::filesystem;
        if (dir_.empty()) return;
        std::error_code ec;
        if (mounted_)
            ::umount2(dir_.c_str(), MNT_DETACH);
        else
            fs::remove_all(dir_, ec);
    }
    const std::filesystem::path& dir() const { return dir_; }
    const std::string& how() const { return how_; }

private:
    static dev_t device_of(const std::filesystem::path& p) {
        struct stat st{};
        return ::stat(p.c_str(), &st) == 0 ? st.st_dev : 0;
    }
    std::filesystem::path dir_;
    bool mounted_ = false;
    std::string how_;
};

}  // namespace kestan::testing
