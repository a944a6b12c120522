#pragma once
// Receiver and stream state commands: "renderer_connect" / "renderer_disconnect" (a client's own
// receiver SSRC for another participant's device), "resolution_change" and "microphone_active".
// Every member is always written; a payload that is not an object reads as a record of zeros.
#include <cstdint>
#include <string>
#include <string_view>

namespace Proto::RENDERER_CONNECT {

inline constexpr std::string_view NAME = "renderer_connect";

class Command {
public:
    Command() = default;
    Command(std::uint32_t device_id, std::uint32_t ssrc) : device_id(device_id), ssrc(ssrc) {}

    bool Parse(std::string_view text);
    std::string Serialize() const;

    std::uint32_t device_id = 0;
    std::uint32_t ssrc = 0;  // the receiver SSRC
};

}  // namespace Proto::RENDERER_CONNECT

namespace Proto::RENDERER_DISCONNECT {

inline constexpr std::string_view NAME = "renderer_disconnect";

class Command {
public:
    Command() = default;
    Command(std::uint32_t device_id, std::uint32_t ssrc) : device_id(device_id), ssrc(ssrc) {}

    bool Parse(std::string_view text);
    std::string Serialize() const;

    std::uint32_t device_id = 0;
    std::uint32_t ssrc = 0;
};

}  // namespace Proto::RENDERER_DISCONNECT

namespace Proto::RESOLUTION_CHANGE {

inline constexpr std::string_view NAME = "resolution_change";

class Command {
public:
    Command() = default;
    Command(std::uint32_t id, std::uint32_t resolution) : id(id), resolution(resolution) {}

    bool Parse(std::string_view text);
    std::string Serialize() const;

    std::uint32_t id = 0;          // the device
    std::uint32_t resolution = 0;  // written unsigned
};

}  // namespace Proto::RESOLUTION_CHANGE

namespace Proto::MICROPHONE_ACTIVE {

inline constexpr std::string_view NAME = "microphone_active";

// Relayed between clients; the server gives the values no meaning.
enum class ActiveType : std::int32_t {};

class Command {
public:
    Command() = default;
    Command(ActiveType active_type, std::uint32_t device_id, std::int64_t client_id)
        : active_type(active_type), device_id(device_id), client_id(client_id)
    {
    }

    bool Parse(std::string_view text);
    std::string Serialize() const;

    ActiveType active_type{};
    std::uint32_t device_id = 0;
    std::int64_t client_id = 0;
};

}  // namespace Proto::MICROPHONE_ACTIVE
