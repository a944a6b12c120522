#pragma once
// What /proc tells of another process: the CPU time it has used and its resident memory, now and
// at its peak.
#include <sys/types.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

namespace zvbench {

// The CPU time a process has used so far, user and system, in seconds.
inline double CpuSeconds(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The fields after the command's name (which may hold spaces) in parentheses: utime and stime
    // are the 12th and 13th.
    std::istringstream rest(text.substr(text.rfind(')') + 2));
    std::string field;
    double ticks = 0;
    for (int i = 1; i <= 13 && rest >> field; ++i)
        if (i >= 12)
            ticks += std::atof(field.c_str());
    return ticks / double(::sysconf(_SC_CLK_TCK));
}

// A figure of the process's /proc status in KiB ("VmRSS:", "VmHWM:"); 0 when it cannot be read.
inline long StatusKb(pid_t pid, const std::string& key)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind(key, 0) == 0)
            return std::atol(line.c_str() + key.size());
    return 0;
}

// The process's resident memory (VmRSS) in KiB; 0 when it cannot be read.
inline long RssKb(pid_t pid)
{
    return StatusKb(pid, "VmRSS:");
}

// The most resident memory the process has had (VmHWM) in KiB; 0 when it cannot be read.
inline long PeakRssKb(pid_t pid)
{
    return StatusKb(pid, "VmHWM:");
}

}  // namespace zvbench
