/*
 * Accepts mails from callers and delivers them on one worker thread, or on the caller's own thread
 * with SendNow. MakeJob checks each mail and gives it a copy of the current settings, so a later
 * Configure does not affect mails already queued. SendAsync puts the job in a bounded queue that
 * WorkerLoop empties in order. The queue and the stop state share queue_mutex_, while the settings
 * have their own config_mutex_.
 */
#include "notify/MailSender.h"

#include <algorithm>

#include <spdlog/spdlog.h>

#include "notify/MailFormat.h"

namespace Processor {

namespace {

// Converts only A to Z, independent of the locale, so "STARTTLS" matches the exact lower-case
// names in ValidateConfig.
std::string Lower(std::string s)
{
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) {
        return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    });
    return s;
}

const char* YesNo(bool b)
{
    return b ? "Y" : "N";
}

std::string OrEmpty(const std::string& s)
{
    return s.empty() ? "<empty>" : s;
}

}  // namespace

MailSender::MailSender(std::shared_ptr<spdlog::logger> system, std::shared_ptr<spdlog::logger> error)
    : system_(std::move(system)), error_(std::move(error))
{
    // Started in the body, when the loggers and the other members the thread uses are already
    // constructed.
    worker_ = std::thread([this] { WorkerLoop(); });
}

// Gives the worker one configured timeout to drain the queue. The deadline is checked only between
// mails, so join also waits for a delivery already under way.
MailSender::~MailSender()
{
    const auto budget = std::chrono::seconds(GetConfig().timeout_sec);
    {
        std::lock_guard lock(queue_mutex_);
        stop_ = true;
        drain_until_ = std::chrono::steady_clock::now() + budget;
    }
    queue_cv_.notify_all();
    worker_.join();
}

void MailSender::Configure(const Common::ServerConfig::Mail& settings)
{
    Config c;
    c.enabled = settings.enabled;
    c.host = mail::Trim(settings.host);
    // Out-of-range numbers are pulled to the nearest limit instead of being refused: port 0
    // becomes 1 and 70000 becomes 65535.
    c.port = std::clamp(settings.port, 1, 65535);
    c.security = Lower(mail::Trim(settings.security));
    c.verify_tls = settings.verify_tls;
    c.username = settings.username;
    c.password = settings.password;
    c.from_address = mail::Trim(settings.from_address);
    c.from_name = settings.from_name;
    c.timeout_sec = std::clamp(settings.timeout_sec, 3, 120);
    c.max_queue_size = std::clamp(settings.max_queue_size, 1, 10000);

    std::string error;
    if (c.enabled && !ValidateConfig(c, error)) {
        // Bad settings switch the sender off instead of failing the caller; later mails are then
        // refused with "Mail sender is disabled".
        c.enabled = false;
        error_->warn("MailSender disabled: {}", error);
    }
    system_->info("MailSender configured (enabled: {}, relay: {}:{}, security: {}, verify_tls: {}, username_set: {}, "
                  "from: {}, max_queue_size: {})",
                  YesNo(c.enabled), OrEmpty(c.host), c.port, c.security, YesNo(c.verify_tls),
                  YesNo(!c.username.empty()), OrEmpty(c.from_address), c.max_queue_size);
    // The lock covers only the swap, so readers see either the old settings or the new ones, never
    // a mixture.
    std::lock_guard lock(config_mutex_);
    config_ = std::move(c);
}

bool MailSender::Enabled() const
{
    std::lock_guard lock(config_mutex_);
    return config_.enabled;
}

MailSender::Config MailSender::GetConfig() const
{
    std::lock_guard lock(config_mutex_);
    return config_;
}

// Reports the first rule broken and leaves error untouched on success. Host and security are
// compared as they stand, so Configure has to trim and lower them first.
bool MailSender::ValidateConfig(const Config& c, std::string& error)
{
    if (!c.enabled)
        error = "Mail sender is disabled";
    else if (c.host.empty())
        error = "SMTP relay host is empty";
    else if (c.security != "starttls" && c.security != "tls" && c.security != "none")
        error = "SMTP security must be starttls, tls or none";
    else if (!mail::IsValidAddress(c.from_address))
        error = "SMTP From address is invalid";
    else if (!c.username.empty() && c.password.empty())
        error = "SMTP password is empty";
    else if (!c.username.empty() && c.security == "none")
        // Credentials never travel in the clear.
        error = "SMTP user name needs security starttls or tls";
    else
        return true;
    return false;
}

bool MailSender::MakeJob(std::string to, std::string subject, std::string text, std::string html, Job& job,
                         std::string& error) const
{
    // Copied once, so that the check below and the later delivery use the same settings.
    job.config = GetConfig();
    job.to = mail::Trim(to);
    job.subject = mail::SafeHeader(subject);
    job.text = std::move(text);
    job.html = std::move(html);
    if (!ValidateConfig(job.config, error))
        return false;
    if (!mail::IsValidAddress(job.to)) {
        error = "Recipient email is invalid";
        return false;
    }
    return true;
}

bool MailSender::SendAsync(std::string to, std::string subject, std::string text, std::string html,
                           std::string& error, bool reserved)
{
    Job job;
    if (!MakeJob(std::move(to), std::move(subject), std::move(text), std::move(html), job, error))
        return false;
    // Tested after cleaning, so a subject made only of spaces and line breaks counts as empty.
    if (job.subject.empty()) {
        error = "Email subject is empty";
        return false;
    }
    {
        std::lock_guard lock(queue_mutex_);
        // Checked under the lock the destructor sets it with, so no mail is queued after stopping
        // has begun.
        if (stop_) {
            error = "Mail sender is stopping";
            return false;
        }
        // Mails not marked reserved see a smaller queue. If ReservedRoom gave 10 for a size of
        // 100, they would be refused from 90 queued mails on, and reserved ones from 100.
        const auto room = static_cast<std::size_t>(job.config.max_queue_size) -
                          (reserved ? 0 : ReservedRoom(job.config.max_queue_size));
        if (queue_.size() >= room) {
            error = "Mail queue is full";
            return false;
        }
        queue_.push_back(std::move(job));
    }
    queue_cv_.notify_one();
    return true;
}

bool MailSender::SendNow(std::string to, std::string subject, std::string text, std::string html,
                         std::string& error) const
{
    Job job;
    if (!MakeJob(std::move(to), std::move(subject), std::move(text), std::move(html), job, error))
        return false;
    return Send(job, error);
}

void MailSender::WorkerLoop()
{
    for (;;) {
        Job job;
        {
            std::unique_lock lock(queue_mutex_);
            // The predicate handles spurious wake-ups and a notification sent before the wait
            // began.
            queue_cv_.wait(lock, [this] { return stop_ || !queue_.empty(); });
            // Past the wait, an empty queue means stop_ is set and everything has been drained.
            if (queue_.empty())
                return;
            if (stop_ && std::chrono::steady_clock::now() >= drain_until_) {
                const auto left = queue_.size();
                queue_.clear();
                lock.unlock();
                error_->error("MailSender stopped with {} queued mails undelivered", left);
                return;
            }
            // The job is moved out so the lock can be released before Send; callers can keep
            // queuing during a slow delivery.
            job = std::move(queue_.front());
            queue_.pop_front();
        }
        std::string error;
        // A failed mail is logged and dropped, not put back in the queue.
        if (Send(job, error))
            system_->info("Email sent (recipient: {}, subject: {})", mail::MaskEmail(job.to), job.subject);
        else
            error_->warn("Email delivery failed (recipient: {}, subject: {}, error: {})", mail::MaskEmail(job.to),
                         job.subject, error);
    }
}

}  // namespace Processor
