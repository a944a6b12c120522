#pragma once
// Fuzz targets log refusals on the "System" and "Error" loggers: keep their output and speed free
// of them.
#include <memory>

#include <spdlog/sinks/null_sink.h>
#include <spdlog/spdlog.h>

namespace zvfuzz {

inline void QuietLogs()
{
    static const bool done = [] {
        for (const char* name : {"System", "Error"}) {
            spdlog::drop(name);
            spdlog::register_logger(
                std::make_shared<spdlog::logger>(name, std::make_shared<spdlog::sinks::null_sink_mt>()));
        }
        return true;
    }();
    (void)done;
}

}  // namespace zvfuzz
