#pragma once
// The pool for blocking work: session merges, AI jobs, whole-file reads. Routes hand a job
// over and either let it go or wait for its future.
#include <cstddef>
#include <functional>
#include <future>
#include <memory>
#include <type_traits>

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

namespace kestan::api {

class BlockingPool {
public:
    explicit BlockingPool(std::size_t threads) : pool_(threads == 0 ? 1 : threads) {}
    BlockingPool(const BlockingPool&) = delete;
    BlockingPool& operator=(const BlockingPool&) = delete;
    // Finishes the queued jobs, then joins.
    ~BlockingPool() { pool_.join(); }

    // Fire and forget; nobody looks at the result.
    void spawn(std::function<void()> job) { boost::asio::post(pool_, std::move(job)); }

    // A job whose caller waits for it.
    template <class F>
    auto submit(F f) -> std::future<std::invoke_result_t<F>> {
        auto task = std::make_shared<std::packaged_task<std::invoke_result_t<F>()>>(std::move(f));
        auto fut = task->get_future();
        boost::asio::post(pool_, [task] { (*task)(); });
        return fut;
    }

    void join() { pool_.join(); }

private:
    boost::asio::thread_pool pool_;
};

}  // namespace kestan::api
