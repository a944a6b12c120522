/*
 * Interposes on SQLite's prepare call: each call that links to this definition is counted in one
 * process-wide atomic, then forwarded unchanged.
 */
#include "bench/hub/PreparedStatements.h"

#include <dlfcn.h>

#include <atomic>

namespace {
std::atomic<long> g_prepares{0};
}

struct sqlite3;
struct sqlite3_stmt;
extern "C" int sqlite3_prepare_v2(sqlite3* db, const char* sql, int bytes, sqlite3_stmt** stmt, const char** tail)
{
    g_prepares.fetch_add(1, std::memory_order_relaxed);
    using Prepare = int (*)(sqlite3*, const char*, int, sqlite3_stmt**, const char**);
    // Resolved once, on the first call; RTLD_NEXT looks past this definition, which would
    // otherwise find and call itself.
    static const Prepare real = reinterpret_cast<Prepare>(dlsym(RTLD_NEXT, "sqlite3_prepare_v2"));
    return real(db, sql, bytes, stmt, tail);
}

long PreparedStatements()
{
    return g_prepares.load(std::memory_order_relaxed);
}
