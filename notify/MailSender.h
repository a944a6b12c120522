#pragma once
// The mail sender: delivers the server's e-mail through the one SMTP relay of the [Mail]
// settings. SendAsync puts a checked mail on a bounded queue that one worker thread drains;
// SendNow delivers on the calling thread and returns the relay's verdict.
//
// Each queued mail carries a copy of the settings it was queued under, so a later Configure does
// not touch it. When the sender is destroyed (hub rebuilt or stopped) the worker still delivers
// what is queued, for at most one relay time-out; what is left then is counted in the log.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "foundation/ServerConfig.h"

namespace spdlog {
class logger;
}

namespace Processor {

class MailSender {
public:
    struct Config {
        bool enabled = false;
        std::string host;
        int port = 587;
        std::string security = "starttls";  // "starttls", "tls" or "none"
        bool verify_tls = true;
        std::string username;
        std::string password;
        std::string from_address;
        std::string from_name = "Zentrovia";
        int timeout_sec = 15;  // the deadline of one SMTP exchange's network steps
        int max_queue_size = 256;
    };

    struct Job {
        Config config;
        std::string to;
        std::string subject;
        std::string text;
        std::string html;
    };

    MailSender(std::shared_ptr<spdlog::logger> system, std::shared_ptr<spdlog::logger> error);
    ~MailSender();
    MailSender(const MailSender&) = delete;
    MailSender& operator=(const MailSender&) = delete;

    // Takes the [Mail] settings. Settings that fail
    // ValidateConfig switch the sender off with a warning.
    void Configure(const Common::ServerConfig::Mail& settings);
    bool Enabled() const;
    Config GetConfig() const;
    // Whether the sender would send with these settings; false with the reason. The settings
    // save asks it too, so that no save is accepted that the sender then switches off.
    static bool ValidateConfig(const Config& config, std::string& error);

    // True when queued (not yet delivered); false with the reason in `error`. A quarter of the
    // queue (ReservedRoom) is kept for `reserved` mails (password resets): other mail that finds
    // only that room left is refused as a full queue.
    bool SendAsync(std::string to, std::string subject, std::string text, std::string html, std::string& error,
                   bool reserved = false);
    static std::size_t ReservedRoom(int max_queue_size) { return static_cast<std::size_t>(max_queue_size) / 4; }
    // True when the relay accepted the mail; blocks for the whole SMTP exchange.
    bool SendNow(std::string to, std::string subject, std::string text, std::string html,
                 std::string& error) const;

    // One SMTP exchange for the job (no lock held, no shared state).
    bool Send(const Job& job, std::string& error) const;

private:
    // Checks the settings and the recipient and builds the job; the subject is cleaned.
    bool MakeJob(std::string to, std::string subject, std::string text, std::string html, Job& job,
                 std::string& error) const;
    void WorkerLoop();

    std::shared_ptr<spdlog::logger> system_, error_;

    mutable std::mutex config_mutex_;
    Config config_;

    std::mutex queue_mutex_;
    std::condition_variable queue_cv_;
    std::deque<Job> queue_;
    bool stop_ = false;
    std::chrono::steady_clock::time_point drain_until_;  // set with stop_

    std::thread worker_;
};

}  // namespace Processor
