#include "recording/fragment_encoder.hpp"

#include <fmt/format.h>

#include "recording/wav.hpp"

namespace kestan::recording {

FragmentEncoder::FragmentEncoder(std::shared_ptr<RecorderHandle> handle, platform::ProcessRunner& runner)
    : handle_(std::move(handle)), runner_(runner), worker_([this] { run(); }) {}

FragmentEncoder::~FragmentEncoder() {
    {
        std::lock_guard g(mu_);
        quit_ = true;
    }
    cv_.notify_all();
    worker_.join();
}

void FragmentEncoder::submit(ClosedFragment fragment) {
    {
        std::lock_guard g(mu_);
        queue_.push_back(std::move(fragment));
    }
    cv_.notify_one();
}

void FragmentEncoder::drain() {
    std::unique_lock lk(mu_);
    idle_cv_.wait(lk, [&] { return queue_.empty() && !busy_; });
}

void FragmentEncoder::run() {
    std::unique_lock lk(mu_);
    for (;;) {
        cv_.wait(lk, [&] { return quit_ || !queue_.empty(); });
        if (queue_.empty()) break;  // quit with nothing left: every fragment is finished
        ClosedFragment f = std::move(queue_.front());
        queue_.pop_front();
        busy_ = true;
        lk.unlock();
        finish_now(f, handle_.get(), runner_);
        f.hold.reset();  // the WAV is encoded (or stays for the next start's recovery)
        lk.lock();
        busy_ = false;
        if (queue_.empty()) idle_cv_.notify_all();
    }
    idle_cv_.notify_all();
}

void FragmentEncoder::finish_now(const ClosedFragment& f, RecorderHandle* handle, platform::ProcessRunner& runner) {
    std::error_code ec;
    if (!std::filesystem::is_regular_file(f.wav_path, ec)) return;
    if (wav_to_m4a(f.wav_path, f.m4a_path, runner)) {
        std::filesystem::remove(f.wav_path, ec);
        fmt::print("[recorder] saved: {}\n", f.m4a_path.string());
        std::fflush(stdout);
    } else {
        fmt::print("[recorder] saved (wav only): {}\n", f.wav_path.string());
        std::fflush(stdout);
        if (handle) handle->set_last_error(kErrM4aConversionFailed);
    }
}

}  // namespace kestan::recording
