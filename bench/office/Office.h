#pragma once
// The office bench's common pieces: the real server binary with the default settings on a main
// database of accounts made beforehand, where each client comes from, logons over a real
// WebSocket, a keep-alive HTTP client on an address of its own, and the figures a scenario reports.
// Every wait has a deadline, whatever the server does.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/Server/ConferenceWire.h"
#include "tests/Server/ServerTestSupport.h"

namespace office {

using Clock = std::chrono::steady_clock;
using json = nlohmann::json;
using Ws = conftest::WsConnection;
using namespace std::chrono_literals;

// --- Where clients come from ---

// The office's clients: all from one address (127.0.0.2, an office behind its NAT), or spread,
// each user from an address of his own (127.1.x.y).
enum class Layout { One, Spread };
const char* LayoutName(Layout layout);
std::string OfficeAddress(Layout layout, int user);
// The i-th address (from 0) of a numbered block: 127.0.<block>.<i + 1>, and on into 127.<block>.x.y
// past 250 of them.
std::string BlockAddress(int block, int i);

// --- The accounts and the server ---

inline constexpr const char* kPassword = "office-password-1";
// The platform owner (id 1): he reads the administration's views.
inline constexpr const char* kOwner = "owner";

// A conference whose members all see and hear one another: users first .. first + count - 1.
struct Room {
    std::string tag;
    int first = 1;
    int count = 0;
};

// Users u1 .. uN (ids 2 .. N + 1), ordinary accounts as a registration makes them, all with the
// password kPassword; the owner; and the rooms. The users named in `admins` hold an
// administrator's rights besides.
struct Accounts {
    int users = 0;
    std::vector<Room> rooms;
    std::vector<int> admins;
};
std::string Login(int user);
inline std::int64_t UserId(int user)
{
    return user + 1;
}
// The server's token secret, and a user's access token signed with it (as a logon issues it), for
// clients that already hold one.
inline constexpr const char* kTokenSecret = "office-bench-token-secret";
std::string UserToken(int user);

// The server binary on a loopback port with everything in a scratch folder, its settings the
// defaults but for what the bench must set (its addresses and ports, the WebRTC gateway on
// loopback) and what a scenario adds. With `open_files`, the server starts with that open-file
// limit (soft and hard, where this process may set it): the bounds it derives from its limit
// (`[Network] ControlSessions`) are then the same on every machine.
class Server {
public:
    Server(const std::string& binary, const Accounts& accounts, const zvtest::Ini& extra = {}, int open_files = 0);
    // Stops the server (SIGTERM, then SIGKILL when it takes too long).
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;
    // Starts it; false (with the reason) when it did not come up.
    bool Start(std::string& error);
    // Stops it (SIGTERM) and starts it again on the same folder; false (with the reason) when it
    // did not come up.
    bool Restart(std::string& error);
    int port() const { return run_.port(); }
    pid_t pid() { return run_.process().pid(); }
    const zvtest::TempDir& dir() const { return run_.dir(); }
    std::string Log() const { return run_.Log(); }
    // The log lines holding `needle`.
    size_t LogCount(const std::string& needle) const { return zvtest::Count(run_.Log(), needle); }
    // The UDP sockets the server process holds (its relay sockets, translators and WebRTC peers).
    size_t UdpSockets();
    // What its log says it shares out among addresses (connections not logged on, control
    // sessions, places in the lines) and its open-file limit, as one text.
    std::string Bounds() const;

private:
    zvtest::TempDir launcher_;  // the script that sets the open-file limit, when one is asked for
    zvtest::ServerRun run_;
    std::string seed_error_;
    bool started_ = false;
};

// The schema version the servers' main databases are made at: the newest this bench knows by
// default; an older one for a server binary of an earlier release, which refuses a newer schema
// (the server brings an older one up to date itself). False when the version is none the bench
// can make.
bool SetMainDbVersion(const std::string& version);

// Folders a server wrote are deleted on a thread of their own (thousands of stored objects take
// many seconds to delete), off the scenarios' time; FinishDeleting waits for all of them.
void DeleteLater(const std::filesystem::path& folder);
void FinishDeleting();

// --- Logons ---

// connect_response results.
inline constexpr int kSuccess = 1;
inline constexpr int kRefused = 6;       // every check passed, but the server could not complete it (bounds)
inline constexpr int kBusy = 9;          // no room for the logon now (its line or the sessions are full)
inline constexpr int kNoAnswer = 0;      // no connect_response in time
inline constexpr int kNotUpgraded = -1;  // the connection or its upgrade failed (503 at the upgrade)
inline constexpr int kClosed = -2;       // the server closed the connection before it answered

// A refusal a client tries again: busy, or (from a server that answers busy so) refused.
inline bool RefusedForNow(int result)
{
    return result == kRefused || result == kBusy;
}

std::string PasswordLogon(const std::string& login, const std::string& instance,
                          const std::string& password = kPassword);
std::string TokenLogon(const std::string& token, const std::string& instance);
// A media (1) or blob (2) channel of the control session whose token and key it presents.
std::string ChannelLogon(int channel_type, const std::string& token, const std::string& key);

struct Logon {
    std::unique_ptr<Ws> ws;
    int result = kNoAnswer;
    json body;  // the connect_response
    std::string token() const { return body.value("access_token", ""); }
    std::string key() const { return body.value("secure_key", ""); }
};
// One try: a new WebSocket from `from`, the request, its connect_response.
Logon LogOn(int port, const std::string& from, const std::string& request, Clock::duration timeout = 15s);

// A logon as a client makes it: tried again a second (up to `retry_most`, at random) after a
// refusal (6, an upgrade refused, the connection closed unanswered) until it succeeds or the
// deadline passes; with `lists`, also waits for the initial state's last list (conferences_list).
struct ClientLogon {
    Logon logon;
    int tries = 0;
    int first_result = kNoAnswer;
    Clock::time_point first_try{}, lists{};
    bool ok() const { return logon.result == kSuccess; }
};
ClientLogon LogOnAsClient(int port, const std::string& from, const std::string& request, Clock::time_point deadline,
                          bool lists = false, Clock::duration retry_most = 1s);
// Asks the server to end the session (and waits for it to close the connection, 5 s at most).
void LogOut(Ws& ws);

// The body of the next message named `name` (those before it go to `others` when given); nullopt
// at the deadline or when the connection ended.
std::optional<json> Await(Ws& ws, std::string_view name, Clock::time_point deadline,
                          std::vector<std::string>* others = nullptr);
// A message's name (its only key) when it is a JSON object, else "".
std::string NameOf(const std::string& message);

// --- Cameras ---

// A camera of the session: its device id and SSRC asked for, then announced with them.
inline constexpr const char* kCameraParams = R"({"device_params":{"device_type":1,"name":"camera"}})";
std::string CameraConnect(std::uint32_t device, std::uint32_t ssrc);
struct Camera {
    std::uint32_t device = 0, ssrc = 0;
    std::uint16_t port = 0;  // the translator's, 0 when the server gave none in time
};
// Asks for a camera and announces it (in the session's conference, or outside any), waiting for
// each answer; what came before them is dropped.
Camera AnnounceCamera(Ws& ws, Clock::time_point deadline);

// --- Media frames and packets ---

std::string Rtp(std::uint32_t ssrc, std::uint16_t seq, size_t size = 60);
// An RTCP APP packet; name 5 is a reachability test, which the translator echoes.
std::string App(std::uint32_t ssrc, std::uint32_t name, std::string_view body);
// A media channel's frame for a translator port.
std::string MediaFrame(std::uint32_t ssrc, std::uint16_t port, std::string_view payload);
// The SSRC a frame from the server names (the channel's SSRC the datagram went to); 0 for text.
std::uint32_t FrameSsrc(const std::string& frame);

// --- HTTP ---

struct HttpAnswer {
    int status = 0;  // 0: no answer in time, or the connection failed
    std::string body;
};
using Headers = std::vector<std::pair<std::string, std::string>>;
// One keep-alive HTTP/1.1 connection from `from` to 127.0.0.1:port, opened again when it ends.
class HttpClient {
public:
    HttpClient(int port, std::string from) : port_(port), from_(std::move(from)) {}
    HttpAnswer Request(const std::string& method, const std::string& target, const std::string& token,
                       const Headers& headers = {}, const std::string& body = {}, Clock::duration timeout = 15s);

private:
    bool Fill(Clock::time_point deadline);
    int port_;
    std::string from_;
    std::unique_ptr<zvtest::Conn> conn_;
    std::string buffer_;
};
// A self-registration of `login` (password kPassword) through the client: its HTTP status.
int Register(HttpClient& http, const std::string& login, const Headers& headers = {});

// --- Running many clients ---

// Threads that all run to their end before the object goes.
class Crowd {
public:
    ~Crowd() { Join(); }
    template <class F> void Add(F&& f) { threads_.emplace_back(std::forward<F>(f)); }
    void Join();

private:
    std::vector<std::thread> threads_;
};

// Keeps WebSocket connections that nobody else reads alive while a scenario runs: reads what they
// receive every second, answering the server's pings (it cuts a quiet connection that does not
// answer). A connection handed to it is read by it alone until it is taken back, and must outlive
// it (or be taken back first).
class Keeper {
public:
    Keeper();
    ~Keeper();
    Keeper(const Keeper&) = delete;
    Keeper& operator=(const Keeper&) = delete;
    void Add(Ws* ws);
    // Hands the connection back: the keeper reads it no more once this returns.
    void Remove(Ws* ws);

private:
    void Run();
    std::mutex mutex_;
    std::vector<Ws*> kept_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// A start line: those who arrive wait until `count` have arrived or the deadline passed.
class Barrier {
public:
    explicit Barrier(int count) : left_(count) {}
    // `meanwhile` runs every half second while it waits (to read connections that must not go quiet).
    void Arrive(Clock::time_point deadline, const std::function<void()>& meanwhile = {});

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int left_;
};

// Logs each of the users (login, address) on by password, all at once, as clients do.
std::vector<ClientLogon> LogOnAll(int port, const std::vector<std::pair<std::string, std::string>>& who,
                                  Clock::time_point deadline, const std::string& instance = "desk");
size_t Succeeded(const std::vector<ClientLogon>& logons);
// Hands the open control sessions of `logons` to the keeper.
void Keep(Keeper& keeper, std::vector<ClientLogon>& logons);

// An office's morning: users 1 .. n each log on by password from the layout's address at his
// moment of `window` (spread evenly), as a client does (tries again after a refusal until
// `patience` after his moment), and waits for the initial state's lists; each session is kept.
struct Arrivals {
    std::vector<ClientLogon> logons;
    Clock::time_point start;
};
Arrivals Arrive(int port, Layout layout, int n, Clock::duration window, Clock::duration patience,
                const std::string& instance, Keeper& keeper, Clock::duration retry_most = 1s);

// Two devices each: users 1 .. n log on a desktop by password from the layout's address at their
// moments of `window` (tried again after a refusal for up to a minute), then a phone with the
// token the desktop got (tried the same way for `patience`); each session is kept.
struct DeviceLogons {
    std::vector<ClientLogon> desk, phone;
};
DeviceLogons LogOnTwoDevices(int port, Layout layout, int n, Clock::duration window, Clock::duration patience,
                             Keeper& keeper);

// --- Figures ---

// Outcomes counted by kind ("200", "6", "no answer", ...).
class Tally {
public:
    void Add(const std::string& kind);
    size_t Of(const std::string& kind) const;
    size_t Total() const;
    // "200: 16, 503: 6", or "none".
    std::string Text() const;

private:
    mutable std::mutex mutex_;
    std::map<std::string, size_t> counts_;
};
// An HTTP status, a logon's result, a WebSocket's end as kinds of outcome.
std::string StatusKind(int status);
std::string ResultKind(int result);
// How the server ended a connection: "1013 try again later" (its close frame's code and reason),
// "1006 (no close frame)" when it sent none, or "open".
std::string CloseKind(const Ws& ws);
std::string CloseKind(const std::optional<std::string>& close_frame);
// The password logons ("desk") of the users `first` .. `first + count - 1` from `from`, one after
// another, each logged out once served; their results go to `answers`.
void PasswordLogons(int port, const std::string& from, int first, int count, Tally& answers);

struct Figure {
    std::string label;
    std::string value;
};
using Figures = std::vector<Figure>;

std::string OutOf(size_t part, size_t whole);
// The logons served (result 1), then all of them by result: "14 (1: 14, 7: 2)".
std::string Served(const Tally& logons);
std::string Seconds(double s);
double Since(Clock::time_point start);
// The q-quantile (0..1) of the values (0 when there are none).
double Quantile(std::vector<double> values, double q);
// "1.23 1.10 0.98": the machine's load averages now.
std::string LoadAverage();

// What a scenario is run with.
struct Context {
    std::string binary;  // the server
    bool smoke = false;
};

// A scenario's end when something it needs did not come up: the reason, as its only figure.
Figures Broken(const std::string& why);

}  // namespace office
