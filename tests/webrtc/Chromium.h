#pragma once
// Headless Chromium driven over the DevTools protocol on a pipe, and the small HTTP server that
// serves it a page from 127.0.0.1: enough to run a page's WebRTC code from a test.
#include <chrono>
#include <memory>
#include <string>
#include <sys/types.h>
#include <thread>

#include <nlohmann/json_fwd.hpp>

namespace rtctest {

// Serves `page` for GET / on 127.0.0.1 (and 404 for anything else) until destroyed.
class PageServer {
public:
    explicit PageServer(std::string page);
    ~PageServer();
    int port() const { return port_; }

private:
    void run();
    std::string page_;
    int fd_ = -1;
    int port_ = 0;
    std::thread thread_;
};

class HeadlessChromium {
public:
    // Starts /usr/bin/chromium on `url` with a fresh profile under `dir` (HOME and XDG dirs too);
    // its output goes to dir/chromium.log.
    HeadlessChromium(const std::string& url, const std::string& dir);
    // Stops it by its pid: SIGTERM, then SIGKILL if it does not end.
    ~HeadlessChromium();

    // Attaches to the page; false when no page target shows up in time.
    bool attach(std::chrono::milliseconds timeout);
    // Evaluates `expression` in the page, awaiting a promise; the value, or throws
    // std::runtime_error with the page's exception text or on timeout.
    nlohmann::json evaluate(const std::string& expression,
                            std::chrono::milliseconds timeout = std::chrono::seconds(20));
    std::string log() const;

private:
    nlohmann::json call(const std::string& method, const nlohmann::json& params, bool session,
                        std::chrono::milliseconds timeout);

    std::string dir_;
    pid_t pid_ = -1;
    int toChrome_ = -1;
    int fromChrome_ = -1;
    std::string buffer_;
    std::string session_;
    int nextId_ = 1;
};

}  // namespace rtctest
