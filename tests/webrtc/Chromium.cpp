/*
 * Serves one page over HTTP on loopback and drives a headless Chromium that can load it.
 * PageServer answers connections one at a time on its own thread, from construction to
 * destruction. HeadlessChromium forks the browser with two pipes; call writes a JSON command to
 * one and reads the other until the reply with the same id arrives, and attach and evaluate are
 * built on it. attach has to succeed before evaluate, because it stores the session id that
 * evaluate sends. Bytes read past a reply stay in buffer_ for the next call.
 */
#include "tests/webrtc/Chromium.h"

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <netinet/in.h>
#include <nlohmann/json.hpp>
#include <poll.h>
#include <sstream>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace rtctest {

using json = nlohmann::json;

PageServer::PageServer(std::string page) : page_(std::move(page))
{
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int on = 1;
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd_, 16) != 0)
        throw std::runtime_error("page server cannot listen");
    // The socket was bound with port 0, so the kernel chose a free port; getsockname is how port()
    // learns which one.
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    // Started last, because run uses fd_ and page_ straight away.
    thread_ = std::thread([this] { run(); });
}

PageServer::~PageServer()
{
    // Shutting down the listening socket wakes the accept4 that run may be blocked in. It then
    // fails with something other than EINTR and the thread returns; without this, join could wait
    // forever.
    shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
}

void PageServer::run()
{
    for (;;) {
        int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        std::string request;
        char buf[4096];
        // Reads up to the blank line that ends the headers. It also stops once 64 KiB is reached,
        // at end of stream, or after 5 seconds without data, so a silent client cannot block this
        // single thread for good. Whatever arrived by then is still answered.
        while (request.find("\r\n\r\n") == std::string::npos && request.size() < 65536) {
            pollfd p{c, POLLIN, 0};
            if (poll(&p, 1, 5000) <= 0)
                break;
            ssize_t n = read(c, buf, sizeof buf);
            if (n <= 0)
                break;
            request.append(buf, static_cast<size_t>(n));
        }
        // The space after the slash limits the match to the bare path: "GET / HTTP/1.1" gets the
        // page, "GET /favicon.ico HTTP/1.1" gets the 404.
        bool root = request.rfind("GET / ", 0) == 0;
        std::string body = root ? page_ : "not found";
        std::ostringstream out;
        out << "HTTP/1.1 " << (root ? "200 OK" : "404 Not Found") << "\r\n"
            << "Content-Type: " << (root ? "text/html; charset=utf-8" : "text/plain") << "\r\n"
            << "Content-Length: " << body.size() << "\r\nConnection: close\r\n\r\n"
            << body;
        std::string response = out.str();
        size_t sent = 0;
        while (sent < response.size()) {
            ssize_t n = write(c, response.data() + sent, response.size() - sent);
            if (n <= 0)
                break;
            sent += static_cast<size_t>(n);
        }
        ::close(c);
    }
}

HeadlessChromium::HeadlessChromium(const std::string& url, const std::string& dir) : dir_(dir)
{
    int in[2], out[2];
    // Close-on-exec keeps the parent's pipe ends out of Chromium. The child passes on duplicates,
    // which do not inherit the flag.
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    std::vector<std::string> args = {
        "/usr/bin/chromium",
        "--headless",
        "--no-sandbox",
        "--disable-gpu",
        "--disable-quic",
        "--no-first-run",
        "--disable-background-networking",
        "--disable-component-update",
        "--disable-sync",
        "--user-data-dir=" + dir + "/profile",
        "--use-fake-ui-for-media-stream",
        "--use-fake-device-for-media-stream",
        "--disable-features=WebRtcHideLocalIpsWithMdns",
        "--allow-loopback-in-peer-connection",
        "--autoplay-policy=no-user-gesture-required",
        "--remote-debugging-pipe",
        url,
    };
    std::string logPath = dir + "/chromium.log";
    pid_ = fork();
    if (pid_ < 0)
        throw std::runtime_error("fork failed");
    if (pid_ == 0) {
        setpgid(0, 0);
        // The DevTools pipe is fd 3 (commands in) and fd 4 (replies out).
        int r = fcntl(in[0], F_DUPFD, 10);
        // Both ends are first copied to 10 or above. If out[1] happened to be 3, dup2(r, 3) would
        // otherwise overwrite it before it reached 4.
        int w = fcntl(out[1], F_DUPFD, 10);
        dup2(r, 3);
        dup2(w, 4);
        int log = open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        int null = open("/dev/null", O_RDONLY);
        dup2(null, 0);
        if (log >= 0) {
            dup2(log, 1);
            dup2(log, 2);
        }
        for (const char* v : {"HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_DATA_HOME", "XDG_RUNTIME_DIR"})
            setenv(v, dir.c_str(), 1);
        std::vector<char*> argv;
        for (auto& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        // Reached only when execv fails. _exit skips the exit handlers and stdio buffers copied
        // from the parent.
        _exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    // With the parent's copy of the write end closed, reading fromChrome_ gives end of file once
    // Chromium is gone, which call turns into an exception.
    toChrome_ = in[1];
    fromChrome_ = out[0];
}

HeadlessChromium::~HeadlessChromium()
{
    if (toChrome_ >= 0)
        ::close(toChrome_);
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        int status = 0;
        bool ended = false;
        // Up to 50 tries, 100 ms apart, give SIGTERM about 5 seconds to work. A successful waitpid
        // also reaps the child.
        for (int i = 0; i < 50 && !ended; ++i) {
            if (waitpid(pid_, &status, WNOHANG) == pid_)
                ended = true;
            else
                usleep(100 * 1000);
        }
        if (!ended) {
            kill(pid_, SIGKILL);
            waitpid(pid_, &status, 0);
        }
        // Its helper processes share its process group (made in the child): end any left over.
        kill(-pid_, SIGKILL);
    }
    if (fromChrome_ >= 0)
        ::close(fromChrome_);
}

// Returns at most the last 4000 bytes, where the latest messages are, or an empty string when the
// file cannot be read.
std::string HeadlessChromium::log() const
{
    std::ifstream f(dir_ + "/chromium.log");
    std::stringstream s;
    s << f.rdbuf();
    std::string text = s.str();
    return text.size() > 4000 ? text.substr(text.size() - 4000) : text;
}

// Sends one command and blocks until its reply, throwing on an error reply, a closed pipe or a
// timeout. Each message, in both directions, is a JSON text ended by a NUL byte. The timeout
// starts counting after the command is written.
json HeadlessChromium::call(const std::string& method, const json& params, bool session,
                            std::chrono::milliseconds timeout)
{
    int id = nextId_++;
    json msg = {{"id", id}, {"method", method}, {"params", params}};
    if (session)
        msg["sessionId"] = session_;
    std::string text = msg.dump();
    text.push_back('\0');
    size_t sent = 0;
    while (sent < text.size()) {
        ssize_t n = write(toChrome_, text.data() + sent, text.size() - sent);
        if (n <= 0)
            throw std::runtime_error("DevTools pipe closed");
        sent += static_cast<size_t>(n);
    }
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        size_t end;
        // Uses up the complete messages before reading more. With "{A}\0{B" buffered, {A} is
        // handled and "{B" waits for the read that brings its end.
        while ((end = buffer_.find('\0')) != std::string::npos) {
            json reply = json::parse(buffer_.substr(0, end), nullptr, false);
            buffer_.erase(0, end + 1);
            // Events carry no id, and a late reply to a call that timed out has an older one; both
            // are dropped here, as is text that did not parse.
            if (reply.is_object() && reply.contains("id") && reply["id"] == id) {
                if (reply.contains("error"))
                    throw std::runtime_error(method + ": " + reply["error"].dump());
                return reply["result"];
            }
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            throw std::runtime_error(method + ": no reply in time");
        pollfd p{fromChrome_, POLLIN, 0};
        // A timeout or an interrupted poll goes back to the deadline test above, which does the
        // throwing.
        if (poll(&p, 1, static_cast<int>(left.count())) <= 0)
            continue;
        char buf[65536];
        ssize_t n = read(fromChrome_, buf, sizeof buf);
        if (n <= 0)
            throw std::runtime_error("DevTools pipe closed (chromium exited)");
        buffer_.append(buf, static_cast<size_t>(n));
    }
}

bool HeadlessChromium::attach(std::chrono::milliseconds timeout)
{
    auto deadline = std::chrono::steady_clock::now() + timeout;
    // The page target may not exist right after the start, so the list is fetched again every 100
    // ms. The deadline is tested between rounds, and each call has its own 10-second limit.
    while (std::chrono::steady_clock::now() < deadline) {
        json targets = call("Target.getTargets", json::object(), false, std::chrono::seconds(10));
        for (const auto& t : targets["targetInfos"]) {
            if (t["type"] == "page") {
                // With flatten, commands for the page travel over the same pipe and are told apart
                // by a top-level sessionId, which call adds when session is true.
                json r = call("Target.attachToTarget", {{"targetId", t["targetId"]}, {"flatten", true}}, false,
                              std::chrono::seconds(10));
                session_ = r["sessionId"].get<std::string>();
                return true;
            }
        }
        usleep(100 * 1000);
    }
    return false;
}

json HeadlessChromium::evaluate(const std::string& expression, std::chrono::milliseconds timeout)
{
    json r = call("Runtime.evaluate",
                  {{"expression", expression}, {"awaitPromise", true}, {"returnByValue", true}}, true, timeout);
    if (r.contains("exceptionDetails")) {
        const auto& d = r["exceptionDetails"];
        // A thrown Error has a description with its message; a thrown plain value may have none,
        // so the whole details object is reported instead.
        std::string text = d.contains("exception") && d["exception"].contains("description")
                               ? d["exception"]["description"].get<std::string>()
                               : d.dump();
        throw std::runtime_error("page exception: " + text);
    }
    // An expression that yields undefined comes back without a value and is returned as JSON null.
    return r["result"].contains("value") ? r["result"]["value"] : json();
}

}  // namespace rtctest
