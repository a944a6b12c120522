/*
 * Describes a server as one JSON object that can be written but not read back. Either constructor
 * fills the fields, the shorter one leaving the rest at their declared defaults. Serializing then
 * passes them in groups through small helpers, each of which drops the values that mean "unset"
 * for its group. The company, the version and the system are written even when empty.
 */
#include "api/Records.h"

#include "api/RecordJson.h"

namespace API::SERVER_INFO {

// Stores the crypt switch as 1 or 0, so an object built here does not hold the unset marker 255
// and writes the member.
Command::Command(std::string_view company, std::string_view server_id, std::string_view installation_id,
                 std::string_view address, std::string_view admin_email, bool enabled_crypt,
                 std::uint16_t command_port, std::uint16_t first_av_port, std::uint16_t translators_count,
                 std::uint32_t peers, std::uint32_t publishers, std::uint32_t subscribers, std::uint32_t audio_peers,
                 std::uint32_t video_peers, std::uint32_t conferences, std::string_view server_version,
                 std::string_view system)
    : company(company),
      server_id(server_id),
      installation_id(installation_id),
      address(address),
      admin_email(admin_email),
      enabled_crypt(enabled_crypt ? 1 : 0),
      command_port(command_port),
      first_av_port(first_av_port),
      translators_count(translators_count),
      active_webrtc_peers(peers),
      active_webrtc_publishers(publishers),
      active_webrtc_subscribers(subscribers),
      active_webrtc_audio_peers(audio_peers),
      active_webrtc_video_peers(video_peers),
      active_webrtc_conferences(conferences),
      server_version(server_version),
      system(system)
{
}

Command::Command(std::string_view company, std::string_view server_id, std::string_view address,
                 std::string_view admin_email, std::string_view server_version, std::string_view system)
    : company(company),
      server_id(server_id),
      address(address),
      admin_email(admin_email),
      server_version(server_version),
      system(system)
{
}

bool Command::Parse(std::string_view)
{
    // The text is ignored and the fields stay as they were, so a caller sees a failure for any
    // input.
    return false;
}

std::string Command::Serialize() const
{
    detail::RecordWriter w;
    w.Text("company", company);
    const auto text = [&](const char* key, const std::string& value) {
        if (!value.empty())
            w.Text(key, value);
    };
    text("server_id", server_id);
    text("installation_id", installation_id);
    text("address", address);
    text("admin_email", admin_email);
    // 255 means unset and leaves the member out. The comparison reduces any other value to yes or
    // no, so 7 is written like 1.
    if (enabled_crypt != 255)
        w.Number("enabled_crypt", enabled_crypt != 0);
    const auto port = [&](const char* key, std::uint16_t value) {
        if (value != 0)
            w.Number(key, value);
    };
    port("command_port", command_port);
    port("first_av_port", first_av_port);
    port("translators_count", translators_count);
    // The unset marker is -1 here, so a count of 0 is still written, unlike a port of 0 above.
    const auto counter = [&](const char* key, std::int64_t value) {
        if (value != -1)
            w.Number(key, value);
    };
    counter("active_webrtc_peers", active_webrtc_peers);
    counter("active_webrtc_publishers", active_webrtc_publishers);
    counter("active_webrtc_subscribers", active_webrtc_subscribers);
    counter("active_webrtc_audio_peers", active_webrtc_audio_peers);
    counter("active_webrtc_video_peers", active_webrtc_video_peers);
    counter("active_webrtc_conferences", active_webrtc_conferences);
    w.Text("server_version", server_version);
    w.Text("system", system);
    return w.Done();
}

}  // namespace API::SERVER_INFO
