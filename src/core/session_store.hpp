#pragma once
// A session's row and its files changed as one operation: the delete that moves the files into
// Trash, the import that brings a file in, the retention move of a fragment. Each runs in one
// order (copy and flush, commit, remove the originals), on a write transaction that rolls back
// unless committed, and what a kill leaves on the way is settled at the next start.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/db.hpp"
#include "core/paths.hpp"

namespace kestan::core {

// A write transaction (BEGIN IMMEDIATE) that rolls back when dropped uncommitted.
class Transaction {
public:
    static std::expected<Transaction, std::string> begin(DbConnection& db);
    Transaction(Transaction&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}
    Transaction& operator=(Transaction&&) = delete;
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;
    ~Transaction();
    // After a failed commit the transaction is rolled back when dropped.
    std::expected<void, std::string> commit();

private:
    explicit Transaction(DbConnection& db) : db_(&db) {}
    DbConnection* db_;
};

// Moments of an operation where tests stop the process.
enum class StoreStep {
    Committed,  // the row's change is in data.db; the originals of copies are not yet removed
};

// The folder made ahead in Trash, so that a delete on a volume with no free block still has one
// to rename into place (a rename needs no block, a new folder may).
inline constexpr const char* kSpareTrashFolder = ".session_folder";
void keep_spare_trash_folder(const DataRoot& root);

struct SessionStore {
    DataRoot root;
    // Renames without replacing (0 or the errno); tests refuse it as a move across file systems.
    std::function<int(const std::filesystem::path&, const std::filesystem::path&)> rename;
    std::function<void(StoreStep)> on_step;
    // Called after each piece of an import's copy.
    std::function<void()> on_import_piece;

    explicit SessionStore(DataRoot r);

    enum class DeleteFailure { NotFound, Database, Move };
    struct DeleteError {
        DeleteFailure kind = DeleteFailure::Database;
        std::string text;
    };
    // Deletes the session's row and moves `files` into `folder` (inside Trash) as one: within a
    // file system each is renamed while the row's delete holds the write lock; from another one
    // it is copied and flushed, the delete commits, and only then do the originals go. A move
    // that fails puts back what went and keeps the row.
    std::expected<void, DeleteError> delete_session(DbConnection& db, std::int64_t id,
                                                    const std::vector<std::filesystem::path>& files,
                                                    const std::filesystem::path& folder);

    struct ImportRequest {
        std::filesystem::path source;
        std::string name;
        double start = 0, end = 0;
        std::int64_t seconds = 0;  // of the import, in the file's name
        std::string extension;     // lower case, without the dot
    };
    struct Imported {
        std::int64_t id = 0;
        std::filesystem::path file;
    };
    enum class ImportFailure { Copy, Database, Path };
    struct ImportError {
        ImportFailure kind = ImportFailure::Copy;
        std::string text;
    };
    // Copies the file into "Sessions" under a private name and flushes it, then inserts the row
    // with its path in one transaction; the copy takes its name once the row has committed.
    std::expected<Imported, ImportError> import_session(DbConnection& db, const ImportRequest& request);

    // Moves a file into a Trash folder under its own name or the first free "{stem}_{n}" one,
    // never over a file there: renamed within a file system, else copied, flushed and then
    // removed. Returns where it went.
    std::expected<std::filesystem::path, std::string> move_into_trash(const std::filesystem::path& src,
                                                                      const std::filesystem::path& folder) const;
};

// Start-up: what a kill left of these operations. An import's private copy without its row
// goes, one with its row takes its place; partial copies in Trash go; a delete cut short is
// finished (its row gone: the originals go) or undone (its row there: the files come back).
// Returns how many files were removed or put back.
std::size_t settle_session_store(const DataRoot& root);

// The import part of the settling alone, for the channel's own tests.
std::size_t remove_unfinished_imports(const DataRoot& root);

}  // namespace kestan::core
