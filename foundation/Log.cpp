#include "foundation/Log.h"

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include "foundation/Logger.h"

namespace Common {

namespace {

std::shared_ptr<spdlog::logger> Fetch(const char* name)
{
    if (auto log = spdlog::get(name))
        return log;
    // Not registered, so the stand-in is not registered either: CreateLogger can still run later.
    static const auto sink = [] {
        auto s = std::make_shared<spdlog::sinks::stderr_sink_mt>();
        s->set_formatter(MakeLogFormatter());
        return s;
    }();
    auto log = std::make_shared<spdlog::logger>(name, sink);
    log->set_level(spdlog::level::warn);
    return log;
}

}  // namespace

std::shared_ptr<spdlog::logger> SystemLog()
{
    return Fetch("System");
}

std::shared_ptr<spdlog::logger> ErrorLog()
{
    return Fetch("Error");
}

}  // namespace Common
