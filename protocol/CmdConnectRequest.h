#pragma once
// connect_request: the first message of every WebSocket connection, logging it on as the
// control, media or blob channel of a client.
#include <cstdint>
#include <string>
#include <string_view>

#include "protocol/AvatarHashes.h"

namespace Proto::CONNECT_REQUEST {

inline constexpr std::string_view NAME = "connect_request";

// Kind of client program: carried, never acted on.
enum class ClientType : std::int32_t { Undefined = 0 };

enum class ChannelType : std::int32_t {
    Control = 0,  // every command
    Media = 1,    // RTP inside binary frames
    Blob = 2,     // binary blob frames
};

class Command {
public:
    Command() = default;
    Command(ClientType client_type, ChannelType channel_type, std::uint32_t client_version, std::string_view system,
            std::string_view login, std::string_view password, std::string_view access_token,
            std::string_view control_instance_id);

    // false for a malformed text (logged); a missing "connect_request" member or a value of the
    // wrong type raises. A bad "avatar_hashes" entry is skipped by itself.
    bool Parse(std::string_view text);
    std::string Serialize() const;

    bool operator==(const Command&) const = default;

    ClientType client_type = ClientType::Undefined;
    ChannelType channel_type = ChannelType::Control;
    std::uint32_t client_version = 0;  // 0: none given
    std::string system;
    std::string login;
    std::string password;  // plain text from the client; never logged
    std::string access_token;
    std::string control_instance_id;
    AvatarHashes avatar_hashes;
};

}  // namespace Proto::CONNECT_REQUEST
