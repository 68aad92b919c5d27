#include "recording/capture_pipeline.hpp"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <ctime>

#include <fmt/format.h>
#include <sqlite3.h>

#include "core/db.hpp"
#include "core/level_rows.hpp"

namespace kestan::recording {

using namespace std::chrono_literals;

namespace {

void log_out(const std::string& line) {
    std::fputs(line.c_str(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

void log_err(const std::string& line) {
    std::fputs(line.c_str(), stderr);
    std::fputc('\n', stderr);
}

static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t) &&
              std::atomic<std::uint32_t>::is_always_lock_free);

std::uint32_t* futex_word(std::atomic<std::uint32_t>& a) { return reinterpret_cast<std::uint32_t*>(&a); }

// Sleeps while the word still holds `seen`, for at most `timeout`; any return is rechecked.
void futex_wait(std::atomic<std::uint32_t>& word, std::uint32_t seen, std::chrono::nanoseconds timeout) {
    const auto ns = std::max<std::int64_t>(timeout.count(), 0);
    timespec ts{static_cast<std::time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
    ::syscall(SYS_futex, futex_word(word), FUTEX_WAIT_PRIVATE, seen, &ts, nullptr, 0);
}

// A system call that never blocks: the sender stays free of locks and waits. Made only when
// the receiver sleeps.
void futex_wake(std::atomic<std::uint32_t>& word) {
    ::syscall(SYS_futex, futex_word(word), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
}

}  // namespace

// --- BufferChannel ---

bool BufferChannel::try_send(std::vector<float>&& buffer) {
    if (closed_.load(std::memory_order_acquire)) {
        dropped_.fetch_add(1, std::memory_order_relaxed);
        return false;
    }
    const std::size_t t = tail_.load(std::memory_order_relaxed);
    const std::size_t h = head_.load(std::memory_order_acquire);
    if (t - h >= kCapacity) {
        dropped_.fetch_add(1, std::memory_order_relaxed);
        return false;
    }
    slots_[t % kCapacity] = std::move(buffer);
    tail_.store(t + 1, std::memory_order_release);
    events_.fetch_add(1);
    if (sleeping_.load()) futex_wake(events_);
    return true;
}

bool BufferChannel::try_pop(std::vector<float>& out) {
    const std::size_t h = head_.load(std::memory_order_relaxed);
    const std::size_t t = tail_.load(std::memory_order_acquire);
    if (h == t) return false;
    out = std::move(slots_[h % kCapacity]);
    slots_[h % kCapacity] = std::vector<float>();
    head_.store(h + 1, std::memory_order_release);
    return true;
}

BufferChannel::Recv BufferChannel::recv_for(std::vector<float>& out, std::chrono::nanoseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // Read before looking: a send after this changes the count, and the sleep below
        // then returns at once.
        const std::uint32_t seen = events_.load();
        if (try_pop(out)) return Recv::Buffer;
        if (closed_.load(std::memory_order_acquire)) return Recv::Closed;
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) return Recv::Timeout;
        // Announced before the count is compared again (in the kernel), so a sender that
        // counts after this sees it and wakes the sleep; one that counted before changed it.
        sleeping_.store(true);
        futex_wait(events_, seen, deadline - now);
        sleeping_.store(false);
    }
}

void BufferChannel::close() {
    closed_.store(true, std::memory_order_release);
    events_.fetch_add(1);
    if (sleeping_.load()) futex_wake(events_);
}

std::size_t BufferChannel::queued() const {
    return tail_.load(std::memory_order_acquire) - head_.load(std::memory_order_acquire);
}

// --- DbLevelSink ---

void DbLevelSink::store_volume_sample(double timestamp, double rms, bool is_recording,
                                      const std::optional<std::string>& file_path) {
    (void)write_row(timestamp, rms, is_recording, file_path);
}

RowWrite DbLevelSink::write_row(double timestamp, double rms, bool is_recording,
                                const std::optional<std::string>& file_path) {
    if (!db_) {
        auto db = path_ ? core::open_db_at(*path_) : core::open_db(root_);
        if (!db) return RowWrite::Failed;
        // A commit per second must not flush the disk each time: in write-ahead mode this still
        // leaves a consistent database after a crash, and only the checkpoints flush.
        if (!core::set_synchronous(*db, core::Synchronous::Normal)) return RowWrite::Failed;
        db_ = std::move(*db);
        full_sync_ = false;
    }
    // On a full volume the room kept in the log is for writes the user asks for.
    if (!core::keep_wal_reserve(db_)) return RowWrite::Failed;
    // A commit in FULL mode flushes the log, and with it every row before it.
    const bool durable = file_path.has_value() || close_pending_;
    if (durable != full_sync_) {
        if (!core::set_synchronous(db_, durable ? core::Synchronous::Full : core::Synchronous::Normal)) {
            db_ = core::DbConnection();
            return RowWrite::Failed;
        }
        full_sync_ = durable;
    }
    std::optional<std::string_view> p;
    if (file_path) p = *file_path;
    if (core::insert_volume_row(db_, timestamp, rms, is_recording, p)) {
        close_pending_ = file_path.has_value();
        return RowWrite::Stored;
    }
    close_pending_ = close_pending_ || file_path.has_value();
    if ((sqlite3_extended_errcode(db_.handle()) & 0xff) == SQLITE_BUSY) return RowWrite::Busy;
    // A fresh connection next time, in case this one went bad (a moved or replaced file).
    db_ = core::DbConnection();
    return RowWrite::Failed;
}

// --- CapturePipeline ---

CapturePipeline::CapturePipeline(RecorderHandle& handle, CaptureServices services) : handle_(handle), s_(services) {}

CapturePipeline::~CapturePipeline() {
    if (stream_) stream_->stop();
    stream_.reset();
    if (channel_) channel_->close();
    if (recorder_) recorder_->end_stream();
}

// A failure that goes on (no microphone for an hour) is told once, when it starts, and again
// when it changes or ends; not at every retry.
void CapturePipeline::note_failure(const std::string& line) {
    if (line != open_failure_) log_err(line);
    open_failure_ = line;
    ++failed_opens_;
    if (s_.stats) s_.stats->open_failures.fetch_add(1);
    s_.clock.sleep_for(2s);
}

CapturePipeline::Open CapturePipeline::open_stream() {
    if (handle_.stop_requested.load()) {
        handle_.set_recorder_state(RecorderState::Stopped);
        return Open::Stop;
    }
    core::RecorderSettings settings = handle_.settings_snapshot();

    auto device = s_.host.default_input_device();
    if (!device) {
        note_failure("[recorder] no input device available, retrying in 2s");
        return Open::Retry;
    }
    auto name = device->name();
    std::string device_name = name ? *name : std::string();
    auto config = device->default_input_config();
    if (!config) {
        note_failure(fmt::format("[recorder] cannot query input config: {}, retrying in 2s", config.error()));
        return Open::Retry;
    }
    log_out(fmt::format("[recorder] opening stream: device=\"{}\" native_rate={} channels={} format={}", device_name,
                        config->sample_rate, config->channels, sample_format_name(config->format)));

    auto channel = std::make_shared<BufferChannel>();
    auto error_flag = std::make_shared<std::atomic<bool>>(false);

    if (config->format == SampleFormat::Other || config->channels == 0 || config->sample_rate == 0) {
        note_failure(fmt::format("[recorder] unsupported sample format: {}, retrying in 2s",
                                 sample_format_name(config->format)));
        return Open::Retry;
    }

    CaptureStats* stats = s_.stats;
    // Both run on the facility's thread: convert, try to send, set a flag; never wait.
    DataCallback on_data = [channel, stats](const InputSamples& samples) {
        if (!channel->try_send(input_samples_to_f32(samples)) && stats) stats->buffers_dropped.fetch_add(1);
    };
    ErrorCallback on_error = [error_flag](const std::string& error) {
        log_err(fmt::format("[recorder] stream error: {}", error));
        error_flag->store(true);
    };

    // A sleep or wake before this open is served by it.
    handle_.reopen_requested.store(false);
    auto stream = device->build_input_stream(*config, std::move(on_data), std::move(on_error));
    if (!stream) {
        note_failure(fmt::format("[recorder] failed to build stream: {}", stream.error()));
        return Open::Retry;
    }
    if (auto played = (*stream)->play(); !played) {
        (*stream)->stop();
        note_failure(fmt::format("[recorder] failed to start stream: {}", played.error()));
        return Open::Retry;
    }
    log_out("[recorder] stream started successfully");
    if (failed_opens_ > 0) {
        log_err(fmt::format("[recorder] input available again after {} failed attempts", failed_opens_));
        open_failure_.clear();
        failed_opens_ = 0;
    }

    device_name_ = device_name;
    channel_ = std::move(channel);
    stream_error_ = std::move(error_flag);
    recorder_ =
        std::make_unique<StreamRecorder>(StreamRecorder::Deps{handle_, s_.clock, s_.levels, s_.finisher, &near_silent_,
                                                              s_.syncer, s_.memory ? s_.memory : &memory_},
                                         std::move(settings), *config, device_name);
    recorder_->on_stream_started();
    stream_ = std::move(*stream);
    if (s_.stats) s_.stats->streams_opened.fetch_add(1);
    return Open::Opened;
}

CapturePipeline::Pass CapturePipeline::receive_once() {
    if (!stream_) return Pass::StreamEnded;
    if (handle_.stop_requested.load()) return Pass::StreamEnded;
    if (stream_error_->load()) {
        log_err("[recorder] stream error detected, reopening");
        return Pass::StreamEnded;
    }
    if (handle_.reopen_requested.exchange(false)) {
        log_err("[recorder] the system sleeps or has woken, reopening stream");
        return Pass::StreamEnded;
    }
    std::vector<float> buffer;
    BufferChannel::Recv got = channel_->recv_for(buffer, s_.receive_wait);
    if (got == BufferChannel::Recv::Timeout &&
        std::chrono::duration<double>(s_.clock.steady_now() - recorder_->last_buffer_at()).count() > 5.0)
        // The whole process may have been stopped (a laptop asleep, SIGSTOP): then the capture
        // thread hands over what the server kept a moment after both run again, and this is no
        // stall to reopen for.
        got = channel_->recv_for(buffer, s_.receive_wait);
    switch (got) {
        case BufferChannel::Recv::Closed: return Pass::StreamEnded;
        case BufferChannel::Recv::Timeout: {
            const double idle =
                std::chrono::duration<double>(s_.clock.steady_now() - recorder_->last_buffer_at()).count();
            if (idle > 5.0) {
                // A source that never delivers stalls at every reopen: told at the first.
                if (stalls_++ == 0)
                    log_err(fmt::format("[recorder] input stalled for >{:.0f}s, reopening stream", 5.0));
                return Pass::StreamEnded;
            }
            return Pass::Continue;
        }
        case BufferChannel::Recv::Buffer:
            if (stalls_ > 0) {
                log_err(fmt::format("[recorder] input flows again after {} stalled streams", stalls_));
                stalls_ = 0;
            }
            break;
    }
    Pass pass = Pass::Continue;
    if (recorder_->on_buffer(buffer) == StreamFlow::EndStream ||
        recorder_->periodic_checks(s_.host, s_.disk) == StreamFlow::EndStream)
        pass = Pass::StreamEnded;
    if (s_.stats) s_.stats->buffers_processed.fetch_add(1);
    return pass;
}

void CapturePipeline::end_stream() {
    if (stream_) stream_->stop();
    stream_.reset();  // its callbacks have ended
    if (channel_) {
        channel_->close();
        // What is still queued was captured before the end: it goes into an open fragment.
        std::vector<float> buffer;
        while (channel_->recv_for(buffer, std::chrono::nanoseconds(0)) == BufferChannel::Recv::Buffer) {
            if (recorder_) recorder_->take_final_buffer(buffer);
            if (s_.stats) s_.stats->buffers_processed.fetch_add(1);
        }
    }
    if (recorder_) recorder_->end_stream();
    if (s_.stats) s_.stats->streams_ended.fetch_add(1);
    if (!handle_.stop_requested.load()) {
        if (stalls_ <= 1 && near_silent_ <= 1) log_err("[recorder] stream ended, will retry in 1s");
        s_.clock.sleep_for(1s);
    }
    recorder_.reset();
    channel_.reset();
    stream_error_.reset();
}

void CapturePipeline::run() {
    for (;;) {
        switch (open_stream()) {
            case Open::Stop: return;
            case Open::Retry: continue;
            case Open::Opened: break;
        }
        while (receive_once() == Pass::Continue) {
        }
        end_stream();
    }
}

void run_capture_loop(RecorderHandle& handle, const CaptureServices& services) {
    CapturePipeline pipeline(handle, services);
    pipeline.run();
}

}  // namespace kestan::recording
