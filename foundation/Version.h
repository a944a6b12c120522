#pragma once
// The server's version, set once by CMake's project(... VERSION); the definitions are generated
// into the build tree from foundation/Version.cpp.in.
#include <string_view>

namespace Common {

extern const std::string_view kServerVersion;  // "major.minor.patch"
extern const char* const kServerName;          // "Zentrovia.Server/" and the version: the HTTP Server header

}  // namespace Common
