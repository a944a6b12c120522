#pragma once
// The ban list of failed logons: it guards passwords against guessing. Failures are counted per
// remote address and entry point; the fifth failure of one pair within 300 seconds bans the pair.
// An address is counted, banned and protected by its Common::LimitKey: an IPv6 address with its
// whole /64, which one host takes any address of for free (a ban stores that key as its address).
// Bans are kept in their own SQLite database (security.db) with the time they were made, so that
// they survive restarts, and lift once they are as old as the ban time ([Security] BanSeconds;
// 0 keeps them for good): many people share one address (an office, a carrier's NAT), and what a
// few of them mistype must not lock the others out for ever. A Protected pair is never counted or
// banned. Failures live in memory only.
//
// Many people behind one address mistype their own passwords every day: a failure of an account
// from an address it logged on from lately is its user's mistype, counted against that account
// from that address, never against the address. The fifth such failure of the account, address
// and entry point within 300 seconds locks the account's password logons from that address for
// the ban time (in memory: a restart lifts it, as it forgets the failures); the address stays open
// to everybody else. Guesses at logins that never logged on from an address (guessing, spraying)
// ban the address as above.
//
// The hub owns one instance and starts it at the end of its start-up; a password logon asks
// CheckBanned before it looks at the password, and CheckLocked once it knows the account (a valid
// token is served whatever the ban or lock: it proves no guessing), and every failed logon is
// reported with AddFail. CheckBanned, CheckLocked and AddFail run on any thread and touch no file
// (but for the write of a new ban).
#include <atomic>
#include <cstdint>
#include <ctime>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace spdlog {
class logger;
}

namespace Security {

// The guarded entry point.
enum class InterfaceType : int32_t { ClientApplication = 1, AdminPanel = 2, API = 3, Mesh = 4 };

enum class BanStatus : int32_t { Banned = 1, Protected = 2 };

// "ClientApplication", "AdminPanel", "API", "Mesh"; "Banned", "Protected"; else "Undefined".
const char* toString(InterfaceType type);
const char* toString(BanStatus status);

class Fail2Ban {
public:
    struct Record {
        time_t dt = 0;  // seconds since the epoch: time of the failure or of the ban
        std::string address;
        InterfaceType interface_type = InterfaceType::ClientApplication;
        BanStatus status = BanStatus::Banned;  // failures carry Banned, which nothing reads
        std::string key;                       // Common::LimitKey of the address: what is compared
        std::string account;  // a failure or lock of this account from the address; empty: of the address
    };
    using Clock = std::function<time_t()>;

    static constexpr time_t kWindowSeconds = 300;
    static constexpr size_t kMaxFailuresHeld = 4095;  // before a new one is appended
    static constexpr int kBanThreshold = 5;
    static constexpr std::string_view kDbVersion = "2.2.250525";

    Fail2Ban();
    // The same with a clock of one's own (tests).
    explicit Fail2Ban(Clock clock);
    ~Fail2Ban();
    Fail2Ban(const Fail2Ban&) = delete;
    Fail2Ban& operator=(const Fail2Ban&) = delete;

    // Remembers the path, the flag and the seconds a ban lasts (0: for good); when enabled creates
    // the database's tables if it has no version yet and loads the stored bans (those that lifted
    // meanwhile count no more). False (logged) when enabled and the database could not be
    // prepared or read: the list then starts empty.
    bool Start(std::string_view db_path, bool enabled, time_t ban_seconds = 0);
    // Clears both lists and disables; the destructor calls it.
    void Stop();

    // True when the pair is banned (not Protected) and its ban has not lifted; always false when
    // disabled.
    bool CheckBanned(std::string_view address, InterfaceType type);
    // True when the account's password logons from the address are locked (a lock that has not
    // lifted; the pair not Protected); always false when disabled.
    bool CheckLocked(std::string_view address, InterfaceType type, std::string_view account);
    // Records one failed logon. Without an account, a guess: the fifth of the pair within 300
    // seconds bans it. With the account it was a mistype of, from an address that account logged
    // on from lately: the fifth of the account, address and entry point within 300 seconds locks
    // the account there, and the address is not counted.
    void AddFail(std::string_view address, InterfaceType type, std::string_view account = {});

    // Maintenance of the list and its database; nothing when disabled. Each returns false when
    // its database write failed (logged). A ban is kept in memory even then, so the address stays
    // refused until it lifts or the process ends; the others change memory only after the write
    // succeeded. A ban of a pair whose earlier ban lifted is a new ban from now; the bans that
    // lifted leave the list and the database with it.
    bool Ban(std::string_view address, InterfaceType type);
    bool Unban(std::string_view address, InterfaceType type);
    bool Protect(std::string_view address, InterfaceType type);
    bool Unprotect(std::string_view address, InterfaceType type);  // an unprotected pair is banned

    // Copies of the lists (tests and the administration views).
    std::vector<Record> Bans();
    std::vector<Record> Locks();
    size_t FailureCount();

private:
    bool UpdateDB();
    // Raises the file's schema generation to this release's (hub/stores/SchemaVersion.h).
    bool MarkGeneration();
    bool LoadBans();
    void MakeBanIfReady(std::string_view key, InterfaceType type, std::string_view account);
    // Locks the account's password logons from the address (its key) from now on.
    void Lock(std::string_view key, InterfaceType type, std::string_view account);
    // Whether a record of the pair is Protected (under the lock).
    bool IsProtected(std::string_view key, InterfaceType type) const;
    // Whether the record is a ban that has lifted by `now`.
    bool Lifted(const Record& r, time_t now) const;

    std::string db_path_;
    std::atomic<bool> enabled_{false};
    time_t ban_seconds_ = 0;  // how long a ban lasts; 0: for good
    std::mutex lock_;
    std::deque<Record> failures_;
    std::vector<Record> bans_;
    std::vector<Record> locks_;  // accounts locked at an address, in the order they were locked
    std::shared_ptr<spdlog::logger> system_;
    std::shared_ptr<spdlog::logger> error_;
    Clock clock_;
};

}  // namespace Security
