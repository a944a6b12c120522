/*
 * Drives the Node scripts that play the other side of Web Push, passing data through files and
 * standard output. Key making and verification are single runs that throw on a non-zero exit code,
 * while the push service keeps running beside the test and appends to a file that is read again on
 * each query.
 */
#include "tests/support/WebPushPeers.h"

#include <stdexcept>
#include <strings.h>
#include <thread>

#include "tests/support/Peers.h"

namespace zvtest {

namespace {

std::string NodeScript(const std::string& name)
{
    return (SourceDir() / "tests/node" / name).string();
}

}  // namespace

WebPushKeys::WebPushKeys()
{
    const auto r = Run({"node", NodeScript("webpush.mjs"), "keys"});
    if (r.exit_code != 0)
        throw std::runtime_error("web-push keys failed (run scripts/deps --tests): " + r.err);
    json = nlohmann::json::parse(r.out);
}

PushService::PushService(const TestPki& pki, const nlohmann::json& routes)
{
    // The routes must be on disk before the process starts, since it is given only their path.
    WriteFile(dir_ / "routes.json", routes.dump());
    process_ = std::make_unique<Process>(
        std::vector<std::string>{"node", NodeScript("push_service.mjs"), "--cert", pki.cert, "--key", pki.key,
                                 "--routes", (dir_ / "routes.json").string(), "--out", (dir_ / "out.jsonl").string(),
                                 "--ready", (dir_ / "ready").string()},
        std::map<std::string, std::string>{}, (dir_ / "log").string());
    // The ready file holds the port number as text. An empty result counts as a failed start, and
    // the service's log goes into the exception.
    const std::string text = WaitForFile(dir_ / "ready", std::chrono::seconds(20));
    if (text.empty())
        throw std::runtime_error("push service did not start: " + ReadFile(dir_ / "log"));
    port_ = std::stoi(text);
}

std::string PushService::Endpoint(const std::string& path) const
{
    return "https://127.0.0.1:" + std::to_string(port_) + path;
}

std::vector<nlohmann::json> PushService::Requests() const
{
    return ReadJsonLines(dir_ / "out.jsonl");
}

std::vector<nlohmann::json> PushService::WaitForRequests(size_t n, std::chrono::milliseconds timeout) const
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // The first read comes before any look at the clock, so a zero timeout still returns what is
    // already recorded. At the deadline the result may hold fewer than n requests, and it may hold
    // more than n at any time.
    auto requests = Requests();
    while (requests.size() < n && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        requests = Requests();
    }
    return requests;
}

nlohmann::json VerifyPushRequest(const WebPushKeys& keys, const nlohmann::json& request)
{
    // The folder lives until the function returns, so both files are there for the whole verify
    // run.
    TempDir dir;
    WriteFile(dir / "keys.json", keys.json.dump());
    WriteFile(dir / "request.json", request.dump());
    const auto r = Run({"node", NodeScript("webpush.mjs"), "verify", (dir / "keys.json").string(),
                        (dir / "request.json").string()});
    if (r.exit_code != 0)
        throw std::runtime_error("push request did not verify: " + r.err);
    return nlohmann::json::parse(r.out);
}

std::string PushHeader(const nlohmann::json& request, const std::string& name)
{
    // Each header is a [name, value] pair, so "ttl" finds ["TTL", "60"] and gives "60"; when a
    // name repeats, the first one wins.
    for (const auto& h : request["headers"])
        if (strcasecmp(h[0].get<std::string>().c_str(), name.c_str()) == 0)
            return h[1];
    return {};
}

}  // namespace zvtest
