#include "foundation/WorkerPool.h"

#include <cerrno>
#include <cstring>
#include <exception>

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <spdlog/spdlog.h>

#include "foundation/Log.h"
#include "foundation/SpinPause.h"

namespace Common {

WorkerPool::WorkerPool(int threads, std::size_t queue_limit, int niceness) : limit_(queue_limit)
{
    if (threads < 1)
        threads = 1;
    threads_.reserve(static_cast<std::size_t>(threads));
    for (int i = 0; i < threads; ++i)
        threads_.emplace_back([this, niceness] { work(niceness); });
}

WorkerPool::~WorkerPool()
{
    stop();
}

bool WorkerPool::push(std::unique_ptr<job>& j)
{
    bool wake = false;
    {
        std::lock_guard lock(mutex_);
        if (stopped_ || queue_.size() >= limit_)
            return false;
        queue_.push_back(std::move(j));
        queued_.store(queue_.size(), std::memory_order_release);
        // A watching thread takes the first job waiting; a sleeping one is woken for any other.
        wake = queue_.size() > (watching_ ? 1u : 0u);
    }
    if (wake)
        ready_.notify_one();
    return true;
}

void WorkerPool::watch_queue(std::unique_lock<std::mutex>& lock)
{
    if (watching_)
        return;
    watching_ = true;
    lock.unlock();
    const auto until = std::chrono::steady_clock::now() + kWatch;
    while (queued_.load(std::memory_order_acquire) == 0 && !stopped_.load(std::memory_order_relaxed) &&
           std::chrono::steady_clock::now() < until)
        Common::SpinPause();
    lock.lock();
    // Cleared under the lock: a job queued from now on sees no watcher and wakes a thread, and one
    // queued before is in the queue for this thread to find.
    watching_ = false;
}

void WorkerPool::stop()
{
    std::deque<std::unique_ptr<job>> dropped;
    {
        std::lock_guard lock(mutex_);
        if (stopped_ && threads_.empty())
            return;
        stopped_ = true;
    }
    ready_.notify_all();
    for (auto& t : threads_)
        t.join();
    threads_.clear();
    {
        std::lock_guard lock(mutex_);
        dropped.swap(queue_);
        queued_.store(0, std::memory_order_release);
    }
    // Destroyed outside the lock: a job may own objects whose destructors post more work.
}

void WorkerPool::work(int niceness)
{
    // Linux keeps a nice value per thread.
    if (niceness > 0 && ::setpriority(PRIO_PROCESS, static_cast<id_t>(::syscall(SYS_gettid)), niceness) != 0)
        Common::ErrorLog()->warn("WorkerPool :: niceness {} not set: {}", niceness, std::strerror(errno));
    for (;;) {
        std::unique_ptr<job> next;
        {
            std::unique_lock lock(mutex_);
            if (!stopped_ && queue_.empty())
                watch_queue(lock);
            ready_.wait(lock, [this] { return stopped_ || !queue_.empty(); });
            if (stopped_)
                return;
            next = std::move(queue_.front());
            queue_.pop_front();
            queued_.store(queue_.size(), std::memory_order_release);
        }
        try {
            next->run();
        } catch (const std::exception& e) {
            Common::ErrorLog()->error("WorkerPool :: job failed: {}", e.what());
        } catch (...) {
            Common::ErrorLog()->error("WorkerPool :: job failed with an unknown exception");
        }
    }
}

}  // namespace Common
