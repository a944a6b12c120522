#pragma once
// Child processes for tests: the real zvserver binary, openssl, curl, sqlite3 and other peers.
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>
#include <sys/types.h>

namespace zvtest {

struct RunResult {
    int exit_code = -1;  // -1 when the process was killed by a signal or timed out
    std::string out;     // standard output
    std::string err;     // standard error
};

// Runs a program to completion (argv[0] is looked up in PATH), feeding `input` on stdin.
RunResult Run(const std::vector<std::string>& argv, const std::string& input = {},
              std::chrono::milliseconds timeout = std::chrono::seconds(60),
              const std::map<std::string, std::string>& env = {});

// Runs a shell command line with /bin/sh -c.
RunResult Shell(const std::string& command, std::chrono::milliseconds timeout = std::chrono::seconds(60));

// Runs the current test again, alone, in a child of this test binary started by unshare with
// `flags` (its new namespaces) and with the environment variable `marker` set to 1: the test's
// body sees the marker and does its work there. A missing unshare fails the test.
RunResult RerunAlone(const std::vector<std::string>& flags, const char* marker, std::chrono::milliseconds timeout);

// Brings the loopback interface up (in a new network namespace it starts down); false on failure.
bool BringUpLoopback();

// A program running in the background; killed (SIGKILL) on destruction if still running.
class Process {
public:
    Process(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env = {},
            const std::string& output_file = {});
    ~Process();
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    pid_t pid() const { return pid_; }
    bool Running();
    void Signal(int sig);
    // Waits for the process to end; the exit code, or nullopt on timeout (-1 when killed by a signal).
    std::optional<int> Wait(std::chrono::milliseconds timeout);

private:
    pid_t pid_ = -1;
    std::optional<int> status_;
};

// Ports for the servers and peers a test starts: below the range the kernel numbers outgoing
// connections and sockets bound to port 0 from (/proc/sys/net/ipv4/ip_local_port_range), free a
// moment ago for TCP and UDP on every IPv4 and IPv6 address, and claimed among all test processes
// of the machine (scripts/free-ports claims the same way) until this process ends. When there is
// no such port they throw std::runtime_error saying so; they never fall back to a port of the
// kernel's range.
//
// One port, for TCP, UDP or both (`udp` only says what the caller binds: every port is checked
// for both).
int FreePort(bool udp = false);
// `count` consecutive ports (the first of them), for a range of UDP ports such as the
// translators' or the WebRTC peers'. Up to 16 come from where FreePort takes its ports; longer
// runs (up to a quarter of the room below the kernel's range) from below those.
int FreeUdpPorts(int count);

// Waits until a TCP connection to 127.0.0.1:port succeeds.
bool WaitForPort(int port, std::chrono::milliseconds timeout);

}  // namespace zvtest
