#pragma once
// Level rows off the recorder thread. The recorder hands each row over and goes on at once;
// one writer thread stores the rows in order. While the database is locked (the retention
// archive, a long write of another caller) the rows wait here and the row at the head is tried
// again, so the audio path never waits on the database and no row is lost; only a queue that
// has filled up (an hour of rows) drops the newest.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "recording/capture_pipeline.hpp"
#include "recording/level_sink.hpp"

namespace kestan::recording {

class LevelRowWriter final : public LevelRowSink {
public:
    static constexpr std::size_t kCapacity = 3600;
    // How long `flush` waits for rows still queued.
    static constexpr std::chrono::seconds kFlushWait{6};

    explicit LevelRowWriter(std::shared_ptr<DbLevelSink> store);
    // Stores what is queued (a row the database refuses as busy is then given up, with those
    // after it) and ends the thread.
    ~LevelRowWriter() override;
    LevelRowWriter(const LevelRowWriter&) = delete;
    LevelRowWriter& operator=(const LevelRowWriter&) = delete;

    // Never waits on the database: the row is queued, or dropped when the queue is full.
    void store_volume_sample(double timestamp, double rms, bool is_recording,
                             const std::optional<std::string>& file_path) override;
    // Waits until every row queued so far is stored (or given up), at most kFlushWait.
    void flush() override;
    bool flush_within(std::chrono::milliseconds bound) override;

    std::uint64_t dropped() const;

private:
    struct Row {
        double timestamp;
        double rms;
        bool is_recording;
        std::optional<std::string> file_path;
    };
    void run();

    std::shared_ptr<DbLevelSink> store_;
    mutable std::mutex mu_;
    std::condition_variable wake_;
    std::condition_variable idle_;
    std::deque<Row> queue_;
    bool writing_ = false;
    bool quit_ = false;
    std::uint64_t dropped_ = 0;
    std::thread thread_;
};

}  // namespace kestan::recording
