#pragma once
// The transport's own logging: formatted only when the level is enabled.
#include "webrtc/rtc/Logger.h"

#include <fmt/format.h>

#include <string>
#include <utility>

namespace rtc::impl {

bool LogEnabled(LogLevel level);
void LogLine(LogLevel level, std::string message);

template <typename... Args>
void Log(LogLevel level, fmt::format_string<Args...> format, Args&&... args)
{
    if (LogEnabled(level))
        LogLine(level, fmt::format(format, std::forward<Args>(args)...));
}

}  // namespace rtc::impl
