/*
 * Holds one process-wide severity threshold and one optional hook, and delivers each log line to
 * the hook or, without one, to standard error. LogEnabled reads the threshold from an atomic and
 * takes no lock; LogLine does no filtering of its own, so the level test has to come before it.
 * The mutex guards only the hook pointer.
 */
#include "webrtc/rtc/Logger.h"

#include "webrtc/rtc/impl/Log.h"

#include <atomic>
#include <cstdio>
#include <memory>
#include <mutex>

namespace rtc {

namespace {

std::atomic<int> g_level{static_cast<int>(LogLevel::Warning)};
std::mutex g_mutex;
std::shared_ptr<LogCallback> g_callback;

const char* Name(LogLevel level)
{
    switch (level) {
    case LogLevel::Fatal: return "fatal";
    case LogLevel::Error: return "error";
    case LogLevel::Warning: return "warning";
    case LogLevel::Info: return "info";
    case LogLevel::Debug: return "debug";
    case LogLevel::Verbose: return "verbose";
    default: return "none";
    }
}

}  // namespace

void InitLogger(LogLevel level, LogCallback callback)
{
    std::lock_guard lock(g_mutex);
    // An empty function becomes a null pointer, which is what LogLine tests to fall back to
    // standard error.
    g_callback = callback ? std::make_shared<LogCallback>(std::move(callback)) : nullptr;
    g_level.store(static_cast<int>(level), std::memory_order_relaxed);
}

namespace impl {

bool LogEnabled(LogLevel level)
{
    // None is 0 and would pass the comparison, so it is excluded first. With the threshold at
    // Warning (3), Error (2) passes and Info (4) does not.
    return level != LogLevel::None && static_cast<int>(level) <= g_level.load(std::memory_order_relaxed);
}

void LogLine(LogLevel level, std::string message)
{
    // The copied pointer keeps the hook alive if InitLogger replaces it meanwhile. Calling it
    // outside the lock lets a hook log or call InitLogger without deadlocking on g_mutex.
    std::shared_ptr<LogCallback> callback;
    {
        std::lock_guard lock(g_mutex);
        callback = g_callback;
    }
    if (!callback) {
        std::fprintf(stderr, "rtc %s: %s\n", Name(level), message.c_str());
        return;
    }
    try {
        (*callback)(level, std::move(message));
    } catch (...) {
        // A failing hook must not take a transport thread down with it.
    }
}

}  // namespace impl
}  // namespace rtc
