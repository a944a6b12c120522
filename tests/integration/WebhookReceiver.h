/*
 * Runs a small Python HTTPS server as a child process and exchanges files with it in a temporary
 * directory. The constructor writes the control file, starts the process and waits for the ready
 * file, whose text is the port. From then on a test changes the answers by replacing the control
 * file and reads the requests that arrived from the output file.
 */
#pragma once
// A partner's HTTPS webhook receiver (webhook_receiver.py) on a loopback port, with its
// certificate from a test PKI; what it answers is set through its control file.
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/support/Peers.h"
#include "tests/support/Process.h"
#include "tests/support/TempDir.h"

namespace zvtest {

class WebhookReceiver {
public:
    explicit WebhookReceiver(const TestPki& pki, const nlohmann::json& control = nlohmann::json::object())
    {
        Control(control);
        process_ = std::make_unique<Process>(
            std::vector<std::string>{"/usr/bin/python3", (SourceDir() / "tests/integration/webhook_receiver.py").string(),
                                     "--out", (dir_ / "out.jsonl").string(), "--ready", (dir_ / "ready").string(),
                                     "--control", (dir_ / "control.json").string(), "--cert", pki.cert, "--key",
                                     pki.key},
            std::map<std::string, std::string>{}, (dir_ / "log").string());
        // Empty text after 20 seconds means the process did not come up; the exception then
        // carries its log.
        const std::string text = WaitForFile(dir_ / "ready", std::chrono::seconds(20));
        if (text.empty())
            throw std::runtime_error("webhook receiver did not start: " + ReadFile(dir_ / "log"));
        port_ = std::stoi(text);
    }

    // {"statuses": [...], "body": "...", "reason": "...", "hold": bool}
    void Control(const nlohmann::json& control)
    {
        // The rename puts the new file in place in one step, so the receiver cannot read
        // half-written JSON.
        WriteFile(dir_ / "control.tmp", control.dump());
        std::filesystem::rename(dir_ / "control.tmp", dir_ / "control.json");
    }
    int port() const { return port_; }
    std::string Url(const std::string& path = "/hook") const
    {
        return "https://127.0.0.1:" + std::to_string(port_) + path;
    }
    // target, headers ([name, value]), body, t (arrival, Unix seconds as a float)
    std::vector<nlohmann::json> Requests() const { return ReadJsonLines(dir_ / "out.jsonl"); }
    // Looks every 20 ms until at least n requests are recorded and returns false at the timeout.
    // More than n also gives true, so a test that needs an exact number must check it itself.
    bool WaitForRequests(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(20)) const
    {
        const auto until = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < until) {
            if (Requests().size() >= n)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }
    // Names are compared with their case; a missing header gives an empty string.
    static std::string Header(const nlohmann::json& request, const std::string& name)
    {
        for (const auto& h : request["headers"])
            if (h[0] == name)
                return h[1];
        return {};
    }

private:
    TempDir dir_;
    int port_ = 0;
    // Declared last and so destroyed first, while the directory holding the process's files still
    // exists.
    std::unique_ptr<Process> process_;
};

}  // namespace zvtest
