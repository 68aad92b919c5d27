// data.db on a small volume that is then filled to the last byte: a tmpfs, ext4, and ext4
// without extents (no fallocate, as on ext3).
#include <gtest/gtest.h>

#include <optional>

#include "core/db.hpp"
#include "core/session_rows.hpp"
#include "core/level_rows.hpp"
#include "support/small_volume.hpp"
#include "support/temp_env.hpp"

namespace kestan::core {
namespace {

using kestan::testing::VolumeKind;

class FullVolumeTest : public kestan::testing::TempEnvTest, public ::testing::WithParamInterface<VolumeKind> {
protected:
    void SetUp() override {
        TempEnvTest::SetUp();
        volume_.emplace(data(), GetParam() == VolumeKind::Tmpfs ? "4m" : "8m", GetParam());
        if (!volume_->mounted())
            GTEST_SKIP() << "cannot mount the volume here (" << volume_->error()
                         << "); the full-volume cases need root and, for ext4, loop devices";
        auto r = prepare_database(root());
        ASSERT_TRUE(r) << r.error();
    }

    void fill() {
        volume_->fill(data() / "filler");
        ASSERT_EQ(volume_->free_bytes(), 0u);
    }

    DbConnection open() const {
        auto db = open_db(root());
        EXPECT_TRUE(db) << db.error();
        return db ? std::move(*db) : DbConnection();
    }

    std::string integrity() const {
        auto db = open();
        return db.query_optional_text("PRAGMA integrity_check").value_or("query failed").value_or("null");
    }

    std::optional<kestan::testing::SmallVolume> volume_;
};

TEST_P(FullVolumeTest, ReadsAndASessionDeleteWorkWithNoFreeByte) {
    {
        auto db = open();
        for (const char* name : {"a", "b", "c"}) ASSERT_TRUE(insert_session(db, name, 1.0, 2.0));
        // An hour's transcript: deleting the row rewrites its many overflow pages.
        ASSERT_TRUE(update_session_text_column(db, 2, "transcription_text", std::string(200 * 1024, 't')));
        for (int i = 0; i < 50; ++i) ASSERT_TRUE(insert_volume_row(db, 100.0 + i, 0.1, false, std::nullopt));
    }
    fill();

    // Each step on a connection of its own, as the routes do.
    EXPECT_EQ(open().query_int64("SELECT COUNT(*) FROM recording_sessions").value_or(-1), 3);
    {
        auto db = open();
        auto row = load_session_row(db, 2);
        ASSERT_TRUE(row) << row.error();
        ASSERT_TRUE(*row);
        EXPECT_EQ((*row)->name, "b");
    }
    {
        auto db = open();
        auto rows = load_volume_rows(db, 0, 1e9);
        ASSERT_TRUE(rows) << rows.error();
        EXPECT_EQ(rows->size(), 50u);
    }
    {
        auto db = open();
        auto removed = delete_session_row(db, 2);
        ASSERT_TRUE(removed) << removed.error();
        EXPECT_EQ(*removed, 1);
    }
    EXPECT_EQ(open().query_int64("SELECT COUNT(*) FROM recording_sessions").value_or(-1), 2);
    EXPECT_EQ(volume_->free_bytes(), 0u);  // the delete took no byte of the volume
    EXPECT_EQ(integrity(), "ok");
}

TEST_P(FullVolumeTest, WritesPastTheKeptRoomFailAsFullAndTheDatabaseStaysWhole) {
    std::int64_t id = 0;
    {
        auto db = open();
        id = insert_session(db, "s", 1.0, 2.0).value_or(0);
        ASSERT_GT(id, 0);
    }
    fill();

    std::string last_committed;
    std::optional<std::string> refused;
    std::string failure;
    int committed = 0;
    for (int i = 0; i < 100 && !refused; ++i) {
        std::string text(64 * 1024, static_cast<char>('a' + i % 26));
        auto db = open();
        auto w = update_session_text_column(db, id, "transcription_text", text);
        if (w) {
            last_committed = std::move(text);
            ++committed;
        } else {
            refused = std::move(text);
            failure = w.error();
        }
    }
    ASSERT_TRUE(refused) << "a full volume took 6 MiB of writes";
    EXPECT_GT(committed, 0) << "no room was kept beyond the log";
    EXPECT_EQ(failure, "database or disk is full");
    {
        auto db = open();
        EXPECT_FALSE(keep_wal_reserve(db));
        auto row = load_session_row(db, id);
        ASSERT_TRUE(row && *row);
        EXPECT_EQ((*row)->transcription_text, last_committed);
    }
    EXPECT_EQ(integrity(), "ok");

    // Once space is freed the room is kept again and the refused write goes through.
    std::filesystem::remove(data() / "filler");
    auto db = open();
    EXPECT_TRUE(keep_wal_reserve(db));
    ASSERT_TRUE(update_session_text_column(db, id, "transcription_text", *refused));
    EXPECT_EQ(integrity(), "ok");
}

INSTANTIATE_TEST_SUITE_P(Volumes, FullVolumeTest,
                         ::testing::Values(VolumeKind::Tmpfs, VolumeKind::Ext4, VolumeKind::Ext4WithoutExtents),
                         [](const auto& info) { return std::string(kestan::testing::volume_kind_name(info.param)); });

}  // namespace
}  // namespace kestan::core
