#include "storage/Store.h"

#include <filesystem>

namespace fs = std::filesystem;

namespace Storage {

Store::Store(Config config) : config_(std::move(config)) {}

bool Store::Open(const Config& config, std::string* error)
{
    open_ = false;
    config_ = config;
    if (config_.type.empty())
        config_.type = "fs";
    auto fail = [&](std::string text) {
        if (error)
            *error = std::move(text);
        return false;
    };
    if (config_.type != "fs")
        return fail("Unsupported storage backend: " + config_.type);
    if (config_.root.empty())
        return fail("Storage root is empty");
    std::error_code ec;
    fs::create_directories(config_.root, ec);
    if (ec)
        return fail("Can't create storage root: " + ec.message());
    const fs::path resolved = fs::canonical(config_.root, ec);
    if (ec)
        return fail("Can't resolve storage root: " + ec.message());
    config_.root = resolved.string();
    open_ = true;
    return true;
}

}  // namespace Storage
