// Relay benchmark on loopback: one author sends RTP to a relay with N receivers.
//
// For each N (1, 10, 50) and packet size (200, 1200 bytes) and each relay:
//   plain       recvfrom + one sendto per receiver (the ceiling a relay is measured against)
//   mmsg        recvmmsg + sendmmsg (the batched ceiling)
//   translator  Translator::Translator as the server runs it (batched sends)
//   trans-sendto  the translator with one sendto per copy
// it measures
//   capacity: the author sends as fast as it can; forwarded packets per second (wall) and per
//             CPU-second of the relay thread ("per core"), best of a few runs;
//   latency:  the author sends at half the plain relay's capacity (the run with the median p99 of
//             a few runs); loss, and p50/p99 of the time
//             from the author's send to the kernel's arrival stamp at the receiver (SO_TIMESTAMPNS),
//             which bounds the latency the relay adds;
//   allocs:   heap allocations in the whole process while traffic flows in steady state (the
//             benchmark's own threads allocate nothing then), counted by a replaced malloc.
//
// Then a conference: 50 authors at 200 packets/s each with 10 receivers each, through the bare
// batched relay (the latency of waking per datagram on this machine) and through the translator
// with its receive window off, at 250 us and at 500 us (the default); CPU per copy against the
// translator's flat-out figures taken in the same round, the latency from send to arrival and
// what it adds to the bare relay's in the same round; medians of rounds (5 with --conference
// alone), with the spread of the flat-out figures and of the ratio. One more row sends the same
// conference at the same rate and window to only 10 receiving sockets, as many as the flat-out
// figure's: on loopback the relay's send also queues each copy on its receiving socket, and a
// socket that gets a copy every few milliseconds (last touched by its receiver's thread in
// between) costs more to reach than one that gets copies back to back; the row tells that part
// of the price of a low rate from what the translator itself pays for it.
//
// The receivers never sleep on their sockets (they poll them every 2 ms): on loopback a
// send runs the receiver's wake-up on the sender's thread, which would charge a relay with a cost
// that depends on how often the benchmark's receivers happen to sleep (rarely flat out, after
// nearly every datagram of a conference) and that a relay sending to other hosts never pays.
//
// The conference runs twice: with the receivers on loopback, then with the receivers on another
// "host" of this machine (OtherHost: a network namespace behind a veth pair). On loopback a
// relay's send also runs the receiving host's work for each copy (finding the socket among many,
// queueing the datagram on it) on the relay's own thread, and that work costs more at a low rate
// (cold sockets) than flat out; a relay in service sends to other hosts, where that work runs.
// On the veth the receiving side's work is steered to another processor than the relay's
// (Receive Packet Steering) and the relays are pinned to their own, so the relay's figures hold
// its own work and the send down to the device; its flat-out figures are taken through the same
// path in the same round. Each time the receiving side's processor has run dry, the next copy
// wakes it with an inter-processor interrupt that the relay pays (on a virtual machine an exit to
// the hypervisor: several microseconds, more when that processor was asleep), which a host
// sending to a network card does not; the "wakes/copy" column counts them, and the veth figures
// move with it (with how busy that processor happens to be), so read the two together. Steering
// to one processor (the default) wakes it at most once per burst of copies; steering to several
// wakes each of them for nearly every copy. The veth needs root.
//
// Usage: relay_bench [--quick] [--duration SECONDS] [--repeats R] [--n N] [--size BYTES] [--conference]
//                    [--window MICROSECONDS]... (the conference's receive windows instead of 0, 250, 500)
//                    [--network loopback|veth] (the conference on that one only)
//                    [--steer PROCESSORS] (how many processors take the veth's receiving side; 1)
//                    [--smoke] (bench/Smoke.h: N 1, 200 bytes, runs of 0.1 s, the conference once on
//                    loopback with the 500 us window)
#include "bench/Smoke.h"
#include "media/Translator.h"
#include "media/transport/Address.h"
#include "media/transport/UDPSocket.h"
#include "tests/media/Peer.h"
#include "tests/support/CountingMalloc.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

// ---- counting allocator --------------------------------------------------------------------

namespace {

// Calls of the malloc family in the whole process (tests/support/CountingMalloc.cpp: the
// libraries' included).
std::atomic<uint64_t> g_allocations{0};

void NoteAllocation()
{
    g_allocations.fetch_add(1, std::memory_order_relaxed);
}

// ---- helpers -----------------------------------------------------------------------------------

constexpr uint32_t kAuthorSsrc = 0x5A5A0001;
constexpr unsigned kBatch = 32;

int64_t MonoNs()
{
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return int64_t(t.tv_sec) * 1000000000 + t.tv_nsec;
}

int64_t RealNs()
{
    timespec t;
    clock_gettime(CLOCK_REALTIME, &t);
    return int64_t(t.tv_sec) * 1000000000 + t.tv_nsec;
}

pid_t Tid()
{
    return static_cast<pid_t>(syscall(SYS_gettid));
}

// Reads a file of a thread of this process under /proc/self/task into `text`, ended by a NUL;
// false when it cannot be read. Allocates nothing.
template <std::size_t N>
bool ReadThreadFile(pid_t tid, const char* name, char (&text)[N])
{
    char path[64];
    std::snprintf(path, sizeof path, "/proc/self/task/%d/%s", int(tid), name);
    const int fd = ::open(path, O_RDONLY);
    if (fd < 0)
        return false;
    const ssize_t n = ::read(fd, text, N - 1);
    ::close(fd);
    text[n > 0 ? n : 0] = '\0';
    return n > 0;
}

// CPU time of a thread of this process, from the scheduler's own accounting (nanoseconds).
uint64_t ThreadCpuNs(pid_t tid)
{
    char text[128];
    return ReadThreadFile(tid, "schedstat", text) ? std::strtoull(text, nullptr, 10) : 0;
}

// Times a thread of this process went to sleep of its own accord (each one a later wake-up).
uint64_t ThreadSleeps(pid_t tid)
{
    char text[4096];
    const char* at = ReadThreadFile(tid, "status", text) ? std::strstr(text, "voluntary_ctxt_switches:") : nullptr;
    return at ? std::strtoull(at + 24, nullptr, 10) : 0;
}

pid_t FindThread(const char* name)
{
    pid_t found = 0;
    if (DIR* dir = opendir("/proc/self/task")) {
        while (dirent* e = readdir(dir)) {
            if (e->d_name[0] == '.')
                continue;
            const auto tid = static_cast<pid_t>(std::atoi(e->d_name));
            char comm[32];
            if (!ReadThreadFile(tid, "comm", comm))
                continue;
            comm[std::strcspn(comm, "\n")] = '\0';
            if (std::strcmp(comm, name) == 0)
                found = tid;
        }
        closedir(dir);
    }
    return found;
}

// Where the receivers sit: beside the relay on loopback, or on another "host" (see OtherHost).
// Addresses in host order.
struct Network {
    const char* name = "loopback";
    in_addr_t relay_bind = INADDR_LOOPBACK;  // what relays bind (the authors reach them on loopback)
    in_addr_t relay = INADDR_LOOPBACK;       // the relay as the receivers reach it
    in_addr_t receivers = INADDR_LOOPBACK;   // the receivers' sockets
    int receivers_ns = -1;                   // the receivers' network namespace; -1: the bench's
    int home_ns = -1;                        // the bench's own
    int relay_cpu = -1;                      // the processor relays are pinned to; -1: none
    uint64_t steered = 0;                    // the processors (below 64) taking the receiving side
};

const Network kLoopback;
const Network* g_network = &kLoopback;

int BoundSocket(int buffer, in_addr_t address = INADDR_LOOPBACK)
{
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(address);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        std::perror("bind");
        std::exit(1);
    }
    if (buffer) {
        // Larger than the system's default cap when allowed (as root), else what the cap gives.
        if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &buffer, sizeof buffer) != 0)
            ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
        ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
    }
    return fd;
}

sockaddr_in LocalAddress(uint16_t port, in_addr_t address = INADDR_LOOPBACK)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(address);
    return a;
}

std::string AddressText(in_addr_t address)
{
    char text[INET_ADDRSTRLEN];
    const in_addr a{htonl(address)};
    return inet_ntop(AF_INET, &a, text, sizeof text);
}

// Function-call interrupts taken so far by the processors taking the receiving side (each one a
// wake-up the sender asked for), from /proc/interrupts; 0 on loopback.
uint64_t SteeredInterrupts()
{
    if (g_network->steered == 0)
        return 0;
    static char text[1 << 16];
    const int fd = ::open("/proc/interrupts", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return 0;
    size_t len = 0;
    for (ssize_t n; len + 1 < sizeof text && (n = ::read(fd, text + len, sizeof text - 1 - len)) > 0;)
        len += size_t(n);
    ::close(fd);
    text[len] = '\0';
    const char* at = std::strstr(text, "CAL:");
    if (!at)
        return 0;
    at += 4;
    uint64_t total = 0;
    for (int cpu = 0; cpu < 64; ++cpu) {
        char* end = nullptr;
        const uint64_t count = std::strtoull(at, &end, 10);
        if (end == at)
            break;
        if (g_network->steered >> cpu & 1)
            total += count;
        at = end;
    }
    return total;
}

// Keeps a relay's thread on the network's processor, off the ones the receivers' side runs on.
void PinRelay(pid_t tid)
{
    if (g_network->relay_cpu < 0)
        return;
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(g_network->relay_cpu, &set);
    if (::sched_setaffinity(tid, sizeof set, &set) != 0)
        std::perror("sched_setaffinity");
}

uint16_t PortOf(int fd)
{
    sockaddr_in a{};
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
}

void WriteBE32(uint8_t* p, uint32_t v)
{
    p[0] = uint8_t(v >> 24);
    p[1] = uint8_t(v >> 16);
    p[2] = uint8_t(v >> 8);
    p[3] = uint8_t(v);
}

// RTP, payload type 96: sequence number (32 bits) at 12, send time (CLOCK_REALTIME ns) at 16.
void BuildPacket(uint8_t* p, size_t size, uint32_t ssrc, uint32_t seq, int64_t sent_ns)
{
    p[0] = 0x80;
    p[1] = 96;
    p[2] = uint8_t(seq >> 8);
    p[3] = uint8_t(seq);
    WriteBE32(p + 4, seq * 90);
    WriteBE32(p + 8, ssrc);
    if (size >= 24) {
        WriteBE32(p + 12, seq);
        std::memcpy(p + 16, &sent_ns, 8);
    }
}

// ---- the receivers on another host ------------------------------------------------------------

// Runs a program (no shell) and waits for it; true when it exits with 0.
bool RunProgram(std::vector<std::string> args)
{
    std::vector<char*> argv;
    for (std::string& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (::posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0)
        return false;
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0)
        if (errno != EINTR)
            return false;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Gives an interface of the calling thread's namespace an address on a /30 and brings it up.
bool InterfaceUp(const std::string& name, in_addr_t address)
{
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq r{};
    std::snprintf(r.ifr_name, sizeof r.ifr_name, "%s", name.c_str());
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(address);
    std::memcpy(&r.ifr_addr, &a, sizeof a);
    bool ok = ::ioctl(fd, SIOCSIFADDR, &r) == 0;
    a.sin_addr.s_addr = htonl(0xFFFFFFFC);
    std::memcpy(&r.ifr_netmask, &a, sizeof a);
    ok = ok && ::ioctl(fd, SIOCSIFNETMASK, &r) == 0;
    ok = ok && ::ioctl(fd, SIOCGIFFLAGS, &r) == 0;
    r.ifr_flags = short(r.ifr_flags | IFF_UP);
    ok = ok && ::ioctl(fd, SIOCSIFFLAGS, &r) == 0;
    ::close(fd);
    return ok;
}

// The receivers on another "host" of this machine: a network namespace of their own, reached over
// a veth pair, whose receiving side hands each datagram to other processors (Receive Packet
// Steering) than the one relays are pinned to. On loopback, a relay's send also runs the
// receiving host's work (finding the socket, queueing the datagram on it) on the relay's thread;
// here that work runs on other processors, as it does on another host. The namespace has no name:
// it lives as long as its sockets and the descriptor kept here, so the kernel deletes it with its
// end of the pair (and so the pair) however the benchmark ends. The interfaces and the /30 (in
// the range set aside for benchmarks) are chosen by process id, so parallel runs do not collide.
// Needs root.
class OtherHost {
public:
    // Null, with the reason on stderr, when the host cannot be made. `processors`: how many
    // processors below the relays' take the receiving side's work.
    static std::unique_ptr<OtherHost> Make(int processors)
    {
        auto host = std::unique_ptr<OtherHost>(new OtherHost());
        host->steer_ = std::max(1, processors);
        return host->SetUp() ? std::move(host) : nullptr;
    }

    ~OtherHost()
    {
        if (created_)
            RunProgram({"ip", "link", "del", outer_});
        if (network_.receivers_ns >= 0)
            ::close(network_.receivers_ns);
        if (network_.home_ns >= 0)
            ::close(network_.home_ns);
    }

    const Network& network() const { return network_; }
    const std::string& steering() const { return mask_; }

private:
    OtherHost()
    {
        const int pid = int(::getpid());
        outer_ = "zvrh" + std::to_string(pid);
        inner_ = "zvrr" + std::to_string(pid);
        const in_addr_t block = (198u << 24) | (18u << 16) | ((uint32_t(pid) % 32768u) << 2);
        network_.name = "veth";
        network_.relay_bind = INADDR_ANY;
        network_.relay = block + 1;
        network_.receivers = block + 2;
    }

    bool SetUp()
    {
        // Relays on the last processor this process may use; the receiving side on the `steer_`
        // processors below it.
        cpu_set_t allowed;
        if (::sched_getaffinity(0, sizeof allowed, &allowed) != 0 || CPU_COUNT(&allowed) < 2) {
            std::fprintf(stderr, "veth: needs two processors\n");
            return false;
        }
        for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
            if (CPU_ISSET(cpu, &allowed))
                network_.relay_cpu = cpu;
        for (int group = network_.relay_cpu / 32; group >= 0; --group) {
            uint32_t bits = 0;
            for (int b = 0; b < 32; ++b)
                if (group * 32 + b != network_.relay_cpu && group * 32 + b >= network_.relay_cpu - steer_ &&
                    CPU_ISSET(group * 32 + b, &allowed)) {
                    bits |= 1u << b;
                    if (group * 32 + b < 64)
                        network_.steered |= uint64_t(1) << (group * 32 + b);
                }
            char text[16];
            std::snprintf(text, sizeof text, group > 0 ? "%08x," : "%08x", bits);
            mask_ += text;
        }
        if (network_.steered == 0) {
            std::fprintf(stderr, "veth: no processor to steer the receiving side to\n");
            return false;
        }
        network_.home_ns = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
        if (network_.home_ns < 0) {
            std::perror("veth: own namespace");
            return false;
        }
        const char* failed = nullptr;
        int error = 0;
        std::thread([&] {
            failed = SetUpReceiversSide();
            error = errno;
        }).join();
        if (!failed && !InterfaceUp(outer_, network_.relay)) {
            failed = "relay's address";
            error = errno;
        }
        if (failed) {
            std::fprintf(stderr, "veth: cannot set up the receivers' host (%s): %s\n", failed, std::strerror(error));
            return false;
        }
        return true;
    }

    // Runs on a thread of its own, which enters the new namespace (and a mount namespace of its
    // own, where that namespace's sysfs can be mounted to set the steering), makes the pair from
    // there and sets up the receivers' end. Returns what failed (errno tells why), or null.
    const char* SetUpReceiversSide()
    {
        if (::unshare(CLONE_NEWNET | CLONE_NEWNS) != 0)
            return "unshare";
        network_.receivers_ns = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
        if (network_.receivers_ns < 0)
            return "receivers' namespace";
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            return "private mounts";
        if (!RunProgram({"ip", "link", "add", inner_, "type", "veth", "peer", "name", outer_, "netns",
                         std::to_string(::getpid())}))
            return "ip link add";
        created_ = true;
        if (!InterfaceUp(inner_, network_.receivers))
            return "receivers' address";
        if (::mount("sysfs", "/sys", "sysfs", 0, nullptr) != 0)
            return "sysfs";
        const std::string path = "/sys/class/net/" + inner_ + "/queues/rx-0/rps_cpus";
        const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
        const bool steered = fd >= 0 && ::write(fd, mask_.data(), mask_.size()) == ssize_t(mask_.size());
        const int error = errno;
        if (fd >= 0)
            ::close(fd);
        ::umount2("/sys", MNT_DETACH);
        errno = error;
        return steered ? nullptr : "receive steering";
    }

    Network network_;
    std::string outer_, inner_, mask_;
    int steer_ = 1;
    bool created_ = false;
};

// ---- receivers ---------------------------------------------------------------------------------

// N receiving sockets drained by a few threads; they count the copies of measured packets and
// keep a histogram of their latency. Nothing is allocated once the threads run.
class Receivers {
public:
    static constexpr int kBuckets = 20000;  // 1 us each; the last one holds everything above

    Receivers(int count, int threads) : count_(count)
    {
        // A socket stays in the namespace it was made in.
        if (g_network->receivers_ns >= 0 && ::setns(g_network->receivers_ns, CLONE_NEWNET) != 0) {
            std::perror("setns");
            std::exit(1);
        }
        for (int i = 0; i < count; ++i) {
            fds_.push_back(BoundSocket(4 << 20, g_network->receivers));
            const int on = 1;
            ::setsockopt(fds_.back(), SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
        }
        if (g_network->home_ns >= 0 && ::setns(g_network->home_ns, CLONE_NEWNET) != 0) {
            std::perror("setns");
            std::exit(1);
        }
        worker_count_ = std::min(threads, count);
        workers_ = std::make_unique<Worker[]>(size_t(worker_count_));
        for (int w = 0; w < worker_count_; ++w) {
            workers_[w].histogram.assign(kBuckets, 0);
            workers_[w].buffers.assign(size_t(kN) * kPacket, 0);
        }
    }

    ~Receivers()
    {
        Stop();
        for (int fd : fds_)
            ::close(fd);
    }

    int fd(int i) const { return fds_[i]; }
    int size() const { return count_; }

    void Start()
    {
        stop_.store(false);
        for (int w = 0; w < worker_count_; ++w)
            threads_.emplace_back([this, w] { Run(w); });
    }

    void Stop()
    {
        stop_.store(true);
        for (auto& t : threads_)
            t.join();
        threads_.clear();
    }

    // Counts from here on only packets numbered first_seq or later.
    void Measure(uint32_t first_seq) { first_seq_.store(first_seq); }

    uint64_t Received() const
    {
        uint64_t total = 0;
        for (int w = 0; w < worker_count_; ++w)
            total += workers_[w].received.load();
        return total;
    }

    // Latency percentile in microseconds over every worker's histogram (after Stop).
    double Percentile(double q) const
    {
        std::vector<uint64_t> merged(kBuckets, 0);
        uint64_t total = 0;
        for (int w = 0; w < worker_count_; ++w)
            for (int i = 0; i < kBuckets; ++i) {
                merged[i] += workers_[w].histogram[i];
                total += workers_[w].histogram[i];
            }
        if (total == 0)
            return 0;
        const uint64_t rank = uint64_t(q * double(total - 1));
        uint64_t seen = 0;
        for (int i = 0; i < kBuckets; ++i) {
            seen += merged[i];
            if (seen > rank)
                return i + 0.5;
        }
        return kBuckets;
    }

private:
    static constexpr unsigned kN = 64;
    static constexpr size_t kPacket = 2048;
    // Short enough that a socket's buffer holds what a relay sends it flat out meanwhile.
    static constexpr unsigned kPollMicroseconds = 2000;

    struct Worker {
        std::atomic<uint64_t> received{0};
        std::vector<uint64_t> histogram;
        std::vector<uint8_t> buffers;
    };

    // No thread ever sleeps on a receiving socket: each sleeps a poll period, then drains its
    // sockets without blocking. A relay's send thus never pays for waking a receiver (on loopback
    // the sender runs the receiver's wake-up, a cost that depends on how busy the receivers happen
    // to be and that a relay sending to other hosts never has). The latency is unaffected: it is
    // read from the kernel's arrival stamp, taken when the relay's send queued the datagram.
    void Run(int index)
    {
        Worker& w = workers_[index];
        uint8_t controls[kN][64];
        uint8_t* buffers[kN];
        for (unsigned i = 0; i < kN; ++i)
            buffers[i] = w.buffers.data() + i * kPacket;
        mmsghdr msgs[kN];
        iovec iov[kN];
        while (!stop_.load(std::memory_order_relaxed)) {
            std::this_thread::sleep_for(std::chrono::microseconds(kPollMicroseconds));
            for (int fd = index; fd < count_; fd += worker_count_) {
                for (;;) {
                    for (unsigned i = 0; i < kN; ++i) {
                        iov[i] = {buffers[i], kPacket};
                        std::memset(&msgs[i], 0, sizeof msgs[i]);
                        msgs[i].msg_hdr.msg_iov = &iov[i];
                        msgs[i].msg_hdr.msg_iovlen = 1;
                        msgs[i].msg_hdr.msg_control = controls[i];
                        msgs[i].msg_hdr.msg_controllen = sizeof controls[i];
                    }
                    const int got = recvmmsg(fds_[fd], msgs, kN, MSG_DONTWAIT, nullptr);
                    if (got <= 0)
                        break;
                    const uint32_t first = first_seq_.load(std::memory_order_relaxed);
                    uint64_t counted = 0;
                    for (int i = 0; i < got; ++i) {
                        if (msgs[i].msg_len < 24 || buffers[i][1] != 96)
                            continue;
                        const uint8_t* p = buffers[i];
                        const uint32_t seq = (uint32_t(p[12]) << 24) | (uint32_t(p[13]) << 16) |
                                             (uint32_t(p[14]) << 8) | p[15];
                        if (seq < first)
                            continue;
                        ++counted;
                        int64_t sent = 0;
                        std::memcpy(&sent, p + 16, 8);
                        for (cmsghdr* c = CMSG_FIRSTHDR(&msgs[i].msg_hdr); c;
                             c = CMSG_NXTHDR(&msgs[i].msg_hdr, c)) {
                            if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
                                timespec ts;
                                std::memcpy(&ts, CMSG_DATA(c), sizeof ts);
                                const int64_t arrived = int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
                                const int64_t us = (arrived - sent) / 1000;
                                w.histogram[std::clamp<int64_t>(us, 0, kBuckets - 1)]++;
                            }
                        }
                    }
                    w.received.fetch_add(counted, std::memory_order_relaxed);
                }
            }
        }
    }

    int count_;
    std::vector<int> fds_;
    int worker_count_ = 0;
    std::unique_ptr<Worker[]> workers_;
    std::vector<std::thread> threads_;
    std::atomic<bool> stop_{false};
    std::atomic<uint32_t> first_seq_{0xFFFFFFFF};
};

// ---- relays ------------------------------------------------------------------------------------

class Relay {
public:
    virtual ~Relay() = default;
    virtual const char* Name() const = 0;
    virtual uint16_t Port() const = 0;
    virtual pid_t Thread() const = 0;
    virtual uint64_t Forwarded() const = 0;
    // The author's socket makes itself known (a relay that takes anything needs nothing).
    virtual void LearnAuthor(int fd, uint32_t ssrc) const
    {
        (void)fd;
        (void)ssrc;
    }
};

// The ceilings: a socket and a thread that send every datagram to every receiver of its author.
// The receivers come in groups of `group`, one per author: SSRC first_ssrc + i has group i.
class PlainRelay : public Relay {
public:
    PlainRelay(const Receivers& receivers, bool batched, int group = 0, uint32_t first_ssrc = kAuthorSsrc)
        : batched_(batched), group_(group > 0 ? size_t(group) : size_t(receivers.size())), first_ssrc_(first_ssrc)
    {
        fd_ = BoundSocket(1 << 20, g_network->relay_bind);
        for (int i = 0; i < receivers.size(); ++i)
            targets_.push_back(LocalAddress(PortOf(receivers.fd(i)), g_network->receivers));
        buffers_.assign(size_t(kBatch) * 32768, 0);
        out_.resize(size_t(kBatch) * group_);
        thread_ = std::thread([this] { batched_ ? RunBatched() : RunPlain(); });
        while (tid_.load() == 0)
            std::this_thread::yield();
        PinRelay(tid_.load());
    }

    ~PlainRelay() override
    {
        stop_.store(true);
        ::shutdown(fd_, SHUT_RDWR);
        thread_.join();
        ::close(fd_);
    }

    const char* Name() const override { return batched_ ? "mmsg" : "plain"; }
    uint16_t Port() const override { return PortOf(fd_); }
    pid_t Thread() const override { return tid_.load(); }
    uint64_t Forwarded() const override { return forwarded_.load(); }

private:
    void RunPlain()
    {
        Transport::AskShortSchedulerSlice();  // scheduled as the translator's receive thread is
        tid_.store(Tid());
        uint8_t* buffer = buffers_.data();
        while (!stop_.load(std::memory_order_relaxed)) {
            sockaddr_storage from;
            socklen_t from_len = sizeof from;
            const ssize_t n = ::recvfrom(fd_, buffer, 32768, 0, reinterpret_cast<sockaddr*>(&from), &from_len);
            const sockaddr_in* group = n > 0 ? Group(buffer, size_t(n)) : nullptr;
            if (!group)
                continue;
            for (size_t i = 0; i < group_; ++i)
                ::sendto(fd_, buffer, size_t(n), 0, reinterpret_cast<const sockaddr*>(&group[i]), sizeof group[i]);
            forwarded_.fetch_add(group_, std::memory_order_relaxed);
        }
    }

    void RunBatched()
    {
        Transport::AskShortSchedulerSlice();  // scheduled as the translator's receive thread is
        tid_.store(Tid());
        uint8_t* buffers[kBatch];
        for (unsigned i = 0; i < kBatch; ++i)
            buffers[i] = buffers_.data() + size_t(i) * 32768;
        std::vector<mmsghdr>& out = out_;
        iovec out_iov[kBatch];
        mmsghdr in[kBatch];
        iovec in_iov[kBatch];
        sockaddr_storage from[kBatch];
        for (unsigned i = 0; i < kBatch; ++i) {
            in_iov[i] = {buffers[i], 32768};
            std::memset(&in[i], 0, sizeof in[i]);
            in[i].msg_hdr.msg_iov = &in_iov[i];
            in[i].msg_hdr.msg_iovlen = 1;
            in[i].msg_hdr.msg_name = &from[i];
        }
        while (!stop_.load(std::memory_order_relaxed)) {
            for (auto& m : in)
                m.msg_hdr.msg_namelen = sizeof(sockaddr_storage);
            const int got = recvmmsg(fd_, in, kBatch, MSG_WAITFORONE, nullptr);
            if (got <= 0)
                continue;
            size_t count = 0;
            for (int i = 0; i < got; ++i) {
                sockaddr_in* group = Group(buffers[i], in[i].msg_len);
                if (!group)
                    continue;
                out_iov[i] = {buffers[i], in[i].msg_len};
                for (size_t t = 0; t < group_; ++t) {
                    mmsghdr& m = out[count++];
                    std::memset(&m, 0, sizeof m);
                    m.msg_hdr.msg_iov = &out_iov[i];
                    m.msg_hdr.msg_iovlen = 1;
                    m.msg_hdr.msg_name = &group[t];
                    m.msg_hdr.msg_namelen = sizeof group[t];
                }
            }
            for (size_t done = 0; done < count;) {
                const int sent = sendmmsg(fd_, out.data() + done, unsigned(std::min<size_t>(count - done, 1024)), 0);
                if (sent <= 0)
                    break;
                done += size_t(sent);
            }
            forwarded_.fetch_add(count, std::memory_order_relaxed);
        }
    }

    // The receivers of the datagram's author, or null.
    sockaddr_in* Group(const uint8_t* datagram, size_t len)
    {
        if (len < 12)
            return nullptr;
        const uint32_t ssrc = (uint32_t(datagram[8]) << 24) | (uint32_t(datagram[9]) << 16) |
                              (uint32_t(datagram[10]) << 8) | datagram[11];
        const size_t first = size_t(ssrc - first_ssrc_) * group_;
        return ssrc >= first_ssrc_ && first + group_ <= targets_.size() ? &targets_[first] : nullptr;
    }

    bool batched_;
    size_t group_;
    uint32_t first_ssrc_;
    int fd_;
    std::vector<sockaddr_in> targets_;
    std::vector<uint8_t> buffers_;
    std::vector<mmsghdr> out_;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::atomic<pid_t> tid_{0};
    std::atomic<uint64_t> forwarded_{0};
};

// A receiver or author of the translator makes itself known from its socket (answering the
// translator's challenge), then waits for the echo that proves it was learned; the run ends when it
// never comes.
void Learn(int fd, uint32_t ssrc, const sockaddr_in& relay)
{
    if (!mediatest::IntroduceFrom(fd, relay, ssrc)) {
        std::fprintf(stderr, "ssrc %u not learned\n", ssrc);
        std::exit(1);
    }
}

// The runs are far shorter: the translators ask no bound address again while they last, so the
// figures hold forwarding alone (and the receivers read media alone).
constexpr int64_t kConsentRefreshMs = 3600 * 1000;

class TranslatorRelay : public Relay {
public:
    TranslatorRelay(const Receivers& receivers, bool batched) : batched_(batched)
    {
        translator_.SetBatchSend(batched);
        translator_.SetConsentTimings(kConsentRefreshMs, 2 * kConsentRefreshMs);
        translator_.Start(0, false);
        const auto owner = Transport::IPAddress::Parse("127.0.0.1");
        const auto receivers_owner = Transport::IPAddress::Parse(AddressText(g_network->receivers));
        translator_.AddTranslation(kAuthorSsrc, Transport::MediaSource::Session(owner));
        for (int i = 0; i < receivers.size(); ++i) {
            const uint32_t ssrc = 1000 + uint32_t(i);
            translator_.AddReceiver(kAuthorSsrc, ssrc, Transport::MediaSource::Session(receivers_owner));
            Learn(receivers.fd(i), ssrc, LocalAddress(translator_.GetPort(), g_network->relay));
        }
        const std::string name = "udp:" + std::to_string(translator_.GetPort());
        tid_ = FindThread(name.c_str());
        PinRelay(tid_);
    }

    const char* Name() const override { return batched_ ? "translator" : "trans-sendto"; }
    uint16_t Port() const override { return translator_.GetPort(); }
    pid_t Thread() const override { return tid_; }
    uint64_t Forwarded() const override { return translator_.GetStatsSnapshot().packets_out; }
    void LearnAuthor(int fd, uint32_t ssrc) const override { Learn(fd, ssrc, LocalAddress(Port())); }

private:
    bool batched_;
    Translator::Translator translator_;
    pid_t tid_ = 0;
};

std::unique_ptr<Relay> MakeRelay(int kind, const Receivers& receivers)
{
    switch (kind) {
    case 0: return std::make_unique<PlainRelay>(receivers, false);
    case 1: return std::make_unique<PlainRelay>(receivers, true);
    case 2: return std::make_unique<TranslatorRelay>(receivers, true);
    default: return std::make_unique<TranslatorRelay>(receivers, false);
    }
}

// ---- author ------------------------------------------------------------------------------------

// Sends `count` packets (0: until stopped) at `rate` packets per second (0: as fast as it can),
// numbered from first_seq. Returns the number sent.
uint64_t Author(int fd, uint16_t port, size_t size, double rate, uint64_t count, uint32_t first_seq,
                const std::atomic<bool>& stop)
{
    const sockaddr_in relay = LocalAddress(port);
    uint8_t packets[kBatch][1500];
    mmsghdr msgs[kBatch];
    iovec iov[kBatch];
    for (unsigned i = 0; i < kBatch; ++i) {
        std::memset(packets[i], 0x33, sizeof packets[i]);
        iov[i] = {packets[i], size};
        std::memset(&msgs[i], 0, sizeof msgs[i]);
        msgs[i].msg_hdr.msg_iov = &iov[i];
        msgs[i].msg_hdr.msg_iovlen = 1;
        msgs[i].msg_hdr.msg_name = const_cast<sockaddr_in*>(&relay);
        msgs[i].msg_hdr.msg_namelen = sizeof relay;
    }
    uint64_t sent = 0;
    uint32_t seq = first_seq;
    if (rate <= 0) {
        while (!stop.load(std::memory_order_relaxed) && (count == 0 || sent < count)) {
            const int64_t now = RealNs();
            for (unsigned i = 0; i < kBatch; ++i)
                BuildPacket(packets[i], size, kAuthorSsrc, seq + i, now);
            const int n = sendmmsg(fd, msgs, kBatch, 0);
            if (n > 0) {
                seq += uint32_t(n);
                sent += uint64_t(n);
            }
        }
        return sent;
    }
    const double period = 1e9 / rate;
    const int64_t start = MonoNs();
    while (!stop.load(std::memory_order_relaxed) && (count == 0 || sent < count)) {
        const int64_t due = start + int64_t(double(sent) * period);
        // Sleep through long gaps (leaving the core to the relay), spin the last stretch.
        const int64_t ahead = due - MonoNs();
        if (ahead > 150000)
            std::this_thread::sleep_for(std::chrono::nanoseconds(ahead - 100000));
        while (MonoNs() < due) {
        }
        BuildPacket(packets[0], size, kAuthorSsrc, seq, RealNs());
        ::sendto(fd, packets[0], size, 0, reinterpret_cast<const sockaddr*>(&relay), sizeof relay);
        ++seq;
        ++sent;
    }
    return sent;
}

// ---- runs --------------------------------------------------------------------------------------

struct Capacity {
    double pps = 0;           // forwarded copies per second
    double pps_per_core = 0;  // forwarded copies per CPU-second of the relay thread
    double interrupts = 0;    // per copy: wake-ups of the receiving side's processors (veth)
};

struct Latency {
    double rate_in = 0;
    uint64_t sent = 0;
    double loss = 0;
    double p50 = 0;
    double p99 = 0;
    uint64_t allocations = 0;
};

int ReceiverThreads(int n)
{
    return std::min(n, 2);
}

Capacity MeasureCapacity(int kind, int n, size_t size, double seconds)
{
    Receivers receivers(n, ReceiverThreads(n));
    auto relay = MakeRelay(kind, receivers);
    const int author = BoundSocket(1 << 20);
    relay->LearnAuthor(author, kAuthorSsrc);
    receivers.Start();
    std::atomic<bool> stop{false};
    std::thread sender([&] { Author(author, relay->Port(), size, 0, 0, 1, stop); });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // reach steady state

    const uint64_t out0 = relay->Forwarded();
    const uint64_t cpu0 = ThreadCpuNs(relay->Thread());
    const uint64_t interrupts0 = SteeredInterrupts();
    const int64_t t0 = MonoNs();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    const uint64_t out1 = relay->Forwarded();
    const uint64_t cpu1 = ThreadCpuNs(relay->Thread());
    const uint64_t interrupts1 = SteeredInterrupts();
    const int64_t t1 = MonoNs();

    stop.store(true);
    sender.join();
    ::close(author);
    receivers.Stop();
    Capacity c;
    c.pps = double(out1 - out0) * 1e9 / double(t1 - t0);
    c.pps_per_core = cpu1 > cpu0 ? double(out1 - out0) * 1e9 / double(cpu1 - cpu0) : 0;
    c.interrupts = out1 > out0 ? double(interrupts1 - interrupts0) / double(out1 - out0) : 0;
    return c;
}

Latency MeasureLatency(int kind, int n, size_t size, double rate_in, double seconds)
{
    Receivers receivers(n, ReceiverThreads(n));
    auto relay = MakeRelay(kind, receivers);
    const int author = BoundSocket(1 << 20);
    relay->LearnAuthor(author, kAuthorSsrc);
    receivers.Start();
    std::atomic<bool> stop{false};

    // Warm-up: the relay learns the author; then the measured packets, numbered from `first`.
    Author(author, relay->Port(), size, 20000, 200, 1, stop);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    constexpr uint32_t first = 1000;
    receivers.Measure(first);
    const uint64_t count = uint64_t(rate_in * seconds);

    const uint64_t allocations0 = g_allocations.load();
    const uint64_t sent = Author(author, relay->Port(), size, rate_in, count, first, stop);
    const uint64_t allocations1 = g_allocations.load();

    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // let the last copies land
    receivers.Stop();
    ::close(author);
    Latency l;
    l.rate_in = rate_in;
    l.sent = sent;
    const double expected = double(sent) * n;
    l.loss = expected > 0 ? std::max(0.0, 1.0 - double(receivers.Received()) / expected) : 0;
    l.p50 = receivers.Percentile(0.50);
    l.p99 = receivers.Percentile(0.99);
    l.allocations = allocations1 - allocations0;
    return l;
}

// ---- a conference: many authors at a low rate each ---------------------------------------------

struct Conference {
    double ns_per_copy = 0;  // CPU of the receive thread per forwarded copy
    double copies_per_wake = 0;
    double interrupts = 0;  // per copy: wake-ups of the receiving side's processors (veth)
    double loss = 0;
    double p50 = 0;
    double p99 = 0;
};

constexpr uint32_t kFirstAuthor = 0x10000;

// The translator serving `authors` authors (SSRC kFirstAuthor + a) with `each` receivers each, in
// the order of the receiving sockets; with fewer sockets than receivers, receiver i takes socket
// i modulo their number.
class ConferenceTranslator : public Relay {
public:
    ConferenceTranslator(const Receivers& receivers, int authors, int each, unsigned coalesce_us)
    {
        translator_.SetCoalescing(coalesce_us);
        // A socket shared by many receivers asks for the reachability echo once for each of them.
        translator_.SetEchoLimit(1e6, uint32_t(authors * each));
        translator_.SetConsentTimings(kConsentRefreshMs, 2 * kConsentRefreshMs);
        translator_.Start(0, false);
        const auto owner = Transport::IPAddress::Parse("127.0.0.1");
        const auto receivers_owner = Transport::IPAddress::Parse(AddressText(g_network->receivers));
        for (int a = 0; a < authors; ++a) {
            const uint32_t author = kFirstAuthor + uint32_t(a);
            translator_.AddTranslation(author, Transport::MediaSource::Session(owner));
            for (int r = 0; r < each; ++r) {
                const int i = a * each + r;
                const uint32_t ssrc = 0x20000 + uint32_t(i);
                translator_.AddReceiver(author, ssrc, Transport::MediaSource::Session(receivers_owner));
                Learn(receivers.fd(i % receivers.size()), ssrc, LocalAddress(translator_.GetPort(), g_network->relay));
            }
        }
        tid_ = FindThread(("udp:" + std::to_string(translator_.GetPort())).c_str());
        PinRelay(tid_);
    }

    const char* Name() const override { return "translator"; }
    uint16_t Port() const override { return translator_.GetPort(); }
    pid_t Thread() const override { return tid_; }
    uint64_t Forwarded() const override { return translator_.GetStatsSnapshot().packets_out; }
    void LearnAuthor(int fd, uint32_t ssrc) const override { Learn(fd, ssrc, LocalAddress(Port())); }

private:
    Translator::Translator translator_;
    pid_t tid_ = 0;
};

// The bare relay (recvmmsg + sendmmsg, waking for every datagram) in place of the translator.
constexpr int kBareRelay = -1;

// `authors` authors, each sending `rate` packets per second (spread evenly over time; 0: all of
// them as fast as one thread can, the flat-out figure of the same conference) to its own `each`
// receivers through one translator with the given coalescing window, or the bare relay. The
// receivers have a socket each, or (translator only) share `sockets` sockets.
Conference MeasureConference(int coalesce_us, int authors, int each, double rate, size_t size, double seconds,
                             int sockets = 0)
{
    Receivers receivers(sockets > 0 ? sockets : authors * each, 2);
    std::unique_ptr<Relay> relay_thread;
    if (coalesce_us == kBareRelay)
        relay_thread = std::make_unique<PlainRelay>(receivers, true, each, kFirstAuthor);
    else
        relay_thread = std::make_unique<ConferenceTranslator>(receivers, authors, each, unsigned(coalesce_us));
    const sockaddr_in relay = LocalAddress(relay_thread->Port());
    std::vector<int> author_fds;
    for (int a = 0; a < authors; ++a) {
        author_fds.push_back(BoundSocket(1 << 20));
        relay_thread->LearnAuthor(author_fds.back(), kFirstAuthor + uint32_t(a));
    }
    const pid_t tid = relay_thread->Thread();
    receivers.Start();

    // Packet k comes from author k % authors; each author numbers its own packets from `first`.
    constexpr uint32_t first = 1000;
    auto send = [&](uint64_t k, uint32_t base) {
        uint8_t packet[1500];
        std::memset(packet, 0x33, size);
        const int a = int(k % uint64_t(authors));
        BuildPacket(packet, size, kFirstAuthor + uint32_t(a), base + uint32_t(k / uint64_t(authors)), RealNs());
        ::sendto(author_fds[a], packet, size, 0, reinterpret_cast<const sockaddr*>(&relay), sizeof relay);
    };
    for (uint64_t k = 0; k < uint64_t(authors) * 5; ++k)  // the relay learns every author
        send(k, 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    receivers.Measure(first);

    const bool flat_out = rate <= 0;
    const double period = flat_out ? 0 : 1e9 / (rate * authors);
    const uint64_t count = flat_out ? 0 : uint64_t(rate * authors * seconds);
    const uint64_t out0 = relay_thread->Forwarded();
    const uint64_t cpu0 = ThreadCpuNs(tid);
    const uint64_t sleeps0 = ThreadSleeps(tid);
    const uint64_t interrupts0 = SteeredInterrupts();
    const int64_t start = MonoNs();
    // The sender sleeps to each send time (a timer that fires on time) rather than spinning a
    // core the relay might want: the send is stamped when it happens, so a late wake-up shifts a
    // datagram but never its measured latency.
    ::prctl(PR_SET_TIMERSLACK, 1000UL, 0UL, 0UL, 0UL);
    for (uint64_t k = 0; flat_out && MonoNs() - start < int64_t(seconds * 1e9); ++k)
        send(k, first);
    for (uint64_t k = 0; k < count; ++k) {
        const int64_t due = start + int64_t(double(k) * period);
        const timespec until{time_t(due / 1000000000), long(due % 1000000000)};
        while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) == EINTR) {
        }
        send(k, first);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // let the last copies land
    const uint64_t out1 = relay_thread->Forwarded();
    const uint64_t cpu1 = ThreadCpuNs(tid);
    const uint64_t sleeps1 = ThreadSleeps(tid);
    const uint64_t interrupts1 = SteeredInterrupts();
    receivers.Stop();
    for (int fd : author_fds)
        ::close(fd);

    Conference c;
    c.ns_per_copy = out1 > out0 ? double(cpu1 - cpu0) / double(out1 - out0) : 0;
    c.copies_per_wake = sleeps1 > sleeps0 ? double(out1 - out0) / double(sleeps1 - sleeps0) : 0;
    c.interrupts = out1 > out0 ? double(interrupts1 - interrupts0) / double(out1 - out0) : 0;
    const double expected = double(count) * each;
    c.loss = expected > 0 ? std::max(0.0, 1.0 - double(receivers.Received()) / expected) : 0;
    c.p50 = receivers.Percentile(0.50);
    c.p99 = receivers.Percentile(0.99);
    return c;
}

// Sorted copy of a set of figures, and its median.
std::vector<double> Sorted(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v;
}

double Median(const std::vector<double>& v)
{
    const std::vector<double> s = Sorted(v);
    return s.empty() ? 0 : s[s.size() / 2];
}

// The translator's CPU per copy in a conference of low-rate authors, for a few receive windows,
// against its own flat-out figures taken in the same round, and the latency it adds to the bare
// relay's of the same round.
void RunConference(int repeats, double seconds, const std::vector<unsigned>& translator_windows,
                   const char* steering = "")
{
    constexpr int kAuthors = 50, kEach = 10;
    constexpr double kRate = 200;
    constexpr size_t kSize = 1200;
    constexpr int kDefaultWindow = 500;
    // The bare relay first: its latency is what waking per datagram costs on this machine. Then the
    // translator's windows, and the default window with the receivers on as many sockets as the
    // flat-out figure has.
    struct Setting {
        int window;
        int sockets;  // 0: one per receiver
    };
    std::vector<Setting> windows = {{kBareRelay, 0}};
    for (unsigned w : translator_windows)
        windows.push_back({int(w), 0});
    windows.push_back({kDefaultWindow, kEach});
    constexpr double kRatioTarget = 1.5, kAddedP99TargetUs = 1000;
    // Rounds of the flat-out runs and one run per window, each window's run compared with the
    // flat-out runs of its own round, and the median over rounds reported: the machine's load
    // drifts over a benchmark, and a flat-out figure taken minutes earlier would carry it into the
    // ratio. Odd rounds run in the reverse order, so that a drift within a round weighs on both
    // sides alike. Two flat-out figures: one author with as many receivers (the relay's figure in
    // the table above), and the same conference with every author sending flat out, which touches
    // as many receivers and translations as the conference and differs from it only in the rate.
    struct Round {
        double ratio = 0;       // against one author flat out
        double ratio_same = 0;  // against the same conference flat out
        double added_p50 = 0;   // over the bare relay's latency in the same round
        double added_p99 = 0;
        Conference conference;
    };
    // A discarded run first: the first traffic of the process pays for growing the kernel's
    // buffer caches and for faulting in the benchmark's own memory.
    MeasureCapacity(2, kEach, kSize, 0.5);
    MeasureConference(kDefaultWindow, kAuthors, kEach, 0, kSize, 0.5);
    // The bare relay's row is compared with the bare relay flat out in the same conference: what
    // any relay pays for copies at this rate on this machine, against which the translator's
    // figures can be read.
    std::vector<double> flat_runs, same_runs, bare_runs, flat_wakes, same_wakes, bare_wakes;
    std::vector<std::vector<Round>> rounds(windows.size());
    for (int r = 0; r < repeats; ++r) {
        double flat_ns = 0, same_ns = 0, bare_ns = 0;
        auto flat = [&] {
            const Capacity capacity = MeasureCapacity(2, kEach, kSize, seconds);
            flat_ns = capacity.pps_per_core > 0 ? 1e9 / capacity.pps_per_core : 0;
            flat_wakes.push_back(capacity.interrupts);
            const Conference same_conference = MeasureConference(kDefaultWindow, kAuthors, kEach, 0, kSize, seconds);
            same_ns = same_conference.ns_per_copy;
            same_wakes.push_back(same_conference.interrupts);
            const Conference bare_conference = MeasureConference(kBareRelay, kAuthors, kEach, 0, kSize, seconds);
            bare_ns = bare_conference.ns_per_copy;
            bare_wakes.push_back(bare_conference.interrupts);
        };
        std::vector<Conference> runs(windows.size());
        const bool reversed = r % 2 == 1;
        if (!reversed)
            flat();
        for (size_t i = 0; i < windows.size(); ++i) {
            const size_t w = reversed ? windows.size() - 1 - i : i;
            runs[w] = MeasureConference(windows[w].window, kAuthors, kEach, kRate, kSize, seconds, windows[w].sockets);
        }
        if (reversed)
            flat();
        flat_runs.push_back(flat_ns);
        same_runs.push_back(same_ns);
        bare_runs.push_back(bare_ns);
        const Conference& bare = runs[0];
        for (size_t w = 0; w < windows.size(); ++w) {
            const Conference& c = runs[w];
            const double same_side = windows[w].window == kBareRelay ? bare_ns : same_ns;
            rounds[w].push_back({flat_ns > 0 ? c.ns_per_copy / flat_ns : 0,
                                 same_side > 0 ? c.ns_per_copy / same_side : 0, c.p50 - bare.p50, c.p99 - bare.p99, c});
        }
    }
    const std::vector<double> flat = Sorted(flat_runs), same = Sorted(same_runs), bare = Sorted(bare_runs);
    const bool veth = g_network->receivers_ns >= 0;
    if (veth)
        std::printf("\nthe receivers on another host: a network namespace behind a veth pair, its receive side\n"
                    "steered to processors %s (mask), relays pinned to processor %d, authors on loopback;\n"
                    "wakes/copy: interrupts the relay sent to wake the receiving side, per copy (flat out: 1 author\n"
                    "and %d receivers %.3f, the same conference %.3f, the bare relay %.3f)\n",
                    steering, g_network->relay_cpu, kEach, Median(flat_wakes), Median(same_wakes), Median(bare_wakes));
    else
        std::printf("\nthe receivers on loopback\n");
    std::printf("conference: %d authors x %.0f packets/s, %d receivers each, %zu bytes; translator CPU per copy\n"
                "against its flat-out figures in the same round, and latency added to the bare relay's in the same\n"
                "round: medians of %d rounds, [lowest, highest]\n"
                "flat out, ns per copy: 1 author and %d receivers %.0f [%.0f, %.0f], the same conference %.0f [%.0f, %.0f],\n"
                "the bare relay in the same conference %.0f [%.0f, %.0f] (its row's \"vs same\")\n",
                kAuthors, kRate, kEach, kSize, repeats, kEach, Median(flat), flat.front(), flat.back(), Median(same),
                same.front(), same.back(), Median(bare), bare.front(), bare.back());
    std::printf("%-12s | %7s %19s %7s %8s | %7s %7s %7s %16s | %s%s\n", "coalescing", "ns/copy", "vs 1x10", "vs same",
                "cp/wake", "loss %", "p50 us", "p99 us", "added p50/p99 us", "both held", veth ? " | wakes/copy" : "");
    for (size_t w = 0; w < windows.size(); ++w) {
        std::vector<double> ns, ratio, ratio_same, wake, loss, p50, p99, added50, added99, interrupts;
        int held = 0;
        for (const Round& round : rounds[w]) {
            ns.push_back(round.conference.ns_per_copy);
            ratio.push_back(round.ratio);
            ratio_same.push_back(round.ratio_same);
            wake.push_back(round.conference.copies_per_wake);
            loss.push_back(round.conference.loss);
            p50.push_back(round.conference.p50);
            p99.push_back(round.conference.p99);
            added50.push_back(round.added_p50);
            added99.push_back(round.added_p99);
            interrupts.push_back(round.conference.interrupts);
            held += round.ratio <= kRatioTarget && round.added_p99 < kAddedP99TargetUs;
        }
        const std::vector<double> spread = Sorted(ratio);
        char name[24], range[32], added[32], both[16];
        if (windows[w].window == kBareRelay)
            std::snprintf(name, sizeof name, "bare relay");
        else if (windows[w].sockets > 0)
            std::snprintf(name, sizeof name, "%3d us %d sk", windows[w].window, windows[w].sockets);
        else
            std::snprintf(name, sizeof name, "%9d us", windows[w].window);
        std::snprintf(range, sizeof range, "%.2fx [%.2f, %.2f]", Median(ratio), spread.front(), spread.back());
        std::snprintf(added, sizeof added, "%.0f / %.0f", Median(added50), Median(added99));
        std::snprintf(both, sizeof both, "%d of %d", held, int(rounds[w].size()));
        std::printf("%-12s | %7.0f %19s %6.2fx %8.1f | %7.3f %7.1f %7.1f %16s | %-9s", name, Median(ns), range,
                    Median(ratio_same), Median(wake), 100.0 * Median(loss), Median(p50), Median(p99), added,
                    windows[w].window == kBareRelay || windows[w].sockets > 0 ? "-" : both);
        if (veth)
            std::printf(" | %10.3f", Median(interrupts));
        std::printf("\n");
    }
    std::printf("(both held: CPU per copy within %.1fx of 1 author flat out and p99 under %.0f us above the bare relay's;\n"
                " %d sk: the same conference to %d receiving sockets, as many as 1 author flat out reaches)\n",
                kRatioTarget, kAddedP99TargetUs, kEach, kEach);
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv)
{
    bench::TakeSmokeFlag(argc, argv);
    zvtest::SetAllocationHook(NoteAllocation);
    double seconds = 1.0;
    int repeats = 3;
    bool repeats_given = false;
    std::vector<int> ns = {1, 10, 50};
    std::vector<size_t> sizes = {200, 1200};
    bool conference_only = false;
    bool on_loopback = true, on_veth = true;
    int steer = 1;
    std::vector<unsigned> windows;
    if (bench::Smoke()) {
        // One author and one receiver, 200 bytes, a tenth of a second a run; the conference once,
        // on loopback, with the default window.
        seconds = 0.1;
        repeats = 1;
        repeats_given = true;
        ns = {1};
        sizes = {200};
        on_veth = false;
    }
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--quick") == 0) {
            seconds = 0.3;
            repeats = 1;
        } else if (std::strcmp(argv[i], "--duration") == 0 && i + 1 < argc) {
            seconds = std::atof(argv[++i]);
        } else if (std::strcmp(argv[i], "--repeats") == 0 && i + 1 < argc) {
            repeats = std::max(1, std::atoi(argv[++i]));
            repeats_given = true;
        } else if (std::strcmp(argv[i], "--n") == 0 && i + 1 < argc) {
            ns = {std::atoi(argv[++i])};
        } else if (std::strcmp(argv[i], "--size") == 0 && i + 1 < argc) {
            sizes = {size_t(std::atoi(argv[++i]))};
        } else if (std::strcmp(argv[i], "--conference") == 0) {
            conference_only = true;
        } else if (std::strcmp(argv[i], "--window") == 0 && i + 1 < argc) {
            windows.push_back(unsigned(std::atoi(argv[++i])));
        } else if (std::strcmp(argv[i], "--steer") == 0 && i + 1 < argc) {
            steer = std::atoi(argv[++i]);
        } else if (std::strcmp(argv[i], "--network") == 0 && i + 1 < argc) {
            ++i;
            on_loopback = std::strcmp(argv[i], "veth") != 0;
            on_veth = std::strcmp(argv[i], "loopback") != 0;
        }
    }
    if (windows.empty())
        windows = bench::Smoke() ? std::vector<unsigned>{500} : std::vector<unsigned>{0, 250, 500};
    const double conference_seconds = bench::Smoke() ? seconds : std::max(seconds, 2.0);
    // The conference with the receivers on loopback, then on another host.
    auto conferences = [&](int rounds) {
        if (on_loopback)
            RunConference(rounds, conference_seconds, windows);
        if (!on_veth)
            return true;
        const std::unique_ptr<OtherHost> host = OtherHost::Make(steer);
        if (!host)
            return false;
        g_network = &host->network();
        RunConference(rounds, conference_seconds, windows, host->steering().c_str());
        g_network = &kLoopback;
        return true;
    };
    if (conference_only)
        return conferences(repeats_given ? repeats : 5) ? 0 : 1;
    const int kinds = 4;
    std::printf("relay on loopback; capacity: best of %d x %.1f s with the author sending flat out;\n"
                "latency: %.1f s at half the plain relay's capacity, send -> arrival at the receiver\n\n",
                repeats, seconds, seconds);
    std::printf("%-13s %3s %5s | %11s %11s %7s | %9s %7s %8s %8s %7s\n", "relay", "N", "bytes", "fwd pps",
                "pps/core", "vs plain", "rate in", "loss %", "p50 us", "p99 us", "allocs");
    for (int n : ns) {
        for (size_t size : sizes) {
            Capacity capacity[kinds];
            for (int kind = 0; kind < kinds; ++kind)
                for (int r = 0; r < repeats; ++r) {
                    const Capacity c = MeasureCapacity(kind, n, size, seconds);
                    if (c.pps > capacity[kind].pps)
                        capacity[kind] = c;
                }
            const double half_rate_in = capacity[0].pps / n / 2;
            for (int kind = 0; kind < kinds; ++kind) {
                // The run with the median p99 of `repeats` runs.
                std::vector<Latency> runs;
                for (int r = 0; r < repeats; ++r)
                    runs.push_back(MeasureLatency(kind, n, size, half_rate_in, seconds));
                std::sort(runs.begin(), runs.end(), [](const Latency& a, const Latency& b) { return a.p99 < b.p99; });
                const Latency& l = runs[runs.size() / 2];
                static const char* names[] = {"plain", "mmsg", "translator", "trans-sendto"};
                std::printf("%-13s %3d %5zu | %11.0f %11.0f %6.0f%% | %9.0f %7.3f %8.1f %8.1f %7llu\n", names[kind],
                            n, size, capacity[kind].pps, capacity[kind].pps_per_core,
                            100.0 * capacity[kind].pps / capacity[0].pps, l.rate_in, 100.0 * l.loss, l.p50, l.p99,
                            static_cast<unsigned long long>(l.allocations));
                std::fflush(stdout);
            }
        }
    }
    const bool done = conferences(repeats);
    std::printf("\n(the counting allocator saw %llu allocations in the whole run, all outside the measured "
                "windows)\n",
                static_cast<unsigned long long>(g_allocations.load()));
    return done ? 0 : 1;
}
