#pragma once
// One thread that runs the tasks posted to it one after the other, in the order posted, so a
// caller on the GTK main thread never waits for them. Dropping it runs what is still queued,
// then ends the thread.
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace kestan::shell {

class SerialWorker {
public:
    explicit SerialWorker(const std::string& thread_name);
    ~SerialWorker();
    SerialWorker(const SerialWorker&) = delete;
    SerialWorker& operator=(const SerialWorker&) = delete;

    void post(std::function<void()> task);

private:
    void run();

    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> queue_;
    bool quit_ = false;
    std::thread thread_;
};

}  // namespace kestan::shell
