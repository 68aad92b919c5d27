#pragma once
// The recorder thread's capture loop: opens the default input stream, carries its buffers over
// a bounded channel to the recorder thread, cuts them into 16 kHz blocks for the state machine,
// and reopens the stream on errors, stalls, silence and device changes until a stop.
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/db.hpp"
#include "platform/clock.hpp"
#include "recording/capture.hpp"
#include "recording/fragment_encoder.hpp"
#include "recording/level_sink.hpp"
#include "recording/recorder_handle.hpp"
#include "recording/state_machine.hpp"

namespace kestan::recording {

// Single producer (the capture facility's thread), single consumer (the recorder thread).
// Sending never waits and takes no lock: a full or closed channel drops the buffer. The
// receiver sleeps until a send or the time-out, never in short slices: a quiet day of
// listening wakes it once per buffer.
class BufferChannel {
public:
    static constexpr std::size_t kCapacity = 64;

    enum class Recv { Buffer, Timeout, Closed };

    // False when the buffer was dropped.
    bool try_send(std::vector<float>&& buffer);
    // Waits at most `timeout` of real time for a buffer.
    Recv recv_for(std::vector<float>& out, std::chrono::nanoseconds timeout);
    void close();

    std::size_t queued() const;
    std::uint64_t dropped() const { return dropped_.load(std::memory_order_relaxed); }

private:
    bool try_pop(std::vector<float>& out);

    std::array<std::vector<float>, kCapacity> slots_;
    std::atomic<std::size_t> head_{0};  // next slot to read
    std::atomic<std::size_t> tail_{0};  // next slot to write
    std::atomic<bool> closed_{false};
    std::atomic<std::uint64_t> dropped_{0};
    // Counts sends and the close; the receiver sleeps on it (a futex) only while it still
    // holds the count it saw before it found the channel empty, so no send goes unnoticed.
    std::atomic<std::uint32_t> events_{0};
    std::atomic<bool> sleeping_{false};  // the receiver is in (or entering) that sleep
};

// Counters for diagnostics and for tests that step the loop from outside.
struct CaptureStats {
    std::atomic<std::uint64_t> streams_opened{0};
    std::atomic<std::uint64_t> open_failures{0};
    std::atomic<std::uint64_t> buffers_processed{0};
    std::atomic<std::uint64_t> buffers_dropped{0};
    std::atomic<std::uint64_t> streams_ended{0};
};

struct CaptureServices {
    CaptureHost& host;
    platform::Clock& clock;
    LevelRowSink& levels;
    FragmentFinisher& finisher;
    DiskSpaceProbe& disk;
    CaptureStats* stats = nullptr;
    // Real time the loop waits for a buffer before it looks at the clock again.
    std::chrono::nanoseconds receive_wait = std::chrono::milliseconds(500);
    // Flushes the open fragment to the disk; none: left to the kernel.
    FragmentSyncer* syncer = nullptr;
    // What listening learnt, kept across capture loops (a restarted recorder thread); none: the
    // loop keeps its own across its streams.
    ListeningMemory* memory = nullptr;
};

enum class RowWrite { Stored, Busy, Failed };

// Level rows into data.db on one kept connection, failures dropped silently. Used by one thread
// at a time. The rows that name a fragment, and the first row after them (the one that closes
// it), are flushed to the disk at their commit: the merge finds a fragment only through its
// rows, so a power cut must not take them. Plain listening rows wait for the next checkpoint.
class DbLevelSink final : public LevelRowSink {
public:
    explicit DbLevelSink(core::DataRoot root) : root_(std::move(root)) {}  // its data.db
    explicit DbLevelSink(std::filesystem::path db_path) : path_(std::move(db_path)) {}
    void store_volume_sample(double timestamp, double rms, bool is_recording,
                             const std::optional<std::string>& file_path) override;
    // The same, saying how it went: Busy when the database stayed locked through the whole busy
    // wait (the row is not written and may be offered again), Failed for anything else.
    RowWrite write_row(double timestamp, double rms, bool is_recording, const std::optional<std::string>& file_path);

private:
    core::DataRoot root_;
    std::optional<std::filesystem::path> path_;
    core::DbConnection db_;       // opened at the first row, dropped after a failed one
    bool full_sync_ = false;      // the connection's synchronous mode is FULL
    bool close_pending_ = false;  // the last row named a fragment: the next one closes it
};

// One pass at a time, so tests can step it; `run` is the whole loop.
class CapturePipeline {
public:
    CapturePipeline(RecorderHandle& handle, CaptureServices services);
    ~CapturePipeline();
    CapturePipeline(const CapturePipeline&) = delete;
    CapturePipeline& operator=(const CapturePipeline&) = delete;

    enum class Open { Opened, Retry, Stop };
    // Opens the default input stream. Retry after a logged failure and a 2 s sleep; Stop
    // (state Stopped) when a stop was requested.
    Open open_stream();

    enum class Pass { Continue, StreamEnded };
    // One pass of the receiving loop: stop and error checks, one buffer (or a time-out),
    // its blocks, the periodic checks.
    Pass receive_once();

    // Releases the stream, finishes an open fragment, sleeps 1 s unless stopping.
    void end_stream();

    // Until a stop is requested; the state is Stopped on return.
    void run();

    bool stream_open() const { return stream_ != nullptr; }
    BufferChannel* channel() const { return channel_.get(); }
    StreamRecorder* recorder() const { return recorder_.get(); }
    const std::string& device_name() const { return device_name_; }

private:
    void note_failure(const std::string& line);

    RecorderHandle& handle_;
    CaptureServices s_;
    std::string device_name_;
    std::shared_ptr<BufferChannel> channel_;
    std::shared_ptr<std::atomic<bool>> stream_error_;
    std::unique_ptr<StreamRecorder> recorder_;
    std::unique_ptr<InputStream> stream_;
    // The open failure last told, and how many opens failed since the last stream.
    std::string open_failure_;
    std::uint64_t failed_opens_ = 0;
    // Streams in a row that ended because nothing came in.
    std::uint64_t stalls_ = 0;
    // Streams in a row that ended near-silent (counted by their recorders).
    std::uint64_t near_silent_ = 0;
    // What the detector learnt, from one stream to the next, when the services keep none.
    ListeningMemory memory_;
};

// The recorder thread's capture work: returns only when `stop_requested` is set.
void run_capture_loop(RecorderHandle& handle, const CaptureServices& services);

}  // namespace kestan::recording
