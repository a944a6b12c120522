/*
 * Runs a server process on a database seeded with accounts and rooms, and gives the bench's
 * scenarios the clients to load it with: WebSocket logons, cameras, media frames and HTTP
 * requests. A Server makes its database and settings in the constructor, but Start is what reports
 * a failure there. Logons go from LogOn through the retrying LogOnAsClient to the crowds of
 * threads in Arrive and LogOnTwoDevices. These hand open connections to a Keeper by plain pointer,
 * so a connection must outlive the keeper or be removed from it first.
 */
#include "bench/office/Office.h"

#include <dirent.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "foundation/Certificates.h"
#include "hub/logon/Passwords.h"
#include "hub/logon/tokens/AccessToken.h"
#include "tests/hub/MainDbFixture.h"
#include "tests/support/Process.h"

namespace office {

const char* LayoutName(Layout layout)
{
    return layout == Layout::One ? "one" : "spread";
}

// The spread layout gives each user an address of its own with a last byte of 1 to 250: user 249
// ends in .0.250, user 250 in .1.1. It holds up to user 63999; after that the third byte would
// pass 255.
std::string OfficeAddress(Layout layout, int user)
{
    if (layout == Layout::One)
        return "127.0.0.2";
    return "127.1." + std::to_string(user / 250) + "." + std::to_string(user % 250 + 1);
}

// The first 250 vary the last byte alone; later ones move to a range with the block as second
// byte: block 2 at 600 leaves 350 and ends in .2.1.101. Block 0 at 1 is the address Layout::One
// shares, and block 1 from 250 on falls among the spread users.
std::string BlockAddress(int block, int i)
{
    if (i < 250)
        return "127.0." + std::to_string(block) + "." + std::to_string(i + 1);
    i -= 250;
    return "127." + std::to_string(block) + "." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1);
}

std::string Login(int user)
{
    return "u" + std::to_string(user);
}

// --- The server ---

namespace {

// The shared root CA the servers of a test run copy (a 4096-bit key takes seconds to make): made
// here once when the bench runs outside CTest's fixture.
void EnsureRootCA()
{
    static std::once_flag once;
    std::call_once(once, [] {
        const auto root = zvtest::TestRootCA() / "root";
        if (std::filesystem::exists(root / "rootCA.crt") && std::filesystem::exists(root / "rootCA.key"))
            return;
        std::string error;
        if (!Crypto::CreateInternalRootCA(root.string(), error))
            std::fprintf(stderr, "no shared root CA (%s): every server makes its own\n", error.c_str());
    });
}

// Every user shares one hash of kPassword: an Argon2id hash takes as long as it is meant to.
const std::string& PasswordHash()
{
    static const std::string hash = Processor::Password::Hash(kPassword);
    return hash;
}

// User i gets the row id i + 1 because the owner has 1; UserId, used for founders and
// administrators, has to agree with that. With 3 users the query makes u1 .. u3 with ids 2 .. 4
// and numbers 1001 .. 1003.
std::string SeedSql(const Accounts& accounts)
{
    const std::string hash = PasswordHash();
    std::string sql = "begin;";
    // The owner, then u1 .. uN as a registration makes them (grants 1).
    sql += "insert into clients (id, login, password, name, number, type, grants, time_limit, creation_time) values "
           "(1, 'owner', '"
        + hash + "', 'Owner', 100, 1, 1048577, 0, 1);";
    // A recursive query gives its first row whatever the limit is, so without this check 0 users
    // would still make u1.
    if (accounts.users > 0)
        sql += "with recursive n(i) as (select 1 union all select i + 1 from n where i < "
            + std::to_string(accounts.users)
            + ") insert into clients (id, login, password, name, number, type, grants, time_limit, creation_time) "
              "select i + 1, 'u' || i, '"
            + hash + "', 'User ' || i, 1000 + i, 1, 1, 0, 1 from n;";
    // An administrator: the right to the administration's views and edits, and what a
    // registration gives.
    for (int admin : accounts.admins)
        sql += "update clients set grants = " + std::to_string(0x200001)
            + " where id = " + std::to_string(UserId(admin)) + ";";
    int id = 0;
    for (const Room& room : accounts.rooms) {
        ++id;
        // Type 1: everybody speaks, every member's camera reaches every other member.
        sql += "insert into conferences (id, tag, name, descr, founder_id, type, grants, creation_time) values ("
            + std::to_string(id) + ", '" + room.tag + "', 'Room " + room.tag + "', '', "
            + std::to_string(UserId(room.first)) + ", 1, 0, 0);";
        // Members are the users from first to first + count - 1: first 5 and count 3 give users 5,
        // 6 and 7 as clients 6, 7 and 8, ranked by user number. The first row comes regardless, so
        // a count has to be at least 1.
        sql += "with recursive n(i) as (select " + std::to_string(room.first)
            + " union all select i + 1 from n where i < " + std::to_string(room.first + room.count - 1)
            + ") insert into conference_clients (conference_id, client_id, rank, grants) select " + std::to_string(id)
            + ", i + 1, i, 0 from n;";
    }
    return sql + "commit;";
}

// Handed out by reference so that SetMainDbVersion can change what MakeMainDb reads. There is no
// lock: the version has to be set before other threads make servers.
std::string& MainDbVersion()
{
    static std::string version(Processor::MainDbLatestVersion);
    return version;
}

// The main database at MainDbVersion(), from the installation's base tables as a server's
// installation makes it; "" or what went wrong.
std::string MakeMainDb(const std::string& path)
{
    std::string error;
    if (!Processor::CreateMainDatabaseFromFile(path, zvtest::MainBaseSqlFile(), error))
        return "the main database was not made: " + error;
    const auto made = Processor::UpdateDatabase(path, MainDbVersion());
    if (!made.ok || made.to != MainDbVersion())
        return "the main database was not brought to version " + MainDbVersion() + " (it is at " + made.to + ")";
    return {};
}

// The server binary itself, or a script in `folder` that sets the open-file limit and runs it in
// its place (the same process).
std::string Launcher(const std::string& binary, int open_files, const zvtest::TempDir& folder)
{
    if (open_files <= 0)
        return binary;
    // The script lies in the Server's own folder, which has to last as long as the server may be
    // started again. Because of the exec, pid() and the /proc figures read with it are the
    // server's and not a shell's.
    const auto script = folder / "zvserver";
    // A limit above the hard one this process may not set: the server then runs with its own.
    zvtest::WriteFile(script, "#!/bin/sh\nulimit -n " + std::to_string(open_files) + " 2>/dev/null\nexec '" + binary
                          + "' \"$@\"\n");
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    return script.string();
}

}  // namespace

bool SetMainDbVersion(const std::string& version)
{
    if (version != Processor::MainDbLatestVersion && !Processor::MainDbVersionIsOlder(version))
        return false;
    MainDbVersion() = version;
    return true;
}

std::string UserToken(int user)
{
    return Processor::MakeServiceAccessToken({UserId(user), Login(user), "User " + std::to_string(user), 0}, "",
                                             Processor::UserTokenScopes(), kTokenSecret, std::time(nullptr), 86400);
}

// The comma puts the root CA in place before run_ is made. launcher_ has to be constructed before
// run_, whose initializer already writes the script there. A database that could not be made
// leaves its reason in seed_error_ for Start.
Server::Server(const std::string& binary, const Accounts& accounts, const zvtest::Ini& extra, int open_files)
    : run_((EnsureRootCA(), Launcher(binary, open_files, launcher_)))
{
    zvtest::Ini& ini = run_.ini();
    // The defaults: ServerRun's own choice of threads goes.
    ini.erase("System");
    ini["Network"]["BindAddress"] = "127.0.0.1";
    // Without a secret the server issues no token it takes back: no token logon, no API call.
    ini["Auth"]["JwtSecret"] = kTokenSecret;
    ini["WebRTC"] = {{"BindAddress", "127.0.0.1"}, {"AdvertiseAddress", "127.0.0.1"}};
    // Applied last and key by key, so a scenario can override a setting above, and one that sets
    // UseIPv6 under Network still keeps the BindAddress there.
    for (const auto& [section, keys] : extra)
        for (const auto& [key, value] : keys)
            ini[section][key] = value;
    const std::string db = (run_.dir() / "db" / "main.db").string();
    seed_error_ = MakeMainDb(db);
    if (!seed_error_.empty())
        return;
    const auto seeded = zvtest::Run({"sqlite3", db, SeedSql(accounts)});
    if (seeded.exit_code != 0)
        seed_error_ = "the accounts were not made: " + seeded.err;
}

Server::~Server()
{
    // The stop comes first because the storage folder may move only once the process is gone.
    // started_ is set before the start is tried, so a process that came up without becoming ready
    // is stopped as well.
    if (started_ && !run_.Stop(10s))
        std::fprintf(stderr, "the server did not stop within 10 s: killed\n");
    DeleteLater(run_.dir() / "storage");
}

namespace {

// The mutex guards the queue and busy. busy holds from the start of a thread until it has found
// the queue empty, so at most one thread deletes at a time.
struct Deleter {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::filesystem::path> queue;
    bool busy = false;
    std::thread thread;
};

Deleter& TheDeleter()
{
    // The thread in here has to be joined before the program ends, which is FinishDeleting's part:
    // destroying a joinable std::thread terminates the process.
    static Deleter d;
    return d;
}

}  // namespace

void DeleteLater(const std::filesystem::path& folder)
{
    // Moved out of the server's folder at once (a rename in the same file system), deleted later.
    static std::atomic<int> number{0};
    const auto trash = std::filesystem::temp_directory_path()
        / ("zvoffice-trash-" + std::to_string(::getpid()) + "-" + std::to_string(++number));
    std::error_code ec;
    std::filesystem::rename(folder, trash, ec);
    if (ec)
        return;  // left to the server's folder's own removal
    Deleter& d = TheDeleter();
    std::lock_guard lock(d.mutex);
    d.queue.push_back(trash);
    if (d.busy)
        return d.changed.notify_all();
    d.busy = true;
    // The last thread cleared busy and let go of the mutex before this lock was had, so the join
    // waits for its exit alone and cannot deadlock. Without the join, the assignment below would
    // terminate the process.
    if (d.thread.joinable())
        d.thread.join();
    d.thread = std::thread([&d] {
        std::unique_lock lock(d.mutex);
        while (!d.queue.empty()) {
            const auto next = d.queue.back();
            d.queue.pop_back();
            // Unlocked during the removal, so that DeleteLater can queue more while a large folder
            // goes.
            lock.unlock();
            std::error_code error;
            std::filesystem::remove_all(next, error);
            lock.lock();
        }
        d.busy = false;
        d.changed.notify_all();
    });
}

void FinishDeleting()
{
    Deleter& d = TheDeleter();
    std::unique_lock lock(d.mutex);
    d.changed.wait(lock, [&] { return !d.busy; });
    if (d.thread.joinable())
        d.thread.join();
}

bool Server::Restart(std::string& error)
{
    if (!run_.Stop(10s)) {
        error = "the server did not stop within 10 s";
        return false;
    }
    // The old log is moved aside so that the next run's lines do not mix with it; a second restart
    // replaces the .1 file.
    std::filesystem::rename(run_.log_path(), run_.log_path() + ".1");
    return Start(error);
}

bool Server::Start(std::string& error)
{
    if (!seed_error_.empty()) {
        error = seed_error_;
        return false;
    }
    started_ = true;
    if (run_.Start())
        return true;
    const std::string log = run_.Log();
    error = "the server did not start: " + log.substr(log.size() > 2000 ? log.size() - 2000 : 0);
    return false;
}

std::string Server::Bounds() const
{
    // "Shared out among the addresses that ask: 4096 connections not logged on, ...", and "Open
    // file limit: 20000".
    const std::string log = run_.Log();
    auto line = [&](const std::string& start) {
        // Takes the first place with this text and gives the rest of its line; "?" stands for a
        // line that was not logged.
        const size_t at = log.find(start);
        if (at == std::string::npos)
            return std::string("?");
        const size_t end = log.find('\n', at);
        return log.substr(at + start.size(), end == std::string::npos ? std::string::npos : end - at - start.size());
    };
    return line("Shared out among the addresses that ask: ") + "; open-file limit " + line("Open file limit: ");
}

size_t Server::UdpSockets()
{
    // The socket inodes the process holds, against the system's UDP table.
    std::set<std::string> held;
    const std::string fds = "/proc/" + std::to_string(pid()) + "/fd";
    if (DIR* d = ::opendir(fds.c_str())) {
        while (const dirent* e = ::readdir(d)) {
            char target[128];
            // readlink adds no terminating null, so the length does the cutting: "socket:[12345]"
            // is 14 long, and 14 - 9 leaves the 5 digits after the bracket. The entries "." and
            // ".." are no links, give -1 and are passed over.
            const ssize_t n = ::readlink((fds + "/" + e->d_name).c_str(), target, sizeof target - 1);
            if (n > 9 && std::string_view(target, 8) == "socket:[")
                held.emplace(target + 8, static_cast<size_t>(n) - 9);
        }
        ::closedir(d);
    }
    size_t count = 0;
    std::ifstream udp("/proc/" + std::to_string(pid()) + "/net/udp");
    std::string line;
    // Drops the table's heading. Each later line has the inode as its tenth word; the table lists
    // the IPv4 UDP sockets of the whole network namespace, so only those among the process's own
    // descriptors count.
    std::getline(udp, line);
    while (std::getline(udp, line)) {
        std::istringstream words(line);
        std::string w;
        for (int i = 0; i < 10 && words >> w; ++i) {}
        count += held.count(w);
    }
    return count;
}

// --- Logons ---

std::string PasswordLogon(const std::string& login, const std::string& instance, const std::string& password)
{
    return json{
        {"connect_request",
         {{"login", login}, {"password", password}, {"client_version", 612}, {"control_instance_id", instance}}}}
        .dump();
}

std::string TokenLogon(const std::string& token, const std::string& instance)
{
    return json{
        {"connect_request", {{"access_token", token}, {"client_version", 612}, {"control_instance_id", instance}}}}
        .dump();
}

std::string ChannelLogon(int channel_type, const std::string& token, const std::string& key)
{
    return json{{"connect_request", {{"channel_type", channel_type}, {"access_token", token}, {"password", key}}}}
        .dump();
}

std::string NameOf(const std::string& message)
{
    // Reads the name without parsing: {"group_list":{}} gives group_list. The name has to be the
    // first key with no blanks before it; other text gives an empty string.
    if (message.size() < 4 || message[0] != '{' || message[1] != '"')
        return {};
    const size_t end = message.find('"', 2);
    return end == std::string::npos ? std::string() : message.substr(2, end - 2);
}

// Reads on until a message begins with the name, and returns what stands under it. Messages that
// come earlier go to others or are lost, so callers have to wait for names in the order they
// arrive. An empty result covers a passed deadline, a closed connection and a Recv that brought
// nothing.
std::optional<json> Await(Ws& ws, std::string_view name, Clock::time_point deadline, std::vector<std::string>* others)
{
    const std::string prefix = "{\"" + std::string(name) + "\"";
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0 || ws.closed())
            return std::nullopt;
        auto m = ws.Recv(left);
        if (!m)
            return std::nullopt;
        // The test of the prefix spares parsing long messages of other names. parse is told not to
        // throw, so broken JSON fails is_object and is passed over like them.
        if (m->compare(0, prefix.size(), prefix) == 0) {
            json j = json::parse(*m, nullptr, false);
            if (j.is_object() && j.contains(std::string(name)))
                return j[std::string(name)];
        }
        if (others)
            others->push_back(std::move(*m));
    }
}

// The timeout runs from the sent request and not from the connect. Whatever the result, ws stays
// in the returned Logon, so the caller decides how long the connection lives.
Logon LogOn(int port, const std::string& from, const std::string& request, Clock::duration timeout)
{
    Logon out;
    out.ws = std::make_unique<Ws>(port, "/", "", false, from.c_str());
    if (!out.ws->ok() || !out.ws->SendText(request)) {
        out.result = kNotUpgraded;
        return out;
    }
    if (auto answer = Await(*out.ws, "connect_response", Clock::now() + timeout)) {
        out.body = std::move(*answer);
        out.result = out.body.value("result", kNoAnswer);
    } else if (out.ws->closed()) {
        out.result = kClosed;
    }
    return out;
}

ClientLogon LogOnAsClient(int port, const std::string& from, const std::string& request, Clock::time_point deadline,
                          bool lists, Clock::duration retry_most)
{
    thread_local std::mt19937 random{std::random_device{}()};
    ClientLogon out;
    out.first_try = Clock::now();
    while (Clock::now() < deadline) {
        const auto left = std::max<Clock::duration>(deadline - Clock::now(), 1ms);
        // One try gets at most 30 s or what is left, whichever is less; the 1 ms floor covers a
        // deadline that passes between the two clock reads.
        out.logon = LogOn(port, from, request, std::min<Clock::duration>(left, 30s));
        if (++out.tries == 1)
            out.first_result = out.logon.result;
        if (out.logon.result == kSuccess) {
            if (lists && Await(*out.logon.ws, "conferences_list", deadline))
                out.lists = Clock::now();
            return out;
        }
        if (!RefusedForNow(out.logon.result) && out.logon.result != kNotUpgraded && out.logon.result != kClosed)
            return out;  // refused for what it is, or no answer in all that time: a client gives up
        out.logon.ws.reset();
        // The pause is drawn between 1 s and retry_most. The max keeps the range valid: with a
        // retry_most of 500 ms both ends are 1 s. The deadline cuts the last pause short, and the
        // loop then ends with the last result and no connection.
        const Clock::duration least = 1s, most = std::max(retry_most, least);
        const Clock::duration pause(std::uniform_int_distribution<Clock::rep>(least.count(), most.count())(random));
        std::this_thread::sleep_until(std::min(deadline, Clock::now() + pause));
    }
    return out;
}

void LogOut(Ws& ws)
{
    // Reads until a Recv brings nothing for 2 s or the connection ends. A read begun just before
    // the 5 s are over may add its own 2 s, so this can take about 7 s.
    if (ws.SendText(R"({"disconnect":{}})"))
        for (const auto deadline = Clock::now() + 5s; Clock::now() < deadline && ws.Recv(2s);) {}
}

void PasswordLogons(int port, const std::string& from, int first, int count, Tally& answers)
{
    for (int u = first; u < first + count; ++u) {
        Logon l = LogOn(port, from, PasswordLogon(Login(u), "desk"), 30s);
        answers.Add(ResultKind(l.result));
        if (l.result == kSuccess)
            LogOut(*l.ws);
    }
}

std::vector<ClientLogon> LogOnAll(int port, const std::vector<std::pair<std::string, std::string>>& who,
                                  Clock::time_point deadline, const std::string& instance)
{
    // Sized before the threads start: each writes its own element, and a vector that grew would
    // move them.
    std::vector<ClientLogon> out(who.size());
    Crowd crowd;
    for (size_t i = 0; i < who.size(); ++i)
        crowd.Add(
            [&, i] { out[i] = LogOnAsClient(port, who[i].second, PasswordLogon(who[i].first, instance), deadline); });
    crowd.Join();
    return out;
}

size_t Succeeded(const std::vector<ClientLogon>& logons)
{
    return static_cast<size_t>(
        std::count_if(logons.begin(), logons.end(), [](const ClientLogon& l) { return l.ok(); }));
}

void Keep(Keeper& keeper, std::vector<ClientLogon>& logons)
{
    for (auto& l : logons)
        if (l.logon.ws)
            keeper.Add(l.logon.ws.get());
}

Arrivals Arrive(int port, Layout layout, int n, Clock::duration window, Clock::duration patience,
                const std::string& instance, Keeper& keeper, Clock::duration retry_most)
{
    Arrivals out;
    out.logons.resize(static_cast<size_t>(n));
    out.start = Clock::now() + 100ms;
    Crowd crowd;
    for (int i = 0; i < n; ++i)
        crowd.Add([&, i] {
            // Spreads the starts evenly: with 100 clients in 10 s, client 25 is due 2.5 s after
            // start. Patience counts from this due time, so a thread that wakes late has less of
            // it.
            const auto at = out.start + window * i / n;
            std::this_thread::sleep_until(at);
            ClientLogon& l = out.logons[static_cast<size_t>(i)];
            l = LogOnAsClient(port, OfficeAddress(layout, i + 1), PasswordLogon(Login(i + 1), instance), at + patience,
                              true, retry_most);
            if (l.logon.ws)
                keeper.Add(l.logon.ws.get());
        });
    crowd.Join();
    return out;
}

DeviceLogons LogOnTwoDevices(int port, Layout layout, int n, Clock::duration window, Clock::duration patience,
                             Keeper& keeper)
{
    DeviceLogons out;
    out.desk.resize(static_cast<size_t>(n));
    out.phone.resize(static_cast<size_t>(n));
    const auto start = Clock::now();
    Crowd crowd;
    for (int i = 0; i < n; ++i)
        crowd.Add([&, i] {
            const std::string from = OfficeAddress(layout, i + 1);
            const auto at = start + window * i / n;
            std::this_thread::sleep_until(at);
            ClientLogon& d = out.desk[static_cast<size_t>(i)];
            d = LogOnAsClient(port, from, PasswordLogon(Login(i + 1), "desktop"), at + 60s);
            // The phone logs on with the token from the desktop's answer; without one its entry
            // stays untouched in out.phone.
            if (!d.ok())
                return;
            keeper.Add(d.logon.ws.get());
            ClientLogon& p = out.phone[static_cast<size_t>(i)];
            p = LogOnAsClient(port, from, TokenLogon(d.logon.token(), "phone"), Clock::now() + patience);
            if (p.logon.ws)
                keeper.Add(p.logon.ws.get());
        });
    crowd.Join();
    return out;
}

// --- Cameras ---

std::string CameraConnect(std::uint32_t device, std::uint32_t ssrc)
{
    return json{{"device_connect",
                 {{"device_type", 1},
                  {"device_id", device},
                  {"author_ssrc", ssrc},
                  {"name", "camera"},
                  {"resolution", 47187200}}}}
        .dump();
}

// Two exchanges share one deadline: device_params brings the id and the ssrc, which go back in
// device_connect. Answers for another device or connect_type are passed over. A port still 0 in
// the result means that none came for this camera in time.
Camera AnnounceCamera(Ws& ws, Clock::time_point deadline)
{
    Camera camera;
    ws.SendText(kCameraParams);
    const auto params = Await(ws, "device_params", deadline);
    if (!params)
        return camera;
    camera.device = params->value("id", 0u);
    camera.ssrc = params->value("ssrc", 0u);
    ws.SendText(CameraConnect(camera.device, camera.ssrc));
    while (!camera.port) {
        const auto d = Await(ws, "device_connect", deadline);
        if (!d)
            break;
        if (d->value("connect_type", 0) == 1 && d->value("device_id", 0u) == camera.device)
            camera.port = static_cast<std::uint16_t>(d->value("port", 0));
    }
    return camera;
}

// --- Media ---

namespace {
void PutBE16(std::string& s, size_t at, std::uint16_t v)
{
    s[at] = static_cast<char>(v >> 8);
    s[at + 1] = static_cast<char>(v & 0xFF);
}
void PutBE32(std::string& s, size_t at, std::uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        s[at + static_cast<size_t>(i)] = static_cast<char>((v >> (24 - 8 * i)) & 0xFF);
}
}  // namespace

std::string Rtp(std::uint32_t ssrc, std::uint16_t seq, size_t size)
{
    std::string p = conftest::RtpPacket(ssrc, seq, "");
    p.resize(std::max<size_t>(size, 12), 'm');
    return p;
}

// An RTCP APP packet, type 204. Its length field counts 32-bit words less one: a body of 8 bytes
// gives 20 / 4 - 1 = 4. The body has to be a multiple of 4 long for the division to come out even.
std::string App(std::uint32_t ssrc, std::uint32_t name, std::string_view body)
{
    std::string p(12, '\0');
    p[0] = static_cast<char>(0x80);
    p[1] = static_cast<char>(204);
    PutBE16(p, 2, static_cast<std::uint16_t>((12 + body.size()) / 4 - 1));
    PutBE32(p, 4, ssrc);
    PutBE32(p, 8, name);
    return p.append(body);
}

// The header is 10 bytes: a 1, a zero, the ssrc in bytes 2 to 5, the port in 6 and 7, two zeros.
// FrameSsrc reads the same layout, so the two have to change together.
std::string MediaFrame(std::uint32_t ssrc, std::uint16_t port, std::string_view payload)
{
    std::string f(10, '\0');
    f[0] = 1;
    PutBE32(f, 2, ssrc);
    PutBE16(f, 6, port);
    return f.append(payload);
}

std::uint32_t FrameSsrc(const std::string& frame)
{
    if (frame.size() < 10 || frame[0] != 1)
        return 0;
    std::uint32_t v = 0;
    for (size_t i = 2; i < 6; ++i)
        v = (v << 8) | static_cast<std::uint8_t>(frame[i]);
    return v;
}

// --- HTTP ---

bool HttpClient::Fill(Clock::time_point deadline)
{
    // Makes one read of up to 64 KiB. A passed deadline, an error and a connection closed by the
    // server all give false, so callers cannot tell them apart.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0)
        return false;
    pollfd p{conn_->fd(), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0)
        return false;
    char chunk[65536];
    const ssize_t n = ::recv(conn_->fd(), chunk, sizeof chunk, 0);
    if (n <= 0)
        return false;
    buffer_.append(chunk, static_cast<size_t>(n));
    return true;
}

// Keeps the connection between calls and cuts the answer out of buffer_: the head, then a body by
// length, by chunks or up to the close. Both attempts share the deadline. A path that leaves the
// stream at an unknown place resets conn_, which makes the next call connect anew.
HttpAnswer HttpClient::Request(const std::string& method, const std::string& target, const std::string& token,
                               const Headers& headers, const std::string& body, Clock::duration timeout)
{
    const auto deadline = Clock::now() + timeout;
    HttpAnswer answer;
    std::string request = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) + "\r\n";
    if (!token.empty())
        request += "Authorization: Bearer " + token + "\r\n";
    for (const auto& [name, value] : headers)
        request += name + ": " + value + "\r\n";
    request += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    // A kept connection the server closed meanwhile fails the first send or read: once more on a new one.
    try {
        for (int attempt = 0; attempt < 2; ++attempt) {
            const bool fresh = !conn_;
            if (fresh) {
                conn_ = std::make_unique<zvtest::Conn>(port_, from_.c_str());
                buffer_.clear();
                if (!conn_->connected()) {
                    conn_.reset();
                    return answer;
                }
            }
            if (!conn_->Send(request)) {
                conn_.reset();
                if (fresh)
                    return answer;
                continue;
            }
            size_t head_end = std::string::npos;
            while ((head_end = buffer_.find("\r\n\r\n")) == std::string::npos)
                if (!Fill(deadline))
                    break;
            if (head_end == std::string::npos) {
                // Only a kept connection that gave not a single byte is tried again: once part of
                // an answer has come, the server had the request.
                const bool nothing = buffer_.empty();
                conn_.reset();
                if (fresh || !nothing || Clock::now() >= deadline)
                    return answer;
                continue;
            }
            const std::string head = buffer_.substr(0, head_end);
            buffer_.erase(0, head_end + 4);
            if (head.size() < 12 || head.compare(0, 5, "HTTP/") != 0) {
                conn_.reset();
                return answer;
            }
            std::string lower = head;
            for (auto& c : lower)
                c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            bool close = lower.find("\r\nconnection: close") != std::string::npos;
            if (const size_t at = lower.find("\r\ncontent-length:"); at != std::string::npos) {
                const size_t length = std::stoul(lower.substr(at + 17));
                while (buffer_.size() < length)
                    if (!Fill(deadline)) {
                        conn_.reset();
                        return answer;
                    }
                answer.body = buffer_.substr(0, length);
                buffer_.erase(0, length);
            } else if (lower.find("\r\ntransfer-encoding: chunked") != std::string::npos) {
                for (;;) {
                    size_t line_end;
                    while ((line_end = buffer_.find("\r\n")) == std::string::npos)
                        if (!Fill(deadline)) {
                            conn_.reset();
                            return answer;
                        }
                    const size_t size = std::stoul(buffer_.substr(0, line_end), nullptr, 16);
                    // Size line, data and two line breaks: "1a" announces 26 bytes, so 2 + 2 + 26
                    // + 2 = 32 have to be there. Fill only appends, so line_end stays right during
                    // the wait. The chunk of size 0 goes the same way and ends the body.
                    while (buffer_.size() < line_end + 2 + size + 2)
                        if (!Fill(deadline)) {
                            conn_.reset();
                            return answer;
                        }
                    answer.body += buffer_.substr(line_end + 2, size);
                    buffer_.erase(0, line_end + 2 + size + 2);
                    if (size == 0)
                        break;
                }
            } else {
                // Without a length the body lasts until the server closes; the deadline ends it
                // too, with what has come by then.
                while (Fill(deadline)) {}
                answer.body = std::move(buffer_);
                close = true;
            }
            answer.status = std::atoi(head.c_str() + 9);
            if (close)
                conn_.reset();
            return answer;
        }
    } catch (const std::exception&) {  // a head or chunk size that is no number
        conn_.reset();
        return HttpAnswer{};
    }
    return answer;
}

int Register(HttpClient& http, const std::string& login, const Headers& headers)
{
    Headers all = {{"Content-Type", "application/json"}};
    all.insert(all.end(), headers.begin(), headers.end());
    return http
        .Request("POST", "/api/v1/register_user", "", all,
                 json{{"login", login}, {"name", login}, {"password", kPassword}}.dump(), 30s)
        .status;
}

// --- Running many clients ---

void Crowd::Join()
{
    for (auto& t : threads_)
        if (t.joinable())
            t.join();
    threads_.clear();
}

// The thread runs from here on, so the members Run uses have to be declared before thread_.
Keeper::Keeper() : thread_([this] { Run(); }) {}

Keeper::~Keeper()
{
    stop_ = true;
    thread_.join();
}

// While a connection is kept, its messages are read and thrown away, so nobody else may wait for
// one on it before Remove.
void Keeper::Add(Ws* ws)
{
    std::lock_guard lock(mutex_);
    kept_.push_back(ws);
}

// Waits for a pass under way, as Run reads under the same mutex; after this the caller may read or
// destroy the connection.
void Keeper::Remove(Ws* ws)
{
    std::lock_guard lock(mutex_);
    kept_.erase(std::remove(kept_.begin(), kept_.end(), ws), kept_.end());
}

void Keeper::Run()
{
    std::vector<pollfd> fds;
    while (!stop_) {
        {
            // Under the lock: a connection taken back is not being read. Nothing here waits.
            std::lock_guard lock(mutex_);
            fds.clear();
            for (Ws* ws : kept_)
                fds.push_back({ws->fd(), POLLIN, 0});
            if (!fds.empty() && ::poll(fds.data(), fds.size(), 0) > 0)
                for (size_t i = 0; i < kept_.size(); ++i)
                    if (fds[i].revents != 0 && !kept_[i]->closed())
                        while (kept_[i]->Recv(0ms)) {}
        }
        // The pause of a second comes in tenths, so that the destructor does not wait for all of
        // it.
        for (int i = 0; i < 10 && !stop_; ++i)
            std::this_thread::sleep_for(100ms);
    }
}

void Barrier::Arrive(Clock::time_point deadline, const std::function<void()>& meanwhile)
{
    std::unique_lock lock(mutex_);
    // The last one expected wakes the rest; any that come after it pass straight through. One that
    // gives up at the deadline stays counted, so the others can still be complete.
    if (--left_ <= 0) {
        changed_.notify_all();
        return;
    }
    while (Clock::now() < deadline) {
        // Wakes at least every 500 ms to run meanwhile, with the mutex released so that others can
        // arrive during it. A passed deadline returns without a sign to the caller.
        if (changed_.wait_until(lock, std::min(deadline, Clock::now() + 500ms), [&] { return left_ <= 0; }))
            return;
        if (meanwhile) {
            lock.unlock();
            meanwhile();
            lock.lock();
        }
    }
}

// --- Figures ---

void Tally::Add(const std::string& kind)
{
    std::lock_guard lock(mutex_);
    ++counts_[kind];
}

size_t Tally::Of(const std::string& kind) const
{
    std::lock_guard lock(mutex_);
    const auto it = counts_.find(kind);
    return it == counts_.end() ? 0 : it->second;
}

size_t Tally::Total() const
{
    std::lock_guard lock(mutex_);
    size_t total = 0;
    for (const auto& [kind, count] : counts_)
        total += count;
    return total;
}

std::string Tally::Text() const
{
    std::lock_guard lock(mutex_);
    std::string out;
    for (const auto& [kind, count] : counts_)
        out += (out.empty() ? "" : ", ") + kind + ": " + std::to_string(count);
    return out.empty() ? "none" : out;
}

std::string StatusKind(int status)
{
    return status == 0 ? "no answer" : std::to_string(status);
}

std::string ResultKind(int result)
{
    return result == kNoAnswer      ? "no answer"
        : result == kNotUpgraded ? "upgrade refused"
        : result == kClosed      ? "closed unanswered"
                                 : std::to_string(result);
}

std::string CloseKind(const Ws& ws)
{
    return ws.closed() ? CloseKind(ws.close_frame()) : "open";
}

std::string CloseKind(const std::optional<std::string>& frame)
{
    // 1006 and 1005 are the WebSocket protocol's codes for these two cases and are not sent in a
    // frame. Otherwise the first two bytes hold the code, high byte first (03 E8 is 1000), and the
    // rest is the reason.
    if (!frame)
        return "1006 (no close frame)";
    if (frame->size() < 2)
        return "1005 (a close frame without a code)";
    const int code = (static_cast<std::uint8_t>((*frame)[0]) << 8) | static_cast<std::uint8_t>((*frame)[1]);
    return std::to_string(code) + (frame->size() > 2 ? " " + frame->substr(2) : std::string());
}

std::string OutOf(size_t part, size_t whole)
{
    return std::to_string(part) + "/" + std::to_string(whole);
}

// Relies on ResultKind writing a successful logon as "1"; a tally filled with other words gives 0
// here.
std::string Served(const Tally& logons)
{
    return std::to_string(logons.Of("1")) + " (" + logons.Text() + ")";
}

std::string Seconds(double s)
{
    char text[32];
    std::snprintf(text, sizeof text, s < 10 ? "%.2f s" : "%.1f s", s);
    return text;
}

double Since(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Takes a copy, since nth_element reorders. The index is q times the count, rounded down and held
// to the last: of 10 values, 0.5 takes index 5, the sixth smallest, and 1.0 takes 9 instead of 10.
// No values give 0.
double Quantile(std::vector<double> values, double q)
{
    if (values.empty())
        return 0;
    const size_t i = std::min(values.size() - 1, static_cast<size_t>(q * static_cast<double>(values.size())));
    std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(i), values.end());
    return values[i];
}

std::string LoadAverage()
{
    std::ifstream in("/proc/loadavg");
    std::string one, five, fifteen;
    in >> one >> five >> fifteen;
    return one + " " + five + " " + fifteen;
}

Figures Broken(const std::string& why)
{
    return {{"BROKEN", why}};
}

}  // namespace office
