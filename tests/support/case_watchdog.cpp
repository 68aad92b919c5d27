#include "support/case_watchdog.hpp"

#include <signal.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

namespace kestan::testing {

namespace {

using Clock = std::chrono::steady_clock;

struct Wait {
    std::string what;
    Clock::time_point since;
};

struct State {
    std::mutex mu;
    std::condition_variable changed;
    std::optional<Clock::time_point> deadline;
    std::string running;
    Clock::time_point started;
    std::chrono::seconds limit{0};
    unsigned long next_wait = 0;
    std::map<unsigned long, Wait> waits;
    std::set<pid_t> programs;
    bool thread_started = false;
};

State& state() {
    static auto* s = new State();  // never destroyed: the watchdog thread outlives main
    return *s;
}

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

[[noreturn]] void end_overdue_case(State& s) {
    std::string text = "\n[watchdog] " + s.running + " has run " + std::to_string(int(seconds_since(s.started))) +
                       " s, past its limit of " + std::to_string(s.limit.count()) + " s; ";
    if (s.waits.empty()) {
        text += "it named no wait of its own.\n";
    } else {
        text += "it was waiting for:\n";
        for (const auto& [id, w] : s.waits)
            text += "[watchdog]   " + w.what + " (for " + std::to_string(int(seconds_since(w.since))) + " s)\n";
    }
    text += "[watchdog] the programs it started are killed and the test program ends here.\n";
    std::fflush(stdout);
    std::fputs(text.c_str(), stderr);
    std::fflush(stderr);
    for (pid_t group : s.programs) ::kill(-group, SIGKILL);
    std::_Exit(1);
}

void watch() {
    State& s = state();
    std::unique_lock lock(s.mu);
    for (;;) {
        if (!s.deadline) {
            s.changed.wait(lock);
        } else if (s.changed.wait_until(lock, *s.deadline) == std::cv_status::timeout && s.deadline &&
                   Clock::now() >= *s.deadline) {
            end_overdue_case(s);
        }
    }
}

}  // namespace

WaitingFor::WaitingFor(std::string what) {
    State& s = state();
    std::lock_guard lock(s.mu);
    id_ = s.next_wait++;
    s.waits[id_] = {std::move(what), Clock::now()};
}

WaitingFor::~WaitingFor() {
    State& s = state();
    std::lock_guard lock(s.mu);
    s.waits.erase(id_);
}

void note_started_program(pid_t group) {
    State& s = state();
    std::lock_guard lock(s.mu);
    s.programs.insert(group);
}

void forget_started_program(pid_t group) {
    State& s = state();
    std::lock_guard lock(s.mu);
    s.programs.erase(group);
}

void case_started(const std::string& name, std::chrono::seconds limit) {
    State& s = state();
    std::lock_guard lock(s.mu);
    s.running = name;
    s.started = Clock::now();
    s.limit = limit;
    s.deadline = s.started + limit;
    if (!s.thread_started) {
        std::thread(watch).detach();
        s.thread_started = true;
    }
    s.changed.notify_all();
}

void case_ended() {
    State& s = state();
    std::lock_guard lock(s.mu);
    s.deadline.reset();
    s.running.clear();
    s.changed.notify_all();
}

std::string current_case_name() {
    State& s = state();
    std::lock_guard lock(s.mu);
    return s.running;
}

}  // namespace kestan::testing
