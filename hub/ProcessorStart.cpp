// The hub's construction, start sequence, restart flag and destruction.
#include <cstdlib>
#include <filesystem>

#include <spdlog/spdlog.h>

#include "foundation/Config.h"
#include "foundation/Log.h"
#include "hub/Processor.h"

namespace Processor {

Processor::Processor() : system_log_(Common::SystemLog()), error_log_(Common::ErrorLog())
{
    downgrade_clients_ = std::getenv("ZV_DOWNGRADECLIENTS") != nullptr ||
                         kiv::config::get_int("User", "DowngradeClients", 0) != 0;
}

Processor::~Processor() = default;

bool Processor::Run()
{
    return true;
}

bool Processor::GetSecureEnabled() const
{
    return true;
}

bool Processor::GetNeedRestart()
{
    // An operator's (or a test's) restart request: the file named by [System] RestartRequestFile
    // (off unless set) is removed and counts as one request.
    const std::string request_file =
        Common::GetEnvConfigString("ZV_RESTART_REQUEST_FILE", "System", "RestartRequestFile", "");
    if (!request_file.empty()) {
        std::error_code ec;
        if (std::filesystem::remove(request_file, ec))
            restart_requested_.store(true, std::memory_order_release);
    }
    if (!restart_requested_.load(std::memory_order_acquire))
        return false;
    restart_requested_.store(false, std::memory_order_release);
    return true;
}

void Processor::NotImplemented(const char* operation) const
{
    error_log_->warn("Processor::{} :: not implemented", operation);
}

}  // namespace Processor
