#pragma once
// Exclusive advisory lock on a file, across processes (single-instance guard, archive passes).
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

namespace kestan::platform {

class FileLock {
public:
    FileLock() = default;
    FileLock(FileLock&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
    FileLock& operator=(FileLock&& o) noexcept;
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;
    ~FileLock();

    // Opens (creating) `path` and takes flock(LOCK_EX|LOCK_NB). Returns none when the lock
    // cannot be taken (another holder, or any other lock error), an error text when the file
    // cannot be opened.
    static std::expected<std::optional<FileLock>, std::string> try_acquire(const std::filesystem::path& path);
    // The same, waiting for another holder to let go (mode 0600 when created).
    static std::expected<FileLock, std::string> acquire(const std::filesystem::path& path);
    // One of many locks in one file: byte `slot` of `path` (0600 when created), taken with an
    // open-file-description lock, so it holds against other processes and against other
    // takers in this one alike, and goes when its holder dies. None while another holds it.
    static std::expected<std::optional<FileLock>, std::string> try_acquire_slot(const std::filesystem::path& path,
                                                                                std::int64_t slot);

private:
    explicit FileLock(int fd) : fd_(fd) {}
    int fd_ = -1;
};

}  // namespace kestan::platform
