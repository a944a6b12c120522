#pragma once
// Creation of the two named loggers, "System" and "Error" (fetch them with foundation/Log.h).
#include <memory>
#include <string_view>

namespace spdlog {
class formatter;
}

namespace Common {
// The layout of every line: time stamp, logger name, level, then the message with its control
// characters escaped (Common::EscapeControls), so that text a client chose never ends a line or
// begins a forged one, whichever log line carries it.
std::unique_ptr<spdlog::formatter> MakeLogFormatter();

// Builds and registers "System" and "Error" on one shared list of sinks: a rotating file
// (5 MiB, the current file and three older ones) when `file` is not empty and may be written,
// then the console. Both get `level` (spdlog's numbers: 0 trace ... 5 critical, 6 off).
// A failure is written to standard error as "Log initialization failed: ..." and not raised.
void CreateLogger(std::string_view file, int level);

// Whether the process (effective ids) may write the file at `path`: the file itself when it
// exists, else its directory (write and search). Creates and changes nothing.
bool CheckAllowFileWrite(std::string_view path);
}  // namespace Common
