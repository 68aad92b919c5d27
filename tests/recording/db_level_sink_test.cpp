#include "recording/capture_pipeline.hpp"

#include <gtest/gtest.h>

#include "core/db.hpp"
#include "core/session_rows.hpp"
#include "core/level_rows.hpp"
#include "recorder_harness.hpp"
#include "support/small_volume.hpp"

namespace kestan::recording {
namespace {

class DbLevelSinkTest : public kestan::testing::TempEnvTest {};

TEST_F(DbLevelSinkTest, RecordingWritesLevelAndMarkerRowsIntoTheDatabase) {
    ASSERT_TRUE(core::prepare_database(root()));
    DbLevelSink sink{root()};
    platform::ManualClock clock(kestan::testing::harness::scenario_start());
    core::RecorderSettings settings;
    settings.save_dir = data() / "recordings";
    RecorderHandle handle(settings);
    handle.set_recorder_state(RecorderState::Listening);
    kestan::testing::harness::CollectingFinisher finisher;
    StreamRecorder rec({handle, clock, sink, finisher}, handle.settings_snapshot(), {16000, 1, SampleFormat::F32},
                       "mic");
    rec.on_stream_started();
    std::vector<float> buf(1600, 0.01f);
    auto feed = [&](double seconds) {
        for (int i = 0; i < seconds * 10; ++i) {
            clock.advance(std::chrono::milliseconds(100));
            rec.on_buffer(buf);
        }
    };
    feed(3);
    handle.manual_start_requested = true;
    feed(3);
    ASSERT_TRUE(rec.row_path());
    const std::string path = *rec.row_path();

    auto db = core::open_db(root());
    ASSERT_TRUE(db);
    auto rows = core::load_volume_rows(*db, 0, 1e12);
    ASSERT_TRUE(rows) << rows.error();
    ASSERT_GE(rows->size(), 5u);
    auto first = core::first_volume_timestamp(*db, path);
    ASSERT_TRUE(first && *first);
    // The first row naming the fragment is the marker: level 0, recording, before the
    // listening rows that followed it.
    // The first row naming the fragment is the marker: level 0, recording, stamped at the
    // first pre-roll sample (so before some of the listening rows of those seconds).
    auto marker = std::find_if(rows->begin(), rows->end(), [&](const core::VolumeRow& r) { return r.file_path; });
    ASSERT_NE(marker, rows->end());
    EXPECT_EQ(marker->rms, 0.0);
    EXPECT_TRUE(marker->is_recording);
    EXPECT_EQ(marker->timestamp, **first);
    auto listening = [](const core::VolumeRow& r) { return !r.is_recording && !r.file_path && r.rms > 0.0; };
    auto recording = [&](const core::VolumeRow& r) { return r.is_recording && r.file_path == path && r.rms > 0.0; };
    EXPECT_TRUE(std::any_of(rows->begin(), rows->end(), listening));
    EXPECT_TRUE(std::any_of(rows->begin(), rows->end(), recording));
}

TEST_F(DbLevelSinkTest, AnUnwritableDatabaseDropsTheRowQuietly) {
    // The data root is a file: no connection can be opened, and nothing throws or aborts.
    kestan::testing::write_text(data(), "not a folder");
    DbLevelSink(root()).store_volume_sample(1.0, 0.5, false, std::nullopt);
    SUCCEED();
}

TEST_F(DbLevelSinkTest, OnAFullVolumeLevelRowsLeaveTheKeptRoomToASessionDelete) {
    kestan::testing::SmallVolume volume(data(), "4m");
    if (!volume.mounted())
        GTEST_SKIP() << "cannot mount a tmpfs here (" << volume.error() << "); the full-volume case needs root";
    ASSERT_TRUE(core::prepare_database(root()));
    std::int64_t id = 0;
    {
        auto db = core::open_db(root());
        ASSERT_TRUE(db);
        id = core::insert_session(*db, "s", 1.0, 2.0).value_or(0);
        // An hour's transcript: deleting the row rewrites its many overflow pages.
        ASSERT_TRUE(core::update_session_text_column(*db, id, "transcription_text", std::string(200 * 1024, 't')));
    }
    volume.fill(data() / "filler");
    ASSERT_EQ(volume.free_bytes(), 0u);

    // Five minutes of listening rows, far more than the room kept in the log.
    DbLevelSink sink{root()};
    for (int i = 0; i < 300; ++i) sink.store_volume_sample(1000.0 + i, 0.01, false, std::nullopt);

    auto db = core::open_db(root());
    ASSERT_TRUE(db);
    auto removed = core::delete_session_row(*db, id);
    ASSERT_TRUE(removed) << removed.error();
    EXPECT_EQ(*removed, 1);
    EXPECT_EQ(db->query_optional_text("PRAGMA integrity_check").value_or("failed"), "ok");
}

}  // namespace
}  // namespace kestan::recording
