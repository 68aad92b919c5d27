#pragma once
// Threads for the AI jobs: one per running job, grown on demand and kept apart from the
// pool of short blocking reads, since a job may hold its thread for an hour. An idle thread
// waits a while for the next job before it ends.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

namespace kestan::ai {

class JobPool {
public:
    explicit JobPool(std::chrono::milliseconds idle_keep = std::chrono::seconds(60));
    // Waits for every queued and running job (the process-wide pool is never destroyed).
    ~JobPool();
    JobPool(const JobPool&) = delete;
    JobPool& operator=(const JobPool&) = delete;

    // Hands the job to an idle thread or a new one; false when no thread could be started
    // (the job is then dropped).
    bool spawn(std::function<void()> job);

    // True once no job is queued or running; false when the time-out passes first.
    bool wait_idle(std::chrono::milliseconds timeout);

    std::size_t running() const;
    std::size_t threads() const;

private:
    void worker();

    const std::chrono::milliseconds idle_keep_;
    mutable std::mutex mu_;
    std::condition_variable work_cv_;
    std::condition_variable done_cv_;
    std::deque<std::function<void()>> queue_;
    std::size_t threads_ = 0;
    std::size_t idle_ = 0;
    std::size_t running_ = 0;
    bool stopping_ = false;
};

// The pool the job routes hand their jobs to. Its threads are detached, so an exit never
// waits for a job.
JobPool& job_pool();

}  // namespace kestan::ai
