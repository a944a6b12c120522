#pragma once
// One open WebSocket session of a user (client registry), or one registered user (user registry,
// which also keeps the password). The default record, id -1, stands for "not found".
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "state/Devices.h"
#include "protocol/Group.h"
#include "protocol/Member.h"

class IWSSession;

namespace Transport {
class MediaProof;
}

namespace Processor {

using SessionPtr = std::shared_ptr<IWSSession>;

enum class ConnectionType : std::int32_t {
    None = 0,         // the default record and user records
    Command = 1,      // the control session carrying the command protocol
    BlobChannel = 2,
    WSMedia = 3,      // RTP carried in binary WebSocket messages
};

// The highest bitrate a session wants to receive until it says otherwise.
inline constexpr std::uint32_t kDefaultMaxInputBitrate = 1073741824;

struct Client {
    std::int64_t id = -1;
    std::int32_t connection_id = -1;  // unique among the user's sessions, never reused
    SessionPtr session;
    Proto::MemberType member_type{};
    ConnectionType connection_type = ConnectionType::None;
    std::int32_t number = 0;
    std::string access_token;  // channels carry the token of their command session
    std::string login;
    std::string password;  // user records only; always empty in session records
    std::string name;
    std::string control_instance_id;  // the client application instance that opened the session
    std::string address;  // the IP the command session connected from (kept once the socket is gone)
    // An IP of the other address family that the command session proved it holds (a channel of its
    // own logged on from there): its media may come from there too. Empty: none.
    std::string proven_address;
    std::vector<Proto::Group> groups;
    std::uint64_t time_limit = 0;
    DeviceContainer devices;
    std::vector<std::uint32_t> ssrcs;  // streams this session receives, no duplicates
    std::int32_t stat_id = -1;         // current call's row in the call statistics; -1 none
    std::int64_t attendance_id = 0;    // current conference attendance; 0 none
    std::string secure_key;  // the session's key, which announcements of its devices carry to viewers
    // What the command session alone was given (its connect_response, never any other session):
    // a channel presenting it at its logon is the session's own, and its media's proof is made
    // under it (media_proof).
    std::string session_secret;
    std::shared_ptr<Transport::MediaProof> media_proof;
    // A channel proven its command session's own (at its logon it presented that session's secret,
    // given to that session alone; or, at a password change of that session, it carried the
    // session's token over a connection from the session's host): the session's connection id;
    // -1 none.
    std::int32_t owner_connection = -1;
    // When the access token a command session logged on with expires (Unix seconds): it ends
    // then. 0: not watched (a session that logged on with a password holds a token of its own).
    std::int64_t token_expires = 0;
    std::uint32_t grants = 0;
    std::uint32_t max_input_bitrate = kDefaultMaxInputBitrate;
    bool stale = false;
    std::uint64_t stale_generation = 0;  // raised when turning stale and again when taken over
    std::chrono::steady_clock::time_point stale_since{};  // the clock's epoch when not stale
    bool removing = false;  // its final removal has begun: no logon may take it over any more

    bool IsCommand() const { return connection_type == ConnectionType::Command; }
    bool IsLiveCommand() const { return IsCommand() && !stale; }
};

}  // namespace Processor

namespace Processor {
// A random opaque access token: MD5 (32 lower-case hex digits) of a fresh version-4 UUID text.
std::string MakeOpaqueAccessToken();
}  // namespace Processor
