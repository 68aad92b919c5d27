#pragma once
// Starting, stopping and keeping alive the always-on recorder: the "kestan-recorder" thread
// runs the capture loop, the "kestan-watchdog" thread restarts it when it dies while it should
// be running. All shared state lives in the recorder handle; the services say where audio
// comes from and where rows and fragments go.
#include <chrono>
#include <functional>
#include <memory>

#include "platform/clock.hpp"
#include "platform/process.hpp"
#include "recording/capture.hpp"
#include "recording/capture_pipeline.hpp"
#include "recording/level_sink.hpp"
#include "recording/recorder_handle.hpp"
#include "recording/state_machine.hpp"

namespace kestan::recording {

inline constexpr std::chrono::seconds kWatchdogTick{2};
inline constexpr double kWatchdogFatalSec = 45.0;
// After a low-disk stop, listening comes back once this much is free: the stop line plus room
// for a whole ten-minute fragment (19.2 MB as WAV, then its encoded copy), so a recorder that
// resumes does not stop again at its next check.
inline constexpr std::uint64_t kLowDiskResumeBytes = kLowDiskBytes + (32ull << 20);

struct ListeningServices {
    std::shared_ptr<CaptureHost> host;
    std::shared_ptr<LevelRowSink> levels;  // default: data_root's data.db, through a writer thread
    core::DataRoot data_root;
    std::shared_ptr<DiskSpaceProbe> disk;       // default: statvfs
    platform::ProcessRunner* runner = nullptr;  // the encoder's; default: posix_spawnp
    platform::Clock* clock = nullptr;           // the capture loop's; default: system clock
    platform::Clock* watchdog_clock = nullptr;  // the watchdog's ticks; default: system clock
    // Ends the process when the recorder cannot be brought back; default: flush and _Exit.
    std::function<void(int)> exit_process;
    CaptureStats* stats = nullptr;
    std::chrono::nanoseconds receive_wait = std::chrono::milliseconds(500);
    // The recorder thread's work; default: run_capture_loop with a fragment encoder.
    std::function<void(RecorderHandle&, const CaptureServices&)> capture_loop;
    // Told on the watchdog's thread when listening resumes after a low-disk stop; must not
    // block (what failed for want of space may be run again).
    std::function<void()> on_disk_space_back;
};

// Owns the services and the watchdog's bookkeeping beside the recorder handle. Copies share
// one state; the threads hold a reference of their own.
class Listener {
public:
    Listener(std::shared_ptr<RecorderHandle> handle, ListeningServices services);

    // Starts the recorder and, when none runs, the watchdog; nothing changes while a recorder
    // thread is running.
    void start_listening();
    // Stops both threads and waits for them (an open fragment is finished and encoded first).
    void stop_listening();
    // The end of the process: waits at most `bound` for the level rows still queued (a locked
    // database holds them). False when some were left.
    bool drain_level_rows(std::chrono::milliseconds bound);

    // The manual-start route: clears a stop request, asks for a recording, starts listening.
    void request_manual_start();
    // The manual-stop route: clears a start request and asks the current recording to end.
    void request_manual_stop();

    RecorderHandle& handle() const;
    const std::shared_ptr<RecorderHandle>& handle_ptr() const;
    bool watchdog_running() const;

    struct Shared;

private:
    std::shared_ptr<Shared> shared_;
};

void start_listening(Listener& listener);
void stop_listening(Listener& listener);

// The thread bodies (named here for the logs and the tests).
void run_recorder_thread(const std::shared_ptr<Listener::Shared>& shared);
// `epoch` is the count of stops when it was started: a later stop ends it. After a low-disk
// stop it stays and, each tick, starts listening again once kLowDiskResumeBytes are free.
void run_watchdog(const std::shared_ptr<Listener::Shared>& shared, std::uint64_t epoch);

// The capture host the program listens through: a WAV file played in real time (once, then
// silence) when KESTAN_CAPTURE_FILE names one, else the system's audio service.
std::shared_ptr<CaptureHost> make_capture_host();

}  // namespace kestan::recording
