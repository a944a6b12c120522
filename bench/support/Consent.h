#pragma once
// Browsers that have connected renew their consent every two seconds, as browsers do (a server ends
// a connection whose consent lapses): a thread sends each one's ICE check until the object goes,
// which must be before the browsers.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <mutex>
#include <thread>
#include <vector>

#include "tests/webrtc/FakeBrowser.h"

namespace zvbench {

class Consent {
public:
    Consent()
        : thread_([this] {
              std::byte tid[12];
              while (!stop_) {
                  {
                      std::lock_guard lock(mutex_);
                      for (auto* b : browsers_)
                          b->sendCheck(true, tid);
                  }
                  for (int i = 0; i < 20 && !stop_; ++i)
                      std::this_thread::sleep_for(std::chrono::milliseconds(100));
              }
          })
    {
    }
    ~Consent()
    {
        stop_ = true;
        thread_.join();
    }
    Consent(const Consent&) = delete;
    Consent& operator=(const Consent&) = delete;

    void Add(rtctest::FakeBrowser* browser)
    {
        std::lock_guard lock(mutex_);
        browsers_.push_back(browser);
    }

private:
    std::mutex mutex_;
    std::vector<rtctest::FakeBrowser*> browsers_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace zvbench
