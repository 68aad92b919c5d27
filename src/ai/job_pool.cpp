#include "ai/job_pool.hpp"

#include <system_error>
#include <thread>

namespace kestan::ai {

JobPool::JobPool(std::chrono::milliseconds idle_keep) : idle_keep_(idle_keep) {}

JobPool::~JobPool() {
    std::unique_lock g(mu_);
    stopping_ = true;
    work_cv_.notify_all();
    done_cv_.wait(g, [&] { return threads_ == 0; });
}

bool JobPool::spawn(std::function<void()> job) {
    std::unique_lock g(mu_);
    queue_.push_back(std::move(job));
    if (idle_ >= queue_.size()) {
        work_cv_.notify_one();
        return true;
    }
    try {
        std::thread([this] { worker(); }).detach();
    } catch (const std::system_error&) {
        queue_.pop_back();
        return false;
    }
    ++threads_;
    return true;
}

void JobPool::worker() {
    std::unique_lock g(mu_);
    for (;;) {
        ++idle_;
        bool got = work_cv_.wait_for(g, idle_keep_, [&] { return !queue_.empty() || stopping_; });
        --idle_;
        if (!got || queue_.empty()) break;
        auto job = std::move(queue_.front());
        queue_.pop_front();
        ++running_;
        g.unlock();
        job();
        job = nullptr;
        g.lock();
        --running_;
        done_cv_.notify_all();
    }
    --threads_;
    done_cv_.notify_all();
}

bool JobPool::wait_idle(std::chrono::milliseconds timeout) {
    std::unique_lock g(mu_);
    return done_cv_.wait_for(g, timeout, [&] { return queue_.empty() && running_ == 0; });
}

std::size_t JobPool::running() const {
    std::lock_guard g(mu_);
    return running_;
}

std::size_t JobPool::threads() const {
    std::lock_guard g(mu_);
    return threads_;
}

JobPool& job_pool() {
    // Never destroyed: a job still running at exit must not hold the exit up.
    static JobPool* pool = new JobPool();
    return *pool;
}

}  // namespace kestan::ai
