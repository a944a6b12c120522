#pragma once
// An Asio I/O context run by a few threads of its own, for the front end and its peers on
// loopback (header only: its users link Boost's Asio already).
#include <pthread.h>
#include <time.h>

#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

namespace zvtest {

class IoThreads {
public:
    explicit IoThreads(int n) : ioc_(n), guard_(boost::asio::make_work_guard(ioc_))
    {
        for (int i = 0; i < n; ++i)
            threads_.emplace_back([this] { ioc_.run(); });
    }
    ~IoThreads() { Stop(); }
    IoThreads(const IoThreads&) = delete;
    IoThreads& operator=(const IoThreads&) = delete;

    // Ends the threads; the handlers still waiting never run, and the context (with what it owns)
    // lives on until destruction.
    void Stop()
    {
        guard_.reset();
        ioc_.stop();
        for (auto& t : threads_)
            t.join();
        threads_.clear();
    }
    boost::asio::io_context& ioc() { return ioc_; }

    // CPU time the threads have used so far, in seconds.
    double CpuSeconds()
    {
        double total = 0;
        for (auto& t : threads_) {
            clockid_t clock;
            timespec ts{};
            if (pthread_getcpuclockid(t.native_handle(), &clock) == 0 && clock_gettime(clock, &ts) == 0)
                total += static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
        }
        return total;
    }

private:
    boost::asio::io_context ioc_;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_;
    std::vector<std::thread> threads_;
};

}  // namespace zvtest
