#pragma once
// Shared by the sources of the node service only: JSON helpers and the work that waits until the
// manager's mutex is released.
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "foundation/Log.h"

#include "seam/IWSSession.h"
#include "nodes/CanManager.h"

namespace Processor {

namespace can {

using json = nlohmann::json;

inline std::int64_t ToMs(CanManager::Clock::time_point t)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

inline std::int64_t NowMs()
{
    return ToMs(CanManager::Clock::now());
}

// Compact, keys in ascending byte order (nlohmann's object is a sorted map), UTF-8 as it is.
inline std::string Dump(const json& j)
{
    return j.dump();
}

// Parsed without raising; a discarded value when the text is no JSON.
inline json ParseLoose(std::string_view text)
{
    return json::parse(text.begin(), text.end(), nullptr, false);
}

// A stored text parsed back; {} when it no longer parses.
inline json ParseStored(std::string_view text)
{
    json j = ParseLoose(text);
    return j.is_discarded() ? json::object() : j;
}

// A string member (absent: the default); a member of another type raises the JSON type error.
inline std::string Str(const json& object, const char* key, std::string_view def = {})
{
    const auto it = object.find(key);
    if (it == object.end())
        return std::string(def);
    return it->get<std::string>();
}

// Whether the member is absent or a string (Str reads it without raising).
inline bool TextOrAbsent(const json& object, const char* key)
{
    const auto it = object.find(key);
    return it == object.end() || it->is_string();
}

inline std::string DashIfEmpty(std::string_view s)
{
    return s.empty() ? std::string("-") : std::string(s);
}

std::vector<std::string> ReadStringArray(const json& object, const char* key);

// Appends the text as a JSON string, quoted and escaped as the JSON library writes it.
void AppendQuoted(std::string& out, std::string_view text);

// A copy of the payload in which every member named "auth", "access_token" or "password", at any
// depth, shows "***" instead of its value.
json MaskCredentials(json value);

}  // namespace can

struct CanManager::JobMessage {
    const can::json& json;
};

// Writes, closes and callbacks gathered under the mutex and run after it is released.
struct CanManager::Outbox {
    struct Write {
        Session session;
        std::string text;
        bool close = false;
    };
    // Jobs handed to nodes, logged once the mutex is released.
    struct Dispatched {
        std::string job_id, job_type, node_id;
    };
    std::vector<Write> writes;
    std::vector<Dispatched> dispatched;
    std::vector<std::function<void()>> calls;

    void Error(const Session& session, std::string_view code, std::string_view message, bool close)
    {
        writes.push_back({session,
                          can::Dump(can::json{{"code", code},
                                              {"message", message},
                                              {"server_time", can::NowMs()},
                                              {"type", "error"}}),
                          close});
    }

    void Run()
    {
        for (auto& w : writes) {
            w.session->write(std::move(w.text));
            if (w.close)
                w.session->close();
        }
        writes.clear();
        for (const auto& d : dispatched)
            Common::SystemLog()->info("CAN job dispatched (job_id: {}, job_type: {}, node_id: {})", d.job_id,
                                      d.job_type, d.node_id);
        dispatched.clear();
        for (auto& c : calls)
            c();
        calls.clear();
    }
};

}  // namespace Processor
