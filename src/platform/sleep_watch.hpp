#pragma once
// The machine going to sleep and waking: logind's PrepareForSleep signal on the system bus.
#include <functional>
#include <memory>

namespace kestan::platform {

// Watches while it lives; dropping it ends the watch.
class SleepWatch {
public:
    virtual ~SleepWatch() = default;
};

// `on_change(true)` just before the machine sleeps, `on_change(false)` once it has woken; called
// on the watch's own thread. Without a system bus (a container, a build machine) nothing is
// ever called, and that is all.
std::unique_ptr<SleepWatch> watch_system_sleep(std::function<void(bool sleeping)> on_change);

}  // namespace kestan::platform
