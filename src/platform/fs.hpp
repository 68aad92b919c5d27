#pragma once
// File helpers: atomic replacement and per-file serialisation of read-change-write.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

namespace kestan::platform {

// Replaces `path` with `bytes` in one step: a temporary file beside it, fsync, rename,
// so readers see the old or the new content and a crash never leaves a half file.
[[nodiscard]] std::expected<void, std::string> atomic_write_file(const std::filesystem::path& path,
                                                                 std::string_view bytes);

// Moves a file the program cannot read aside, never over another file: to "<name>.damaged", or
// "<name>.damaged.2", ... when that exists. Returns where it went.
[[nodiscard]] std::expected<std::filesystem::path, std::string> set_aside_damaged(const std::filesystem::path& path);

// Renames `from` to `to` unless `to` exists (renameat2 RENAME_NOREPLACE). 0, or the errno.
int rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to);

// Copies a regular file to `to`, which must not exist, and flushes the copy to disk (file and
// folder), for a move across file systems; the original stays for the caller to remove. The
// copy is written as ".<name>.partial" beside `to`, locked by its writer, and takes its name once
// flushed; a copy that fails midway is removed again, one a kill cut short stays partial.
[[nodiscard]] std::expected<void, std::string> copy_file_flushed(const std::filesystem::path& from,
                                                                 const std::filesystem::path& to);
inline constexpr const char* kPartialCopySuffix = ".partial";
std::filesystem::path partial_copy_path(const std::filesystem::path& to);
bool is_partial_copy(const std::filesystem::path& path);
// Removes the partial copies in `dir` whose writer has ended (their lock is free). Returns how
// many went.
std::size_t remove_abandoned_partial_copies(const std::filesystem::path& dir);
// Tests: called after each piece copy_file_flushed writes (to stop a process mid-copy).
void set_copy_piece_hook(std::function<void()> hook);

// Reads a whole file; error text when it cannot be opened or read.
[[nodiscard]] std::expected<std::string, std::string> read_file(const std::filesystem::path& path);

// One process-wide mutex per file path, for a load-change-save that must not interleave
// with another writer of the same file.
std::mutex& file_mutex(const std::filesystem::path& path);

// Free bytes available to this user on the volume holding `path` (statvfs).
[[nodiscard]] std::expected<std::uint64_t, std::string> free_space(const std::filesystem::path& path);

std::string errno_text(int err);

// The program's folders and files are the user's alone: from here on everything this process
// and its children (the encoder) create is made without group or other access (umask 077).
void keep_new_files_private();

// Tightens a tree made before: `root` and every folder under it to 0700, every file to 0600.
// Links are not followed. Returns how many entries it changed.
std::size_t make_tree_private(const std::filesystem::path& root);

}  // namespace kestan::platform
