#pragma once
// The Web Push peers of the tests, all from npm (tests/node, installed by scripts/deps --tests): a
// local HTTPS push service that records every request, keys made by web-push, and the independent
// check of a captured request (payload decrypted by http_ece, VAPID token verified by jose).
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/support/Process.h"
#include "tests/support/TempDir.h"

namespace zvtest {

struct TestPki;

// VAPID keys and a browser subscription's keys (base64url), made by web-push.
struct WebPushKeys {
    WebPushKeys();
    nlohmann::json json;
    std::string vapid_public() const { return json["vapid"]["publicKey"]; }
    std::string vapid_private() const { return json["vapid"]["privateKey"]; }
    std::string p256dh() const { return json["subscription"]["publicKey"]; }
    std::string auth() const { return json["subscription"]["auth"]; }
};

class PushService {
public:
    // Serves the PKI's localhost/127.0.0.1 certificate. Routes by path: {"status": n,
    // "delay_ms": n, "raw": text, "hold": true, "destroy": true} (tests/node/push_service.mjs);
    // other paths answer 201.
    explicit PushService(const TestPki& pki, const nlohmann::json& routes = nlohmann::json::object());
    int port() const { return port_; }
    std::string Endpoint(const std::string& path) const;
    // Recorded requests: method, path, headers ([name, value] in order), body (base64).
    std::vector<nlohmann::json> Requests() const;
    std::vector<nlohmann::json> WaitForRequests(size_t n, std::chrono::milliseconds timeout) const;

private:
    TempDir dir_;
    int port_ = 0;
    std::unique_ptr<Process> process_;
};

// The decrypted payload ("payload", text), the verified token's "claims" and "header", and the
// "k" of the Authorization value; throws when decryption or verification fails.
nlohmann::json VerifyPushRequest(const WebPushKeys& keys, const nlohmann::json& request);

// The value of a recorded request's header field (case-insensitive name); "" when absent.
std::string PushHeader(const nlohmann::json& request, const std::string& name);

}  // namespace zvtest
