#include "platform/clock.hpp"

#include <thread>

namespace kestan::platform {

double Clock::unix_seconds() const { return std::chrono::duration<double>(now().time_since_epoch()).count(); }

void SystemClock::sleep_for(std::chrono::nanoseconds d) { std::this_thread::sleep_for(d); }

ManualClock::ManualClock(std::chrono::system_clock::time_point start) : now_(start) {}

std::chrono::system_clock::time_point ManualClock::now() const {
    std::lock_guard g(mu_);
    return now_;
}

std::chrono::steady_clock::time_point ManualClock::steady_now() const {
    std::lock_guard g(mu_);
    return steady_;
}

void ManualClock::advance(std::chrono::nanoseconds d) {
    std::lock_guard g(mu_);
    now_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(d);
    steady_ += std::chrono::duration_cast<std::chrono::steady_clock::duration>(d);
}

void ManualClock::set(std::chrono::system_clock::time_point t) {
    std::lock_guard g(mu_);
    now_ = t;
}

Clock& system_clock() {
    static SystemClock clock;
    return clock;
}

}  // namespace kestan::platform
