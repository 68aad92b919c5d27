#include "recording/level_writer.hpp"

#include <pthread.h>

namespace kestan::recording {

using namespace std::chrono_literals;

LevelRowWriter::LevelRowWriter(std::shared_ptr<DbLevelSink> store)
    : store_(std::move(store)), thread_([this] { run(); }) {
    pthread_setname_np(thread_.native_handle(), "kestan-levels");
}

LevelRowWriter::~LevelRowWriter() {
    {
        std::lock_guard g(mu_);
        quit_ = true;
    }
    wake_.notify_all();
    thread_.join();
}

void LevelRowWriter::store_volume_sample(double timestamp, double rms, bool is_recording,
                                         const std::optional<std::string>& file_path) {
    {
        std::lock_guard g(mu_);
        if (queue_.size() >= kCapacity) {
            ++dropped_;
            return;
        }
        queue_.push_back(Row{timestamp, rms, is_recording, file_path});
    }
    wake_.notify_one();
}

void LevelRowWriter::flush() { (void)flush_within(kFlushWait); }

bool LevelRowWriter::flush_within(std::chrono::milliseconds bound) {
    std::unique_lock lk(mu_);
    return idle_.wait_for(lk, bound, [&] { return queue_.empty() && !writing_; });
}

std::uint64_t LevelRowWriter::dropped() const {
    std::lock_guard g(mu_);
    return dropped_;
}

void LevelRowWriter::run() {
    std::unique_lock lk(mu_);
    for (;;) {
        wake_.wait(lk, [&] { return quit_ || !queue_.empty(); });
        if (queue_.empty()) break;
        const Row row = queue_.front();  // stays queued until it is stored: order is kept
        const bool quitting = quit_;
        writing_ = true;
        lk.unlock();
        const RowWrite w = store_->write_row(row.timestamp, row.rms, row.is_recording, row.file_path);
        lk.lock();
        writing_ = false;
        if (w == RowWrite::Busy) {
            if (quitting) {
                // Going away with the database still locked: the rest would wait as long again.
                dropped_ += queue_.size();
                queue_.clear();
                break;
            }
            // The same row again. The busy wait itself has paced this; a lock that answers busy
            // at once (a recovery, a checkpoint) gets a short pause instead of a spin.
            wake_.wait_for(lk, 100ms, [&] { return quit_; });
            continue;
        }
        // Stored, or refused for good (dropped without a log line, as a level row may be).
        queue_.pop_front();
        if (queue_.empty()) idle_.notify_all();
    }
    idle_.notify_all();
}

}  // namespace kestan::recording
