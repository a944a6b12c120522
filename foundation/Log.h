#pragma once
// The two named loggers every component writes to: "System" for normal operation, "Error" for
// warnings and failures. Components fetch them once, when they are constructed.
#include <memory>

namespace spdlog {
class logger;
}

namespace Common {
// The registered logger of that name; before Common::CreateLogger ran (tests, tools) a stand-in
// that writes warnings and worse to standard error, so callers never get a null pointer.
std::shared_ptr<spdlog::logger> SystemLog();
std::shared_ptr<spdlog::logger> ErrorLog();
}  // namespace Common
