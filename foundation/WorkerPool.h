#pragma once
// A bounded pool of threads for blocking work (password hashes, single-sign-on steps, database
// and file work), so that the network threads only move bytes and dispatch. A job that finds the
// queue full is refused at once: the caller answers "busy" instead of waiting.
//
// A thread that finds the queue empty after a job watches it for a few microseconds before it
// sleeps (one thread at a time), and a job that such a thread will take wakes no other: under a
// steady stream of jobs most of them are taken without a sleep and a wake-up of a thread.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace Common {

class WorkerPool {
public:
    // `threads` (at least 1) run the jobs; at most `queue_limit` jobs wait for a thread. A
    // positive `niceness` lowers the threads' scheduling priority (as nice(1) does), so that
    // long computations give way to the network threads when the CPUs are busy.
    WorkerPool(int threads, std::size_t queue_limit, int niceness = 0);
    ~WorkerPool();
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    // A job as the pool keeps it, for a line that queues work in front of the pool and makes its own.
    struct job {
        virtual ~job() = default;
        virtual void run() = 0;
    };

    // Queues the callable (move-only callables allowed); false, with the callable dropped, when the
    // queue is full or the pool has stopped. A job that throws is logged; the thread goes on.
    template <class F>
    bool try_post(F&& f)
    {
        struct holder final : job {
            std::decay_t<F> fn;
            explicit holder(F&& f) : fn(std::forward<F>(f)) {}
            void run() override { fn(); }
        };
        std::unique_ptr<job> j = std::make_unique<holder>(std::forward<F>(f));
        return push(j);
    }

    // Queues a job made by the caller, as try_post does; one refused is left to the caller.
    bool post(std::unique_ptr<job>& j) { return push(j); }

    // Ends the threads after the jobs they are running; jobs still waiting are dropped unrun.
    void stop();

    int threads() const { return static_cast<int>(threads_.size()); }
    std::size_t queue_limit() const { return limit_; }

private:
    // Takes the job when it queues it; leaves it to the caller otherwise.
    bool push(std::unique_ptr<job>& j);
    void work(int niceness);
    // Watches the queue, unlocked, unless another thread does.
    void watch_queue(std::unique_lock<std::mutex>& lock);

    // How long a thread that has run out of jobs watches the queue before it sleeps.
    static constexpr std::chrono::microseconds kWatch{50};

    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<std::unique_ptr<job>> queue_;
    std::size_t limit_;
    // Set under mutex_; read without it by the watching thread too.
    std::atomic<bool> stopped_{false};
    // Guarded by mutex_: a thread watches the queue (it takes the next job without a wake-up).
    bool watching_ = false;
    // Jobs queued, as seen by the watching thread without the lock.
    std::atomic<std::size_t> queued_{0};
    std::vector<std::thread> threads_;
};

}  // namespace Common
