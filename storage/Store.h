#pragma once
// The object store on the file system. Minimal form until stored content is built: it opens and
// resolves its root folder; objects themselves are not handled yet.
#include <string>

namespace Storage {

struct Config {
    std::string type;  // backend; empty means "fs"
    std::string root;  // root folder
};

class Store {
public:
    explicit Store(Config config = {"fs", ""});

    // Keeps the type (empty: "fs") and the root; only "fs" is known. Creates the root with its
    // parents and resolves it. False with the reason in `error`.
    bool Open(const Config& config, std::string* error);

    bool IsOpen() const { return open_; }
    const Config& config() const { return config_; }

private:
    Config config_;
    bool open_ = false;
};

}  // namespace Storage
