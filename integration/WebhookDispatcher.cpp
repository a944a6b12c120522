/*
 * Stores partner events as database rows and has worker threads post them until they are delivered
 * or given up. Enqueue writes the row and calls Wake; a lane in WorkerLoop then runs ProcessNext,
 * which picks and claims a row, posts it through DeliverWebhook and stores the outcome. Open must
 * come first, since it sets the path that Enqueue and ProcessNext open their own connections with.
 * The lanes share busy_, wakes_ and stop_ under mutex_, while pick_mutex_ makes picking a row and
 * marking its partner busy one step.
 */
#include "integration/WebhookDispatcher.h"

#include <ctime>
#include <optional>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "foundation/Db.h"
#include "foundation/Digest.h"
#include "foundation/Text.h"
#include "integration/IntegrationStore.h"
#include "integration/IntegrationText.h"
#include "integration/WebhookDelivery.h"

namespace Integration {

namespace {

constexpr std::int64_t kPurgeAge = 30 * 24 * 3600;
constexpr std::size_t kMaxErrorBytes = 1000;

// Client errors mean that repeating the same request is pointless, so 404 ends the delivery at its
// first attempt. Request timeout (408), too early (425) and too many requests (429) pass with time
// and are retried, as are 5xx, redirects and status 0, where no reply was read.
bool Permanent(int status)
{
    return status >= 400 && status <= 499 && status != 408 && status != 425 && status != 429;
}

}  // namespace

WebhookDispatcher::WebhookDispatcher(std::shared_ptr<spdlog::logger> system, std::shared_ptr<spdlog::logger> error,
                                     Clock clock)
    : system_(std::move(system)), error_(std::move(error)), clock_(std::move(clock))
{
}

WebhookDispatcher::~WebhookDispatcher()
{
    Stop();
}

std::int64_t WebhookDispatcher::Now() const
{
    return clock_ ? clock_() : NowSeconds();
}

std::int64_t WebhookDispatcher::RetryDelay(int attempt)
{
    switch (attempt) {
    case 1:
        return 10;
    case 2:
        return 30;
    case 3:
        return 120;
    case 4:
        return 600;
    default:
        return 1800;
    }
}

std::string WebhookDispatcher::DeliveryId(std::int64_t client_id, std::string_view event_type,
                                          std::string_view event_key)
{
    // The newlines keep the parts apart: type "ab" with key "c" and type "a" with key "bc" would
    // otherwise hash the same text. The same event yields the same id however often it is queued.
    const std::string text = std::to_string(client_id) + "\n" + std::string(event_type) + "\n" + std::string(event_key);
    return "wh_" + Common::toHex(std::string_view(Common::Sha256(text)).substr(0, 16));
}

std::string WebhookDispatcher::IsoUtc(std::int64_t seconds)
{
    const std::time_t t = static_cast<std::time_t>(seconds);
    std::tm tm{};
    // The reentrant form is used because gmtime's result is shared between threads. tm_year counts
    // from 1900 and tm_mon from 0, hence the additions below: 86400 becomes
    // "1970-01-02T00:00:00Z".
    gmtime_r(&t, &tm);
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                       tm.tm_hour, tm.tm_min, tm.tm_sec);
}

bool WebhookDispatcher::Open(std::string db_path)
{
    // The lanes read db_path_ without a lock, so they must have ended before it changes.
    // RecoverSending below relies on this too: with a lane still posting, its row would be made
    // due again and sent twice.
    Stop();
    db_path_ = std::move(db_path);
    db::connection con(db::dbms::sqlite, db_path_);
    if (!con.is_ok()) {
        error_->error("Cannot start integration webhook dispatcher: database unavailable (db: {0})", db_path_);
        return false;
    }
    ApplyBusyTimeout(con);
    WebhookStore store(con);
    const std::int64_t now = Now();
    store.RecoverSending(now);
    store.PurgeFinished(now - kPurgeAge);
    return true;
}

bool WebhookDispatcher::Start(std::string db_path)
{
    if (!Open(std::move(db_path)))
        return false;
    {
        std::lock_guard lock(mutex_);
        // Both flags are set before the first thread exists: a lane that saw the old stop_ would
        // end at once, and Stop does nothing while running_ is false.
        stop_ = false;
        running_ = true;
    }
    try {
        for (int i = 0; i < kLanes; ++i)
            workers_.emplace_back([this] { WorkerLoop(); });
    } catch (const std::exception& e) {
        error_->error("Cannot start integration webhook dispatcher thread: {0}", e.what());
        // Some lanes may already run when creating a later one throws; Stop joins those, so a
        // failed start leaves no thread behind.
        Stop();
        return false;
    }
    system_->info("Integration webhook dispatcher started (db: {0})", db_path_);
    return true;
}

void WebhookDispatcher::Stop()
{
    {
        std::lock_guard lock(mutex_);
        if (!running_)
            return;
        stop_ = true;
    }
    // The join happens without mutex_, which the lanes need in order to see stop_ and finish. A
    // lane in the middle of an attempt completes it first, so stopping can take as long as that
    // attempt.
    cv_.notify_all();
    for (auto& worker : workers_)
        if (worker.joinable())
            worker.join();
    workers_.clear();
    std::lock_guard lock(mutex_);
    running_ = false;
}

void WebhookDispatcher::Wake()
{
    {
        std::lock_guard lock(mutex_);
        ++wakes_;
    }
    cv_.notify_all();
}

void WebhookDispatcher::WorkerLoop()
{
    for (;;) {
        std::uint64_t seen = 0;
        {
            std::lock_guard lock(mutex_);
            if (stop_)
                break;
            // The counter is read before looking for work, so a Wake during the look is not lost.
            // If seen is 7 and Enqueue raises wakes_ to 8 while ProcessNext finds nothing, the
            // wait below returns immediately.
            seen = wakes_;
        }
        try {
            if (ProcessNext())
                continue;
        } catch (const std::exception& e) {
            error_->warn("Integration webhook worker failed: {0}", e.what());
        }
        std::unique_lock lock(mutex_);
        // The two-second limit finds retries that fall due merely by time passing, for which
        // nobody calls Wake.
        cv_.wait_for(lock, std::chrono::seconds(2), [&] { return stop_ || wakes_ != seen; });
    }
    system_->info("Integration webhook dispatcher stopped");
}

bool WebhookDispatcher::Enqueue(std::int64_t client_id, std::string_view event_type, std::string_view event_key,
                                std::string_view data_json)
{
    if (client_id <= 0 || event_type.empty() || event_key.empty() || db_path_.empty())
        return false;
    // With exceptions switched off, malformed text gives a discarded value, which is not an object
    // and is refused like an array or a number.
    auto data = nlohmann::json::parse(data_json, nullptr, false);
    if (!data.is_object())
        return false;
    db::connection con(db::dbms::sqlite, db_path_);
    if (!con.is_ok())
        return false;
    ApplyBusyTimeout(con);
    WebhookStore store(con);
    if (!store.HasEnabledSubscription(client_id))
        return true;
    const std::int64_t now = Now();
    const std::string id = DeliveryId(client_id, event_type, event_key);
    const std::string payload =
        nlohmann::json{{"created_at", IsoUtc(now)}, {"data", std::move(data)}, {"id", id}, {"type", event_type}}
            .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    // A repeated event leaves inserted false and still counts as success, without a second log
    // line.
    bool inserted = false;
    std::string error;
    if (!store.InsertDelivery(id, client_id, event_type, event_key, payload, now, inserted, error)) {
        error_->warn("Cannot enqueue integration webhook (delivery_id: {0}, error: {1})", id, error);
        return false;
    }
    if (inserted)
        system_->info("Integration webhook queued (delivery_id: {0}, event: {1}, client_id: {2})", id, event_type,
                      client_id);
    Wake();
    return true;
}

bool WebhookDispatcher::ProcessNext()
{
    if (db_path_.empty())
        return false;
    db::connection con(db::dbms::sqlite, db_path_);
    if (!con.is_ok())
        return false;
    ApplyBusyTimeout(con);
    WebhookStore store(con);
    store.SyncLazily();
    std::optional<Delivery> next;
    std::string error;
    {
        std::lock_guard pick(pick_mutex_);
        std::set<std::int64_t> busy;
        {
            std::lock_guard lock(mutex_);
            // A copy is taken so that the database work below runs without mutex_. A partner freed
            // meanwhile is merely passed over this time. Where both locks are held, pick_mutex_ is
            // taken first.
            busy = busy_;
        }
        // A row that stopped waiting between the two steps (its partner's subscription was
        // switched off and the row cancelled) is left as it is; the next one due is taken instead.
        for (;;) {
            next = store.NextDue(Now(), busy);
            if (!next)
                return false;
            const auto claimed = store.Claim(*next, error);
            if (claimed == WebhookStore::Claimed::claimed)
                break;
            if (claimed == WebhookStore::Claimed::failed) {
                error_->warn("Cannot claim integration webhook delivery (delivery_id: {0}, error: {1})", next->id,
                             error);
                return false;
            }
        }
        std::lock_guard lock(mutex_);
        busy_.insert(next->client_id);
    }
    // The partner's lane is free again however this attempt ends.
    struct Release {
        WebhookDispatcher& self;
        std::int64_t client_id;
        ~Release()
        {
            {
                std::lock_guard lock(self.mutex_);
                self.busy_.erase(client_id);
                // Lanes that skipped this partner's rows as busy may be waiting; the changed
                // counter makes them look again. This runs after the outcome is stored, so the
                // partner's next delivery cannot overtake it.
                ++self.wakes_;
            }
            self.cv_.notify_all();
        }
    } release{*this, next->client_id};
    Delivery& d = *next;
    const AttemptResult result = DeliverWebhook(d, Now());
    // The clock is read again because the attempt may have taken many seconds; the retry delay
    // counts from its end. With attempts at 2 and a failure at 1000, the row is due at 1030.
    const std::int64_t now = Now();
    if (result.status >= 200 && result.status <= 299) {
        if (!store.MarkDelivered(d.id, result.status, now, error)) {
            error_->error("Cannot persist successful integration webhook delivery (delivery_id: {0}, error: {1})",
                          d.id, error);
            return false;
        }
        system_->info("Integration webhook delivered (delivery_id: {0}, event: {1}, client_id: {2}, status: {3}, "
                      "attempts: {4})",
                      d.id, d.event_type, d.client_id, result.status, d.attempts);
        return true;
    }
    const bool final = Permanent(result.status) || d.attempts >= kMaxAttempts;
    const std::string text = result.error.substr(0, kMaxErrorBytes);
    if (!store.MarkFailed(d.id, final, now + RetryDelay(d.attempts), result.status, text, error)) {
        error_->error("Cannot persist failed integration webhook delivery (delivery_id: {0}, error: {1})", d.id,
                      error);
        return false;
    }
    error_->warn("Integration webhook delivery failed (delivery_id: {0}, event: {1}, client_id: {2}, status: {3}, "
                 "attempts: {4}, final: {5}, error: {6})",
                 d.id, d.event_type, d.client_id, result.status, d.attempts, final ? "Y" : "N",
                 text.empty() ? std::string("-") : text);
    return true;
}

}  // namespace Integration
