#pragma once
// Helpers for the media, signalling and chat record tests: a capture of the "Error" logger and
// checks of written texts by Debian's own python3.
#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/Process.h"

namespace msgtest {

// Collects what is logged on "Error" while it lives, as "<level>|<message>" lines.
class ErrorLogCapture {
public:
    ErrorLogCapture()
    {
        logger_ = spdlog::get("Error");
        if (!logger_) {
            logger_ = std::make_shared<spdlog::logger>("Error");
            spdlog::register_logger(logger_);
            registered_ = true;
        }
        old_level_ = logger_->level();
        logger_->set_level(spdlog::level::trace);
        sink_ = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(256);
        sink_->set_pattern("%l|%v");
        logger_->sinks().push_back(sink_);
    }
    ~ErrorLogCapture()
    {
        auto& sinks = logger_->sinks();
        sinks.erase(std::remove(sinks.begin(), sinks.end(), sink_), sinks.end());
        logger_->set_level(old_level_);
        if (registered_)
            spdlog::drop("Error");
    }
    ErrorLogCapture(const ErrorLogCapture&) = delete;
    ErrorLogCapture& operator=(const ErrorLogCapture&) = delete;

    std::vector<std::string> Lines() const { return sink_->last_formatted(); }

private:
    std::shared_ptr<spdlog::logger> logger_;
    std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_;
    spdlog::level::level_enum old_level_ = spdlog::level::info;
    bool registered_ = false;
};

inline const char* kPython = "/usr/bin/python3";

// A Python expression for the bytes of s decoded as UTF-8.
inline std::string PyStr(const std::string& s)
{
    static const char hex[] = "0123456789abcdef";
    std::string out = "b'";
    for (unsigned char c : s) {
        out += "\\x";
        out += hex[c >> 4];
        out += hex[c & 15];
    }
    out += "'.decode('utf-8')";
    return out;
}

// Runs a Python program that prints one result per line.
inline std::vector<std::string> PyLines(const std::string& program, const std::string& input = {})
{
    auto r = zvtest::Run({kPython, "-c", program}, input);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    std::vector<std::string> lines;
    std::istringstream in(r.out);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// For each text (one per line, no newline inside): "ok" when json.loads accepts it, else the
// error. Texts are passed as hex so any byte survives.
inline std::vector<std::string> PyJsonCheck(const std::vector<std::string>& texts)
{
    std::string input;
    static const char hex[] = "0123456789abcdef";
    for (const auto& t : texts) {
        for (unsigned char c : t) {
            input += hex[c >> 4];
            input += hex[c & 15];
        }
        input += '\n';
    }
    return PyLines("import sys, json\n"
                   "for line in sys.stdin:\n"
                   "    try:\n"
                   "        json.loads(bytes.fromhex(line.strip()).decode('utf-8'))\n"
                   "        print('ok')\n"
                   "    except Exception as e:\n"
                   "        print('bad: %s' % e)\n",
                   input);
}

// json.dumps(<python expression>, sort_keys=True, separators=(",", ":"), ensure_ascii=False),
// printed as hex so the comparison is byte for byte.
inline std::string PyDumpSorted(const std::string& expression)
{
    auto lines = PyLines("import sys, json\n"
                         "o = " + expression + "\n"
                         "s = json.dumps(o, sort_keys=True, separators=(',', ':'), ensure_ascii=False)\n"
                         "print(s.encode('utf-8').hex())\n");
    if (lines.size() != 1)
        return "<python failed>";
    std::string out;
    for (std::size_t i = 0; i + 1 < lines[0].size(); i += 2)
        out += static_cast<char>(std::stoi(lines[0].substr(i, 2), nullptr, 16));
    return out;
}

}  // namespace msgtest
