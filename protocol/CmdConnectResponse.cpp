/*
 * Converts the answer to a logon between its fields and JSON text. Writing treats the fields in
 * two ways: the numbers and the name go out even when zero or empty, while the other texts appear
 * only when set and the two session flags only when true. Reading looks up each key by itself, so
 * the order of members in the text does not matter.
 */
#include "protocol/CmdConnectResponse.h"

#include "protocol/detail/Wire.h"

namespace Proto::CONNECT_RESPONSE {

using namespace detail;

// The other fields stay at their defaults, yet Serialize still writes the version, ids, name,
// options, grants and bitrate, as zeros and an empty text.
Command::Command(Result result_) : result(result_) {}

// Takes no refresh token, session secret, session flags or stale conference tag: assign those
// members before Serialize, or they are left out. The name comes before the redirect url here but
// after it in the class, and as both are string views, swapped arguments would still compile.
Command::Command(Result result_, std::uint32_t server_version_, std::int64_t id_, std::int64_t connection_id_,
                 std::string_view access_token_, std::string_view name_, std::string_view redirect_url_,
                 std::string_view secure_key_, std::string_view server_name_, std::uint32_t options_,
                 std::uint32_t grants_, std::uint32_t max_output_bitrate_)
    : result(result_), server_version(server_version_), id(id_), connection_id(connection_id_),
      access_token(access_token_), redirect_url(redirect_url_), name(name_), secure_key(secure_key_),
      server_name(server_name_), options(options_), grants(grants_), max_output_bitrate(max_output_bitrate_)
{
}

bool Command::Parse(std::string_view text)
{
    Json doc;
    if (!ParseText(text, NAME, doc))
        return false;
    const Json& p = Payload(doc, NAME);
    ReadEnum<std::uint32_t>(p, kResult, result);
    Read(p, kServerVersion, server_version);
    Read(p, kId, id);
    Read(p, kConnectionId, connection_id);
    ReadString(p, kAccessToken, access_token);
    ReadString(p, kRefreshToken, refresh_token);
    ReadString(p, kRedirectUrl, redirect_url);
    ReadString(p, kName, name);
    ReadString(p, kSecureKey, secure_key);
    ReadString(p, kSessionSecret, session_secret);
    ReadString(p, kServerName, server_name);
    Read(p, kOptions, options);
    Read(p, kGrants, grants);
    Read(p, kMaxOutputBitrate, max_output_bitrate);
    ReadBool(p, kRestoreStaleSession, restore_stale_session);
    ReadBool(p, kResetMediaTransport, reset_media_transport);
    ReadString(p, kStaleConferenceTag, stale_conference_tag);
    return true;
}

std::string Command::Serialize() const
{
    std::string out;
    // A partial estimate: the keys, secrets and redirect url are not counted, and the string grows
    // if they need more than the 256 spare bytes.
    out.reserve(256 + access_token.size() + refresh_token.size() + name.size() + server_name.size());
    BeginObject(out, NAME);
    Writer(out)
        .Int(kResult, static_cast<std::int32_t>(result))
        .Int(kServerVersion, server_version)
        .Int(kId, id)
        .Int(kConnectionId, connection_id)
        .StrIf(kAccessToken, access_token)
        .StrIf(kRefreshToken, refresh_token)
        .Str(kName, name)
        .StrIf(kRedirectUrl, redirect_url)
        .StrIf(kSecureKey, secure_key)
        .StrIf(kSessionSecret, session_secret)
        .StrIf(kServerName, server_name)
        .Int(kOptions, options)
        .Int(kGrants, grants)
        .Int(kMaxOutputBitrate, max_output_bitrate)
        .FlagTrue(kRestoreStaleSession, restore_stale_session)
        .FlagTrue(kResetMediaTransport, reset_media_transport)
        .StrIf(kStaleConferenceTag, stale_conference_tag);
    EndObject(out);
    return out;
}

}  // namespace Proto::CONNECT_RESPONSE
