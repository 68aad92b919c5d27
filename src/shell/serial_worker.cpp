#include "shell/serial_worker.hpp"

#include <pthread.h>

namespace kestan::shell {

SerialWorker::SerialWorker(const std::string& thread_name) : thread_([this] { run(); }) {
    // The kernel keeps 15 characters of a thread's name.
    pthread_setname_np(thread_.native_handle(), thread_name.substr(0, 15).c_str());
}

SerialWorker::~SerialWorker() {
    {
        std::lock_guard g(mu_);
        quit_ = true;
    }
    cv_.notify_all();
    thread_.join();
}

void SerialWorker::post(std::function<void()> task) {
    {
        std::lock_guard g(mu_);
        queue_.push_back(std::move(task));
    }
    cv_.notify_one();
}

void SerialWorker::run() {
    std::unique_lock lk(mu_);
    for (;;) {
        cv_.wait(lk, [&] { return quit_ || !queue_.empty(); });
        if (queue_.empty()) return;
        auto task = std::move(queue_.front());
        queue_.pop_front();
        lk.unlock();
        task();
        lk.lock();
    }
}

}  // namespace kestan::shell
