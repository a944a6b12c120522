/*
 * Forwards HTTP requests to one of four transports, chosen in Connect by whether a proxy is
 * enabled and whether the scheme is https. Until Connect has run, and again after Disconnect,
 * there is no transport and requests return an empty string. The free functions below split a URL
 * and complete a host with port 443.
 */
#include "notify/HttpClient.h"

#include <algorithm>

#include "notify/HttpTransports.h"

namespace Transport {

namespace {

// True for empty text too, so callers that need a digit must check the length themselves.
bool AllDigits(std::string_view s)
{
    return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

HTTPClient::HTTPClient(const ProxyConfig& proxy, ErrorCallback on_error, OutboundOptions options)
    : on_error_(std::move(on_error)), proxy_(proxy), options_(options)
{
}

HTTPClient::~HTTPClient()
{
    Disconnect();
}

void HTTPClient::Connect(std::string_view url)
{
    std::string scheme, host, port;
    ParseURI(url, scheme, host, port);
    const bool https = scheme == "https";
    // The new transport is built before the old one is replaced; if its constructor throws, the
    // current one stays in place.
    std::unique_ptr<IImpl> next;
    if (proxy_.enabled && https)
        next = std::make_unique<HttpsImplProxy>(url, proxy_, on_error_, options_);
    else if (proxy_.enabled)
        next = std::make_unique<HttpImplProxy>(url, proxy_, on_error_, options_);
    else if (https)
        next = std::make_unique<HttpsImplDirect>(url, on_error_, options_);
    else
        next = std::make_unique<HttpImplDirect>(url, on_error_, options_);
    impl_.swap(next);  // the old transport closes as `next` goes
}

std::string HTTPClient::Request(std::string_view target, std::string_view method, std::string_view body)
{
    return impl_ ? impl_->Request(target, method, body) : std::string();
}

std::string HTTPClient::RequestWithProgress(std::string_view target, std::string_view method, std::string_view body,
                                            ProgressCallback progress)
{
    return impl_ ? impl_->RequestWithProgress(target, method, body, std::move(progress)) : std::string();
}

bool HTTPClient::IsConnected()
{
    return impl_ && impl_->IsConnected();
}

void HTTPClient::Disconnect()
{
    if (!impl_)
        return;
    impl_->Disconnect();
    impl_.reset();
}

void ParseURI(std::string_view url, std::string& scheme, std::string& host, std::string& port)
{
    scheme.clear();
    host.clear();
    port.clear();
    const auto colon = url.find(':');
    if (colon == std::string_view::npos) {
        scheme = url;
        return;
    }
    scheme = url.substr(0, colon);
    std::string_view rest = url.substr(colon + 1);
    while (!rest.empty() && rest.front() == '/')
        rest.remove_prefix(1);
    host = rest;
    const auto last = host.rfind(':');
    // The digit check keeps a bracketed address whole: in "[::1]" the last colon is followed by
    // "1]", so no port is cut off.
    if (last != std::string::npos && AllDigits(std::string_view(host).substr(last + 1))) {
        port = host.substr(last + 1);
        host.erase(last);
    }
}

std::string EnsurePort443(std::string_view text)
{
    if (text.empty())
        return {};
    const std::string s(text);
    // Inside brackets colons belong to the address, so only one right after "]" can start a port:
    // "[2001:db8::1]:8443" is kept, "[2001:db8::1]" gets ":443".
    if (s.front() == '[') {
        const auto close = s.find(']');
        if (close != std::string::npos && close + 1 < s.size() && s[close + 1] == ':' && close + 2 < s.size() &&
            AllDigits(std::string_view(s).substr(close + 2)))
            return s;
        return s + ":443";
    }
    const auto colons = std::count(s.begin(), s.end(), ':');
    if (colons == 0)
        return s + ":443";
    // Two or more colons without brackets mean a bare IPv6 address: "2001:db8::1" becomes
    // "[2001:db8::1]:443".
    if (colons >= 2)
        return "[" + s + "]:443";
    const auto colon = s.find(':');
    if (colon + 1 < s.size() && AllDigits(std::string_view(s).substr(colon + 1)))
        return s;
    return s + ":443";
}

}  // namespace Transport
