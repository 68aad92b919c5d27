#pragma once
// Time seam: code that reads the time or sleeps takes a Clock so tests can drive it.
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace kestan::platform {

class Clock {
public:
    virtual ~Clock() = default;
    virtual std::chrono::system_clock::time_point now() const = 0;
    virtual std::chrono::steady_clock::time_point steady_now() const = 0;
    virtual void sleep_for(std::chrono::nanoseconds d) = 0;

    // Unix time in seconds as a float (the timeline's unit).
    double unix_seconds() const;
};

class SystemClock final : public Clock {
public:
    std::chrono::system_clock::time_point now() const override { return std::chrono::system_clock::now(); }
    std::chrono::steady_clock::time_point steady_now() const override { return std::chrono::steady_clock::now(); }
    void sleep_for(std::chrono::nanoseconds d) override;
};

// A clock that moves only when told; sleep_for advances it at once.
class ManualClock final : public Clock {
public:
    explicit ManualClock(std::chrono::system_clock::time_point start = std::chrono::system_clock::time_point{});
    std::chrono::system_clock::time_point now() const override;
    std::chrono::steady_clock::time_point steady_now() const override;
    void sleep_for(std::chrono::nanoseconds d) override { advance(d); }
    void advance(std::chrono::nanoseconds d);
    void set(std::chrono::system_clock::time_point t);

private:
    mutable std::mutex mu_;
    std::chrono::system_clock::time_point now_;
    std::chrono::steady_clock::time_point steady_;
};

Clock& system_clock();

}  // namespace kestan::platform
