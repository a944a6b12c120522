#pragma once
// The process-wide INI configuration store and the environment overrides of its settings.
//
// The store is read once at start (kiv::config::use_ini_file) and held in memory. Any thread may
// read it at any time; a settings save changes it and calls kiv::config::flush so the file is
// written at once. A changed store is also written when it is released (normal process exit).
// A write carries only the keys this process set or deleted: it re-reads the file as it is on
// disk, applies those keys and replaces the file atomically, so an operator's edits made while
// the server ran survive. The file is never left readable by others (it may hold secrets).
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>

namespace kiv {

// Outcome of the last load or write of a store.
struct error {
    int32_t code = 0;     // 0 none, 1 file cannot be opened/written, 2 integer out of range
    std::string source;   // "config_impl_ini::load_values()" or "config_impl_ini::save_values()"
    std::string message;
};

class i_config {
public:
    virtual int get_int(std::string_view section, std::string_view key, int def) = 0;
    virtual void set_int(std::string_view section, std::string_view key, int value) = 0;
    virtual int64_t get_int64(std::string_view section, std::string_view key, int64_t def) = 0;
    virtual void set_int64(std::string_view section, std::string_view key, int64_t value) = 0;
    virtual std::string get_string(std::string_view section, std::string_view key, std::string_view def) = 0;
    virtual void set_string(std::string_view section, std::string_view key, std::string_view value) = 0;
    virtual void delete_value(std::string_view section, std::string_view key) = 0;
    virtual void delete_key(std::string_view section) = 0;
    virtual error get_error() = 0;
    virtual ~i_config() = default;
    // Writes the file now when values were changed since the last write; false (and the error
    // record set) when the write failed. Unchanged stores write nothing and report true.
    virtual bool flush() = 0;
};

// The text without leading and trailing white space (space, \t, \n, \v, \f, \r).
std::string trim_copy(std::string s);

// The path with the '~' of its first "~/" replaced by the real user's home directory, when the
// path holds "~/" and HOME is set; otherwise the path unchanged.
std::string real_path(std::string_view path);

namespace config {

class config_impl_ini final : public i_config {
public:
    struct value {
        int32_t kind = 0;  // 0 text, 1 integer, 3 comment
        int64_t number = 0;
        std::string text;
        std::string comment;
    };

    explicit config_impl_ini(std::string_view path);
    ~config_impl_ini() override;
    config_impl_ini(const config_impl_ini&) = delete;
    config_impl_ini& operator=(const config_impl_ini&) = delete;

    int get_int(std::string_view section, std::string_view key, int def) override;
    void set_int(std::string_view section, std::string_view key, int value) override;
    int64_t get_int64(std::string_view section, std::string_view key, int64_t def) override;
    void set_int64(std::string_view section, std::string_view key, int64_t value) override;
    std::string get_string(std::string_view section, std::string_view key, std::string_view def) override;
    void set_string(std::string_view section, std::string_view key, std::string_view value) override;
    void delete_value(std::string_view section, std::string_view key) override;
    void delete_key(std::string_view section) override;
    error get_error() override;
    bool flush() override;

    // Reads the file into the entries (done by the constructor).
    void load_values();
    // Merges the keys this process changed into the file as it is on disk and writes it
    // atomically (temporary file, fsync, rename); without a file, writes every entry. False and
    // the error record set on failure (a file that cannot be read is not replaced).
    bool save_values();

private:
    // Orders (section, key) bytewise and lets lookups use string views without copying.
    struct key_less {
        using is_transparent = void;
        template <class A, class B>
        bool operator()(const A& a, const B& b) const
        {
            const std::string_view as(a.first), bs(b.first);
            if (int c = as.compare(bs))
                return c < 0;
            return std::string_view(a.second) < std::string_view(b.second);
        }
    };
    using entry_map = std::map<std::pair<std::string, std::string>, value, key_less>;

    value& entry(std::string_view section, std::string_view key);  // found or created
    void touch(std::string_view section, std::string_view key);    // marks a key as set here
    static std::string render(const entry_map& entries);
    bool write_file(const std::string& text, error& err) const;

    std::string path;
    entry_map entries;
    std::map<std::pair<std::string, std::string>, uint64_t, key_less> touched;  // key -> generation of its change
    kiv::error error_;
    bool changed = false;
    uint64_t generation = 0;  // bumped by every change, so a flush knows what it wrote
    mutable std::shared_mutex lock;  // entries, error_, changed, generation
    std::mutex save_lock;            // one write of the file at a time
};

// Replaces the process-wide store by one loaded from the path (the old one is written first when
// it was changed). True when the load recorded no error; the store is installed either way.
bool use_ini_file(std::string_view path);
// The same as use_ini_file(path); the other arguments are ignored.
bool create_config(std::string_view path, std::string_view, long long);

// The installed store's operations. Without a store: get_int/get_int64 give -1, get_string gives
// "", get_error gives an empty record, flush gives true and the others do nothing.
int get_int(std::string_view section, std::string_view key, int def);
void set_int(std::string_view section, std::string_view key, int value);
int64_t get_int64(std::string_view section, std::string_view key, int64_t def);
void set_int64(std::string_view section, std::string_view key, int64_t value);
std::string get_string(std::string_view section, std::string_view key, std::string_view def);
void set_string(std::string_view section, std::string_view key, std::string_view value);
void delete_value(std::string_view section, std::string_view key);
void delete_key(std::string_view section);
error get_error();
// Writes the installed store's file now when it was changed (see i_config::flush).
bool flush();

}  // namespace config
}  // namespace kiv

namespace Common {
// The setting [section] key, unless the environment variable `name` is set and not empty: then
// atoi of its value. `name` must be NUL-terminated (a literal).
int GetEnvConfigInt(std::string_view name, std::string_view section, std::string_view key, int def);
// The same for texts: a set, non-empty variable replaces the setting unchanged.
std::string GetEnvConfigString(std::string_view name, std::string_view section, std::string_view key,
                               std::string_view def);
// Removes the variable from the process environment (after a setting was saved to the file).
void UnsetEnv(std::string_view name);
}  // namespace Common
