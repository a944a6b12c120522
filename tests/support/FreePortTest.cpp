// The ports tests and scripts start their servers on (zvtest::FreePort, FreeUdpPorts and
// scripts/free-ports): below the kernel's range for outgoing connections, free for TCP and UDP on
// every IPv4 and IPv6 address, and claimed among the test processes of the machine. Each test runs
// again alone in a network namespace of its own, where it sets that range (the namespace's own
// /proc/sys/net/ipv4/ip_local_port_range) and where no other test claims a port.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/Process.h"
#include "tests/support/TempDir.h"

namespace {

using namespace std::chrono_literals;

constexpr const char* kInNamespace = "ZV_FREE_PORT_TEST_IN_NETNS";

// True inside the test's own namespace, where its body runs; outside, runs it there and checks
// that it passed.
bool InOwnNamespace()
{
    if (std::getenv(kInNamespace))
        return true;
    const auto r = zvtest::RerunAlone({"--net", "--pid", "--fork", "--kill-child"}, kInNamespace, 120s);
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    return false;
}

// Sets the namespace's range for outgoing connections to `low`-60999.
void SetEphemeralLow(int low)
{
    std::ofstream("/proc/sys/net/ipv4/ip_local_port_range") << low << " 60999\n";
    int read_low = 0;
    std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> read_low;
    ASSERT_EQ(read_low, low);
}

// A port held by a socket of this process.
class Holder {
public:
    Holder(int family, int type, const char* address, int port)
    {
        fd_ = ::socket(family, type | SOCK_CLOEXEC, 0);
        int ok = 0;
        if (family == AF_INET) {
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(static_cast<uint16_t>(port));
            inet_pton(AF_INET, address, &a.sin_addr);
            ok = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        } else {
            const int only = 1;
            ::setsockopt(fd_, IPPROTO_IPV6, IPV6_V6ONLY, &only, sizeof only);
            sockaddr_in6 a{};
            a.sin6_family = AF_INET6;
            a.sin6_port = htons(static_cast<uint16_t>(port));
            inet_pton(AF_INET6, address, &a.sin6_addr);
            ok = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        }
        if (ok != 0 || (type == SOCK_STREAM && ::listen(fd_, 1) != 0))
            throw std::runtime_error(std::string("cannot hold ") + address + " port " + std::to_string(port));
    }
    ~Holder() { ::close(fd_); }
    Holder(const Holder&) = delete;
    Holder& operator=(const Holder&) = delete;

private:
    int fd_ = -1;
};

// Another process that picks ports and holds their claims until it is let go: the first line it
// prints names them.
class OtherProcess {
public:
    // `body` runs in the child with its standard input and output set up; it prints the ports
    // and waits for the end of its input.
    explicit OtherProcess(const std::function<void()>& body)
    {
        int in[2], out[2];
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe failed");
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(in[0], 0);
            ::dup2(out[1], 1);
            ::close_range(3, ~0U, 0);  // nothing of the parent's: not its claims, not another child's input
            body();
            ::_exit(0);
        }
        ::close(in[0]);
        ::close(out[1]);
        input_ = in[1];
        std::string line;
        char c = 0;
        while (::read(out[0], &c, 1) == 1 && c != '\n')
            line += c;
        ::close(out[0]);
        first_line_ = line;
    }
    ~OtherProcess() { Release(); }
    OtherProcess(const OtherProcess&) = delete;
    OtherProcess& operator=(const OtherProcess&) = delete;

    const std::string& first_line() const { return first_line_; }

    // Lets the process end (and with it its claims).
    void Release()
    {
        if (input_ < 0)
            return;
        ::close(input_);
        input_ = -1;
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }

private:
    pid_t pid_ = -1;
    int input_ = -1;
    std::string first_line_;
};

// scripts/free-ports asked for a run of `count`: the first port, and the process holding them.
std::unique_ptr<OtherProcess> Script(int count)
{
    const std::string script = (zvtest::SourceDir() / "scripts" / "free-ports").string();
    const std::string n = std::to_string(count);
    return std::make_unique<OtherProcess>([&] {
        ::execl("/usr/bin/python3", "python3", script.c_str(), n.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    });
}

std::set<int> Numbers(const std::string& line)
{
    std::set<int> out;
    std::istringstream in(line);
    for (int n = 0; in >> n;)
        out.insert(n);
    return out;
}

}  // namespace

// Whatever the kernel's range, no port is ever handed out from it: a run that finds no room below
// it is refused, saying so.
TEST(FreePort, NeverHandsOutAPortOfTheKernelsRange)
{
    if (!InOwnNamespace())
        return;
    ASSERT_TRUE(zvtest::BringUpLoopback());
    struct Case {
        int low;             // of the kernel's range
        bool long_run_fits;  // a run of 200 fits below it
    };
    // From the smallest room up: each case's ports stay claimed, where a larger room has space to spare.
    for (const Case c : {Case{2300, false}, Case{12000, true}, Case{32768, true}}) {
        SCOPED_TRACE(c.low);
        ASSERT_NO_FATAL_FAILURE(SetEphemeralLow(c.low));
        for (int i = 0; i < 100; ++i) {
            const int port = zvtest::FreePort();
            ASSERT_GE(port, 1024);
            ASSERT_LT(port, c.low);
        }
        for (const int count : {4, 200}) {
            SCOPED_TRACE(count);
            if (count > 16 && !c.long_run_fits) {
                EXPECT_THROW(zvtest::FreeUdpPorts(count), std::runtime_error);
                continue;
            }
            const int first = zvtest::FreeUdpPorts(count);
            EXPECT_GE(first, 1024);
            EXPECT_LT(first + count - 1, c.low);
        }
        const auto script = Script(1);
        const int port = std::atoi(script->first_line().c_str());
        EXPECT_GE(port, 1024);
        EXPECT_LT(port, c.low);
    }
}

// A port held for TCP or for UDP, on any IPv4 or IPv6 address, is not free. In a room of 8 ports
// (single ports come from its top) where every other port is held, both pickers find the one
// left, and then none.
TEST(FreePort, APortHeldForTcpOrUdpOnAnyAddressIsNotFree)
{
    if (!InOwnNamespace())
        return;
    ASSERT_TRUE(zvtest::BringUpLoopback());
    ASSERT_NO_FATAL_FAILURE(SetEphemeralLow(2008));
    struct Case {
        const char* holder;
        int family;
        int type;
        const char* address;
    };
    const Case cases[] = {
        {"TCP on 127.0.0.1", AF_INET, SOCK_STREAM, "127.0.0.1"},
        {"UDP on 127.0.0.3", AF_INET, SOCK_DGRAM, "127.0.0.3"},
        {"TCP on the IPv4 wildcard", AF_INET, SOCK_STREAM, "0.0.0.0"},
        {"UDP on the IPv4 wildcard", AF_INET, SOCK_DGRAM, "0.0.0.0"},
        {"TCP on ::1", AF_INET6, SOCK_STREAM, "::1"},
        {"UDP on ::1", AF_INET6, SOCK_DGRAM, "::1"},
        {"UDP on the IPv6 wildcard", AF_INET6, SOCK_DGRAM, "::"},
    };
    std::vector<std::unique_ptr<Holder>> held;
    int port = 2000;
    for (const Case& c : cases)
        ASSERT_NO_THROW(held.push_back(std::make_unique<Holder>(c.family, c.type, c.address, port++))) << c.holder;
    ASSERT_EQ(port, 2007);

    // The script first: its claim goes when it ends, at the end of the statement.
    EXPECT_EQ(Script(1)->first_line(), "2007");
    EXPECT_EQ(zvtest::FreePort(), 2007);
    EXPECT_THROW(zvtest::FreePort(true), std::runtime_error);
    EXPECT_THROW(zvtest::FreeUdpPorts(2), std::runtime_error);
}

// A port claimed by one test process (the script or another test) is handed to no other while it
// lives, and comes free when it ends.
TEST(FreePort, AClaimHoldsAcrossProcessesUntilItsProcessEnds)
{
    if (!InOwnNamespace())
        return;
    ASSERT_TRUE(zvtest::BringUpLoopback());
    ASSERT_NO_FATAL_FAILURE(SetEphemeralLow(2012));  // a room of 12 ports, 2000-2011

    auto script = Script(2);
    const int first = std::atoi(script->first_line().c_str());
    ASSERT_GE(first, 2000);
    ASSERT_LE(first + 1, 2011);
    OtherProcess test([] {
        std::string line;
        for (int i = 0; i < 2; ++i)
            line += std::to_string(zvtest::FreePort()) + " ";
        line += "\n";
        if (::write(1, line.data(), line.size()) < 0)
            ::_exit(1);
        char c = 0;
        while (::read(0, &c, 1) > 0) {
        }
    });
    const std::set<int> other = Numbers(test.first_line());
    ASSERT_EQ(other.size(), 2u) << test.first_line();

    std::set<int> mine;
    for (;;) {
        try {
            mine.insert(zvtest::FreePort());
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find("ip_local_port_range"), std::string::npos) << e.what();
            break;
        }
        ASSERT_LT(mine.size(), 12u);
    }
    EXPECT_FALSE(mine.empty());
    for (const int p : {first, first + 1}) {
        EXPECT_FALSE(mine.count(p)) << p << " is the script's";
        EXPECT_FALSE(other.count(p)) << p << " is the script's";
    }
    for (const int p : other) {
        EXPECT_FALSE(mine.count(p)) << p << " is the other test's";
        EXPECT_LT(p, 2012);
    }

    // The script ends: its ports are handed out again.
    script->Release();
    const int again = zvtest::FreePort();
    EXPECT_TRUE(again == first || again == first + 1) << again;
}

// scripts/smoke starts its server on ports picked the same way. The server it is handed here
// checks its configuration's listener and translator ports against the kernel's range first.
TEST(FreePort, TheSmokeCheckStartsItsServerBelowTheKernelsRange)
{
    if (!InOwnNamespace())
        return;
    ASSERT_TRUE(zvtest::BringUpLoopback());
    ASSERT_NO_FATAL_FAILURE(SetEphemeralLow(20000));
    zvtest::TempDir dir;
    const auto server = dir / "zvserver";
    zvtest::WriteFile(server, "#!/bin/sh\n"
                              "for key in Port StartPort; do\n"
                              "  port=$(sed -n \"s/^$key = //p\" \"$2\")\n"
                              "  [ -n \"$port\" ] && [ \"$port\" -lt 20000 ] ||\n"
                              "    { echo \"$key '$port' is not below 20000\"; exit 3; }\n"
                              "done\n"
                              "exec " + zvtest::ServerBinary() + " \"$@\"\n");
    std::filesystem::permissions(server, std::filesystem::perms::owner_all);
    const auto r = zvtest::Run({"bash", (zvtest::SourceDir() / "scripts" / "smoke").string(), server.string()}, {},
                               180s);
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
}
