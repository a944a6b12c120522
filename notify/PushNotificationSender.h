#pragma once
// The Web Push sender: notifies users who have no open client (incoming call, invitation, chat
// message, scheduled conference) through their browsers' push services. SendToClientAsync only
// queues; a few worker threads load the user's subscriptions from the main database, encrypt the
// payload for each (RFC 8291) and post it with a VAPID authorization (RFC 8292).
//
// Push services are reached like every address a client supplied: https only, the certificate
// verified (system trust store, SSL_CERT_FILE / SSL_CERT_DIR honoured), and only public unicast
// targets (Transport::IsNonPublicAddress) unless [Network] AllowPrivateTargets is on. The name is
// resolved here, on a worker, never when a subscription is stored; the connection goes to the
// address checked. Each network step has a 10-second deadline, each subscription 15 seconds in
// all and each job 30. Users are served in turn (one job of a user at a time, one worker per user
// at a time), so one user's slow services hold no other user's notifications; a full queue drops
// the oldest job of the user with the most jobs queued. A service that fails before it speaks
// HTTP (name lookup, connect, TLS handshake) is skipped for a while, longer each time it fails
// again (30 s doubling up to an hour), by its host name and by its address. Nothing is retried;
// a subscription answered 404 or 410 is deleted.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "foundation/ServerConfig.h"

namespace spdlog {
class logger;
}

namespace Processor {

class PushNotificationSender {
public:
    // The settings one send uses, copied when the job is queued.
    struct SendConfig {
        int ttl = 3600;
        std::string subject;
        std::string vapid_private_key;
        std::string vapid_public_key;
    };
    // One queued notification; the payload is built when it is queued.
    struct PushJob {
        std::string db_path;
        std::int64_t client_id = 0;
        std::string payload;
        SendConfig config;
    };
    struct Subscription {
        std::int64_t client_id = 0;
        std::string endpoint, p256dh, auth;
    };
    using EncryptedPayload = std::string;
    // What one request to a push service came to.
    enum class SendResult { sent = 0, gone = 1, failed = 2 };

    // The subject used when none (or an unusable one) is configured.
    static constexpr const char* kDefaultSubject = Common::Setting::kPushSubject.def.data();

    PushNotificationSender(std::shared_ptr<spdlog::logger> system, std::shared_ptr<spdlog::logger> error);
    ~PushNotificationSender();
    PushNotificationSender(const PushNotificationSender&) = delete;
    PushNotificationSender& operator=(const PushNotificationSender&) = delete;

    // Takes the [Push] settings; push stays off without a VAPID private key. A subject not
    // configured keeps the one in use.
    void Configure(const Common::ServerConfig::Push& settings);
    bool Enabled() const;
    // Whether push is on and the user has at least one usable subscription.
    bool HasSubscriptions(const std::string& main_db_path, std::int64_t client_id) const;
    // Queues one notification for every subscription of the user; ignored while push is off or
    // for ids below 1. A full queue drops the oldest job of the user who has the most queued.
    void SendToClientAsync(const std::string& main_db_path, std::int64_t client_id, std::string title,
                           std::string body, std::string url, std::string type, const nlohmann::json& extra);
    // Whether a client may register this endpoint: an https URL (WebPush::ParseEndpointUrl) whose
    // host is a name or a public address (a private one too when [Network] AllowPrivateTargets
    // is on). Never waits on the network: what a name resolves to is checked when sending.
    static bool EndpointAllowed(std::string_view url);

    // Jobs dropped from a full queue since construction.
    std::uint64_t Dropped() const;

    // The JSON text posted (encrypted): title, body, url, type and client_id, then every member of
    // `extra` when it is an object (replacing those of the same name); names in ascending order.
    static std::string BuildPayload(std::int64_t client_id, std::string title, std::string body, std::string url,
                                    std::string type, const nlohmann::json& extra);
    bool EncryptPayload(const Subscription& subscription, const std::string& payload, EncryptedPayload& out) const;
    // The "Authorization" value for the endpoint, or "" on failure; `public_key` receives the key
    // sent along (derived from the private key).
    std::string BuildVapidAuthorization(const std::string& endpoint, const SendConfig& config,
                                        std::string* public_key) const;

private:
    // The user's subscriptions that can be sent to; false (warned) when they could not be read.
    bool LoadSubscriptions(const std::string& db_path, std::int64_t client_id, std::vector<Subscription>& out) const;
    // False (warned) when the subscription could not be removed.
    bool DeleteSubscription(const std::string& db_path, std::int64_t client_id, const std::string& endpoint) const;
    using Clock = std::chrono::steady_clock;
    void WorkerLoop();
    void ProcessJob(const PushJob& job);
    SendResult SendToSubscription(const Subscription& subscription, const std::string& payload,
                                  const SendConfig& config, Clock::time_point until);

    // Services that failed before speaking HTTP, by "name host:port" and "address ip:port".
    struct Backoff {
        int failures = 0;
        Clock::time_point until;
    };
    bool BackingOff(const std::string& key);
    void Failed(const std::string& key);
    void Succeeded(const std::string& key);

    std::shared_ptr<spdlog::logger> system_, error_;

    mutable std::mutex settings_mutex_;
    bool enabled_ = false;
    int ttl_ = 3600;
    std::string subject_ = kDefaultSubject;
    std::string vapid_private_key_;
    std::string vapid_public_key_;
    int max_queue_size_ = 4096;

    // The queued jobs by user; `ready_` holds the users with jobs whom no worker serves, in the
    // order they are served.
    struct UserJobs {
        std::deque<PushJob> jobs;
        bool busy = false;
    };
    mutable std::mutex queue_mutex_;
    std::condition_variable queue_cv_;
    std::unordered_map<std::int64_t, UserJobs> users_;
    std::deque<std::int64_t> ready_;
    std::size_t queued_ = 0;
    std::uint64_t dropped_ = 0;
    bool stop_ = false;

    std::mutex backoff_mutex_;
    std::unordered_map<std::string, Backoff> backoff_;

    std::vector<std::thread> workers_;
};

}  // namespace Processor
