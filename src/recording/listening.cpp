#include "recording/listening.hpp"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "platform/env.hpp"
#include "recording/file_capture.hpp"
#include "recording/level_writer.hpp"
#include "recording/pulse_capture.hpp"

namespace kestan::recording {

struct Listener::Shared {
    std::shared_ptr<RecorderHandle> handle;
    ListeningServices services;
    // Guards the watchdog's decision to end against a start that wants it to go on.
    std::mutex watchdog_exit_mu;
    bool watchdog_running = false;
    // Counts stops: a watchdog from before a stop ends even when a start has cleared the stop
    // request in the meantime, so the stop that waits for it is never left waiting.
    std::atomic<std::uint64_t> stop_epoch{0};
    // What listening learnt of the room, handed from one recorder thread to the next (a stop and
    // start, the watchdog's restart, the return after a low disk); used by one at a time.
    ListeningMemory memory;
};

namespace {

void name_this_thread(const char* name) { pthread_setname_np(pthread_self(), name); }

[[noreturn]] void fatal(const char* what) {
    std::fprintf(stderr, "%s\n", what);
    std::fflush(nullptr);
    std::abort();
}

// The capture loop's view of the host: every look for the default input device also tells the
// status whether one is there, so "no microphone" shows while the loop waits for one and goes
// once a device appears.
class DeviceWatchingHost final : public CaptureHost {
public:
    DeviceWatchingHost(CaptureHost& inner, RecorderHandle& handle) : inner_(inner), handle_(handle) {}
    std::shared_ptr<InputDevice> default_input_device() override {
        auto device = inner_.default_input_device();
        handle_.set_no_input_device(device == nullptr);
        return device;
    }
    std::vector<std::shared_ptr<InputDevice>> input_devices() override { return inner_.input_devices(); }

private:
    CaptureHost& inner_;
    RecorderHandle& handle_;
};

// Called with the recorder slot's lock held.
void spawn_recorder(const std::shared_ptr<Listener::Shared>& shared) {
    RecorderHandle& h = *shared->handle;
    if (h.recorder_thread.thread && h.recorder_thread.thread->joinable()) h.recorder_thread.thread->join();
    h.recorder_thread.thread.reset();
    // Marked alive before it runs, so a start or the watchdog never takes a thread that has
    // not got going yet for a dead one.
    h.thread_alive.store(true);
    try {
        h.recorder_thread.thread.emplace([shared] { run_recorder_thread(shared); });
    } catch (...) {
        h.thread_alive.store(false);
        throw;
    }
    // Named from here too, so the name is in place once the start returns.
    pthread_setname_np(h.recorder_thread.thread->native_handle(), "kestan-recorder");
}

// Called with the recorder slot's lock held: listening from a clean status. False when the
// thread could not be made.
bool start_afresh(const std::shared_ptr<Listener::Shared>& shared) {
    RecorderHandle& h = *shared->handle;
    h.stop_requested.store(false);
    h.clear_status();
    h.set_recorder_state(RecorderState::Listening);
    try {
        spawn_recorder(shared);
        return true;
    } catch (...) {
        return false;
    }
}

// The watchdog ends only when no start has asked for listening again in the meantime. A
// low-disk stop is no stop of the user's: it stays to bring listening back.
bool watchdog_should_end(Listener::Shared& s, std::uint64_t epoch) {
    std::lock_guard g(s.watchdog_exit_mu);
    if (s.stop_epoch.load() == epoch && (!s.handle->stop_requested.load() || s.handle->waiting_for_disk_space()))
        return false;
    s.watchdog_running = false;
    return true;
}

// One tick of the wait after a low-disk stop: listening again once the space is back above the
// stop line by the margin. `probe_failed` keeps a failing probe to one line per wait.
void resume_when_disk_space_is_back(const std::shared_ptr<Listener::Shared>& shared, std::uint64_t epoch,
                                    bool& probe_failed) {
    RecorderHandle& h = *shared->handle;
    auto free = shared->services.disk->free_bytes(h.settings_snapshot().save_dir);
    if (!free) {
        if (!std::exchange(probe_failed, true))
            std::fprintf(stderr, "%s\n",
                         fmt::format("[recorder] failed to check disk space: {}", free.error()).c_str());
        return;
    }
    probe_failed = false;
    if (*free < kLowDiskResumeBytes) return;
    {
        std::lock_guard g(h.recorder_thread.mu);
        // A start has already brought it back, or a stop of the user's came in meanwhile (a stop
        // asserts its request again under this lock, so the thread started here ends with it).
        if (shared->stop_epoch.load() != epoch || h.thread_alive.load() || !h.waiting_for_disk_space()) return;
        std::printf(
            "%s\n",
            fmt::format("[recorder] disk space back: {} MB free, listening again", *free / (1024 * 1024)).c_str());
        std::fflush(stdout);
        // A thread that cannot be made is restarted at the next tick, as a dead one.
        (void)start_afresh(shared);
    }
    if (shared->services.on_disk_space_back) shared->services.on_disk_space_back();
}

}  // namespace

Listener::Listener(std::shared_ptr<RecorderHandle> handle, ListeningServices services)
    : shared_(std::make_shared<Shared>()) {
    shared_->handle = std::move(handle);
    if (!services.levels)
        services.levels = std::make_shared<LevelRowWriter>(std::make_shared<DbLevelSink>(services.data_root));
    if (!services.disk) services.disk = std::make_shared<StatvfsDiskSpaceProbe>();
    if (!services.runner) services.runner = &platform::default_process_runner();
    if (!services.clock) services.clock = &platform::system_clock();
    if (!services.watchdog_clock) services.watchdog_clock = &platform::system_clock();
    if (!services.exit_process)
        services.exit_process = [](int code) {
            std::fflush(nullptr);
            std::_Exit(code);
        };
    if (!services.host) services.host = make_capture_host();
    shared_->services = std::move(services);
}

RecorderHandle& Listener::handle() const { return *shared_->handle; }
const std::shared_ptr<RecorderHandle>& Listener::handle_ptr() const { return shared_->handle; }

bool Listener::watchdog_running() const {
    std::lock_guard g(shared_->watchdog_exit_mu);
    return shared_->watchdog_running;
}

void Listener::start_listening() {
    RecorderHandle& h = *shared_->handle;
    {
        std::lock_guard g(h.recorder_thread.mu);
        if (h.recorder_thread.thread && h.thread_alive.load()) return;
        if (!start_afresh(shared_)) fatal("failed to spawn recorder thread");
    }
    std::lock_guard g(h.watchdog_thread.mu);
    {
        std::lock_guard e(shared_->watchdog_exit_mu);
        if (shared_->watchdog_running) return;
        shared_->watchdog_running = true;
    }
    if (h.watchdog_thread.thread && h.watchdog_thread.thread->joinable()) h.watchdog_thread.thread->join();
    h.watchdog_thread.thread.reset();
    try {
        auto shared = shared_;
        const std::uint64_t epoch = shared_->stop_epoch.load();
        h.watchdog_thread.thread.emplace([shared, epoch] { run_watchdog(shared, epoch); });
    } catch (...) {
        fatal("failed to spawn watchdog");
    }
    pthread_setname_np(h.watchdog_thread.thread->native_handle(), "kestan-watchdog");
}

void Listener::stop_listening() {
    RecorderHandle& h = *shared_->handle;
    h.manual_start_requested.store(false);
    h.manual_stop_requested.store(false);
    // The request first: a recorder thread that reads the state Stopped then sees it, too,
    // and starts no fragment on the speech still in its buffer.
    h.stop_requested.store(true);
    h.set_recorder_state(RecorderState::Stopped);
    h.set_live_input_level(0.0);
    h.set_live_noise_floor(0.0);
    shared_->stop_epoch.fetch_add(1);
    {
        std::lock_guard g(h.recorder_thread.mu);
        // Again under the lock: a watchdog that was bringing listening back after a low-disk
        // stop may have cleared the request just before this stop counted.
        h.stop_requested.store(true);
        std::optional<std::thread> t = std::move(h.recorder_thread.thread);
        h.recorder_thread.thread.reset();
        if (t && t->joinable()) t->join();
        // Off by the user's stop now, not for the disk (a low-disk stop may have come meanwhile).
        h.end_disk_space_wait();
        h.set_recorder_state(RecorderState::Stopped);
    }
    std::lock_guard g(h.watchdog_thread.mu);
    std::optional<std::thread> t = std::move(h.watchdog_thread.thread);
    h.watchdog_thread.thread.reset();
    if (t && t->joinable()) t->join();
}

bool Listener::drain_level_rows(std::chrono::milliseconds bound) {
    return shared_->services.levels->flush_within(bound);
}

void Listener::request_manual_start() {
    RecorderHandle& h = *shared_->handle;
    h.manual_stop_requested.store(false);
    h.manual_start_requested.store(true);
    start_listening();
}

void Listener::request_manual_stop() {
    RecorderHandle& h = *shared_->handle;
    h.manual_start_requested.store(false);
    h.manual_stop_requested.store(true);
}

void start_listening(Listener& listener) { listener.start_listening(); }
void stop_listening(Listener& listener) { listener.stop_listening(); }

void run_recorder_thread(const std::shared_ptr<Listener::Shared>& shared) {
    name_this_thread("kestan-recorder");
    RecorderHandle& h = *shared->handle;
    const ListeningServices& s = shared->services;
    h.thread_alive.store(true);
    {
        // Destroyed before the thread counts as ended: every fragment is encoded by then.
        FragmentEncoder encoder(shared->handle, *s.runner);
        FragmentSyncThread syncer;
        DeviceWatchingHost host(*s.host, h);
        CaptureServices cs{host, *s.clock, *s.levels, encoder, *s.disk, s.stats, s.receive_wait, &syncer};
        cs.memory = &shared->memory;
        if (s.capture_loop)
            s.capture_loop(h, cs);
        else
            run_capture_loop(h, cs);
    }
    // A loop that no longer runs is not waiting for a device.
    h.set_no_input_device(false);
    // The rows of the last seconds are in data.db once a stop has returned.
    s.levels->flush();
    h.thread_alive.store(false);
}

void run_watchdog(const std::shared_ptr<Listener::Shared>& shared, std::uint64_t epoch) {
    name_this_thread("kestan-watchdog");
    RecorderHandle& h = *shared->handle;
    platform::Clock& clock = *shared->services.watchdog_clock;
    auto last_alive = clock.steady_now();
    bool probe_failed = false;
    for (;;) {
        if (watchdog_should_end(*shared, epoch)) return;
        clock.sleep_for(kWatchdogTick);
        if (watchdog_should_end(*shared, epoch)) return;
        const auto now = clock.steady_now();
        if (h.thread_alive.load()) {
            last_alive = now;
            continue;
        }
        if (h.stop_requested.load()) {
            // Held off for the disk (should_end let it stay): not a dead recorder.
            last_alive = now;
            resume_when_disk_space_is_back(shared, epoch, probe_failed);
            continue;
        }
        if (std::chrono::duration<double>(now - last_alive).count() > kWatchdogFatalSec) {
            std::fprintf(stderr, "%s\n",
                         fmt::format("[watchdog] FATAL: recording subsystem unrecoverable for >{:.0f}s, exiting",
                                     kWatchdogFatalSec)
                             .c_str());
            std::fflush(stderr);
            {
                std::lock_guard g(shared->watchdog_exit_mu);
                shared->watchdog_running = false;
            }
            shared->services.exit_process(1);
            return;
        }
        std::lock_guard g(h.recorder_thread.mu);
        // A stop or a start may have come in since the check above: a stop must leave the
        // recorder stopped, and a start has already put a thread in the slot.
        if (h.stop_requested.load() || h.thread_alive.load()) continue;
        std::fputs("[watchdog] recording thread died, restarting\n", stderr);
        h.set_recorder_state(RecorderState::Listening);
        try {
            spawn_recorder(shared);
        } catch (...) {
            // Tried again at the next tick.
        }
    }
}

std::shared_ptr<CaptureHost> make_capture_host() {
    if (auto file = platform::get_env("KESTAN_CAPTURE_FILE"); file && !file->empty()) {
        auto host = make_file_capture_host(*file);
        if (host) return *host;
        std::fprintf(stderr, "[recorder] cannot use capture file %s: %s\n", file->c_str(), host.error().c_str());
        return std::make_shared<ScriptedCaptureHost>();  // no device: the loop retries and logs
    }
    return std::make_shared<PulseCaptureHost>("kestan");
}

}  // namespace kestan::recording
