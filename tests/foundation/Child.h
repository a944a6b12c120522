#pragma once
// Runs a piece of a test in a forked child: for process-wide state (the spdlog registry, stdout)
// and for checks that need an unprivileged user (root may write anything).
#include <cstdio>
#include <functional>
#include <string>

#include <fcntl.h>
#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tests/support/TempDir.h"

namespace zvtest {

struct ChildResult {
    int code = -1;  // exit code; -1 when the child died by a signal
    std::string out;
    std::string err;
};

// Runs `body` in a child with stdout and stderr captured. With `unprivileged`, a root process
// first switches to nobody (65534), so file permissions apply to it.
inline ChildResult RunChild(const std::function<int()>& body, bool unprivileged = false)
{
    TempDir capture;
    const std::string outPath = (capture / "out").string(), errPath = (capture / "err").string();
    std::fflush(stdout);
    std::fflush(stderr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (out < 0 || err < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0)
            ::_exit(120);
        if (unprivileged && ::geteuid() == 0) {
            if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0)
                ::_exit(121);
        }
        int code = body();
        std::fflush(stdout);
        std::fflush(stderr);
        ::_exit(code);
    }
    ChildResult r;
    int status = 0;
    if (pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status))
        r.code = WEXITSTATUS(status);
    r.out = ReadFile(outPath);
    r.err = ReadFile(errPath);
    return r;
}

}  // namespace zvtest
