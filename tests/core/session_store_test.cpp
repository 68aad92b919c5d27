// The session store's delete across file systems, killed (SIGKILL) at each moment of its
// order: during a copy into Trash, at the commit of the row's delete, and between that commit
// and the originals' removal. Right after the kill and after the next start's settling, the row
// and the files agree, and no copy cut short stands as a file in Trash.
#include "core/session_store.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/db.hpp"
#include "core/session_rows.hpp"
#include "platform/fs.hpp"
#include "support/other_file_system.hpp"
#include "support/small_volume.hpp"
#include "support/temp_env.hpp"

namespace kestan::core {
namespace {

namespace fs = std::filesystem;

int kill_at_commit(void*) {
    ::kill(::getpid(), SIGKILL);
    return 0;
}
int kill_at_every_commit(sqlite3* db, char**, const sqlite3_api_routines*) {
    sqlite3_commit_hook(db, kill_at_commit, nullptr);
    return SQLITE_OK;
}

std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> out;
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
        out.push_back(it->path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

class SessionStoreOperations : public kestan::testing::TempEnvTest {
protected:
    void SetUp() override {
        TempEnvTest::SetUp();
        ASSERT_TRUE(prepare_database(root()));
        keep_spare_trash_folder(root());
    }
    std::optional<SessionRow> row(std::int64_t id) {
        auto db = open_db(root());
        EXPECT_TRUE(db);
        auto r = load_session_row(*db, id);
        EXPECT_TRUE(r);
        return r ? *r : std::nullopt;
    }
};

enum class KillAt { DuringCopy, AtCommit, AfterCommit };

struct KillCase {
    const char* what;
    KillAt at;
    bool row_after_kill;   // the delete's commit went through before the kill
    bool row_after_start;  // and after the settling (a kill never changes the outcome)
};

TEST_F(SessionStoreOperations, ADeleteAcrossFileSystemsKilledAtAnyMomentLeavesRowAndFilesAgreeing) {
    const kestan::testing::OtherFileSystem other(tmp_.path());
    const bool refuse = other.dir().empty();
    if (refuse) std::printf("[note] no second file system (%s): renames are refused with EXDEV\n", other.how().c_str());
    const std::vector<KillCase> cases = {
        {"killed during the copy of the audio", KillAt::DuringCopy, true, true},
        {"killed at the commit of the row's delete", KillAt::AtCommit, true, true},
        {"killed between the commit and the originals' removal", KillAt::AfterCommit, false, false},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ++n;
        const fs::path dir = refuse ? data() / "Sessions" : other.dir() / fmt::format("case{}", n);
        fs::create_directories(dir);
        // Audio of several copy pieces, and a transcript beside it.
        const std::string audio_bytes((2 << 20) + 1000, static_cast<char>('a' + n));
        const fs::path audio = dir / fmt::format("meet{}.m4a", n), transcript = dir / fmt::format("meet{}.md", n);
        kestan::testing::write_text(audio, audio_bytes);
        kestan::testing::write_text(transcript, "大家好");
        std::int64_t id = 0;
        {
            auto db = open_db(root());
            ASSERT_TRUE(db);
            id = insert_session(*db, "周会", 1, 2).value_or(0);
            ASSERT_TRUE(update_session_file_path(*db, id, audio.string()));
        }
        const fs::path folder = root().trash() / fmt::format("session_{}_1", id);

        EXPECT_EXIT(
            {
                SessionStore store(root());
                if (refuse) store.rename = [](const fs::path&, const fs::path&) { return EXDEV; };
                if (c.at == KillAt::DuringCopy) platform::set_copy_piece_hook([] { ::kill(::getpid(), SIGKILL); });
                if (c.at == KillAt::AtCommit)
                    sqlite3_auto_extension(reinterpret_cast<void (*)()>(kill_at_every_commit));
                if (c.at == KillAt::AfterCommit)
                    store.on_step = [](StoreStep s) {
                        if (s == StoreStep::Committed) ::kill(::getpid(), SIGKILL);
                    };
                auto db = open_db(root());
                (void)store.delete_session(*db, id, {audio, transcript}, folder);
                std::exit(0);
            },
            ::testing::KilledBySignal(SIGKILL), "");

        // Right after the kill: the row names its audio, whole, where it was; or the row is gone
        // and the whole audio is in Trash. A copy cut short is named as partial.
        EXPECT_EQ(row(id).has_value(), c.row_after_kill);
        EXPECT_TRUE(kestan::testing::read_text(audio) == audio_bytes) << "the original, before the settling";
        const auto in_trash = names_in(folder);
        for (const auto& name : in_trash) {
            if (name.starts_with(".") && name.ends_with(".partial")) continue;
            if (name == ".delete-pending.json") continue;
            // A copy in Trash is whole.
            EXPECT_TRUE(kestan::testing::read_text(folder / name) == kestan::testing::read_text(dir / name)) << name;
        }
        if (c.at == KillAt::DuringCopy) {
            EXPECT_NE(std::find(in_trash.begin(), in_trash.end(), fmt::format(".meet{}.m4a.partial", n)),
                      in_trash.end())
                << fmt::format("{}", fmt::join(in_trash, ", "));
            EXPECT_EQ(std::find(in_trash.begin(), in_trash.end(), audio.filename().string()), in_trash.end());
        }

        // The next start settles it.
        (void)settle_session_store(root());
        EXPECT_EQ(row(id).has_value(), c.row_after_start);
        if (c.row_after_start) {
            EXPECT_TRUE(kestan::testing::read_text(audio) == audio_bytes);
            EXPECT_TRUE(fs::exists(transcript));
            EXPECT_FALSE(fs::exists(folder)) << fmt::format("{}", fmt::join(names_in(folder), ", "));
        } else {
            EXPECT_FALSE(fs::exists(audio));
            EXPECT_FALSE(fs::exists(transcript));
            EXPECT_EQ(names_in(folder),
                      (std::vector<std::string>{audio.filename().string(), transcript.filename().string()}));
            EXPECT_TRUE(kestan::testing::read_text(folder / audio.filename()) == audio_bytes);
        }
        // Settled once: a second start changes nothing.
        EXPECT_EQ(settle_session_store(root()), 0u);
        std::error_code ec;
        fs::remove_all(dir, ec);  // room on the other file system for the next case
    }
}

// A copy into Trash that finds the volume full midway: the delete fails, the row keeps naming
// its audio, whole, where it was, and nothing of the copy is left in Trash.
TEST_F(SessionStoreOperations, ADeleteWhoseCopyFindsTheDiskFullKeepsItsRowAndLeavesNoCopy) {
    const kestan::testing::OtherFileSystem other(tmp_.path());
    if (other.dir().empty()) GTEST_SKIP() << "no second file system: " << other.how();
    kestan::testing::SmallVolume volume(tmp_.path() / "small", "2m");
    if (!volume.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here (" << volume.error() << "); needs root";
    const DataRoot small(volume.path() / "data");
    ASSERT_TRUE(prepare_database(small));
    keep_spare_trash_folder(small);
    const std::string audio_bytes(5 << 20, 'z');
    const fs::path audio = other.dir() / "meet.m4a";
    kestan::testing::write_text(audio, audio_bytes);
    auto db = open_db(small);
    ASSERT_TRUE(db);
    const auto id = insert_session(*db, "周会", 1, 2).value_or(0);
    ASSERT_TRUE(update_session_file_path(*db, id, audio.string()));

    SessionStore store(small);
    const fs::path folder = small.trash() / "session_1_1";
    auto deleted = store.delete_session(*db, id, {audio}, folder);
    ASSERT_FALSE(deleted);
    EXPECT_EQ(deleted.error().kind, SessionStore::DeleteFailure::Move);
    EXPECT_NE(deleted.error().text.find("No space left on device"), std::string::npos) << deleted.error().text;
    auto r = load_session_row(*db, id);
    ASSERT_TRUE(r && r->has_value());
    EXPECT_EQ((*r)->file_path, audio.string());
    EXPECT_TRUE(kestan::testing::read_text(audio) == audio_bytes);
    EXPECT_FALSE(fs::exists(folder)) << fmt::format("{}", fmt::join(names_in(folder), ", "));
    EXPECT_EQ(settle_session_store(small), 0u);
}

// Every path of an operation that ends without commit leaves the row as it was: the guard
// rolls back what the operation did on the connection.
TEST_F(SessionStoreOperations, ATransactionNotCommittedIsRolledBack) {
    auto db = open_db(root());
    ASSERT_TRUE(db);
    const auto id = insert_session(*db, "周会", 1, 2).value_or(0);
    {
        auto tx = Transaction::begin(*db);
        ASSERT_TRUE(tx);
        ASSERT_EQ(delete_session_row(*db, id).value_or(0), 1);
    }
    EXPECT_TRUE(row(id).has_value());
    {
        auto tx = Transaction::begin(*db);
        ASSERT_TRUE(tx);
        ASSERT_EQ(delete_session_row(*db, id).value_or(0), 1);
        ASSERT_TRUE(tx->commit());
    }
    EXPECT_FALSE(row(id).has_value());
}

}  // namespace
}  // namespace kestan::core
