#pragma once
// Running the real server binary on a loopback port in a scratch folder, and the pieces tests
// need around it: its configuration, its log, raw sockets and captured loggers.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>

#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include "tests/support/Process.h"
#include "tests/support/TempDir.h"

namespace zvtest {

// The server's configuration: one map of sections, each a map of keys.
using Ini = std::map<std::string, std::map<std::string, std::string>>;

inline std::string RenderIni(const Ini& ini)
{
    std::string out;
    for (const auto& [section, keys] : ini) {
        out += "[" + section + "]\n";
        for (const auto& [k, v] : keys)
            out += k + " = " + v + "\n";
        out += "\n";
    }
    return out;
}

// Many connections need more descriptors than a shell's usual soft limit: this process's goes up
// to its hard limit (the server raises its own).
inline bool RaiseOwnDescriptorLimit()
{
    rlimit lim{};
    if (::getrlimit(RLIMIT_NOFILE, &lim) != 0)
        return false;
    lim.rlim_cur = lim.rlim_max;
    return ::setrlimit(RLIMIT_NOFILE, &lim) == 0;
}

inline size_t Count(const std::string& text, const std::string& needle)
{
    size_t n = 0;
    for (size_t p = text.find(needle); p != std::string::npos; p = text.find(needle, p + needle.size()))
        ++n;
    return n;
}

// One server process on 127.0.0.1:port with everything under a scratch folder.
class ServerRun {
public:
    explicit ServerRun(std::string binary = zvtest::ServerBinary()) : binary_(std::move(binary)), port_(FreePort())
    {
        ini_["Network"] = {{"Address", "127.0.0.1"}, {"Port", std::to_string(port_)}};
        ini_["Security"] = {{"Certs", (dir_ / "certs").string()}};
        ini_["System"] = {{"Threads", "2"}};
        ini_["User"] = {{"InstallPath", (dir_ / "inst").string()},
                        {"LogOnlyConsole", "1"},
                        {"LogLevel", "2"},
                        {"Installed", "1"}};
        ini_["Db"] = {{"MainDb", (dir_ / "db" / "main.db").string()},
                      {"SecurityDb", (dir_ / "db" / "security.db").string()},
                      {"HistoryDb", (dir_ / "db" / "history.db").string()}};
        ini_["Storage"] = {{"Root", (dir_ / "storage").string()}};
        // Each server's translators on a port of its own, so servers run side by side.
        ini_["Translator"] = {{"StartPort", std::to_string(FreePort(true))}, {"Count", "1"}};
        std::filesystem::create_directories(dir_ / "inst" / "content");
        std::filesystem::create_directories(dir_ / "db");
        UseSharedRootCA();
    }

    // The server makes its own root CA (a 4096-bit key) instead of using the run's shared one.
    void FreshCertificates()
    {
        std::error_code ec;
        std::filesystem::remove_all(dir_ / "certs", ec);
    }

    Ini& ini() { return ini_; }
    int port() const { return port_; }
    const TempDir& dir() const { return dir_; }
    std::string conf() const { return (dir_ / "zvserver.conf").string(); }
    std::string log_path() const { return (dir_ / "server.log").string(); }
    std::string ca() const { return (dir_ / "certs" / "root" / "rootCA.crt").string(); }
    std::map<std::string, std::string>& env() { return env_; }

    void WriteConfig() { WriteFile(conf(), RenderIni(ini_)); }

    // Starts "/no-service <conf>" and waits for the ready line, which the server writes once it
    // listens; false when it never came.
    bool Start(std::chrono::milliseconds timeout = std::chrono::seconds(60))
    {
        Launch();
        return WaitLog("The service is ready", 1, timeout);
    }

    // Writes the configuration and starts "/no-service <conf>" without waiting for anything (for a
    // server whose log level leaves the ready line out: wait for its port instead).
    void Launch()
    {
        WriteConfig();
        proc_ = std::make_unique<Process>(std::vector<std::string>{binary_, "/no-service", conf()}, env_, log_path());
    }

    Process& process() { return *proc_; }
    std::string Log() const { return ReadFile(log_path()); }

    // Waits until the log holds `needle` at least `times` times.
    bool WaitLog(const std::string& needle, size_t times = 1,
                 std::chrono::milliseconds timeout = std::chrono::seconds(30)) const
    {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            if (Count(Log(), needle) >= times)
                return true;
            if (proc_ && !proc_->Running() && Count(Log(), needle) < times)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }

    // SIGTERM and the exit code (nullopt when it did not end within the time).
    std::optional<int> Stop(std::chrono::milliseconds timeout = std::chrono::seconds(10))
    {
        proc_->Signal(SIGTERM);
        return proc_->Wait(timeout);
    }

private:
    // The root CA made once for the test run (tests/support/MakeRootCA.cpp), copied into this
    // server's certificate folder with the modes the server gives its own; the server still
    // issues its own server certificate. Without it (a test binary run outside CTest) the server
    // makes its own.
    void UseSharedRootCA()
    {
        namespace fs = std::filesystem;
        const fs::path shared = zvtest::TestRootCA() / "root";
        if (!fs::exists(shared / "rootCA.crt") || !fs::exists(shared / "rootCA.key"))
            return;
        const fs::path certs = dir_ / "certs";
        fs::create_directories(certs / "root");
        fs::permissions(certs, fs::perms::owner_all, fs::perm_options::replace);
        fs::permissions(certs / "root", fs::perms::owner_all, fs::perm_options::replace);
        for (const char* name : {"rootCA.crt", "rootCA.key"})
            fs::copy_file(shared / name, certs / "root" / name, fs::copy_options::overwrite_existing);
        fs::permissions(certs / "root" / "rootCA.key", fs::perms::owner_read | fs::perms::owner_write,
                        fs::perm_options::replace);
    }

    TempDir dir_;
    std::string binary_;
    int port_;
    Ini ini_;
    std::map<std::string, std::string> env_;
    std::unique_ptr<Process> proc_;
};

// A blocking TCP client on 127.0.0.1 (or ::1).
class Conn {
public:
    explicit Conn(int port, bool ipv6 = false) { ConnectFromAny(port, ipv6); }
    // To 127.0.0.1 from another loopback address (any of 127.0.0.0/8), so that the server sees
    // another client address; null: as the first form. An IPv6 address (one of a prefix routed to
    // the loopback in the test's own network namespace, SetUpIPv6Loopback) connects to ::1 from
    // that address.
    Conn(int port, const char* from) : Conn(port, false, from) {}
    Conn(int port, bool ipv6, const char* from)
    {
        if (from == nullptr) {
            ConnectFromAny(port, ipv6);
            return;
        }
        if (std::string_view(from).find(':') != std::string_view::npos) {
            ConnectFromIPv6(port, from);
            return;
        }
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in source{};
        source.sin_family = AF_INET;
        if (::inet_pton(AF_INET, from, &source.sin_addr) != 1 ||
            ::bind(fd_, reinterpret_cast<sockaddr*>(&source), sizeof source) != 0)
            return;
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<uint16_t>(port));
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    }
    ~Conn()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    Conn(const Conn&) = delete;
    Conn& operator=(const Conn&) = delete;

    bool connected() const { return connected_; }
    int fd() const { return fd_; }
    // Closes the TCP connection at once (no WebSocket or TLS closing handshake).
    void Close()
    {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = -1;
    }

    bool Send(const std::string& data)
    {
        size_t sent = 0;
        while (sent < data.size()) {
            const ssize_t n = ::send(fd_, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
            if (n <= 0)
                return false;
            sent += static_cast<size_t>(n);
        }
        return true;
    }

    // Reads until the peer closes or `timeout` passes without data; what arrived.
    std::string ReadUntilClose(std::chrono::milliseconds timeout = std::chrono::seconds(10), bool* closed = nullptr)
    {
        std::string out;
        char buf[65536];
        for (;;) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) {
                if (closed)
                    *closed = false;
                return out;
            }
            const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
            if (n <= 0) {
                if (closed)
                    *closed = true;
                return out;
            }
            out.append(buf, static_cast<size_t>(n));
        }
    }

    // Reads until `needle` has arrived `times` times (or the timeout).
    std::string ReadUntil(const std::string& needle, size_t times = 1,
                          std::chrono::milliseconds timeout = std::chrono::seconds(10))
    {
        std::string out;
        char buf[65536];
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (Count(out, needle) < times) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0)
                break;
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0)
                break;
            const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
            if (n <= 0)
                break;
            out.append(buf, static_cast<size_t>(n));
        }
        return out;
    }

private:
    void ConnectFromIPv6(int port, const char* from)
    {
        fd_ = ::socket(AF_INET6, SOCK_STREAM, 0);
        sockaddr_in6 source{};
        source.sin6_family = AF_INET6;
        const int on = 1;
        // The address is one of a prefix routed to the loopback, not one of its own.
        if (::inet_pton(AF_INET6, from, &source.sin6_addr) != 1 ||
            ::setsockopt(fd_, SOL_IP, IP_FREEBIND, &on, sizeof on) != 0 ||
            ::bind(fd_, reinterpret_cast<sockaddr*>(&source), sizeof source) != 0)
            return;
        sockaddr_in6 a{};
        a.sin6_family = AF_INET6;
        a.sin6_addr = in6addr_loopback;
        a.sin6_port = htons(static_cast<uint16_t>(port));
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    }

    void ConnectFromAny(int port, bool ipv6)
    {
        if (ipv6) {
            fd_ = ::socket(AF_INET6, SOCK_STREAM, 0);
            sockaddr_in6 a{};
            a.sin6_family = AF_INET6;
            a.sin6_addr = in6addr_loopback;
            a.sin6_port = htons(static_cast<uint16_t>(port));
            connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
            return;
        }
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<uint16_t>(port));
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    }
    int fd_ = -1;
    bool connected_ = false;
};

// Registers "System" and "Error" loggers that write into a string for the test's lifetime.
class CapturedLogs {
public:
    CapturedLogs()
    {
        auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(out_);
        sink->set_pattern("[%n] [%l] %v");
        for (const char* name : {"System", "Error"}) {
            spdlog::drop(name);
            auto log = std::make_shared<spdlog::logger>(name, sink);
            log->set_level(spdlog::level::trace);
            log->flush_on(spdlog::level::trace);
            spdlog::register_logger(log);
        }
    }
    ~CapturedLogs()
    {
        spdlog::drop("System");
        spdlog::drop("Error");
    }
    std::string text() const { return out_.str(); }

private:
    std::ostringstream out_;
};

}  // namespace zvtest
