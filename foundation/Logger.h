#pragma once
// Creation of the two named loggers, "System" and "Error" (fetch them with foundation/Log.h).
#include <string_view>

namespace Common {
// Builds and registers "System" and "Error" on one shared list of sinks: a rotating file
// (5 MiB, the current file and three older ones) when `file` is not empty and may be written,
// then the console. Both get `level` (spdlog's numbers: 0 trace ... 5 critical, 6 off).
// A failure is written to standard error as "Log initialization failed: ..." and not raised.
void CreateLogger(std::string_view file, int level);

// Whether the process (effective ids) may write the file at `path`: the file itself when it
// exists, else its directory (write and search). Creates and changes nothing.
bool CheckAllowFileWrite(std::string_view path);
}  // namespace Common
