#pragma once
// The open fragment's audio to the disk every few seconds. Its level rows are flushed when they
// are committed; without this the audio they name could sit in the page cache for half a
// minute and be gone after a power cut. An fdatasync can wait on a busy disk for a long while,
// so it runs on a thread of its own: the recorder thread only hands over a copy of the open
// file and goes on taking buffers.
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

#include "recording/wav.hpp"

namespace kestan::recording {

inline constexpr double kFragmentSyncSec = 5.0;

class FragmentSyncer {
public:
    virtual ~FragmentSyncer() = default;
    // Flushes the fragment's data soon; returns at once.
    virtual void request_sync(const StreamWav& wav) = 0;
};

class FragmentSyncThread final : public FragmentSyncer {
public:
    FragmentSyncThread();
    // Flushes a request still waiting, then ends the thread.
    ~FragmentSyncThread() override;
    FragmentSyncThread(const FragmentSyncThread&) = delete;
    FragmentSyncThread& operator=(const FragmentSyncThread&) = delete;

    // A request that finds the one before it still waiting takes its place: a disk that is
    // slower than the period gets one flush at a time, never a queue.
    void request_sync(const StreamWav& wav) override;
    // Flushes done (failed ones included).
    std::uint64_t syncs() const;

private:
    void run();

    mutable std::mutex mu_;
    std::condition_variable cv_;
    int pending_ = -1;  // a duplicate of the open fragment's descriptor
    bool quit_ = false;
    std::uint64_t syncs_ = 0;
    std::thread thread_;
};

}  // namespace kestan::recording
