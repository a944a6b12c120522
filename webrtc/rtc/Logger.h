#pragma once
// Where the transport's log lines go.
#include <functional>
#include <string>

namespace rtc {

// Severity of a line; a lower number is more severe.
enum class LogLevel { None = 0, Fatal = 1, Error = 2, Warning = 3, Info = 4, Debug = 5, Verbose = 6 };

using LogCallback = std::function<void(LogLevel level, std::string message)>;

// Passes every line at `level` or more severe to `callback` (to standard error when it is empty).
// May be called again to change the level or the hook; the hook runs on the transport's threads.
void InitLogger(LogLevel level, LogCallback callback = nullptr);

}  // namespace rtc
