#pragma once
// The pool for blocking work, in two lanes: long work (session merges, speaker identification)
// and short file reads (the media route). A merge can hold its thread for minutes; with its own
// threads a page waiting for audio never queues behind a few of them. Nobody waits for a job
// here: a job that has an answer to give hands it on itself (the server posts it back to the
// connection), so no I/O thread is ever held while blocking work runs.
#include <cstddef>
#include <functional>
#include <utility>

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

namespace kestan::api {

// Long: merges, identification. Read: file reads of the media route. Short: request handlers
// that may wait (on a locked database, on a probe of each fragment) while a page waits for
// their answer.
enum class Lane { Long, Read, Short };

class BlockingPool {
public:
    explicit BlockingPool(std::size_t long_threads, std::size_t read_threads = 2, std::size_t short_threads = 4)
        : long_(long_threads == 0 ? 1 : long_threads),
          read_(read_threads == 0 ? 1 : read_threads),
          short_(short_threads == 0 ? 1 : short_threads) {}
    BlockingPool(const BlockingPool&) = delete;
    BlockingPool& operator=(const BlockingPool&) = delete;
    // Finishes the queued jobs, then joins.
    ~BlockingPool() { join(); }

    // Fire and forget on the long lane.
    void spawn(std::function<void()> job) { post(Lane::Long, std::move(job)); }

    template <class F>
    void post(Lane lane, F&& job) {
        boost::asio::post(lane == Lane::Read ? read_ : lane == Lane::Short ? short_ : long_, std::forward<F>(job));
    }

    void join() {
        long_.join();
        read_.join();
        short_.join();
    }

private:
    boost::asio::thread_pool long_;
    boost::asio::thread_pool read_;
    boost::asio::thread_pool short_;
};

}  // namespace kestan::api
