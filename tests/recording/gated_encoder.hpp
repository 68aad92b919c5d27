#pragma once
// An encoder (a FakeRunner's handler) that holds every run until the test lets them all go,
// then writes a plausible m4a: for tests of what keeps going while encodes are in flight.
#include <chrono>
#include <condition_variable>
#include <expected>
#include <mutex>
#include <string>

#include "fake_runner.hpp"
#include "support/temp_env.hpp"

namespace kestan::testing {

class GatedEncoder {
public:
    std::expected<platform::ProcessResult, std::string> run(const ProcessCall& call) {
        std::unique_lock lk(mu_);
        ++entered_;
        cv_.notify_all();
        cv_.wait(lk, [&] { return open_; });
        write_text(output_path_of(call), std::string(64, 'm'));
        return exited(0);
    }
    // False when fewer than `n` runs came in within 30 s.
    bool wait_entered(int n) {
        std::unique_lock lk(mu_);
        return cv_.wait_for(lk, std::chrono::seconds(30), [&] { return entered_ >= n; });
    }
    void release() {
        std::lock_guard g(mu_);
        open_ = true;
        cv_.notify_all();
    }

    // Declared after what runs the encodes, it lets them go before that is torn down, so a
    // failed assertion never leaves a worker or a request waiting.
    struct ReleaseOnExit {
        GatedEncoder& gate;
        ~ReleaseOnExit() { gate.release(); }
    };

private:
    std::mutex mu_;
    std::condition_variable cv_;
    int entered_ = 0;
    bool open_ = false;
};

}  // namespace kestan::testing
