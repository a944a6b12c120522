#pragma once
// The durable webhook queue: every delivery is a row of webhook_deliveries in the integration
// database, so nothing waiting is lost by a restart or a crash (a delivery cut short while
// 'sending' is repeated at the next start: at-least-once, every attempt with the same delivery
// id). A few worker threads (lanes) send the deliveries, oldest due first, one delivery of a
// partner at a time: a partner whose receiver is slow holds one lane, never another partner's
// deliveries, and each attempt ends within its total deadline (WebhookDelivery.h). Transient
// failures are retried after 10 s, 30 s, 2 min, 10 min and 30 min; the sixth attempt is the last.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace spdlog {
class logger;
}

namespace Integration {

class WebhookDispatcher {
public:
    // Unix seconds; the system clock unless a test gives another.
    using Clock = std::function<std::int64_t()>;

    WebhookDispatcher(std::shared_ptr<spdlog::logger> system, std::shared_ptr<spdlog::logger> error,
                      Clock clock = {});
    ~WebhookDispatcher();
    WebhookDispatcher(const WebhookDispatcher&) = delete;
    WebhookDispatcher& operator=(const WebhookDispatcher&) = delete;

    // Worker threads: deliveries of this many partners are attempted at once.
    static constexpr int kLanes = 4;

    // Open, then the worker threads. False (logged) when the database or a thread is unavailable.
    bool Start(std::string db_path);
    // Keeps the path, turns rows left 'sending' into 'retry' due now and purges finished rows
    // older than 30 days; does not start the worker (Start does; tests drive ProcessNext).
    bool Open(std::string db_path);
    void Stop();
    // A subscription changed, or a delivery was queued: the worker looks for due rows now.
    void Wake();

    // Queues one event for the partner. True when it is stored (or already was) or needs no
    // delivery (no enabled subscription); false on bad input or a storage failure.
    bool Enqueue(std::int64_t client_id, std::string_view event_type, std::string_view event_key,
                 std::string_view data_json);

    // Attempts the oldest due delivery of a partner none of whose deliveries is being attempted,
    // and stores its outcome; true when one was attempted. Safe from several threads.
    bool ProcessNext();

    // Seconds until the next attempt after a transient failure of attempt `attempt` (1 to 5).
    static std::int64_t RetryDelay(int attempt);
    static constexpr int kMaxAttempts = 6;
    // "wh_" + the first 32 hex digits of SHA-256 of "<client id>\n<type>\n<key>".
    static std::string DeliveryId(std::int64_t client_id, std::string_view event_type, std::string_view event_key);
    // Unix seconds as "YYYY-MM-DDThh:mm:ssZ".
    static std::string IsoUtc(std::int64_t seconds);

private:
    void WorkerLoop();
    std::int64_t Now() const;

    std::shared_ptr<spdlog::logger> system_, error_;
    Clock clock_;
    std::string db_path_;
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<std::thread> workers_;
    bool stop_ = false;
    bool running_ = false;
    std::uint64_t wakes_ = 0;  // counts Wake calls: a waiting worker looks again when it moved
    // The partners whose delivery is being attempted (under mutex_); picking holds pick_mutex_,
    // so that two lanes never take two deliveries of one partner.
    std::set<std::int64_t> busy_;
    std::mutex pick_mutex_;
};

}  // namespace Integration
