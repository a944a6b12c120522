// Preloaded into a server under test (LD_PRELOAD): fails one call with EIO, as a disk that fails
// would. ZV_FAIL_SUFFIX names the files (those whose name ends with it), ZV_FAIL_AT which call,
// counted from 1, among the renames to such a name and the removals of one; or, with ZV_FAIL_CALLS
// "fsync", among the syncs of such a folder.
#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

std::atomic<int> calls{0};

bool Syncs()
{
    const char* which = std::getenv("ZV_FAIL_CALLS");
    return which != nullptr && std::strcmp(which, "fsync") == 0;
}

bool FailsNow(const char* path)
{
    const char* suffix = std::getenv("ZV_FAIL_SUFFIX");
    const char* at = std::getenv("ZV_FAIL_AT");
    if (suffix == nullptr || at == nullptr || path == nullptr)
        return false;
    const std::size_t n = std::strlen(path), m = std::strlen(suffix);
    if (n < m || std::strcmp(path + n - m, suffix) != 0)
        return false;
    return ++calls == std::atoi(at);
}

template <typename F>
F Next(const char* name)
{
    return reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" int rename(const char* from, const char* to)
{
    static const auto next = Next<int (*)(const char*, const char*)>("rename");
    if (!Syncs() && FailsNow(to)) {
        errno = EIO;
        return -1;
    }
    return next(from, to);
}

extern "C" int unlink(const char* path)
{
    static const auto next = Next<int (*)(const char*)>("unlink");
    if (!Syncs() && FailsNow(path)) {
        errno = EIO;
        return -1;
    }
    return next(path);
}

extern "C" int fsync(int fd)
{
    static const auto next = Next<int (*)(int)>("fsync");
    struct stat st {};
    if (Syncs() && ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
        char path[4096];
        const std::string link = "/proc/self/fd/" + std::to_string(fd);
        const ssize_t n = ::readlink(link.c_str(), path, sizeof path - 1);
        if (n > 0) {
            path[n] = '\0';
            if (FailsNow(path)) {
                errno = EIO;
                return -1;
            }
        }
    }
    return next(fd);
}
