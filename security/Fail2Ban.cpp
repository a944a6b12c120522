/*
 * Turns failed logons into bans and account locks, and answers whether an address or an account is
 * refused. A failure goes through AddFail into failures_, MakeBanIfReady counts its kind, and the
 * last needed one leads to Ban, which also writes to SQLite, or to Lock, which stays in memory.
 * The lists share one non-recursive mutex: the public methods take it themselves, IsProtected and
 * Lifted expect it held, and MakeBanIfReady lets go of it before it calls Ban or Lock. Start has
 * to run first, since it sets the path, the ban time and the enabled flag that the rest depend on.
 */
#include "security/Fail2Ban.h"

#include <algorithm>
#include <initializer_list>

#include <spdlog/spdlog.h>

#include "foundation/AddressKey.h"
#include "foundation/Db.h"
#include "foundation/Log.h"
#include "hub/stores/SchemaVersion.h"
#include "hub/stores/Rows.h"
#include "hub/stores/Write.h"

namespace Security {

namespace {

using Processor::Stores::Value;

// Runs the steps `write` makes as one write (`Processor::Stores::Write`) on a new connection; false
// when any of them, the opening or the commit failed (logged with `what` naming the operation).
template <class Steps>
bool WriteSteps(const std::string& path, std::string_view what, Steps&& steps)
{
    const auto error = Common::ErrorLog();
    db::connection con(db::dbms::sqlite, path);
    if (!con.is_ok()) {
        error->error("Fail2Ban::{0}: can't open database (path: {1}, error code: {2:d}, message: {3})", what, path,
                     con.get_result(), con.get_error_message());
        return false;
    }
    // Single steps are not checked: Commit alone decides the result, and failed_step then tells
    // where it went wrong, as "begin", "commit" or the label given to Step. Most callers pass the
    // SQL as its own label, so that the log shows the statement.
    Processor::Stores::Write w(con);
    steps(w);
    if (w.Commit())
        return true;
    if (w.failed_step() == "begin")
        error->error("Fail2Ban::{0}: can't start a transaction (path: {1}, message: {2})", what, path, w.error());
    else if (w.failed_step() == "commit")
        error->error("Fail2Ban::{0}: commit failed (path: {1}, message: {2})", what, path, w.error());
    else
        error->error("Fail2Ban::{0}: statement failed (path: {1}, statement: {2}, error: {3})", what, path,
                     w.failed_step(), w.error());
    return false;
}

bool WriteAll(const std::string& path, std::string_view what,
              std::initializer_list<std::pair<std::string_view, std::initializer_list<Value>>> statements)
{
    // The lists are only borrowed from the caller's expression. That holds because WriteSteps runs
    // the lambda before it returns; a deferred write would need copies.
    return WriteSteps(path, what, [&](Processor::Stores::Write& w) {
        for (const auto& [sql, values] : statements)
            w.Step(sql, sql, values);
    });
}

// Whether the record counts for the key and entry point (and the account there; none: the address
// itself).
bool SamePair(const Fail2Ban::Record& r, std::string_view key, InterfaceType type, std::string_view account = {})
{
    // The account is compared even when it is empty, which keeps the two kinds of failure apart:
    // one recorded for account "anna" does not match a call without an account, so it never adds
    // to the count of the address.
    return r.interface_type == type && r.key == key && r.account == account;
}

// The stored addresses of the pair's records, each once (rows written before addresses were
// counted by their key hold the address itself, which may differ from the key).
std::vector<std::string> StoredAddresses(const std::vector<Fail2Ban::Record>& bans, std::string_view key,
                                         InterfaceType type)
{
    // Two old rows with different IPv6 addresses of one /64 share a key but not their text. The
    // SQL compares the text, so both addresses are needed to reach both rows.
    std::vector<std::string> out;
    for (const auto& r : bans)
        if (SamePair(r, key, type) && std::find(out.begin(), out.end(), r.address) == out.end())
            out.push_back(r.address);
    return out;
}

// Runs `sql` for each stored address of the pair as one write, binding the status (when not 0),
// the address and the entry point.
bool WriteEachAddress(const std::string& path, std::string_view what, std::string_view sql,
                      const std::vector<std::string>& addresses, long long status, InterfaceType type)
{
    return WriteSteps(path, what, [&](Processor::Stores::Write& w) {
        for (const auto& address : addresses) {
            // 0 can stand for "no status" because BanStatus has only 1 and 2. The number of values
            // must match the placeholders in `sql`: two for the delete of Unban, three for the
            // updates of Protect and Unprotect.
            if (status != 0)
                w.Step(sql, sql, {status, std::string_view(address), static_cast<long long>(type)});
            else
                w.Step(sql, sql, {std::string_view(address), static_cast<long long>(type)});
        }
    });
}

}  // namespace

const char* toString(InterfaceType type)
{
    switch (type) {
    case InterfaceType::ClientApplication: return "ClientApplication";
    case InterfaceType::AdminPanel: return "AdminPanel";
    case InterfaceType::API: return "API";
    case InterfaceType::Mesh: return "Mesh";
    }
    // Can be reached with a stored row: LoadBans casts the column to the enum without checking its
    // range.
    return "Undefined";
}

const char* toString(BanStatus status)
{
    switch (status) {
    case BanStatus::Banned: return "Banned";
    case BanStatus::Protected: return "Protected";
    }
    return "Undefined";
}

Fail2Ban::Fail2Ban() : Fail2Ban(Clock{}) {}

// An empty clock is replaced by the system time, which is how the default constructor gets its
// clock; clock_ can therefore be called without a test.
Fail2Ban::Fail2Ban(Clock clock)
    : system_(Common::SystemLog()),
      error_(Common::ErrorLog()),
      clock_(clock ? std::move(clock) : Clock([] { return std::time(nullptr); }))
{
}

Fail2Ban::~Fail2Ban()
{
    Stop();
}

bool Fail2Ban::Start(std::string_view db_path, bool enabled, time_t ban_seconds)
{
    db_path_ = std::string(db_path);
    // A negative time becomes 0, so it means a ban for good and not one that has already lifted.
    ban_seconds_ = ban_seconds > 0 ? ban_seconds : 0;
    enabled_ = enabled;
    if (!enabled) {
        system_->info("Fail2Ban disabled");
        return true;
    }
    bool ok = UpdateDB();
    // LoadBans stands before the && so that it runs even when UpdateDB failed: bans in a readable
    // file still count, while the result stays false. It appends to bans_, so a second Start needs
    // a Stop before it.
    ok = LoadBans() && ok;
    system_->info("Fail2Ban started");
    return ok;
}

void Fail2Ban::Stop()
{
    {
        std::lock_guard guard(lock_);
        failures_.clear();
        bans_.clear();
        locks_.clear();
    }
    // The exchange gives the earlier value, so the message appears once: the destructor's call
    // after an explicit Stop logs nothing. The rows in the database are untouched and a later
    // Start loads them again.
    if (enabled_.exchange(false))
        system_->info("Fail2Ban stoped");
}

bool Fail2Ban::UpdateDB()
{
    std::string version;
    {
        // The inner block closes this connection before MarkGeneration or WriteSteps opens its own
        // on the same file.
        db::connection con(db::dbms::sqlite, db_path_);
        if (!con.is_ok()) {
            error_->error("Fail2Ban::UpdateDB: can't open database (path: {0}, error code: {1:d}, message: {2})",
                          db_path_, con.get_result(), con.get_error_message());
            return false;
        }
        // A database without the table yet has no version: the tables are made below. Any other
        // failure to read it is no answer.
        if (Processor::Stores::ReadRow(con, "select db_version from db_version", {}, [&](db::query& q) {
                version = q.get_string(0);
            }) == Processor::Stores::Lookup::failed &&
            con.get_error_code() != db::result::error) {
            error_->error("Fail2Ban::UpdateDB: can't read the version (path: {0}, message: {1})", db_path_,
                          con.get_error_message());
            return false;
        }
    }
    // The version is empty both when the table is missing and when it holds no row. Both lead to
    // the creation below, whose IF NOT EXISTS clauses let it run over tables that are already
    // there.
    if (!version.empty())
        return MarkGeneration();  // any stored version is used as it is
    const std::string insert_version =
        "insert into db_version (db_version) values ('" + std::string(kDbVersion) + "')";
    // The tables, their version and the schema's mark commit together, or none of them.
    return WriteSteps(db_path_, "UpdateDB", [&](Processor::Stores::Write& w) {
        for (const char* sql :
             {"CREATE TABLE IF NOT EXISTS \"bans\" (\"id\" INTEGER NOT NULL PRIMARY KEY AUTOINCREMENT, \"dt\" integer, "
              "\"address\" TEXT NOT NULL, \"interface_type\" INTEGER, \"status\" integer)",
              "CREATE INDEX IF NOT EXISTS `bans_index` ON `bans` ( `address`, `interface_type` )",
              "CREATE TABLE IF NOT EXISTS `db_version` ( `db_version` TEXT )", insert_version.c_str()})
            w.Step(sql, sql);
        w.Step("schema generation",
               "pragma user_version = " + std::to_string(Processor::Stores::kSchemaGeneration));
    });
}

bool Fail2Ban::MarkGeneration()
{
    db::connection con(db::dbms::sqlite, db_path_);
    if (con.is_ok() && Processor::Stores::MarkSchemaGeneration(con))
        return true;
    error_->error("Fail2Ban::UpdateDB: can't mark the schema's version (path: {0}, message: {1})", db_path_,
                  con.get_error_message());
    return false;
}

bool Fail2Ban::LoadBans()
{
    // Held for the whole read, so checks on other threads wait for the list instead of seeing part
    // of it.
    std::lock_guard guard(lock_);
    db::connection con(db::dbms::sqlite, db_path_);
    bool ok = con.is_ok();
    if (ok) {
        ok = Processor::Stores::ForEachRow(
            con, "select dt, address, interface_type, status from bans", {}, [&](db::query& q) {
                std::string address = q.get_string(1);
                // The key is not stored but worked out again for each row, which brings old rows
                // under the present key. It must be taken before the address is moved into the
                // record.
                std::string key = Common::LimitKey(address);
                bans_.push_back(Record{static_cast<time_t>(q.get_int64(0)), std::move(address),
                                       static_cast<InterfaceType>(q.get_int32(2)),
                                       static_cast<BanStatus>(q.get_int32(3)), std::move(key), {}});
            });
    }
    if (!ok)
        error_->error("Fail2Ban::LoadBans: can't read bans (path: {0}, message: {1})", db_path_,
                      con.get_error_message());
    system_->info("Fail2Ban::Loaded: {0} bans", bans_.size());
    return ok;
}

bool Fail2Ban::IsProtected(std::string_view key, InterfaceType type) const
{
    // One Protected record is enough for the whole key, even if other rows of the same key are
    // Banned.
    return std::any_of(bans_.begin(), bans_.end(),
                       [&](const Record& r) { return SamePair(r, key, type) && r.status == BanStatus::Protected; });
}

bool Fail2Ban::Lifted(const Record& r, time_t now) const
{
    // With a ban time of 600 and dt 1000, the ban holds at 1599 (1000 <= 999 is false) and has
    // lifted at 1600 (1000 <= 1000). Protected records never lift. Locks carry the status Banned,
    // so the same rule serves them.
    return r.status == BanStatus::Banned && ban_seconds_ > 0 && r.dt <= now - ban_seconds_;
}

bool Fail2Ban::CheckBanned(std::string_view address, InterfaceType type)
{
    if (!enabled_)
        return false;
    const std::string key = Common::LimitKey(address);
    const time_t now = clock_();
    std::lock_guard guard(lock_);
    // Lifted bans are skipped here, not removed; the next new ban clears them out. The search goes
    // on past them, as another record of the pair may still hold.
    return !IsProtected(key, type) && std::any_of(bans_.begin(), bans_.end(), [&](const Record& r) {
        return SamePair(r, key, type) && r.status == BanStatus::Banned && !Lifted(r, now);
    });
}

bool Fail2Ban::CheckLocked(std::string_view address, InterfaceType type, std::string_view account)
{
    if (!enabled_ || account.empty())
        return false;
    const std::string key = Common::LimitKey(address);
    const time_t now = clock_();
    std::lock_guard guard(lock_);
    // Protection of the address also suspends its account locks. They stay in the list and count
    // again after Unprotect, if they have not lifted by then.
    return !IsProtected(key, type) && std::any_of(locks_.begin(), locks_.end(), [&](const Record& r) {
        return SamePair(r, key, type, account) && !Lifted(r, now);
    });
}

void Fail2Ban::AddFail(std::string_view address, InterfaceType type, std::string_view account)
{
    if (!enabled_)
        return;
    std::string key = Common::LimitKey(address);
    {
        std::lock_guard guard(lock_);
        if (IsProtected(key, type))
            return;
        // Read under the lock, so that records are appended in the order of their times; the
        // pruning below looks at the front alone and depends on that.
        const time_t now = clock_();
        // At 1000 a failure from 699 goes and one from 700 stays. The size limit is shared by all
        // pairs: 4096 held records are cut to 4095 before the new one is added, so the oldest
        // failures of any address may go early.
        while (!failures_.empty() && (failures_.size() > kMaxFailuresHeld || failures_.front().dt < now - kWindowSeconds))
            failures_.pop_front();
        failures_.push_back(Record{now, std::string(address), type, BanStatus::Banned, key, std::string(account)});
        if (account.empty())
            error_->warn("Fail2Ban::AddFail: {0}, interface: {1}", address, toString(type));
        else
            error_->warn("Fail2Ban::AddFail: {0}, interface: {1}, account: {2}", address, toString(type), account);
    }
    // Called after the guard's block has ended, because MakeBanIfReady takes the same mutex.
    MakeBanIfReady(key, type, account);
}

void Fail2Ban::MakeBanIfReady(std::string_view key, InterfaceType type, std::string_view account)
{
    {
        std::lock_guard guard(lock_);
        int count = 0;
        // No time is tested here: AddFail has just dropped what is older than the window, so what
        // remains counts. Four failures without an account and four for one account reach neither
        // threshold.
        for (const auto& r : failures_)
            if (SamePair(r, key, type, account) && ++count == kBanThreshold)
                break;
        if (count < kBanThreshold)
            return;
        // The counted failures are used up, so another ban or lock needs five fresh ones. With two
        // threads here at once, the second finds them gone and does not act twice.
        failures_.erase(std::remove_if(failures_.begin(), failures_.end(),
                                       [&](const Record& r) { return SamePair(r, key, type, account); }),
                        failures_.end());
    }
    // Ban passes the key through LimitKey again, so LimitKey has to return a key unchanged; the
    // keys that LoadBans reads back as addresses need the same.
    if (account.empty())
        Ban(key, type);
    else
        Lock(key, type, account);
}

void Fail2Ban::Lock(std::string_view key, InterfaceType type, std::string_view account)
{
    const time_t now = clock_();
    std::lock_guard guard(lock_);
    // Clearing the lifted locks first lets the test below do without Lifted: a match is a lock
    // still in force. It keeps its first time and is not extended.
    locks_.erase(std::remove_if(locks_.begin(), locks_.end(), [&](const Record& r) { return Lifted(r, now); }),
                 locks_.end());
    if (std::any_of(locks_.begin(), locks_.end(), [&](const Record& r) { return SamePair(r, key, type, account); }))
        return;
    locks_.push_back(Record{now, std::string(key), type, BanStatus::Banned, std::string(key), std::string(account)});
    if (ban_seconds_ > 0)
        error_->error("Fail2Ban::Locked: {0} from {1}, interface: {2}, for {3} s", account, key, toString(type),
                      ban_seconds_);
    else
        error_->error("Fail2Ban::Locked: {0} from {1}, interface: {2}", account, key, toString(type));
}

bool Fail2Ban::Ban(std::string_view address, InterfaceType type)
{
    if (!enabled_)
        return true;
    const std::string key = Common::LimitKey(address);
    const time_t now = clock_();
    std::lock_guard guard(lock_);
    // A Protected record also matches, since it never lifts: such a pair is not banned, nothing is
    // written, and the result is true. A ban still in force keeps its time.
    if (std::any_of(bans_.begin(), bans_.end(), [&](const Record& r) { return SamePair(r, key, type) && !Lifted(r, now); }))
        return true;
    // The bans that lifted go (this pair's earlier one among them), from memory and from the
    // database in the write that stores the new one. What is banned is stored: the key. Kept in
    // memory even when the row cannot be written: the address stays refused until the ban lifts
    // or the process ends.
    const size_t held = bans_.size();
    bans_.erase(std::remove_if(bans_.begin(), bans_.end(), [&](const Record& r) { return Lifted(r, now); }),
                bans_.end());
    const bool purge = bans_.size() != held;
    bans_.push_back(Record{now, key, type, BanStatus::Banned, key, {}});
    // Written with the lock held, so that the database takes changes in the same order as memory;
    // checks on other threads wait meanwhile.
    const bool stored = WriteSteps(db_path_, "Ban", [&](Processor::Stores::Write& w) {
        if (purge) {
            // The same limit as in Lifted, for all pairs at once. `purge` is true only if a record
            // lifted, which needs a ban time above 0. Choosing by time also takes lifted rows that
            // an earlier failed write left behind.
            constexpr std::string_view kLifted = "delete from bans where status = 1 and dt <= ?";
            w.Step(kLifted, kLifted, {static_cast<long long>(now - ban_seconds_)});
        }
        constexpr std::string_view kInsert = "insert into bans (dt, address, interface_type, status) values (?, ?, ?, ?)";
        w.Step(kInsert, kInsert, {static_cast<long long>(now), std::string_view(key), static_cast<long long>(type), 1LL});
    });
    if (ban_seconds_ > 0)
        error_->error("Fail2Ban::Banned: {0}, interface: {1}, for {2} s", key, toString(type), ban_seconds_);
    else
        error_->error("Fail2Ban::Banned: {0}, interface: {1}", key, toString(type));
    return stored;
}

bool Fail2Ban::Unban(std::string_view address, InterfaceType type)
{
    if (!enabled_)
        return true;
    const std::string key = Common::LimitKey(address);
    std::lock_guard guard(lock_);
    // The accounts locked there are let in with it.
    locks_.erase(std::remove_if(locks_.begin(), locks_.end(),
                                [&](const Record& r) { return r.interface_type == type && r.key == key; }),
                 locks_.end());
    const auto stored = StoredAddresses(bans_, key, type);
    if (stored.empty())
        return true;
    if (!WriteEachAddress(db_path_, "Unban", "delete from bans where address = ? and interface_type = ?", stored, 0,
                          type))
        return false;
    // Neither this nor the delete looks at the status, so unbanning a Protected pair ends its
    // protection as well.
    bans_.erase(std::remove_if(bans_.begin(), bans_.end(), [&](const Record& r) { return SamePair(r, key, type); }),
                bans_.end());
    system_->info("Fail2Ban::Unbanned: {0}, interface: {1}", key, toString(type));
    return true;
}

bool Fail2Ban::Protect(std::string_view address, InterfaceType type)
{
    if (!enabled_)
        return true;
    const std::string key = Common::LimitKey(address);
    std::lock_guard guard(lock_);
    const auto stored = StoredAddresses(bans_, key, type);
    const time_t now = clock_();
    // A lifted ban that is still listed counts as stored: its row is turned into the protection
    // and keeps its dt, and no second row is added.
    if (!stored.empty()) {
        if (!WriteEachAddress(db_path_, "Protect", "update bans set status = ? where address = ? and interface_type = ?",
                              stored, 2, type))
            return false;
        for (auto& r : bans_)
            if (SamePair(r, key, type))
                r.status = BanStatus::Protected;
    } else {
        if (!WriteAll(db_path_, "Protect",
                      {{"insert into bans (dt, address, interface_type, status) values (?, ?, ?, ?)",
                        {static_cast<long long>(now), std::string_view(key), static_cast<long long>(type), 2LL}}}))
            return false;
        bans_.push_back(Record{now, key, type, BanStatus::Protected, key, {}});
    }
    system_->info("Fail2Ban::Protected: {0}, interface: {1}", key, toString(type));
    return true;
}

bool Fail2Ban::Unprotect(std::string_view address, InterfaceType type)
{
    if (!enabled_)
        return true;
    const std::string key = Common::LimitKey(address);
    std::lock_guard guard(lock_);
    const auto stored = StoredAddresses(bans_, key, type);
    if (stored.empty())
        return true;
    if (!WriteEachAddress(db_path_, "Unprotect", "update bans set status = ? where address = ? and interface_type = ?",
                          stored, 1, type))
        return false;
    // Only the status changes. The ban time runs from the dt the record already had, not from this
    // call.
    for (auto& r : bans_)
        if (SamePair(r, key, type))
            r.status = BanStatus::Banned;
    system_->info("Fail2Ban::Unprotected: {0}, interface: {1}", key, toString(type));
    return true;
}

std::vector<Fail2Ban::Record> Fail2Ban::Bans()
{
    std::lock_guard guard(lock_);
    // The copy lets the caller go through the list without the lock. It may still hold lifted
    // bans, which stay until Ban adds a new one.
    return bans_;
}

std::vector<Fail2Ban::Record> Fail2Ban::Locks()
{
    std::lock_guard guard(lock_);
    // Lifted locks may be among them until the next call of Lock removes them.
    return locks_;
}

size_t Fail2Ban::FailureCount()
{
    std::lock_guard guard(lock_);
    // Includes failures older than the window: they are dropped when AddFail records the next one,
    // not as time passes.
    return failures_.size();
}

}  // namespace Security
