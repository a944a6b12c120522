/*
 * Gathers everything logged on the spdlog logger named "Error" in one string stream and hands it
 * out as text, and has one python3 process judge a batch of texts as JSON. The logger is
 * registered during static initialisation; its sink fills the stream, and TakeErrorLog reads and
 * empties it.
 */
#include "ProtoTestSupport.h"

#include <mutex>
#include <sstream>

#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include "tests/support/Process.h"

namespace prototest {

namespace {
// A function-local static, so the stream exists as soon as InstallCapture asks for it during
// static initialisation.
std::ostringstream& Captured()
{
    static std::ostringstream os;
    return os;
}
std::mutex& CaptureMutex()
{
    static std::mutex m;
    return m;
}
}  // namespace

Proto::JsonMap Obj(std::string_view json)
{
    return Json::parse(json).get<Proto::JsonMap>();
}

namespace {
bool InstallCapture()
{
    auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(Captured());
    sink->set_pattern("%l %v");
    auto log = std::make_shared<spdlog::logger>("Error", sink);
    log->set_level(spdlog::level::trace);
    spdlog::register_logger(log);
    return true;
}
// Before any test runs, so every record logs into the capture.
const bool kInstalled = InstallCapture();
}  // namespace

std::string TakeErrorLog()
{
    (void)kInstalled;
    std::lock_guard lock(CaptureMutex());
    std::string text = Captured().str();
    Captured().str({});
    return text;
}

std::vector<std::string> NotJson(const std::vector<std::string>& texts)
{
    // Each text takes one input line, so a text must not hold a raw newline, which would shift the
    // printed indexes.
    std::string input;
    for (const auto& t : texts) {
        input += t;
        input += '\n';
    }
    // One interpreter for the whole batch; prints the index of each text json.loads refuses.
    const char* script =
        "import sys, json\n"
        "for i, line in enumerate(sys.stdin.buffer.read().split(b'\\n')[:-1]):\n"
        "    try:\n"
        "        json.loads(line.decode('utf-8'))\n"
        "    except Exception:\n"
        "        print(i)\n";
    auto r = zvtest::Run({"/usr/bin/python3", "-c", script}, input);
    std::vector<std::string> bad;
    // A failed run gives a non-empty result, so callers expecting an empty list fail.
    if (r.exit_code != 0) {
        bad.push_back("python3 failed: " + r.err);
        return bad;
    }
    std::istringstream is(r.out);
    std::size_t i;
    while (is >> i)
        bad.push_back(i < texts.size() ? texts[i] : "?");
    return bad;
}

}  // namespace prototest
