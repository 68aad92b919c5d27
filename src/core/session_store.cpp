#include "core/session_store.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <string_view>
#include <system_error>
#include <utility>

#include "core/json_util.hpp"
#include "core/session_rows.hpp"
#include "platform/fs.hpp"
#include "platform/lock.hpp"

namespace kestan::core {

namespace fs = std::filesystem;

// --- Transaction --------------------------------------------------------------------------

std::expected<Transaction, std::string> Transaction::begin(DbConnection& db) {
    if (auto b = begin_immediate(db); !b) return std::unexpected(b.error());
    return Transaction(db);
}

Transaction::~Transaction() {
    if (db_) rollback(*db_);
}

std::expected<void, std::string> Transaction::commit() {
    if (!db_) return std::unexpected(std::string("no transaction"));
    auto c = core::commit(*db_);
    if (c) db_ = nullptr;
    return c;
}

namespace {

struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

void sync_folder(const fs::path& folder) {
    Fd d;
    d.fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (d.fd >= 0) (void)::fsync(d.fd);
}

void remove_quietly(const fs::path& p) {
    std::error_code ec;
    fs::remove(p, ec);
}

bool present(const fs::path& p) {
    std::error_code ec;
    return fs::exists(fs::symlink_status(p, ec));
}

// Every copy of the program on a data root takes a session's store operation here: byte <id>,
// held for the operation, let go when its holder dies.
constexpr const char* kStoreLockFile = ".session_store.lock";

std::expected<std::optional<platform::FileLock>, std::string> take_session(const DataRoot& root, std::int64_t id) {
    std::error_code ec;
    fs::create_directories(root.dir(), ec);
    return platform::FileLock::try_acquire_slot(root.dir() / kStoreLockFile, id);
}

// A delete that copies across file systems names its moves here before the first copy, so a
// start after a kill knows which originals go (the row committed) or which files come back.
constexpr const char* kDeleteJournal = ".delete-pending.json";

struct JournalEntry {
    fs::path from, to;
};

std::expected<void, std::string> write_journal(const fs::path& folder, std::int64_t id,
                                               const std::vector<JournalEntry>& moves) {
    json j = json::object();
    j["session"] = id;
    json list = json::array();
    for (const auto& m : moves) list.push_back(json::array({m.from.string(), m.to.string()}));
    j["moves"] = std::move(list);
    return platform::atomic_write_file(folder / kDeleteJournal, dump_compact(j));
}

struct Journal {
    std::int64_t id = 0;
    std::vector<JournalEntry> moves;
};

std::optional<Journal> read_journal(const fs::path& file) {
    auto text = platform::read_file(file);
    if (!text) return std::nullopt;
    json j = json::parse(*text, nullptr, false);
    if (!j.is_object() || !j.contains("session") || !j["session"].is_number_integer() || !j.contains("moves") ||
        !j["moves"].is_array())
        return std::nullopt;
    Journal out;
    out.id = j["session"].get<std::int64_t>();
    for (const auto& m : j["moves"]) {
        if (!m.is_array() || m.size() != 2 || !m[0].is_string() || !m[1].is_string()) return std::nullopt;
        out.moves.push_back({m[0].get<std::string>(), m[1].get<std::string>()});
    }
    return out;
}

// The session's files on their way into its trash folder, so that a failure can put every one
// back. Within a file system each is renamed; from another one it is copied (under a partial
// name until flushed), and the originals are removed only once the row's delete committed.
class TrashMove {
public:
    TrashMove(const SessionStore& store, std::int64_t id, fs::path folder)
        : store_(store), id_(id), folder_(std::move(folder)) {}

    std::expected<void, std::string> stage(const std::vector<fs::path>& files) {
        for (std::size_t i = 0; i < files.size(); ++i) {
            const fs::path& from = files[i];
            if (!from.has_filename()) continue;
            const fs::path to = folder_ / from.filename();
            // Never over something already there (a rename would replace a file silently).
            const int err = store_.rename(from, to);
            if (err == 0) {
                moves_.push_back({from, to, Kind::Renamed});
                continue;
            }
            if (err != EXDEV) return std::unexpected(fmt::format("{}: {}", from.string(), platform::errno_text(err)));
            if (!journaled_) {
                // What is still to move, and what went already.
                std::vector<JournalEntry> all;
                for (const auto& m : moves_) all.push_back({m.from, m.to});
                for (std::size_t k = i; k < files.size(); ++k)
                    if (files[k].has_filename()) all.push_back({files[k], folder_ / files[k].filename()});
                if (auto w = write_journal(folder_, id_, all); !w)
                    return std::unexpected(fmt::format("{}: {}", from.string(), w.error()));
                journaled_ = true;
            }
            if (auto c = platform::copy_file_flushed(from, to); !c)
                return std::unexpected(fmt::format("{}: {}", from.string(), c.error()));
            moves_.push_back({from, to, Kind::Copied});
        }
        return {};
    }

    // After the commit. A removal that fails leaves the journal, so the next start retries it.
    void remove_copied_originals() {
        bool all = true;
        for (auto& m : moves_) {
            if (m.kind != Kind::Copied) continue;
            std::error_code ec;
            fs::remove(m.from, ec);
            if (ec) {
                fmt::print(stderr, "[kestan] original left after its move to Trash: {}: {}\n", m.from.string(),
                           ec.message());
                all = false;
            }
        }
        if (journaled_ && all) {
            remove_quietly(folder_ / kDeleteJournal);
            sync_folder(folder_);
        }
    }

    // Puts every file back where it was; false when one could not go back.
    bool undo() {
        bool all = true;
        for (auto it = moves_.rbegin(); it != moves_.rend(); ++it) {
            std::error_code ec;
            if (it->kind == Kind::Renamed) {
                fs::rename(it->to, it->from, ec);
                all = all && !ec;
            } else {
                remove_quietly(it->to);  // the original never left
            }
        }
        moves_.clear();
        if (journaled_) remove_quietly(folder_ / kDeleteJournal);
        return all;
    }

private:
    enum class Kind { Renamed, Copied };
    struct Move {
        fs::path from, to;
        Kind kind;
    };
    const SessionStore& store_;
    std::int64_t id_;
    fs::path folder_;
    std::vector<Move> moves_;
    bool journaled_ = false;
};

// A file back from Trash to where it was: renamed, or across file systems copied and flushed.
bool put_back(const fs::path& trashed, const fs::path& original) {
    const int err = platform::rename_no_replace(trashed, original);
    if (err == 0) return true;
    if (err != EXDEV) return false;
    if (!platform::copy_file_flushed(trashed, original)) return false;
    remove_quietly(trashed);
    return true;
}

// One delete a kill cut short: finished when its row is gone, undone when it is there.
std::size_t settle_delete(const DataRoot& root, DbConnection& db, const fs::path& folder) {
    const fs::path file = folder / kDeleteJournal;
    auto journal = read_journal(file);
    if (!journal) {
        fmt::print(stderr, "[kestan] unreadable delete record left in place: {}\n", file.string());
        return 0;
    }
    auto lock = take_session(root, journal->id);
    if (!lock || !*lock) return 0;  // a delete of another copy is under way
    auto row = load_session_row(db, journal->id);
    if (!row) return 0;
    std::size_t settled = 0;
    bool whole = true;
    for (const auto& m : journal->moves) {
        if (!*row) {
            // The delete committed: the copy in Trash is the file now.
            if (present(m.to) && present(m.from)) {
                std::error_code ec;
                if (fs::remove(m.from, ec)) ++settled;
                whole = whole && !ec;
            }
        } else if (!present(m.from) && present(m.to)) {
            if (put_back(m.to, m.from))
                ++settled;
            else
                whole = false;
        } else if (present(m.from) && present(m.to)) {
            remove_quietly(m.to);
            ++settled;
        }
    }
    if (!whole) return settled;
    remove_quietly(file);
    std::error_code ec;
    if (*row) fs::remove(folder, ec);  // only when empty
    fmt::print(stderr, "[kestan] {} a session delete cut short: {}\n", *row ? "undid" : "completed", folder.string());
    return settled;
}

constexpr std::string_view kImportPartPrefix = ".import-";
constexpr std::string_view kImportPartSuffix = ".part";

fs::path staged_name(const fs::path& dest) {
    return dest.parent_path() / fmt::format("{}{}{}", kImportPartPrefix, dest.filename().string(), kImportPartSuffix);
}

// Copies `src` into a new private file in `folder` and makes it durable; its path, or the
// system's error text (the file is then gone).
std::expected<fs::path, std::string> copy_to_part_file(const fs::path& src, const fs::path& folder,
                                                       const std::function<void()>& on_piece) {
    const std::string tmpl = (folder / fmt::format("{}XXXXXX{}", kImportPartPrefix, kImportPartSuffix)).string();
    std::vector<char> name(tmpl.begin(), tmpl.end());
    name.push_back('\0');
    Fd out;
    out.fd = ::mkostemps(name.data(), static_cast<int>(kImportPartSuffix.size()), O_CLOEXEC);  // 0600
    if (out.fd < 0) return std::unexpected(platform::errno_text(errno));
    const fs::path part(name.data());
    auto fail = [&](int err) -> std::expected<fs::path, std::string> {
        remove_quietly(part);
        return std::unexpected(platform::errno_text(err));
    };
    Fd in;
    in.fd = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
    if (in.fd < 0) return fail(errno);
    std::vector<char> buf(1 << 20);
    for (;;) {
        ssize_t n = ::read(in.fd, buf.data(), buf.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(errno);
        }
        if (n == 0) break;
        for (ssize_t done = 0; done < n;) {
            ssize_t w = ::write(out.fd, buf.data() + done, static_cast<std::size_t>(n - done));
            if (w < 0) {
                if (errno == EINTR) continue;
                return fail(errno);
            }
            done += w;
        }
        if (on_piece) on_piece();
    }
    if (::fsync(out.fd) != 0) return fail(errno);
    const int fd = std::exchange(out.fd, -1);
    if (::close(fd) != 0) return fail(errno);
    return part;
}

fs::path candidate_name(const fs::path& folder, const fs::path& file, int n) {
    if (n == 1) return folder / file.filename();
    std::string stem = file.stem().string();
    if (stem.empty()) stem = "file";
    auto ext = file.extension().string();
    if (ext.empty()) return folder / fmt::format("{}_{}", stem, n);
    return folder / fmt::format("{}_{}{}", stem, n, ext);
}

}  // namespace

void keep_spare_trash_folder(const DataRoot& root) {
    std::error_code ec;
    fs::path trash = root.trash();
    fs::create_directories(trash, ec);
    fs::create_directory(trash / kSpareTrashFolder, ec);
}

SessionStore::SessionStore(DataRoot r) : root(std::move(r)), rename(platform::rename_no_replace) {}

std::expected<void, SessionStore::DeleteError> SessionStore::delete_session(DbConnection& db, std::int64_t id,
                                                                            const std::vector<fs::path>& files,
                                                                            const fs::path& folder) {
    auto lock = take_session(root, id);
    if (!lock) return std::unexpected(DeleteError{DeleteFailure::Database, lock.error()});
    if (!*lock)
        return std::unexpected(DeleteError{DeleteFailure::Move, "the session is being changed by another copy"});
    // The row's delete holds data.db's write lock while the files move and commits only once
    // they are in Trash; a lock that cannot be had moves nothing.
    auto tx = Transaction::begin(db);
    if (!tx) return std::unexpected(DeleteError{DeleteFailure::Database, tx.error()});
    auto d = delete_session_row(db, id);
    if (!d) return std::unexpected(DeleteError{DeleteFailure::Database, d.error()});
    if (*d == 0) return std::unexpected(DeleteError{DeleteFailure::NotFound, {}});

    TrashMove move(*this, id, folder);
    if (!files.empty()) {
        // The spare folder takes the name: on a full volume a new folder may find no block,
        // while a rename needs none.
        std::error_code ec;
        if (platform::rename_no_replace(root.trash() / kSpareTrashFolder, folder) != 0)
            fs::create_directories(folder, ec);
        std::string error = ec ? ec.message() : std::string();
        if (error.empty())
            if (auto staged = move.stage(files); !staged) error = staged.error();
        keep_spare_trash_folder(root);
        if (!error.empty()) {
            if (move.undo()) {
                std::error_code rm;
                fs::remove(folder, rm);  // only when empty
                return std::unexpected(DeleteError{DeleteFailure::Move, error});
            }
            // A file that cannot go back: the delete goes ahead, so that no row names moved files.
        }
    }
    if (auto c = tx->commit(); !c) {
        (void)move.undo();
        return std::unexpected(DeleteError{DeleteFailure::Database, c.error()});
    }
    if (on_step) on_step(StoreStep::Committed);
    move.remove_copied_originals();
    return {};
}

std::expected<SessionStore::Imported, SessionStore::ImportError> SessionStore::import_session(
    DbConnection& db, const ImportRequest& request) {
    const fs::path folder = root.sessions();
    // The session appears only with its whole file: copy under a private name first, then the
    // row and its path in one transaction; the copy takes its place once the row has committed.
    // A quit, signal or crash on the way leaves no row and a part file, or the row and a copy
    // named after its place; the next start removes the one and puts the other in place.
    auto part = copy_to_part_file(request.source, folder, on_import_piece);
    if (!part) return std::unexpected(ImportError{ImportFailure::Copy, part.error()});
    struct PartGuard {
        fs::path path;
        ~PartGuard() {
            if (!path.empty()) remove_quietly(path);
        }
    } part_guard{*part};
    auto tx = Transaction::begin(db);
    if (!tx) return std::unexpected(ImportError{ImportFailure::Database, tx.error()});
    auto id = insert_session(db, request.name, request.start, request.end);
    if (!id) return std::unexpected(ImportError{ImportFailure::Database, id.error()});
    const fs::path dest = folder / imported_audio_name(*id, request.seconds, request.extension);
    // A row without its path would show as audio still being prepared for ever.
    if (auto stored = update_session_file_path(db, *id, dest.string()); !stored)
        return std::unexpected(ImportError{ImportFailure::Path, stored.error()});
    const fs::path staged = staged_name(dest);
    if (::rename(part->c_str(), staged.c_str()) != 0)
        return std::unexpected(ImportError{ImportFailure::Copy, platform::errno_text(errno)});
    part_guard.path = staged;
    sync_folder(folder);
    if (auto committed = tx->commit(); !committed)
        return std::unexpected(ImportError{ImportFailure::Database, committed.error()});
    if (platform::rename_no_replace(staged, dest) != 0) {
        const std::string reason = platform::errno_text(errno);
        // Without its row the copy is litter; with it, the next start puts it in place.
        if (!delete_session_row(db, *id)) part_guard.path.clear();
        return std::unexpected(ImportError{ImportFailure::Copy, reason});
    }
    part_guard.path.clear();
    sync_folder(folder);
    return Imported{*id, dest};
}

std::expected<fs::path, std::string> SessionStore::move_into_trash(const fs::path& src, const fs::path& folder) const {
    for (int n = 1; n <= 9999; ++n) {
        fs::path dst = candidate_name(folder, src, n);
        if (present(dst)) continue;
        const int err = rename(src, dst);
        if (err == 0) return dst;
        if (err == EEXIST) continue;
        // Across file systems: the copy is on disk, under its name, before the fragment goes.
        if (auto c = platform::copy_file_flushed(src, dst); !c) {
            if (present(dst)) continue;
            return std::unexpected(c.error());
        }
        std::error_code ec;
        if (!fs::remove(src, ec) || ec) return std::unexpected(ec ? ec.message() : std::string("file vanished"));
        return dst;
    }
    return std::unexpected(std::string("no free name left in the trash folder"));
}

std::size_t remove_unfinished_imports(const DataRoot& root) {
    const fs::path sessions_folder = root.sessions();
    std::size_t removed = 0;
    std::error_code ec;
    std::vector<fs::path> litter;
    for (fs::directory_iterator it(sessions_folder, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string n = it->path().filename().string();
        if (n.starts_with(kImportPartPrefix) && n.ends_with(kImportPartSuffix)) litter.push_back(it->path());
    }
    std::optional<DbConnection> db;
    for (const auto& p : litter) {
        const std::string n = p.filename().string();
        const std::string final_name =
            n.substr(kImportPartPrefix.size(), n.size() - kImportPartPrefix.size() - kImportPartSuffix.size());
        if (final_name.starts_with("session_")) {
            // A copy named after its place: it stays when its row cannot be looked up.
            if (!db) {
                auto opened = open_db(root);
                if (!opened) continue;
                db = std::move(*opened);
            }
            const fs::path dest = p.parent_path() / final_name;
            auto rows = count_sessions_with_file(*db, dest.string());
            if (!rows) continue;
            if (*rows > 0) {
                if (platform::rename_no_replace(p, dest) == 0) {
                    sync_folder(p.parent_path());
                    fmt::print(stderr, "[kestan] completed an import cut short: {}\n", dest.string());
                }
                continue;
            }
        }
        std::error_code rm;
        if (fs::remove(p, rm)) ++removed;
    }
    return removed;
}

std::size_t settle_session_store(const DataRoot& root) {
    // The lock file is made now, so a delete on a volume that fills later need not create it.
    (void)take_session(root, 0);
    std::size_t settled = remove_unfinished_imports(root);
    std::error_code ec;
    std::vector<fs::path> folders;
    for (fs::directory_iterator it(root.trash(), ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code st;
        if (it->is_directory(st) && !it->is_symlink(st)) folders.push_back(it->path());
    }
    std::optional<DbConnection> db;
    for (const auto& folder : folders) {
        const std::size_t partial = platform::remove_abandoned_partial_copies(folder);
        if (partial > 0)
            fmt::print(stderr, "[kestan] removed {} copy(ies) cut short in {}\n", partial, folder.string());
        settled += partial;
        if (!present(folder / kDeleteJournal)) continue;
        if (!db) {
            auto opened = open_db(root);
            if (!opened) break;
            db = std::move(*opened);
        }
        settled += settle_delete(root, *db, folder);
    }
    return settled;
}

}  // namespace kestan::core
