/*
 * Delivers web push notifications to a user's subscribed endpoints on a small pool of worker
 * threads. SendToClientAsync copies the settings into a job and files it under its user in users_,
 * while ready_ lists the users whose turn may come; WorkerLoop takes one job per turn, and
 * ProcessJob loads the subscriptions and sends to them one after another. SendToSubscription
 * encrypts, signs, connects and posts, and its verdict decides whether the subscription is
 * deleted. A failed send is not repeated; connection failures feed a back-off map that later sends
 * consult. Queue, settings and back-off have a mutex each, never held together nor during network
 * or database work.
 */
#include "notify/PushNotificationSender.h"

#include <algorithm>
#include <ctime>

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "foundation/Db.h"
#include "hub/stores/PushSubscriptionStore.h"
#include "notify/Connection.h"
#include "notify/HttpReply.h"
#include "notify/WebPushCrypto.h"

namespace Processor {

namespace {

using namespace std::chrono_literals;

constexpr auto kStepTimeout = 10s;
// Covers the network steps of one subscription together, where kStepTimeout is the limit of a
// single step.
constexpr auto kSubscriptionDeadline = 15s;
// Counts for a user's subscriptions together: two that stall for their full 15 s use it up, and
// the remaining ones are left out of this job.
constexpr auto kJobDeadline = 30s;
constexpr int kWorkers = 4;
constexpr auto kFirstBackoff = 30s;
constexpr auto kLongestBackoff = 1h;
// Back-off entries kept at most; past it the ones whose time is over go first.
constexpr std::size_t kMaxBackoffEntries = 10000;
// One read of at most this size is made of the reply; only its status line is used.
constexpr std::size_t kMaxReply = 4096;

const char* YesNo(bool b)
{
    return b ? "Y" : "N";
}

// For log lines. An endpoint that does not parse is replaced by a fixed text and not quoted,
// because its path may be the subscription's secret.
std::string EndpointHost(const std::string& endpoint)
{
    WebPush::EndpointUrl url;
    return WebPush::ParseEndpointUrl(endpoint, url) ? url.host : "<bad-url>";
}

}  // namespace

PushNotificationSender::PushNotificationSender(std::shared_ptr<spdlog::logger> system,
                                               std::shared_ptr<spdlog::logger> error)
    : system_(std::move(system)), error_(std::move(error))
{
    // The threads use this object at once, so they start in the body, after the members have been
    // constructed.
    for (int i = 0; i < kWorkers; ++i)
        workers_.emplace_back([this] { WorkerLoop(); });
}

PushNotificationSender::~PushNotificationSender()
{
    {
        // Waiting jobs are thrown away, while a job already being sent runs to its end before join
        // returns. stop_ is set under the mutex so that a worker that has just tested the wait
        // condition cannot miss the wake-up.
        std::lock_guard lock(queue_mutex_);
        stop_ = true;
        users_.clear();
        ready_.clear();
        queued_ = 0;
    }
    queue_cv_.notify_all();
    for (auto& worker : workers_)
        worker.join();
}

void PushNotificationSender::Configure(const Common::ServerConfig::Push& settings)
{
    std::lock_guard lock(settings_mutex_);
    enabled_ = settings.enabled;
    ttl_ = settings.ttl;
    // Settings without a subject keep the one set before; the other fields are overwritten.
    subject_ = settings.subject.value_or(subject_);
    vapid_private_key_ = settings.vapid_private_key;
    vapid_public_key_ = settings.vapid_public_key;
    // Keeps the later cast to an unsigned size valid and leaves room for at least one job: 0 or a
    // negative number becomes 1.
    max_queue_size_ = std::clamp(settings.max_queue_size, 1, 100000);
    // Nothing can be signed without the private key, so new jobs are refused from here on. Jobs
    // already queued carry their own copy of the settings and are still sent.
    if (enabled_ && vapid_private_key_.empty()) {
        enabled_ = false;
        error_->warn("PushNotificationSender disabled: ZV_PUSH_VAPID_PRIVATE_KEY is empty");
    }
    system_->info("PushNotificationSender configured (enabled: {0}, ttl: {1}, subject: {2}, max_queue_size: {3})",
                  YesNo(enabled_), ttl_, subject_, max_queue_size_);
}

bool PushNotificationSender::Enabled() const
{
    std::lock_guard lock(settings_mutex_);
    return enabled_;
}

std::uint64_t PushNotificationSender::Dropped() const
{
    std::lock_guard lock(queue_mutex_);
    return dropped_;
}

bool PushNotificationSender::HasSubscriptions(const std::string& main_db_path, std::int64_t client_id) const
{
    // False also stands for a disabled sender or an unreadable database, so it does not prove that
    // the user has no subscriptions. The database is read on the calling thread.
    if (client_id <= 0 || !Enabled())
        return false;
    std::vector<Subscription> subscriptions;
    return LoadSubscriptions(main_db_path, client_id, subscriptions) && !subscriptions.empty();
}

std::string PushNotificationSender::BuildPayload(std::int64_t client_id, std::string title, std::string body,
                                                 std::string url, std::string type, const nlohmann::json& extra)
{
    nlohmann::json payload = {{"title", std::move(title)},
                              {"body", std::move(body)},
                              {"url", std::move(url)},
                              {"type", std::move(type)},
                              {"client_id", client_id}};
    // The extra members are written last and win over the standard ones: an extra "url" replaces
    // the url argument. Anything but an object, null included, is ignored.
    if (extra.is_object())
        for (const auto& [name, value] : extra.items())
            payload[name] = value;
    // Invalid UTF-8 in a title or body is replaced by U+FFFD; the default handler would throw and
    // lose the notification.
    return payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void PushNotificationSender::SendToClientAsync(const std::string& main_db_path, std::int64_t client_id,
                                               std::string title, std::string body, std::string url,
                                               std::string type, const nlohmann::json& extra)
{
    if (client_id <= 0)
        return;
    PushJob job;
    std::size_t bound = 0;
    {
        // Settings are copied under their own lock, which is released before the queue lock is
        // taken. A Configure that comes later does not change this job.
        std::lock_guard lock(settings_mutex_);
        if (!enabled_)
            return;
        job.config = {ttl_, subject_, vapid_private_key_, vapid_public_key_};
        bound = static_cast<std::size_t>(max_queue_size_);
    }
    job.db_path = main_db_path;
    job.client_id = client_id;
    // Built before the queue lock is taken, so the JSON work does not hold up the workers.
    job.payload =
        BuildPayload(client_id, std::move(title), std::move(body), std::move(url), std::move(type), extra);

    // Carries the drop count out of the locked block, so that the warning is written after the
    // lock is released.
    std::uint64_t dropped_now = 0;
    {
        std::lock_guard lock(queue_mutex_);
        if (stop_)
            return;
        // The bound covers the waiting jobs of all users together; a job a worker has taken no
        // longer counts. At most one job is dropped per call, so after max_queue_size is lowered
        // from 300 to 256, a queue of 300 stays at 300 until the workers drain it.
        if (queued_ >= bound) {
            // The user who queued the most gives up his oldest job: one user's flood never
            // pushes out another's notifications.
            auto flooder = users_.end();
            // Only a strictly longer queue replaces the candidate, so on a tie the user met first
            // gives way. With 5 jobs for one user and 2 for another, the first loses his oldest.
            // It may also be the user the new job is for.
            for (auto it = users_.begin(); it != users_.end(); ++it)
                if (!it->second.jobs.empty() &&
                    (flooder == users_.end() || it->second.jobs.size() > flooder->second.jobs.size()))
                    flooder = it;
            if (flooder != users_.end()) {
                flooder->second.jobs.pop_front();
                --queued_;
                dropped_now = ++dropped_;
                // ready_ holds exactly the users that have jobs and are not busy. This user has
                // just lost his last job, so he must leave it, or a worker would take the front of
                // an empty queue. The rule also guarantees that find succeeds. A busy user is not
                // in ready_, and his entry must stay for the worker that will look for it.
                if (flooder->second.jobs.empty() && !flooder->second.busy) {
                    ready_.erase(std::find(ready_.begin(), ready_.end(), flooder->first));
                    users_.erase(flooder);
                }
            }
        }
        // Looked up only after the drop above, which may have erased this very user's entry.
        UserJobs& user = users_[client_id];
        // Tested before the push: a user with waiting jobs is in ready_ already, and a busy one is
        // put back by his worker. A second entry would let two workers serve the same user at
        // once.
        if (user.jobs.empty() && !user.busy)
            ready_.push_back(client_id);
        user.jobs.push_back(std::move(job));
        ++queued_;
    }
    // Warns at the first drop and then at 100, 200 and so on, so a flood does not fill the log as
    // well.
    if (dropped_now == 1 || (dropped_now != 0 && dropped_now % 100 == 0))
        error_->warn("PushNotificationSender queue full, oldest jobs dropped (total_dropped: {0}, "
                     "max_queue_size: {1})",
                     dropped_now, bound);
    // If the user is busy, ready_ may be empty and the woken worker goes back to sleep; the job is
    // picked up when the current one ends.
    queue_cv_.notify_one();
}

void PushNotificationSender::WorkerLoop()
{
    for (;;) {
        PushJob job;
        std::int64_t client_id = 0;
        {
            std::unique_lock lock(queue_mutex_);
            queue_cv_.wait(lock, [this] { return stop_ || !ready_.empty(); });
            // Stopping comes before remaining work, as the destructor has emptied the queue.
            if (stop_)
                return;
            client_id = ready_.front();
            ready_.pop_front();
            // The entry exists and has a job, because the id came from ready_. The reference is
            // used under the lock only.
            UserJobs& user = users_[client_id];
            job = std::move(user.jobs.front());
            user.jobs.pop_front();
            // Keeps a second worker away from this user, so his jobs run one at a time and in the
            // order they were queued.
            user.busy = true;
            --queued_;
        }
        // An exception that left the thread function would end the process. After a failure the
        // code below still clears the busy mark; otherwise the user's later jobs would wait
        // forever.
        try {
            ProcessJob(job);
        } catch (const std::exception& e) {
            error_->warn("PushNotificationSender async task failed (client_id: {0}, error: {1})", job.client_id,
                         e.what());
        } catch (...) {
            error_->warn("PushNotificationSender async task failed (client_id: {0}, unknown error)", job.client_id);
        }
        bool more = false;
        {
            std::lock_guard lock(queue_mutex_);
            // Comes before the lookup, since the destructor has cleared users_ by then.
            if (stop_)
                return;
            const auto it = users_.find(client_id);
            if (it == users_.end())
                continue;
            it->second.busy = false;
            // The user's next job waits for every other user with jobs to have had one turn.
            if (it->second.jobs.empty()) {
                users_.erase(it);
            } else {
                ready_.push_back(client_id);
                more = true;
            }
        }
        if (more)
            queue_cv_.notify_one();
    }
}

void PushNotificationSender::ProcessJob(const PushJob& job)
{
    // Read when the job runs, not when it was queued, so changes to the subscriptions made in
    // between are respected.
    std::vector<Subscription> subscriptions;
    if (!LoadSubscriptions(job.db_path, job.client_id, subscriptions))
        return;
    if (subscriptions.empty()) {
        system_->info("PushNotificationSender no subscriptions (client_id: {0})", job.client_id);
        return;
    }
    std::string hosts;
    for (const auto& s : subscriptions)
        hosts += (hosts.empty() ? "" : ",") + EndpointHost(s.endpoint);
    system_->info("PushNotificationSender sending (client_id: {0}, subscriptions: {1}, endpoint_hosts: {2})",
                  job.client_id, subscriptions.size(), hosts);
    // Starts after the database read, so time spent in the queue or on loading does not count.
    const auto job_until = Clock::now() + kJobDeadline;
    for (const auto& s : subscriptions) {
        if (Clock::now() >= job_until) {
            error_->warn("PushNotificationSender job deadline passed, subscriptions left out (client_id: {0})",
                         job.client_id);
            break;
        }
        switch (SendToSubscription(s, job.payload, job.config, job_until)) {
        case SendResult::failed:
            error_->warn("PushNotificationSender send failed (client_id: {0}, endpoint_host: {1})", job.client_id,
                         EndpointHost(s.endpoint));
            break;
        // Removed so that later jobs do not try it again. If the removal fails, DeleteSubscription
        // has logged it and the next job will meet the same answer.
        case SendResult::gone:
            if (DeleteSubscription(job.db_path, job.client_id, s.endpoint))
                system_->info("PushNotificationSender expired subscription removed (client_id: {0}, endpoint_host: {1})",
                              job.client_id, EndpointHost(s.endpoint));
            break;
        case SendResult::sent:
            break;
        }
    }
}

bool PushNotificationSender::EncryptPayload(const Subscription& subscription, const std::string& payload,
                                            EncryptedPayload& out) const
{
    return WebPush::EncryptPayload(subscription.p256dh, subscription.auth, payload, out);
}

std::string PushNotificationSender::BuildVapidAuthorization(const std::string& endpoint, const SendConfig& config,
                                                            std::string* public_key) const
{
    WebPush::EndpointUrl url;
    if (!WebPush::ParseEndpointUrl(endpoint, url))
        return {};
    const std::string subject = WebPush::VapidSubject(config.subject, kDefaultSubject);
    const std::int64_t now = std::time(nullptr);
    const auto vapid =
        WebPush::BuildVapid(url.origin, config.vapid_private_key, config.vapid_public_key, subject, now);
    // An empty public key is how BuildVapid's failure shows; it becomes an empty authorization for
    // the caller.
    if (vapid.public_key.empty())
        return {};
    // Not fatal: the token is sent with the derived key, which public_key receives below and which
    // goes into the request's Crypto-Key header.
    if (vapid.key_mismatch)
        error_->warn("PushNotificationSender VAPID public/private key mismatch; using public key derived from "
                     "private key for JWT");
    // The exp shown is computed here from now; it is not read back from the token.
    system_->info("PushNotificationSender VAPID claims (endpoint_host: {0}, aud: {1}, exp: {2}, sub: {3})", url.host,
                  url.origin, now + 3600, subject);
    if (public_key)
        *public_key = vapid.public_key;
    return vapid.authorization;
}

PushNotificationSender::SendResult PushNotificationSender::SendToSubscription(const Subscription& subscription,
                                                                              const std::string& payload,
                                                                              const SendConfig& config,
                                                                              Clock::time_point until)
{
    const auto id = subscription.client_id;
    WebPush::EndpointUrl url;
    // The endpoint comes from a stored row, so the https rule of EndpointAllowed is applied again
    // before anything is sent.
    if (!WebPush::ParseEndpointUrl(subscription.endpoint, url) || url.scheme != "https") {
        error_->warn("PushNotificationSender invalid endpoint URL (client_id: {0})", id);
        return SendResult::failed;
    }
    const std::string& host = url.host;
    const auto stage = [&](const char* name) {
        system_->info("PushNotificationSender stage {0} (client_id: {1}, endpoint_host: {2})", name, id, host);
    };
    stage("start");
    EncryptedPayload body;
    if (!EncryptPayload(subscription, payload, body)) {
        error_->warn("PushNotificationSender encrypt failed (client_id: {0}, endpoint_host: {1})", id, host);
        return SendResult::failed;
    }
    system_->info("PushNotificationSender stage encrypted (client_id: {0}, endpoint_host: {1}, bytes: {2})", id,
                  host, body.size());
    std::string public_key;
    const std::string authorization = BuildVapidAuthorization(subscription.endpoint, config, &public_key);
    if (authorization.empty()) {
        error_->warn("PushNotificationSender VAPID authorization failed (client_id: {0}, endpoint_host: {1})", id,
                     host);
        return SendResult::failed;
    }

    // The prefixes keep host names and addresses apart in the one back-off map.
    const std::string name_key = "name " + host + ":" + url.port;
    // Tested before the lookup, so a service that is down costs no network time. Skipping does not
    // call Failed, so the wait is not extended by jobs that arrive during it.
    if (BackingOff(name_key)) {
        error_->warn("PushNotificationSender skipped, the service failed lately (client_id: {0}, endpoint_host: {1})",
                     id, host);
        return SendResult::failed;
    }
    try {
        // The smaller limit applies: with 30 s of the job left a subscription gets 15 s, but after
        // two that took 12 s each only 6 s remain.
        Transport::Connection conn(kStepTimeout);
        // Every step ends by the subscription's deadline, and by the job's.
        conn.ExpiresAfter(std::chrono::duration_cast<std::chrono::milliseconds>(
            std::min(until - Clock::now(), Clock::duration(kSubscriptionDeadline))));
        // The certificate must carry the host name (or address) of the endpoint.
        std::string name = host;
        // An IPv6 host is bracketed in the URL but not in a certificate.
        if (name.size() > 2 && name.front() == '[')
            name = name.substr(1, name.size() - 2);
        // Prepared before any network step. A failure here is a local one and is not held against
        // the service.
        if (conn.PrepareTls({name, true, "http/1.1"}) != Transport::TlsSetupFailure::none)
            return SendResult::failed;
        stage("resolve");
        if (auto ec = conn.Resolve(host, url.port, Transport::TargetRule::PublicOnly)) {
            error_->warn("PushNotificationSender resolve error (client_id: {0}, endpoint_host: {1}, error: {2})", id,
                         host, ec.message());
            // A forbidden address is a verdict of this program, not an outage, so it starts no
            // back-off.
            if (ec != Transport::OutboundError::target_not_allowed)
                Failed(name_key);
            return SendResult::failed;
        }
        stage("connect");
        if (auto ec = conn.Connect()) {
            error_->warn("PushNotificationSender connect error (client_id: {0}, endpoint_host: {1}, error: {2})", id,
                         host, ec.message());
            // No remote address has been established yet, so only the name is marked.
            Failed(name_key);
            return SendResult::failed;
        }
        // Several host names can lead to one server, so the address has its own back-off. It is
        // known only once the connection stands.
        const std::string address_key = "address " + conn.RemoteEndpoint();
        if (BackingOff(address_key)) {
            error_->warn("PushNotificationSender skipped, the service failed lately (client_id: {0}, endpoint_host: "
                         "{1})",
                         id, host);
            return SendResult::failed;
        }
        stage("handshake");
        if (auto ec = conn.Handshake()) {
            error_->warn("PushNotificationSender TLS handshake error (client_id: {0}, endpoint_host: {1}, error: {2})",
                         id, host, ec.message());
            Failed(name_key);
            Failed(address_key);
            return SendResult::failed;
        }
        // Cleared as soon as the handshake succeeds: the back-off measures whether the service can
        // be reached. Later write or read errors, or a status such as 503, do not start one.
        Succeeded(name_key);
        Succeeded(address_key);
        // Content-Length counts the encrypted body, not the payload. With Connection: close each
        // connection carries a single request.
        std::string request = "POST " + url.path + " HTTP/1.1\r\nHost: " + host +
                              "\r\nUser-Agent: Zentrovia-Push/1.0\r\nTTL: " + std::to_string(config.ttl) +
                              "\r\nContent-Type: application/octet-stream\r\nContent-Encoding: aes128gcm"
                              "\r\nAuthorization: " + authorization + "\r\nCrypto-Key: p256ecdsa=" + public_key +
                              "\r\nConnection: close\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
        request += body;
        stage("write");
        if (auto ec = conn.Write(request)) {
            // The endpoint's path names the subscription and is its secret: the host only.
            error_->warn("PushNotificationSender HTTP write error (client_id: {0}, endpoint_host: {1}, bytes: {2}, "
                         "error: {3})",
                         id, host, body.size(), ec.message());
            return SendResult::failed;
        }
        system_->info("PushNotificationSender stage written (client_id: {0}, endpoint_host: {1}, bytes: {2})", id,
                      host, body.size());
        stage("read");
        std::string reply(kMaxReply, '\0');
        std::size_t received = 0;
        const auto ec = conn.ReadSome(reply.data(), reply.size(), received);
        // A peer that closes the stream, even without a proper TLS goodbye, may have delivered its
        // status line already, so these two endings are no errors here. Whether anything arrived
        // is tested next.
        if (ec && !Transport::IsEndOfStream(ec) && !Transport::IsTlsTruncated(ec)) {
            error_->warn("PushNotificationSender HTTP read error (client_id: {0}, endpoint_host: {1}, error: {2})", id,
                         host, ec.message());
            return SendResult::failed;
        }
        if (received == 0) {
            error_->warn("PushNotificationSender HTTP empty response (client_id: {0}, endpoint_host: {1}, error: {2})",
                         id, host, ec ? ec.message() : std::string("none"));
            return SendResult::failed;
        }
        reply.resize(received);
        // Without a line end find returns npos and the whole reply is taken. The cut at 256 bytes
        // bounds what a server can put into the log.
        const std::string first_line = reply.substr(0, reply.find("\r\n")).substr(0, 256);
        const int status = Transport::ReplyStatus(first_line);
        if (status <= 0) {
            error_->warn("PushNotificationSender HTTP response parse failed (client_id: {0}, endpoint_host: {1}, "
                         "first_line: {2})",
                         id, host, first_line);
            return SendResult::failed;
        }
        // The status is known by now, so a failed shutdown is logged but does not change the
        // verdict.
        if (const auto shutdown = conn.ShutdownTls(); shutdown && !Transport::IsTlsTruncated(shutdown))
            error_->warn("PushNotificationSender TLS shutdown error (endpoint_host: {0}, error: {1})", host,
                         shutdown.message());
        if (status >= 200 && status <= 299) {
            system_->info("PushNotificationSender HTTP response (status: {0}, endpoint_host: {1})", status, host);
            return SendResult::sent;
        }
        error_->warn("PushNotificationSender HTTP response (status: {0}, endpoint_host: {1}, first_line: {2})", status,
                     host, first_line);
        // 404 and 410 tell that the push service no longer knows the subscription, and the caller
        // deletes it. Other statuses, such as 429 or 500, leave it in place.
        return status == 404 || status == 410 ? SendResult::gone : SendResult::failed;
    } catch (const std::exception& e) {
        error_->warn("PushNotificationSender HTTP error: {0}", e.what());
        return SendResult::failed;
    }
}

bool PushNotificationSender::BackingOff(const std::string& key)
{
    std::lock_guard lock(backoff_mutex_);
    const auto it = backoff_.find(key);
    // An entry whose time is over no longer blocks but stays in the map, so its failure count goes
    // on if the next attempt fails too.
    return it != backoff_.end() && Clock::now() < it->second.until;
}

void PushNotificationSender::Failed(const std::string& key)
{
    const auto now = Clock::now();
    std::lock_guard lock(backoff_mutex_);
    // Only a key not yet in the map can trigger the clean-up; known ones are updated even when it
    // is full. If no entry has run out, the new failure is not recorded and that service is simply
    // tried again next time.
    if (backoff_.size() >= kMaxBackoffEntries && !backoff_.count(key)) {
        for (auto it = backoff_.begin(); it != backoff_.end();)
            it = it->second.until <= now ? backoff_.erase(it) : std::next(it);
        if (backoff_.size() >= kMaxBackoffEntries)
            return;
    }
    Backoff& b = backoff_[key];
    // The cap keeps the shift below small, at most 15 places.
    b.failures = std::min(b.failures + 1, 16);
    // Doubles from 30 s: 60 s after the second failure, 1920 s after the seventh. The eighth would
    // give 3840 s and is cut to one hour.
    const Clock::duration wait = std::min<Clock::duration>(kFirstBackoff * (1LL << (b.failures - 1)), kLongestBackoff);
    b.until = now + wait;
}

void PushNotificationSender::Succeeded(const std::string& key)
{
    std::lock_guard lock(backoff_mutex_);
    // Forgets the count as well, so the next failure starts at 30 s again.
    backoff_.erase(key);
}

bool PushNotificationSender::LoadSubscriptions(const std::string& db_path, std::int64_t client_id,
                                               std::vector<Subscription>& out) const
{
    // A connection of its own for each call, so the workers share no database handle.
    db::connection con(db::dbms::sqlite, db_path);
    if (!con.is_ok()) {
        error_->warn("PushNotificationSender can't open database {0}", db_path);
        return false;
    }
    std::vector<PushSubscriptionRow> rows;
    if (!LoadWebPushSubscriptions(con, client_id, rows)) {
        error_->warn("PushNotificationSender can't read subscriptions (client_id: {0}, database: {1}, error: {2})",
                     client_id, db_path, con.get_error_message());
        return false;
    }
    // A row without an endpoint or either key cannot be encrypted for and is skipped silently.
    // Rows are appended, so the caller passes an empty vector.
    for (auto& r : rows)
        if (!r.endpoint.empty() && !r.p256dh.empty() && !r.auth.empty())
            out.push_back({client_id, std::move(r.endpoint), std::move(r.p256dh), std::move(r.auth)});
    return true;
}

bool PushNotificationSender::DeleteSubscription(const std::string& db_path, std::int64_t client_id,
                                                const std::string& endpoint) const
{
    db::connection con(db::dbms::sqlite, db_path);
    std::string error;
    // Both failures, opening and deleting, meet in the one warning below; only a completed removal
    // returns early.
    if (!con.is_ok())
        error = con.get_error_message();
    else if (DeletePushSubscription(con, client_id, endpoint, error))
        return true;
    error_->warn("PushNotificationSender can't remove expired subscription (client_id: {0}, endpoint_host: {1}, "
                 "error: {2})",
                 client_id, EndpointHost(endpoint), error);
    return false;
}

}  // namespace Processor

namespace Processor {

// Decides from the URL alone, without a lookup, so the caller is not held up by the network.
bool PushNotificationSender::EndpointAllowed(std::string_view endpoint)
{
    WebPush::EndpointUrl url;
    if (!WebPush::ParseEndpointUrl(endpoint, url) || url.scheme != "https")
        return false;
    // A name is looked up when a notification is sent, on a worker, and held to the same rule.
    if (!Transport::IsAddressLiteral(url.host))
        return true;
    // A literal address can be judged at once. It is refused under the public-only rule unless
    // private targets are allowed.
    return Transport::AllowPrivateTargets() || !Transport::IsRefusedAddress(url.host, Transport::TargetRule::PublicOnly);
}

}  // namespace Processor
