#pragma once
// A soak of the real server: clients that log on over WebSocket, join and leave conferences,
// publish cameras as UDP RTP and receive everybody else's, drop their connections abruptly and
// restore them within the grace period, while the server's memory, descriptors and threads are
// sampled. Delivery is counted inside each receiver's registered windows: from shortly after the
// receiver made itself known on the relay until the device went away or the receiver left.
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace soak {

struct Options {
    int clients = 20;
    std::chrono::seconds duration{120};
    int conference_size = 10;    // clients per conference
    double publishers = 0.5;     // share of the clients that publish a camera
    int packets_per_second = 50;  // per published camera
    // How long a client stays in a conference, and away from it, between a leave and its next join.
    std::chrono::milliseconds stay_min{15000}, stay_max{40000};
    std::chrono::milliseconds away_min{1000}, away_max{4000};
    // Time between a client's abrupt drops, and how long it stays away before it logs on again.
    std::chrono::milliseconds drop_min{20000}, drop_max{45000};
    std::chrono::milliseconds restore_min{300}, restore_max{3000};
    // A publisher withdraws and announces its camera again this often while in a conference.
    std::chrono::milliseconds restart_min{10000}, restart_max{30000};
    std::chrono::milliseconds sample_every{1000};
    std::string server_binary;  // empty: the build's own
    int server_threads = 2;
    unsigned seed = 1;
    bool progress = false;  // prints a line per sample
    // Every fourth client's WebSocket uses IPv6 or IPv4 at random (its RTP IPv4); over IPv6 its
    // blob channel proves the IPv4 address.
    bool dual_stack = true;
    // Every client on the server's host, 127.0.0.1, instead of an IPv4 host of its own
    // (127.1.x.y).
    bool clients_on_server_host = false;
    int trace = 0;              // a user id whose messages are printed (-1: everybody's)
    int server_log_level = 2;  // 0 traces every relay registration
    std::string keep_log;   // where the server's log is copied at the end (nothing when empty)
};

struct Sample {
    double at_s = 0;
    long rss_kb = 0;
    int fds = 0;
    int threads = 0;
};

// What a receiver got of one device during one registered window.
struct Window {
    int receiver = 0;  // user ids
    int author = 0;
    std::uint32_t device = 0;
    std::uint32_t receiver_ssrc = 0;
    std::uint64_t expected = 0;
    std::uint64_t received = 0;
    std::uint64_t duplicates = 0;
    double opened_s = 0, closed_s = 0;
    bool spans_restore = false;  // the receiver or the author restored its session during it
    bool stalled = false;         // nothing arrived for its last two seconds or more
};

struct Report {
    bool server_started = false;
    std::string started_at;  // wall clock, to find the run in the server's log
    int logons = 0, joins = 0, leaves = 0, announcements = 0, camera_announcements = 0;
    int drops = 0, silent_drops = 0, hasty_drops = 0, lost_logons = 0, restores = 0, media_resets = 0, family_changes = 0, failed_restores = 0, lost_conference_places = 0;
    int double_announcements = 0;    // a device announced again under another receiver SSRC
    int repeated_announcements = 0;  // told again under a receiver SSRC told before (a restore's catch-up)
    int slow_announcements = 0;  // reached a receiver more than a second after the device_connect
    int missing_announcements = 0;  // not announced to a receiver in its conference within two seconds
    int command_timeouts = 0, refused_joins = 0;
    int server_closes = 0;  // connections in use that the server closed
    std::uint64_t expected = 0, received = 0, duplicates = 0;
    std::vector<Window> windows;
    std::vector<Sample> samples;
    std::vector<std::string> notes;  // the first few faults, one line each
    // The clients the notes name first (a few), and the lines of the server's log about each.
    std::vector<int> logged_clients;
    std::vector<std::string> client_logs;
    int server_exit = -2;            // the server's exit code after SIGTERM (-2: it did not end)
    std::string server_log_tail;

    double Delivery() const { return expected ? double(received) / double(expected) : 1.0; }
    // Windows that went silent for good across a restore of the receiver or its author.
    int LostAcrossRestore() const;
    int Stalled() const;
    std::string Summary() const;
};

Report Run(const Options& options);

}  // namespace soak
