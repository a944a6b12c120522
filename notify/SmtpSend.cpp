// One SMTP exchange: connect to the relay (plain, STARTTLS or TLS from the first byte), EHLO,
// AUTH LOGIN when a user name is set, the envelope, the message, QUIT.
#include <array>
#include <exception>
#include <initializer_list>

#include "foundation/Text.h"
#include "notify/Connection.h"
#include "notify/MailFormat.h"
#include "notify/MailSender.h"

namespace Processor {

namespace {

using mail::SmtpResponse;

// Replies are short; a relay that sends more than this without ending a reply is broken.
constexpr std::size_t kMaxReplyBytes = 64 * 1024;

// The connection with the bytes read past the last reply.
struct SmtpChannel {
    Transport::Connection& conn;
    std::string buffer;

    bool Write(std::string_view bytes, std::string& error)
    {
        if (auto ec = conn.Write(bytes)) {
            error = "SMTP write failed: " + ec.message();
            return false;
        }
        return true;
    }

    bool ReadResponse(SmtpResponse& reply, std::string& error)
    {
        reply = {};
        std::array<char, 4096> chunk;
        while (!mail::ConsumeReplyLines(buffer, reply)) {
            if (buffer.size() + reply.text.size() > kMaxReplyBytes) {
                error = "SMTP read failed: reply too long";
                return false;
            }
            std::size_t n = 0;
            if (auto ec = conn.ReadSome(chunk.data(), chunk.size(), n)) {
                error = "SMTP read failed: " + ec.message();
                return false;
            }
            buffer.append(chunk.data(), n);
        }
        return true;
    }

    static bool Expect(const SmtpResponse& reply, std::initializer_list<int> accepted, std::string_view step,
                       std::string& error)
    {
        for (int code : accepted)
            if (reply.code == code)
                return true;
        error = "SMTP " + std::string(step) + " rejected (" + std::to_string(reply.code) + "): " + reply.text;
        return false;
    }

    bool Command(std::string_view line, std::initializer_list<int> accepted, std::string_view step,
                 std::string& error)
    {
        SmtpResponse reply;
        return Write(std::string(line) + "\r\n", error) && ReadResponse(reply, error) &&
               Expect(reply, accepted, step, error);
    }
};

bool ConfigureTls(Transport::Connection& conn, const MailSender::Config& c, std::string& error)
{
    switch (conn.PrepareTls({c.host, c.verify_tls, {}})) {
    case Transport::TlsSetupFailure::none:
        return true;
    case Transport::TlsSetupFailure::server_name:
        error = "SMTP TLS SNI setup failed";
        return false;
    case Transport::TlsSetupFailure::verify_name:
        error = "SMTP TLS hostname verification setup failed";
        return false;
    }
    return false;
}

bool Deliver(SmtpChannel& ch, const MailSender::Job& job, bool read_greeting, std::string& error)
{
    const auto& c = job.config;
    if (read_greeting) {
        SmtpResponse greeting;
        if (!ch.ReadResponse(greeting, error) || !SmtpChannel::Expect(greeting, {220}, "greeting", error))
            return false;
    }
    if (!ch.Command("EHLO zentrovia", {250}, "EHLO", error))
        return false;
    if (!c.username.empty()) {
        if (!ch.Command("AUTH LOGIN", {334}, "AUTH LOGIN", error) ||
            !ch.Command(Common::toBase64(c.username), {334}, "AUTH username", error) ||
            // 503: the relay holds the session authenticated already.
            !ch.Command(Common::toBase64(c.password), {235, 503}, "AUTH password", error))
            return false;
    }
    if (!ch.Command("MAIL FROM:<" + c.from_address + ">", {250}, "MAIL FROM", error) ||
        !ch.Command("RCPT TO:<" + job.to + ">", {250, 251}, "RCPT TO", error) ||
        !ch.Command("DATA", {354}, "DATA", error))
        return false;

    const std::string message = mail::BuildMessage(
        {c.from_name, c.from_address, job.to, job.subject, job.text, job.html}, mail::MakeBoundary());
    SmtpResponse accepted;
    if (!ch.Write(mail::DotStuff(message), error) || !ch.ReadResponse(accepted, error) ||
        !SmtpChannel::Expect(accepted, {250}, "message", error))
        return false;

    // The relay took the mail; how it answers QUIT does not change that.
    std::string ignored;
    ch.Command("QUIT", {221}, "QUIT", ignored);
    return true;
}

}  // namespace

bool MailSender::Send(const Job& job, std::string& error) const
{
    try {
        const Config& c = job.config;
        const auto timeout = std::chrono::seconds(c.timeout_sec);
        Transport::Connection conn(timeout);
        if (auto ec = conn.Resolve(c.host, std::to_string(c.port), Transport::TargetRule::Any)) {
            error = "SMTP resolve failed: " + ec.message();
            return false;
        }
        SmtpChannel ch{conn, {}};

        if (c.security == "tls") {
            if (!ConfigureTls(conn, c, error))
                return false;
            conn.ExpiresAfter(timeout);
            if (auto ec = conn.Connect()) {
                error = "SMTP connect failed: " + ec.message();
                return false;
            }
            if (auto ec = conn.Handshake()) {
                error = "SMTP TLS handshake failed: " + ec.message();
                return false;
            }
            const bool ok = Deliver(ch, job, true, error);
            conn.ShutdownTls();
            return ok;
        }

        conn.ExpiresAfter(timeout);
        if (auto ec = conn.Connect()) {
            error = "SMTP connect failed: " + ec.message();
            return false;
        }
        SmtpResponse greeting;
        if (!ch.ReadResponse(greeting, error) || !SmtpChannel::Expect(greeting, {220}, "greeting", error))
            return false;
        if (c.security != "starttls")
            return Deliver(ch, job, false, error);

        if (!ch.Command("EHLO zentrovia", {250}, "EHLO", error) || !ch.Command("STARTTLS", {220}, "STARTTLS", error))
            return false;
        if (!ConfigureTls(conn, c, error))
            return false;
        conn.ExpiresAfter(timeout);
        if (auto ec = conn.Handshake()) {
            error = "SMTP STARTTLS handshake failed: " + ec.message();
            return false;
        }
        // Nothing read before the upgrade may be taken as coming from the TLS peer.
        ch.buffer.clear();
        const bool ok = Deliver(ch, job, false, error);
        conn.ShutdownTls();
        return ok;
    } catch (const std::exception& e) {
        error = e.what();
        return false;
    }
}

}  // namespace Processor
