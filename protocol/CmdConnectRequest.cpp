/*
 * Converts the logon request between its fields and JSON text. Each key is looked up on its own,
 * and the avatar hashes, being a nested value, have their own reader and writer. Numbers at 0 and
 * empty texts are not written; the defaults of a fresh Command stand for them.
 */
#include "protocol/CmdConnectRequest.h"

#include "protocol/detail/Wire.h"

namespace Proto::CONNECT_REQUEST {

using namespace detail;

Command::Command(ClientType client_type_, ChannelType channel_type_, std::uint32_t client_version_,
                 std::string_view system_, std::string_view login_, std::string_view password_,
                 std::string_view access_token_, std::string_view control_instance_id_)
    : client_type(client_type_), channel_type(channel_type_), client_version(client_version_), system(system_),
      login(login_), password(password_), access_token(access_token_), control_instance_id(control_instance_id_)
{
}

bool Command::Parse(std::string_view text)
{
    Json doc;
    if (!ParseText(text, NAME, doc))
        return false;
    const Json& p = Payload(doc, NAME);
    ReadEnum<std::uint32_t>(p, kClientType, client_type);
    ReadEnum<std::uint32_t>(p, kChannelType, channel_type);
    Read(p, kClientVersion, client_version);
    ReadString(p, kSystem, system);
    ReadString(p, kLogin, login);
    ReadString(p, kPassword, password);
    ReadString(p, kAccessToken, access_token);
    ReadString(p, kControlInstanceId, control_instance_id);
    // Find gives null when the client sent no hashes, and the reader is handed that pointer as it
    // is.
    ReadAvatarHashes(Find(p, kAvatarHashes), avatar_hashes);
    return true;
}

std::string Command::Serialize() const
{
    std::string out;
    out.reserve(96 + system.size() + login.size() + password.size() + access_token.size() +
                control_instance_id.size() + avatar_hashes.size() * 90);
    BeginObject(out, NAME);
    Writer w(out);
    // Control is 0, so a control logon carries no channel type at all, while Media goes out as 1
    // and Blob as 2. A new enum value of 0 or a different default would change what a missing
    // member means.
    w.IntIf(kClientType, static_cast<std::int32_t>(client_type))
        .IntIf(kChannelType, static_cast<std::int32_t>(channel_type))
        .IntIf(kClientVersion, client_version)
        .StrIf(kSystem, system)
        .StrIf(kLogin, login)
        .StrIf(kPassword, password)
        .StrIf(kAccessToken, access_token)
        .StrIf(kControlInstanceId, control_instance_id);
    if (!avatar_hashes.empty())
        WriteAvatarHashes(w, kAvatarHashes, avatar_hashes);
    EndObject(out);
    return out;
}

}  // namespace Proto::CONNECT_REQUEST
