/*
 * Delivers a signed JSON event as one HTTPS POST and reports the outcome as a value. ParseUrl
 * checks and splits the URL text, and ValidateUrl adds a test of literal addresses. Attempt parses
 * the URL again, then prepares TLS, resolves, connects, shakes hands, writes and reads, stopping
 * at the first step that fails. DeliverWebhook turns exceptions into the same kind of result.
 * Status 0 with an error text marks an attempt that got no usable reply.
 */
#include "integration/WebhookDelivery.h"

#include <algorithm>
#include <cctype>

#include "foundation/Digest.h"
#include "foundation/Text.h"
#include "integration/IntegrationText.h"
#include "notify/Connection.h"
#include "notify/HttpReply.h"

namespace Integration {

namespace {

constexpr std::size_t kMaxUrl = 2048;
constexpr std::size_t kHeaderLimit = 8192;
constexpr std::size_t kBodyLimit = 65536;
constexpr std::size_t kErrorBodyBytes = 512;

// Empty text is refused too, so "host:" has no valid port and std::stoi below gets digits alone,
// with no sign.
bool AllDigits(std::string_view s)
{
    return !s.empty() && std::all_of(s.begin(), s.end(), [](unsigned char c) { return c >= '0' && c <= '9'; });
}

std::string Lower(std::string_view s)
{
    std::string out(s);
    // The cast to unsigned char matters: std::tolower is undefined for negative values, which
    // bytes above 127 can be as plain char.
    for (char& c : out)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

}  // namespace

// Use out only after a true result: the authority and path are filled in before the host and port
// are checked. The scheme must be in lower case.
bool ParseUrl(std::string_view url, ParsedUrl& out, std::string& error)
{
    constexpr std::string_view kScheme = "https://";
    if (!url.starts_with(kScheme) || url.size() > kMaxUrl) {
        error = "webhook URL must use https:// and be no longer than 2048 characters";
        return false;
    }
    // The path and authority are copied into the request's header lines, where a line break would
    // begin a new header and a space would split the request line.
    if (url.find_first_of("\t\n\r #") != std::string_view::npos) {
        error = "webhook URL contains forbidden characters";
        return false;
    }
    const std::string_view rest = url.substr(kScheme.size());
    const std::size_t end = rest.find_first_of("/?");
    const std::string_view authority = rest.substr(0, end);
    if (authority.empty() || authority.find('@') != std::string_view::npos) {
        error = "webhook URL authority is invalid";
        return false;
    }
    // Kept with its port and brackets for the Host header, while host and port are stored apart
    // for the connection.
    out.authority = std::string(authority);
    if (end == std::string_view::npos)
        out.path = "/";
    else if (rest[end] == '?')
        out.path = "/" + std::string(rest.substr(end));
    else
        out.path = std::string(rest.substr(end));

    std::string_view host, port;
    if (authority.front() == '[') {
        const std::size_t close = authority.find(']');
        // A closing bracket at position 1 means "[]", an empty address.
        if (close == std::string_view::npos || close == 1) {
            error = "webhook URL has an invalid IPv6 host";
            return false;
        }
        // The brackets are left out: "[::1]:8443" gives host "::1" and port "8443".
        host = authority.substr(1, close - 1);
        const std::string_view after = authority.substr(close + 1);
        if (after.empty()) {
            port = "443";
        } else if (after.size() < 2 || after.front() != ':') {
            error = "webhook URL port is invalid";
            return false;
        } else {
            port = after.substr(1);
        }
    } else if (const std::size_t colon = authority.find(':'); colon != std::string_view::npos) {
        // A second colon means a bare IPv6 address, in which the port could not be told from the
        // last group.
        if (authority.find(':', colon + 1) != std::string_view::npos) {
            error = "IPv6 webhook hosts must use brackets";
            return false;
        }
        host = authority.substr(0, colon);
        port = authority.substr(colon + 1);
    } else {
        host = authority;
        port = "443";
    }
    if (host.empty() || !AllDigits(port)) {
        error = "webhook URL host or port is invalid";
        return false;
    }
    // The length test comes first, so std::stoi sees at most 99999 and cannot overflow.
    if (port.size() > 5 || std::stoi(std::string(port)) == 0 || std::stoi(std::string(port)) > 65535) {
        error = "webhook URL port is outside the valid range";
        return false;
    }
    const std::string lower = Lower(host);
    // ".local" has 6 characters, so 7 asks for at least one before it. The comparison uses the
    // lower-case copy, so "LOCALHOST" is refused as well.
    if (!Transport::AllowPrivateTargets() && (lower == "localhost" || (lower.size() >= 7 && lower.ends_with(".local")))) {
        error = "local webhook hosts are not allowed";
        return false;
    }
    out.host = std::string(host);
    out.port = std::string(port);
    return true;
}

bool IsPrivateAddress(std::string_view address)
{
    return Transport::IsRefusedAddress(address, Transport::TargetRule::PublicOnly);
}

// Covers what the text alone can show. The addresses behind a host name are not looked up here;
// Attempt applies the public-only rule when it resolves the name.
bool ValidateUrl(std::string_view url, std::string& error)
{
    ParsedUrl parsed;
    if (!ParseUrl(url, parsed, error))
        return false;
    if (Transport::IsAddressLiteral(parsed.host) && IsPrivateAddress(parsed.host) && !Transport::AllowPrivateTargets()) {
        error = "private or local webhook addresses are not allowed";
        return false;
    }
    return true;
}

namespace {

AttemptResult Failed(std::string text)
{
    return AttemptResult{0, std::move(text)};
}

AttemptResult Attempt(const Delivery& d, std::int64_t now_seconds, std::chrono::milliseconds step_timeout,
                      std::chrono::milliseconds attempt_timeout)
{
    using Clock = std::chrono::steady_clock;
    // A steady clock, so setting the system time cannot stretch or shorten the attempt.
    const Clock::time_point until = Clock::now() + attempt_timeout;
    // Each step ends within its own deadline and within what is left of the attempt's.
    const auto within = [&](Transport::Connection& c) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
        if (left <= std::chrono::milliseconds::zero())
            return false;
        // With a step limit of 5 s and 2 s left of the attempt, the step gets 2 s.
        c.ExpiresAfter(std::min(step_timeout, left));
        return true;
    };
    const std::string late = "the attempt's deadline passed";

    ParsedUrl url;
    std::string error;
    if (!ParseUrl(d.url, url, error))
        return Failed(error);

    // Changes just the wording of a setup error, not how the connection is made.
    const bool literal = Transport::IsAddressLiteral(url.host);
    Transport::Connection conn(step_timeout);
    switch (conn.PrepareTls({url.host, true, {}})) {
    case Transport::TlsSetupFailure::none:
        break;
    case Transport::TlsSetupFailure::server_name:
        return Failed("TLS SNI setup failed");
    case Transport::TlsSetupFailure::verify_name:
        return Failed(literal ? "TLS IP verification setup failed" : "TLS hostname verification setup failed");
    }
    if (auto ec = conn.Resolve(url.host, url.port, Transport::TargetRule::PublicOnly)) {
        if (ec == Transport::OutboundError::target_not_allowed)
            return Failed("webhook URL resolved to a private or local address");
        return Failed("DNS resolve failed: " + ec.message());
    }
    if (!within(conn))
        return Failed("connect failed: " + late);
    if (auto ec = conn.Connect())
        return Failed("connect failed: " + ec.message());
    if (!within(conn))
        return Failed("TLS handshake failed: " + late);
    if (auto ec = conn.Handshake())
        return Failed("TLS handshake failed: " + ec.message());

    const std::string timestamp = std::to_string(now_seconds);
    // The signature covers the timestamp, a dot and the payload, as in 1700000000.{"a":1}. The
    // receiver must use the X-Zentrovia-Timestamp value and the body exactly as sent, or its own
    // HMAC will differ.
    const std::string signature = Common::toHex(Common::HmacSha256(d.secret, timestamp + "." + d.payload));
    std::string request;
    request.reserve(512 + d.payload.size());
    request += "POST " + url.path + " HTTP/1.1\r\n";
    request += "Host: " + url.authority + "\r\n";
    request += "User-Agent: Zentrovia-Webhook/1.0\r\n";
    request += "Content-Type: application/json\r\n";
    request += "Accept: application/json\r\n";
    request += "Connection: close\r\n";
    request += "X-Zentrovia-Event: " + d.event_type + "\r\n";
    request += "X-Zentrovia-Delivery: " + d.id + "\r\n";
    request += "X-Zentrovia-Timestamp: " + timestamp + "\r\n";
    request += "X-Zentrovia-Signature: sha256=" + signature + "\r\n";
    // The length is the payload's size in bytes, and the empty line ends the headers; the payload
    // must follow unchanged.
    request += "Content-Length: " + std::to_string(d.payload.size()) + "\r\n\r\n";
    request += d.payload;
    if (!within(conn))
        return Failed("HTTP write failed: " + late);
    if (auto ec = conn.Write(request))
        return Failed("HTTP write failed: " + ec.message());

    // The whole reply is one step: a receiver that sends it a byte at a time is cut off.
    Transport::HttpReply reply;
    if (!within(conn))
        return Failed("HTTP read failed: " + late);
    if (auto ec = Transport::ReadHttpReply(conn, kHeaderLimit, kBodyLimit, reply))
        return Failed("HTTP read failed: " + ec.message());
    AttemptResult result{reply.status, {}};
    // Redirects are not followed: a 302 is reported with an error text like a 4xx or 5xx. A 2xx
    // leaves the error empty.
    if (reply.status < 200 || reply.status > 299) {
        // The receiver's own words come first, cut to 512 bytes, then its reason phrase, then the
        // standard one for the status.
        if (!reply.body.empty())
            result.error = reply.body.substr(0, kErrorBodyBytes);
        else if (!reply.reason.empty())
            result.error = reply.reason;
        else
            result.error = Transport::StandardReason(reply.status);
    }
    conn.ShutdownTls();
    return result;
}

}  // namespace

AttemptResult DeliverWebhook(const Delivery& delivery, std::int64_t now_seconds, std::chrono::milliseconds step_timeout,
                             std::chrono::milliseconds attempt_timeout)
{
    // Exceptions derived from std::exception, such as a failed allocation, become a result with
    // status 0, so the caller has one form of failure to handle.
    try {
        return Attempt(delivery, now_seconds, step_timeout, attempt_timeout);
    } catch (const std::exception& e) {
        return Failed(e.what());
    }
}

}  // namespace Integration
