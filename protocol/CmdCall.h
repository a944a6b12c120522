#pragma once
// One-to-one calls before any media flows: call_request and call_response, both directions.
#include <cstdint>
#include <string>
#include <string_view>

namespace Proto::CALL_REQUEST {

inline constexpr std::string_view NAME = "call_request";

enum class Type : std::int32_t {
    Undefined = 0,
    Invocation = 1,  // ring the callee
    Cancel = 2,      // stop ringing
};

// "Undefined", "Invocation", "Cancel"; empty for any other value.
const std::string& str(Type type);

class Command {
public:
    Command() = default;
    Command(std::string_view name, std::int64_t id, std::uint32_t connection_id, Type type, std::uint64_t time_limit);

    bool Parse(std::string_view text);
    std::string Serialize() const;

    bool operator==(const Command&) const = default;

    std::string name;  // to the server: the callee's number or name; from it: the caller's name
    std::int64_t id = 0;             // the caller's user id
    std::uint32_t connection_id = 0;  // which of the caller's sessions called
    Type type = Type::Undefined;
    std::uint64_t time_limit = 0;  // the smaller non-zero of both users' time limits
};

}  // namespace Proto::CALL_REQUEST

namespace Proto::CALL_RESPONSE {

inline constexpr std::string_view NAME = "call_response";

// The answers the server itself sends; every other value comes from the answering client.
enum class Type : std::int32_t {
    Undefined = 0,
    CalledSelf = 1,   // the callee found is the caller
    Unreachable = 2,  // the callee has no command session or is not connected
};

class Command {
public:
    Command() = default;
    Command(std::int64_t id, std::uint32_t connection_id, std::string_view name, Type type, std::uint64_t time_limit);

    bool Parse(std::string_view text);
    std::string Serialize() const;

    bool operator==(const Command&) const = default;

    std::int64_t id = 0;              // to the server: the caller's id; from it: the callee's id
    std::uint32_t connection_id = 0;  // to the server: the caller's connection; from it: the callee's
    std::string name;
    Type type = Type::Undefined;
    std::uint64_t time_limit = 0;
};

}  // namespace Proto::CALL_RESPONSE
