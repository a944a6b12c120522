// The worker-node channel's messages as the node service reads them, on two sessions: one that
// brought the service token in its upgrade request and one that did not. The input is split at
// newlines into messages, each sent on both; a job waits for a node of the role "fuzzer". Nothing
// raises, every answer is a JSON object with a type, a session is closed after each refusal that
// ends it, and the session without the token is never registered, nor given a job, unless one of
// its messages carried the token.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "nodes/CanManager.h"
#include "tests/fuzz/FuzzQuiet.h"
#include "tests/support/RecordingSession.h"

namespace {

constexpr std::string_view kToken = "fuzz-node-token";

// Every message written to the session is a JSON object with a text "type"; a refusal that ends
// the channel is followed by its close.
void CheckAnswers(const zvtest::RecordingSession& session, bool& registered, bool& got_job)
{
    for (const std::string& text : session.Written()) {
        const auto j = nlohmann::json::parse(text, nullptr, false);
        if (!j.is_object() || !j.contains("type") || !j["type"].is_string())
            std::abort();
        const std::string type = j["type"];
        registered = registered || type == "hello_ok";
        got_job = got_job || type == "job";
        if (type == "error") {
            const std::string code = j.value("code", "");
            if ((code == "unauthorized" || code == "bad_hello" || code == "unknown_session") && !session.closed())
                std::abort();
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    zvfuzz::QuietLogs();
    static const bool configured = [] { return ::setenv("ZV_CAN_SERVICE_TOKEN", kToken.data(), 1) == 0; }();
    if (!configured)
        std::abort();
    const std::string_view input(reinterpret_cast<const char*>(data), size);

    Processor::CanManager can;
    auto trusted = std::make_shared<zvtest::RecordingSession>();
    auto stranger = std::make_shared<zvtest::RecordingSession>();
    can.Open(trusted, kToken);
    can.Open(stranger, "");
    int status = 0;
    can.SubmitJobJson(R"({"job_type":"fuzz.job","target_role":"fuzzer","payload":{"auth":"secret"}})", &status);
    if (status != 200)
        std::abort();

    bool token_given = false;
    for (std::size_t start = 0; start <= input.size();) {
        std::size_t end = input.find('\n', start);
        if (end == std::string_view::npos)
            end = input.size();
        const std::string_view message = input.substr(start, end - start);
        const auto j = nlohmann::json::parse(message, nullptr, false);
        token_given = token_given || (j.is_object() && j.contains("token") && j["token"] == kToken);
        can.Message(trusted, message);
        can.Message(stranger, message);
        start = end + 1;
    }
    // The listings show what the nodes said of themselves.
    if (nlohmann::json::parse(can.StatsJson(), nullptr, false).is_discarded())
        std::abort();

    bool registered = false, got_job = false;
    CheckAnswers(*trusted, registered, got_job);
    registered = got_job = false;
    CheckAnswers(*stranger, registered, got_job);
    if ((registered || got_job) && !token_given)
        std::abort();
    can.Close(trusted);
    can.Close(stranger);
    return 0;
}
