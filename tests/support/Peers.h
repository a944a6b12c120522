#pragma once
// Real peers for the outbound tests, each started on a loopback port of its own and stopped with
// the object: an SMTP relay (python3-aiosmtpd), a scripted TCP peer for exact byte sequences,
// silences and cut connections, an HTTP/HTTPS origin, tinyproxy and microsocks; plus a test PKI
// made with the openssl tool and python's e-mail parser.
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/support/Process.h"
#include "tests/support/TempDir.h"

namespace zvtest {

using namespace std::chrono_literals;

// Sets (or, with nullopt, removes) an environment variable while the object lives.
class ScopedEnv {
public:
    ScopedEnv(std::string name, std::optional<std::string> value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string name_;
    std::optional<std::string> old_;
};

// A test CA and certificates issued by it, made with the openssl tool.
struct TestPki {
    TestPki();
    TempDir dir;
    std::string ca;                       // the CA certificate (for SSL_CERT_FILE)
    std::string cert, key;                // issued for localhost and 127.0.0.1
    std::string other_cert, other_key;    // issued for other.invalid only
    std::string self_cert, self_key;      // self-signed, for localhost and 127.0.0.1
};

// Waits until the file exists and is not empty; its text ("" after the timeout).
std::string WaitForFile(const std::filesystem::path& p, std::chrono::milliseconds timeout);
// The JSON lines of a file (none when it is missing).
std::vector<nlohmann::json> ReadJsonLines(const std::filesystem::path& p);

class SmtpRelay {
public:
    struct Options {
        std::string mode = "plain";  // plain, starttls, tls
        std::string cert = {}, key = {};
        std::string user = {}, password = {};
        std::vector<std::string> reject = {};  // recipients answered with 550
        std::string auth_reply = {};           // the answer to every AUTH instead of checking it
        bool auth_required = false;            // MAIL refused (530) until AUTH succeeded
        std::string hold = {};                 // while this file exists DATA waits (file + ".seen" says one does)
    };
    explicit SmtpRelay(const Options& options);
    int port() const { return port_; }
    // The accepted messages: mail_from, rcpt_tos, data (base64 of the raw message), login.
    std::vector<nlohmann::json> Messages() const { return ReadJsonLines(dir_ / "out.jsonl"); }
    std::vector<nlohmann::json> WaitForMessages(size_t n, std::chrono::milliseconds timeout) const;

private:
    TempDir dir_;
    int port_;
    std::unique_ptr<Process> process_;
};

class ScriptedPeer {
public:
    explicit ScriptedPeer(const nlohmann::json& script);
    int port() const { return port_; }
    std::vector<nlohmann::json> Events() const { return ReadJsonLines(dir_ / "out.jsonl"); }
    // Everything received on all connections, in order.
    std::string ReceivedText() const;
    std::string ReceivedHex() const;
    size_t Accepted() const;
    bool WaitForAccepted(size_t n, std::chrono::milliseconds timeout) const;

private:
    TempDir dir_;
    int port_ = 0;
    std::unique_ptr<Process> process_;
};

class HttpOrigin {
public:
    // TLS when `pki` is given (its localhost/127.0.0.1 certificate, or `cert`/`key` instead).
    explicit HttpOrigin(const nlohmann::json& routes = nlohmann::json::object(), const TestPki* pki = nullptr,
                        std::string cert = {}, std::string key = {});
    int port() const { return port_; }
    // method, target, headers ([name, value] in order), body.
    std::vector<nlohmann::json> Requests() const { return ReadJsonLines(dir_ / "out.jsonl"); }

private:
    TempDir dir_;
    int port_ = 0;
    std::unique_ptr<Process> process_;
};

// tinyproxy on a loopback port, with Basic authentication when a user is given; with
// `only_port_1` it refuses every CONNECT (403).
class TinyProxy {
public:
    TinyProxy(const std::string& user, const std::string& password, bool only_port_1 = false);
    int port() const { return port_; }
    std::string Log() const { return ReadFile(dir_ / "log"); }

private:
    TempDir dir_;
    int port_;
    std::unique_ptr<Process> process_;
};

// microsocks (SOCKS5) on a loopback port, with user name and password when a user is given.
class Microsocks {
public:
    Microsocks(const std::string& user, const std::string& password);
    int port() const { return port_; }

private:
    TempDir dir_;
    int port_;
    std::unique_ptr<Process> process_;
};

// nginx as a reverse proxy in front of the server on 127.0.0.1:`upstream_port`: it listens on
// 127.0.0.1 on a port of its own, connects to the server from `from` (a loopback address: the
// server's TrustedProxies names it) and names the client to the server as `names_client` says (by
// default it appends the client's address to X-Forwarded-For), passing WebSocket upgrades and
// request bodies as they come. It runs as the test's own user, in one process, with every file
// under a folder of its own.
class NginxProxy {
public:
    // The directives that name the client: appended to X-Forwarded-For, or in X-Real-IP alone
    // (whatever X-Forwarded-For the client sends then passes through as it came).
    static constexpr const char* kAppendsForwardedFor = "proxy_set_header X-Forwarded-For $proxy_add_x_forwarded_for;";
    static constexpr const char* kSetsRealIp = "proxy_set_header X-Real-IP $remote_addr;";

    NginxProxy(int upstream_port, const std::string& from, const std::string& names_client = kAppendsForwardedFor);
    ~NginxProxy();
    NginxProxy(const NginxProxy&) = delete;
    NginxProxy& operator=(const NginxProxy&) = delete;
    int port() const { return port_; }
    std::string Log() const { return ReadFile(dir_ / "error.log") + ReadFile(dir_ / "access.log"); }

private:
    TempDir dir_;
    int port_;
    std::unique_ptr<Process> process_;
};

// Parses a raw message with python's email package: subject, from, to (decoded header texts),
// text and html (the decoded bodies of the two parts), content_type.
nlohmann::json ParseMail(const std::string& raw);

}  // namespace zvtest
