#pragma once
// Finishing of closed fragments: WAV to m4a on a worker thread, so the recorder thread keeps
// taking blocks while the encoder runs (a rotation inside a long recording loses no audio).
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/process.hpp"
#include "recording/recorder_handle.hpp"
#include "recording/wav.hpp"

namespace kestan::recording {

struct ClosedFragment {
    std::filesystem::path wav_path;
    std::filesystem::path m4a_path;
    // The recorder's hold on the WAV, let go once the fragment is finished.
    std::shared_ptr<WavHold> hold = nullptr;
};

class FragmentFinisher {
public:
    virtual ~FragmentFinisher() = default;
    // Takes a fragment whose WAV is complete and closed; returns at once.
    virtual void submit(ClosedFragment fragment) = 0;
    // Returns once every fragment submitted so far is finished.
    virtual void drain() = 0;
};

// Encodes with wav_to_m4a; on success the WAV goes and "[recorder] saved: ..." is logged, on
// failure the WAV stays and the status gets "m4a_conversion_failed".
class FragmentEncoder final : public FragmentFinisher {
public:
    FragmentEncoder(std::shared_ptr<RecorderHandle> handle, platform::ProcessRunner& runner);
    ~FragmentEncoder() override;  // drains, then ends the worker
    FragmentEncoder(const FragmentEncoder&) = delete;
    FragmentEncoder& operator=(const FragmentEncoder&) = delete;

    void submit(ClosedFragment fragment) override;
    void drain() override;

    // The same work on the caller's thread (start-up recovery and tests use it).
    static void finish_now(const ClosedFragment& fragment, RecorderHandle* handle, platform::ProcessRunner& runner);

private:
    void run();

    std::shared_ptr<RecorderHandle> handle_;
    platform::ProcessRunner& runner_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::condition_variable idle_cv_;
    std::deque<ClosedFragment> queue_;
    bool busy_ = false;
    bool quit_ = false;
    std::thread worker_;
};

}  // namespace kestan::recording
