#include "tests/support/Process.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <mutex>
#include <random>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdexcept>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <filesystem>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace zvtest {

namespace {

[[noreturn]] void ExecChild(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env)
{
    for (const auto& [k, v] : env)
        setenv(k.c_str(), v.c_str(), 1);
    std::vector<char*> args;
    for (const auto& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
}

int Decode(int status)
{
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

RunResult Run(const std::vector<std::string>& argv, const std::string& input, std::chrono::milliseconds timeout,
              const std::map<std::string, std::string>& env)
{
    int in[2], out[2], err[2];
    if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC))
        throw std::runtime_error("pipe failed");
    pid_t pid = fork();
    if (pid < 0)
        throw std::runtime_error("fork failed");
    if (pid == 0) {
        dup2(in[0], 0);
        dup2(out[1], 1);
        dup2(err[1], 2);
        ExecChild(argv, env);
    }
    close(in[0]);
    close(out[1]);
    close(err[1]);

    RunResult r;
    size_t written = 0;
    int in_fd = in[1];
    if (input.empty()) {
        close(in_fd);
        in_fd = -1;
    } else {
        fcntl(in_fd, F_SETFL, O_NONBLOCK);
    }
    auto deadline = std::chrono::steady_clock::now() + timeout;
    int open_fds = 2;
    bool timed_out = false;
    while (open_fds > 0 || in_fd >= 0) {
        pollfd fds[3];
        int n = 0;
        if (out[0] >= 0) fds[n++] = {out[0], POLLIN, 0};
        if (err[0] >= 0) fds[n++] = {err[0], POLLIN, 0};
        if (in_fd >= 0) fds[n++] = {in_fd, POLLOUT, 0};
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            timed_out = true;
            break;
        }
        if (poll(fds, n, static_cast<int>(left.count())) < 0 && errno != EINTR)
            break;
        for (int i = 0; i < n; ++i) {
            if (!fds[i].revents)
                continue;
            if (fds[i].fd == in_fd) {
                ssize_t w = write(in_fd, input.data() + written, input.size() - written);
                if (w > 0) written += static_cast<size_t>(w);
                if (w < 0 || written == input.size()) {
                    close(in_fd);
                    in_fd = -1;
                }
                continue;
            }
            char buf[65536];
            ssize_t got = read(fds[i].fd, buf, sizeof buf);
            if (got > 0) {
                (fds[i].fd == out[0] ? r.out : r.err).append(buf, static_cast<size_t>(got));
            } else {
                close(fds[i].fd);
                (fds[i].fd == out[0] ? out[0] : err[0]) = -1;
                --open_fds;
            }
        }
    }
    if (in_fd >= 0) close(in_fd);
    if (out[0] >= 0) close(out[0]);
    if (err[0] >= 0) close(err[0]);
    if (timed_out)
        kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    r.exit_code = timed_out ? -1 : Decode(status);
    return r;
}

RunResult Shell(const std::string& command, std::chrono::milliseconds timeout)
{
    return Run({"/bin/sh", "-c", command}, {}, timeout);
}

RunResult RerunAlone(const std::vector<std::string>& flags, const char* marker, std::chrono::milliseconds timeout)
{
    std::string unshare;
    for (const char* p : {"/usr/bin/unshare", "/bin/unshare"})
        if (access(p, X_OK) == 0)
            unshare = p;
    if (unshare.empty()) {
        ADD_FAILURE() << "unshare is not installed";
        return {};
    }
    const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
    std::vector<std::string> argv = {unshare};
    argv.insert(argv.end(), flags.begin(), flags.end());
    argv.push_back(std::filesystem::read_symlink("/proc/self/exe").string());
    argv.push_back(std::string("--gtest_filter=") + test->test_suite_name() + "." + test->name());
    return Run(argv, {}, timeout, {{marker, "1"}});
}

bool BringUpLoopback()
{
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    ifreq req{};
    std::strncpy(req.ifr_name, "lo", IFNAMSIZ - 1);
    bool ok = ioctl(fd, SIOCGIFFLAGS, &req) == 0;
    req.ifr_flags = static_cast<short>(req.ifr_flags | IFF_UP);
    ok = ok && ioctl(fd, SIOCSIFFLAGS, &req) == 0;
    ::close(fd);
    return ok;
}

Process::Process(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                 const std::string& output_file)
{
    pid_ = fork();
    if (pid_ < 0)
        throw std::runtime_error("fork failed");
    if (pid_ == 0) {
        int devnull = open("/dev/null", O_RDONLY);
        dup2(devnull, 0);
        if (!output_file.empty()) {
            int fd = open(output_file.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
            if (fd >= 0) {
                dup2(fd, 1);
                dup2(fd, 2);
            }
        }
        ExecChild(argv, env);
    }
}

Process::~Process()
{
    if (Running()) {
        kill(pid_, SIGKILL);
        Wait(std::chrono::seconds(10));
    }
}

bool Process::Running()
{
    if (status_)
        return false;
    int status = 0;
    pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
        status_ = Decode(status);
        return false;
    }
    return r == 0;
}

void Process::Signal(int sig)
{
    if (Running())
        kill(pid_, sig);
}

std::optional<int> Process::Wait(std::chrono::milliseconds timeout)
{
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (Running()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return status_;
}

namespace {

// The picking rule, which scripts/free-ports follows too (the two claim the same names, so tests
// and scripts never hand out one port twice): below the kernel's range for outgoing connections
// (a server that binds its port, or binds it again at a restart, must never find it taken by a
// connection the kernel numbered for another test), from kLowestPort up; runs of up to kShortRun ports (single ports above all) from the top three
// quarters of that room, longer runs from the bottom quarter, so that the ports handed out one at
// a time never split the long runs.
constexpr int kLowestPort = 2000;
constexpr int kShortRun = 16;
constexpr int kTries = 500;

// The lowest port the kernel hands out to outgoing connections and to sockets bound to port 0.
int EphemeralLow()
{
    std::ifstream in("/proc/sys/net/ipv4/ip_local_port_range");
    int low = 32768;
    in >> low;
    return low;
}

// True when the port can be bound for `type` on every address of `family` (the wildcard bind
// fails when any address holds it; IPv6 checked on its own, beside IPv4). A host without IPv6
// has nothing there to collide with.
bool Bindable(int family, int type, int port)
{
    const int fd = socket(family, type | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return family == AF_INET6 && errno == EAFNOSUPPORT;
    bool bound = false;
    if (family == AF_INET) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_ANY);
        a.sin_port = htons(static_cast<uint16_t>(port));
        bound = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    } else {
        const int only = 1;
        setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &only, sizeof only);
        sockaddr_in6 a{};
        a.sin6_family = AF_INET6;
        a.sin6_addr = in6addr_any;
        a.sin6_port = htons(static_cast<uint16_t>(port));
        bound = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    }
    close(fd);
    return bound;
}

bool FreeEverywhere(int port)
{
    for (const int family : {AF_INET, AF_INET6})
        for (const int type : {SOCK_STREAM, SOCK_DGRAM})
            if (!Bindable(family, type, port))
                return false;
    return true;
}

// Claims the port for this test process among all test processes of the machine (tests run in
// parallel, each picking ports at random): the claim is a name in the abstract socket space,
// held until the process ends, so two processes never hand out one port while the first has not
// bound it yet. The descriptor, or -1 when another process holds the claim.
int Claim(int port)
{
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    const int n = std::snprintf(a.sun_path + 1, sizeof a.sun_path - 1, "zvtest-port-%d", port);
    const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + n);
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), len) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// `count` consecutive ports picked by the rule above and claimed: the first of them.
int PickRun(int count)
{
    const int ephemeral_low = EphemeralLow();
    const int split = kLowestPort + std::max(0, ephemeral_low - kLowestPort) / 4;
    const bool short_run = count <= kShortRun;
    const int low = short_run ? split : kLowestPort, high = short_run ? ephemeral_low - 1 : split - 1;
    const auto failure = [&](const std::string& why) {
        return std::runtime_error("no " + std::to_string(count) + " free consecutive port(s) in " +
                                  std::to_string(low) + "-" + std::to_string(high) +
                                  ", below the kernel's range for outgoing connections (from " +
                                  std::to_string(ephemeral_low) + ", /proc/sys/net/ipv4/ip_local_port_range): " +
                                  why);
    };
    if (count < 1 || high - low + 1 < count)
        throw failure("the room is too small");
    static std::mt19937 rng(std::random_device{}() ^ static_cast<unsigned>(getpid()));
    static std::mutex lock;
    std::lock_guard guard(lock);
    std::uniform_int_distribution<int> pick(low, high + 1 - count);
    std::vector<int> claims;
    for (int attempt = 0; attempt < kTries; ++attempt) {
        const int first = pick(rng);
        bool free = true;
        for (int port = first; port < first + count && free; ++port)
            free = FreeEverywhere(port);
        // Claimed only once all were free; a claim another process holds means another try.
        for (int port = first; port < first + count && free; ++port) {
            const int fd = Claim(port);
            free = fd >= 0;
            if (free)
                claims.push_back(fd);
        }
        if (free)
            return first;  // the claims stay open for the life of the process
        for (const int fd : claims)
            close(fd);
        claims.clear();
    }
    throw failure("all taken or claimed in " + std::to_string(kTries) + " tries");
}

}  // namespace

int FreePort(bool /*udp*/)
{
    return PickRun(1);
}

int FreeUdpPorts(int count)
{
    return PickRun(count);
}

bool WaitForPort(int port, std::chrono::milliseconds timeout)
{
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<uint16_t>(port));
        int rc = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        close(fd);
        if (rc == 0)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

}  // namespace zvtest
