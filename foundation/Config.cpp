/*
 * Keeps INI settings in memory and writes changes back to the file without undoing what others
 * have written there meanwhile. Loading fills `entries`; a setter changes an entry and notes its
 * key in `touched`; save_values reads the file again, lays the touched keys over it and replaces
 * the file in one step. The free functions pass their calls to one process-wide store, and the
 * Common functions let an environment variable override a setting. `save_lock` is taken before
 * `lock`, and `lock` is not held while a save reads or writes the file.
 */
#include "foundation/Config.h"

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <vector>

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kiv {

namespace {

bool is_space(char c)
{
    // The cast is needed because isspace is undefined for negative values, which a char above 127
    // can be.
    return std::isspace(static_cast<unsigned char>(c)) != 0;
}

// Returns a string of its own, not a view, so the result outlives the line it was cut from. The
// '\r' of a CRLF line end counts as space and goes too.
std::string trim_view(std::string_view s)
{
    size_t b = 0, e = s.size();
    while (b < e && is_space(s[b]))
        ++b;
    while (e > b && is_space(s[e - 1]))
        --e;
    return std::string(s.substr(b, e - b));
}

// Empty text is not a number, so "key =" stays a text value.
bool all_digits(std::string_view s)
{
    if (s.empty())
        return false;
    for (char c : s)
        if (c < '0' || c > '9')
            return false;
    return true;
}

// Writes all of `text` to fd; false on any failure.
bool write_all(int fd, std::string_view text)
{
    // A write may take only part of the text; what was taken is cut off the front and the rest is
    // tried again.
    while (!text.empty()) {
        ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        text.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

}  // namespace

std::string trim_copy(std::string s)
{
    return trim_view(s);
}

// Replaces the first "~/" with the user's home directory, so "~/app.ini" becomes "/home/u/app.ini"
// when that is /home/u. HOME only has to be set: the directory itself comes from the user
// database.
std::string real_path(std::string_view path)
{
    const size_t mark = path.find("~/");
    if (mark == std::string_view::npos || std::getenv("HOME") == nullptr)
        return std::string(path);

    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf gives -1 when it knows no limit, so 16384 is a starting size only, and the loop
    // below doubles it for as long as the call reports ERANGE.
    std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
    passwd pw{};
    passwd* found = nullptr;
    while (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found) == ERANGE)
        buf.resize(buf.size() * 2);
    if (found == nullptr || found->pw_dir == nullptr)
        return std::string(path);  // no home directory known: leave the path as it is

    std::string out(path.substr(0, mark));
    out += found->pw_dir;
    // Skips the tilde but keeps its slash, which separates the home directory from the rest.
    out += path.substr(mark + 1);
    return out;
}

namespace config {

// Loads at once and doesn't throw on a bad file; the failure is kept for get_error.
config_impl_ini::config_impl_ini(std::string_view p) : path(real_path(p))
{
    load_values();
}

config_impl_ini::~config_impl_ini()
{
    if (changed)
        save_values();
}

// Finds or creates an entry. The caller must hold `lock` exclusively, as this may insert. An
// existing entry comes back as it is, with its comment.
config_impl_ini::value& config_impl_ini::entry(std::string_view section, std::string_view key)
{
    auto it = entries.find(std::pair(section, key));
    if (it == entries.end())
        it = entries.emplace(std::pair(std::string(section), std::string(key)), value{}).first;
    return it->second;
}

void config_impl_ini::touch(std::string_view section, std::string_view key)
{
    // Each change gets a higher number than the one before, also for the same key. save_values
    // compares these numbers to tell what it has written from what changed later. The caller holds
    // `lock` exclusively.
    touched[std::pair(std::string(section), std::string(key))] = ++generation;
    changed = true;
}

namespace {

// Saving needs the difference: a missing file may be created from memory, while one that exists
// but couldn't be read must not be overwritten.
enum class read_outcome { ok, missing, failed };

// Reads an INI file into `entries` (through `entry`); `err` records a failure.
template <class EntryFn>
read_outcome read_ini(const std::string& path, EntryFn&& entry, error& err)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        // lstat looks at a link itself, so a symbolic link whose target is gone counts as failed
        // and not as missing.
        struct stat st{};
        if (::lstat(path.c_str(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR))
            return read_outcome::missing;
        err = {1, "config_impl_ini::load_values()", "Error opening config file: " + path};
        return read_outcome::failed;
    }

    std::error_code ec;
    // Opening a directory for reading can succeed on Linux, and it would then pass for an empty
    // file.
    if (std::filesystem::is_directory(path, ec)) {
        err = {1, "config_impl_ini::load_values()", "Error opening config file: " + path};
        return read_outcome::failed;
    }

    std::string section;
    std::string line;
    while (std::getline(in, line)) {
        const std::string_view l(line);
        // A position that isn't found is npos, the largest value, so "before the semicolon" also
        // holds for a line without one.
        const size_t semi = l.find(';');
        const size_t open = l.find('[');
        const size_t close = l.find(']');

        // A bracket pair ahead of any comment makes a section line, even when the line also holds
        // an '=' (stored files rely on this, so it is kept).
        if (open != std::string_view::npos && close != std::string_view::npos && open < semi &&
            close < semi) {
            if (close > open)
                section = trim_view(l.substr(open + 1, close - open - 1));
            else
                section = trim_view(l.substr(open + 1));  // "]...[name": the text after the '['
            continue;
        }

        const size_t eq = l.find('=');
        // "port = 8080 ; main" gives the key "port", the text "8080" and the comment "main". The
        // first '=' splits the line, so "a = b=c" has the value "b=c"; an '=' behind the semicolon
        // belongs to the comment.
        if (eq != std::string_view::npos && eq < semi) {
            const std::string_view raw = l.substr(eq + 1, semi == std::string_view::npos ? std::string_view::npos
                                                                                        : semi - eq - 1);
            // A key that comes again in the same section reuses its entry, so the later value
            // wins.
            auto& v = entry(section, trim_view(l.substr(0, eq)));
            v.kind = 0;
            v.text = trim_view(raw);
            if (semi != std::string_view::npos)
                v.comment = trim_view(l.substr(semi + 1));
            // The text is kept beside the number, so get_string also works for a numeric value
            // read from the file. Kind 1 is set only after the conversion has succeeded.
            if (all_digits(v.text)) {
                try {
                    v.number = std::stoll(v.text, nullptr, 10);
                    v.kind = 1;
                } catch (const std::out_of_range& e) {
                    // Reached for values above 9223372036854775807. As the rest of the file stays
                    // unread, save_values refuses to write over it.
                    err = {2, "config_impl_ini::load_values()",
                           std::string("std::out_of_range::what(): ") + e.what()};
                    return read_outcome::failed;  // the lines after this one are not read
                }
            }
            continue;
        }

        // A line that is only a comment is held under the empty key of its section as kind 3. A
        // line with neither a section, a value nor a comment is passed over.
        if (semi != std::string_view::npos) {
            auto& v = entry(section, "");
            v.kind = 3;
            v.comment = trim_view(l.substr(semi + 1));
        }
    }
    return read_outcome::ok;
}

}  // namespace

void config_impl_ini::load_values()
{
    std::unique_lock guard(lock);
    // Cleared first, since a missing file reports no error: the store then starts empty and
    // get_error gives code 0.
    error_ = {};
    read_ini(path, [this](std::string_view s, std::string_view k) -> value& { return entry(s, k); }, error_);
}

// Turns a map into the text of the file, for the store's own entries or a merged copy. It relies
// on the map keeping the keys of a section together, as a header is written whenever the section
// changes. The caller keeps the map from changing meanwhile.
std::string config_impl_ini::render(const entry_map& entries)
{
    std::string out;
    const std::string* current = nullptr;
    for (const auto& [k, v] : entries) {
        const auto& [section, key] = k;
        if (section.empty())
            continue;  // keys before the first section line are not written back
        if (current == nullptr || *current != section) {
            if (current != nullptr)
                out += '\n';
            out += '[';
            out += section;
            out += "]\n";
            // The binding names the string inside the map, so the pointer stays good in later
            // rounds.
            current = &section;
        }
        if (v.kind == 1) {
            out += key;
            out += " = ";
            out += std::to_string(v.number);
        } else if (v.kind != 3) {
            out += key;
            out += " = ";
            out += v.text;
        }
        if (!v.comment.empty()) {
            out += v.kind == 3 ? "; " : " ; ";
            out += v.comment;
        }
        out += '\n';
    }
    return out;
}

// Writes the whole text to a temporary file next to the target, syncs it and renames it over the
// target, so the file is always either the old or the new content, also after a crash.
bool config_impl_ini::write_file(const std::string& text, error& err) const
{
    err = {};
    auto fail = [&] {
        err = {1, "config_impl_ini::save_values()", "Error write to config file: " + path};
        return false;
    };

    // A symbolic link stays a link: its target is replaced.
    std::filesystem::path target(path);
    std::error_code ec;
    if (std::filesystem::is_symlink(target, ec)) {
        auto resolved = std::filesystem::weakly_canonical(target, ec);
        if (ec)
            return fail();
        target = resolved;
    }

    struct stat old{};
    const bool existed = ::stat(target.c_str(), &old) == 0;
    // It may hold secrets: owner and group may read it at most, others never; a new one is the
    // owner's alone.
    const mode_t mode = existed ? (old.st_mode & 0640) : 0600;

    // The process id keeps processes apart and the counter keeps saves within this one apart. The
    // temporary file is put in the target's directory because rename can't cross file systems.
    static std::atomic<unsigned> counter{0};
    const std::string tmp = target.string() + ".tmp." + std::to_string(::getpid()) + "." +
                            std::to_string(counter.fetch_add(1));
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0)
        return fail();
    // An old mode of 0644 becomes 0640 here. The file was opened with 0600, so it was never wider
    // than that while empty.
    bool ok = ::fchmod(fd, mode) == 0;
    if (existed) {
        // Keep the owner of the file being replaced.
        if (::fchown(fd, old.st_uid, old.st_gid) != 0) {
            // Only the owner's own ids are allowed to non-root processes; the file is ours then.
        }
    }
    // The data is synced before the rename; otherwise a crash could leave the new name on a file
    // whose content never reached the disk.
    ok = ok && write_all(fd, text) && ::fsync(fd) == 0;
    ok = (::close(fd) == 0) && ok;
    if (ok)
        ok = ::rename(tmp.c_str(), target.c_str()) == 0;
    if (!ok) {
        ::unlink(tmp.c_str());
        return fail();
    }
    // Make the rename itself durable.
    const std::string dir = target.has_parent_path() ? target.parent_path().string() : ".";
    // The new content is already in place here, so failing to open or sync the directory doesn't
    // fail the save.
    const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        ::fsync(dfd);
        ::close(dfd);
    }
    return true;
}

bool config_impl_ini::save_values()
{
    // Held for the whole save, so that two saves can't both read the old file and the later one
    // undo the earlier.
    std::lock_guard serial(save_lock);
    // The file as it is now, then this process's own changes on top.
    entry_map merged;
    error err;
    const read_outcome disk = read_ini(
        path,
        [&merged](std::string_view s, std::string_view k) -> value& {
            auto it = merged.find(std::pair(s, k));
            if (it == merged.end())
                it = merged.emplace(std::pair(std::string(s), std::string(k)), value{}).first;
            return it->second;
        },
        err);
    // The file stays untouched, and so do `touched` and `changed`, so a later flush tries again.
    if (disk == read_outcome::failed) {
        std::unique_lock guard(lock);
        error_ = {1, "config_impl_ini::save_values()", "Error write to config file: " + path};
        return false;
    }
    std::string text;
    uint64_t written;
    {
        std::shared_lock guard(lock);
        // With no file there is nothing to merge with, so all entries are written, not just the
        // touched ones.
        if (disk == read_outcome::missing) {
            text = render(entries);
        } else {
            // If the file has a=1 and b=3 and this process has set a=5 but still remembers b=2,
            // the result is a=5 and b=3. A touched key that is no longer in `entries` was deleted
            // here, so it leaves the file as well.
            for (const auto& [k, gen] : touched) {
                const auto mine = entries.find(k);
                if (mine != entries.end())
                    merged[k] = mine->second;
                else
                    merged.erase(k);
            }
            text = render(merged);
        }
        // Read under the same lock as the rendering, so the text holds exactly the changes
        // numbered up to this. A key changed at 7 is dropped from `touched` when 7 was written;
        // changed again during the write it has 8 and stays.
        written = generation;
    }
    const bool ok = write_file(text, err);
    std::unique_lock guard(lock);
    // Taken over on success too, where it is blank, so a good save clears an older error.
    error_ = std::move(err);
    if (ok) {
        // Keys changed again while the file was written stay to be written.
        for (auto it = touched.begin(); it != touched.end();)
            it = it->second <= written ? touched.erase(it) : std::next(it);
        changed = !touched.empty();
    }
    return ok;
}

bool config_impl_ini::flush()
{
    {
        // Released at the end of this block, because save_values takes the same lock exclusively
        // and would otherwise wait for its own caller for ever.
        std::shared_lock guard(lock);
        if (!changed)
            return true;
    }
    return save_values();
}

int config_impl_ini::get_int(std::string_view section, std::string_view key, int def)
{
    return static_cast<int>(get_int64(section, key, def));
}

void config_impl_ini::set_int(std::string_view section, std::string_view key, int v)
{
    set_int64(section, key, v);
}

int64_t config_impl_ini::get_int64(std::string_view section, std::string_view key, int64_t def)
{
    std::shared_lock guard(lock);
    auto it = entries.find(std::pair(section, key));
    // A key that exists but holds text gives `def`, just like an absent one.
    return it != entries.end() && it->second.kind == 1 ? it->second.number : def;
}

void config_impl_ini::set_int64(std::string_view section, std::string_view key, int64_t v)
{
    std::unique_lock guard(lock);
    // The kind has to match as well: replacing the text "5" with the number 5 counts as a change.
    if (auto it = entries.find(std::pair(section, key)); it != entries.end() && it->second.kind == 1 &&
                                                         it->second.number == v)
        return;  // the same value: nothing to write back
    value& e = entry(section, key);
    e.kind = 1;
    e.number = v;
    touch(section, key);
}

std::string config_impl_ini::get_string(std::string_view section, std::string_view key, std::string_view def)
{
    std::shared_lock guard(lock);
    auto it = entries.find(std::pair(section, key));
    return it != entries.end() ? it->second.text : std::string(def);
}

void config_impl_ini::set_string(std::string_view section, std::string_view key, std::string_view v)
{
    std::unique_lock guard(lock);
    if (auto it = entries.find(std::pair(section, key)); it != entries.end() && it->second.kind == 0 &&
                                                         it->second.text == v)
        return;  // the same value: nothing to write back
    // An entry that exists keeps its comment, which render then writes behind the new value.
    value& e = entry(section, key);
    e.kind = 0;
    e.text = v;
    touch(section, key);
}

void config_impl_ini::delete_value(std::string_view section, std::string_view key)
{
    std::unique_lock guard(lock);
    auto it = entries.find(std::pair(section, key));
    if (it != entries.end())
        entries.erase(it);
    touch(section, key);  // also when absent here: the key goes from the file too
}

void config_impl_ini::delete_key(std::string_view) {}

error config_impl_ini::get_error()
{
    std::shared_lock guard(lock);
    return error_;
}

// The process-wide store. Replaced only by use_ini_file; every other call reads it under the
// shared lock, so a replacement never pulls the store from under a reader.
namespace {
// Guards the pointer alone. Setters therefore need only the shared side, as the store's own lock
// protects the values.
std::shared_mutex instance_lock;
std::shared_ptr<i_config> instance;
}  // namespace

bool use_ini_file(std::string_view p)
{
    // The old store is taken out under the lock but destroyed after it, so its file is written
    // without blocking other callers. Until the new one is in place they find no store.
    std::shared_ptr<i_config> old;
    {
        std::unique_lock guard(instance_lock);
        old.swap(instance);
    }
    old.reset();  // a changed store writes its file here, before the new one reads it
    auto fresh = std::make_shared<config_impl_ini>(p);
    const bool ok = fresh->get_error().code == 0;
    std::unique_lock guard(instance_lock);
    // The new store is installed even when its file couldn't be read; false then tells the caller
    // that it starts with what was read up to the failure.
    instance = std::move(fresh);
    return ok;
}

bool create_config(std::string_view p, std::string_view, long long)
{
    return use_ini_file(p);
}

int get_int(std::string_view section, std::string_view key, int def)
{
    std::shared_lock guard(instance_lock);
    // -1 means that no store is open; `def` answers only for a key that an open store can't give
    // as a number.
    return instance ? instance->get_int(section, key, def) : -1;
}

void set_int(std::string_view section, std::string_view key, int v)
{
    std::shared_lock guard(instance_lock);
    if (instance)
        instance->set_int(section, key, v);
}

int64_t get_int64(std::string_view section, std::string_view key, int64_t def)
{
    std::shared_lock guard(instance_lock);
    return instance ? instance->get_int64(section, key, def) : -1;
}

void set_int64(std::string_view section, std::string_view key, int64_t v)
{
    std::shared_lock guard(instance_lock);
    if (instance)
        instance->set_int64(section, key, v);
}

std::string get_string(std::string_view section, std::string_view key, std::string_view def)
{
    std::shared_lock guard(instance_lock);
    return instance ? instance->get_string(section, key, def) : std::string();
}

void set_string(std::string_view section, std::string_view key, std::string_view v)
{
    std::shared_lock guard(instance_lock);
    if (instance)
        instance->set_string(section, key, v);
}

void delete_value(std::string_view section, std::string_view key)
{
    std::shared_lock guard(instance_lock);
    if (instance)
        instance->delete_value(section, key);
}

void delete_key(std::string_view section)
{
    std::shared_lock guard(instance_lock);
    if (instance)
        instance->delete_key(section);
}

error get_error()
{
    std::shared_lock guard(instance_lock);
    return instance ? instance->get_error() : error{};
}

bool flush()
{
    std::shared_lock guard(instance_lock);
    // Without a store nothing waits to be written, which counts as success.
    return instance ? instance->flush() : true;
}

}  // namespace config
}  // namespace kiv

namespace Common {

namespace {
// getenv is not safe against a concurrent unsetenv; the settings save is the only writer.
std::shared_mutex env_lock;

// A variable set to empty text counts as not set, and `out` is then left alone. The value is
// copied under the lock because the pointer from getenv may not outlive an unsetenv.
bool ReadEnv(std::string_view name, std::string& out)
{
    const std::string n(name);
    std::shared_lock guard(env_lock);
    const char* v = std::getenv(n.c_str());
    if (v == nullptr || *v == '\0')
        return false;
    out = v;
    return true;
}
}  // namespace

int GetEnvConfigInt(std::string_view name, std::string_view section, std::string_view key, int def)
{
    std::string env;
    const bool set = ReadEnv(name, env);
    const int ini = kiv::config::get_int(section, key, def);
    // The variable wins: "8080" beats 9000 in the file. atoi gives 0 for text that doesn't start
    // with a number, so `def` isn't used then.
    return set ? std::atoi(env.c_str()) : ini;
}

std::string GetEnvConfigString(std::string_view name, std::string_view section, std::string_view key,
                               std::string_view def)
{
    std::string env;
    const bool set = ReadEnv(name, env);
    std::string ini = kiv::config::get_string(section, key, def);
    return set ? env : ini;
}

void UnsetEnv(std::string_view name)
{
    const std::string n(name);
    // Waits until running ReadEnv calls have made their copies. From then on the settings file
    // decides the value.
    std::unique_lock guard(env_lock);
    ::unsetenv(n.c_str());
}

}  // namespace Common
