#pragma once
// Helpers for the media, signalling and chat record tests: the "Error" log, and checks of written
// texts by Debian's own python3.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "tests/protocol/ProtoTestSupport.h"
#include "tests/support/Process.h"

namespace msgtest {

// What the records log on "Error" while it lives, one "<level> <message>" line each (on top of the
// protocol tests' shared capture).
class ErrorLogCapture {
public:
    ErrorLogCapture() { (void)prototest::TakeErrorLog(); }
    ErrorLogCapture(const ErrorLogCapture&) = delete;
    ErrorLogCapture& operator=(const ErrorLogCapture&) = delete;

    std::vector<std::string> Lines()
    {
        std::istringstream in(prototest::TakeErrorLog());
        for (std::string line; std::getline(in, line);)
            lines_.push_back(line);
        return lines_;
    }

private:
    std::vector<std::string> lines_;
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

// The texts among texts that python3's json.loads refuses (empty when all are JSON).
inline std::vector<std::string> NotJson(const std::vector<std::string>& texts)
{
    return prototest::NotJson(texts);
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
