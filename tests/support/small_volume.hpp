#pragma once
// A small volume of the test's own (mounting needs root): a tmpfs, or a file system made on an
// image file and mounted through a loop device (ext4, and ext4 without extents, which, like
// ext3, has no fallocate). And a file that fills it to the last byte.
#include <fcntl.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

extern char** environ;

namespace kestan::testing {

enum class VolumeKind { Tmpfs, Ext4, Ext4WithoutExtents };

inline const char* volume_kind_name(VolumeKind k) {
    switch (k) {
        case VolumeKind::Tmpfs: return "tmpfs";
        case VolumeKind::Ext4: return "ext4";
        case VolumeKind::Ext4WithoutExtents: return "ext4_without_extents";
    }
    return "?";
}

class SmallVolume {
public:
    // Mounts a volume of `size` (mount's notation, "8m") on `dir`, which is created. An image
    // file lies beside `dir`.
    SmallVolume(std::filesystem::path dir, const std::string& size, VolumeKind kind = VolumeKind::Tmpfs)
        : dir_(std::move(dir)) {
        std::filesystem::create_directories(dir_);
        if (kind == VolumeKind::Tmpfs) {
            const std::string options = "size=" + size + ",mode=0700";
            if (::mount("tmpfs", dir_.c_str(), "tmpfs", 0, options.c_str()) == 0) {
                mounted_ = true;
            } else {
                error_ = std::string("tmpfs: ") + std::strerror(errno);
            }
            return;
        }
        const std::string image = dir_.string() + ".img";
        std::vector<std::string> mkfs = {
            "mkfs.ext4", "-q", "-F", "-m", "0", "-E", "lazy_itable_init=0,lazy_journal_init=0"};
        if (kind == VolumeKind::Ext4WithoutExtents) {
            mkfs.push_back("-O");
            mkfs.push_back("^extent,^flex_bg,^huge_file,^uninit_bg,^metadata_csum,^64bit");
        }
        mkfs.push_back(image);
        mkfs.push_back(size);
        if (!run(mkfs)) {
            error_ = "mkfs.ext4 failed on " + image;
            return;
        }
        if (!run({"mount", "-o", "loop", image, dir_.string()})) {
            error_ = "cannot mount " + image + " on a loop device";
            return;
        }
        mounted_ = true;
        image_ = image;
        ::chmod(dir_.c_str(), 0700);
    }
    ~SmallVolume() {
        if (mounted_ && ::umount2(dir_.c_str(), 0) != 0) (void)::umount2(dir_.c_str(), MNT_DETACH);
        if (!image_.empty()) ::unlink(image_.c_str());
    }
    SmallVolume(const SmallVolume&) = delete;
    SmallVolume& operator=(const SmallVolume&) = delete;

    bool mounted() const { return mounted_; }
    // Why the mount failed, for the skip message.
    const std::string& error() const { return error_; }
    const std::filesystem::path& path() const { return dir_; }

    std::uint64_t free_bytes() const {
        struct statvfs v{};
        if (::statvfs(dir_.c_str(), &v) != 0) return UINT64_MAX;
        return static_cast<std::uint64_t>(v.f_bavail) * v.f_frsize;
    }

    // Appends to `file` until the volume refuses a single byte more (and still refuses it once
    // what was written has reached the disk).
    void fill(const std::filesystem::path& file) const {
        int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        if (fd < 0) return;
        std::vector<char> chunk(1 << 20, 'x');
        for (int round = 0; round < 2; ++round) {
            for (std::size_t n = chunk.size(); n > 0;) {
                if (::write(fd, chunk.data(), n) < 0) n /= 2;
            }
            ::fsync(fd);
        }
        ::close(fd);
    }

private:
    // Runs a program of the system with separate arguments, its output dropped.
    static bool run(const std::vector<std::string>& args) {
        std::vector<char*> argv;
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
        pid_t pid = -1;
        const int rc = ::posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&fa);
        if (rc != 0) return false;
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }

    std::filesystem::path dir_;
    std::string image_;
    bool mounted_ = false;
    std::string error_;
};

}  // namespace kestan::testing
