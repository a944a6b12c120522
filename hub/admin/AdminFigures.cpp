// The hub's administration figures: server information, media and storage statistics, running
// conferences, and the redirect of a user's clients to another server.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "api/Records.h"
#include "foundation/SettingKeys.h"
#include "foundation/Version.h"
#include "hub/admin/AdminFigures.h"
#include "hub/context/HubContext.h"
#include "hub/content/StoredContentArea.h"
#include "hub/content/WebFiles.h"
#include "hub/stores/BlobStore.h"
#include "hub/stores/RecordingStore.h"
#include "seam/IWSSession.h"
#include "state/ClientContainer.h"
#include "state/ConferenceContainer.h"
#include "state/UserList.h"
#include "media/ConferenceStatistics.h"
#include "media/TranslatorPool.h"
#include "notify/UpdateService.h"
#include "protocol/CmdChangeServer.h"

namespace Processor {

using nlohmann::json;

namespace {

// The page that server information gives as update_url, whether or not has_updates is true.
constexpr const char* kDownloadPage = "https://zentrovia.example/download";

// Gives the JSON as text on one line. A string that is not valid UTF-8 would make dump throw under
// its default handler; the replace handler writes U+FFFD for the bad bytes, so one odd name or
// error text does not cost the whole answer.
std::string Compact(const json& document)
{
    return document.dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace

// The hub must fill in the facts that are called unchecked: installation_id, mail_enabled,
// pki_root_ca, has_updates and has_object_store, since calling an empty std::function throws.
// webrtc_stats and index_reported_recordings are tested before use and may stay empty. ctx and
// stats are held by reference and must outlive this object.
AdminFigures::AdminFigures(HubContext& ctx, ConferenceStatistics& stats, HubFacts facts)
    : ctx_(ctx), stats_(stats), facts_(std::move(facts))
{
}

// Builds the answer in two stages: the protocol record is serialized, then its text is parsed
// again and the PKI, push, mail and update fields are added. The short record is given no
// installation id, port, translator or gateway figures; the added fields go into both forms.
std::string AdminFigures::GetServerInfo(bool full)
{
    const auto live = ctx_.settings.Live();
    const LiveSettings& set = *live;
    // The gateway is asked only for the full form; without the callback its counts go out as
    // zeros.
    const WebRTCGatewayStats rtc = full && facts_.webrtc_stats ? facts_.webrtc_stats() : WebRTCGatewayStats{};
    const auto version = std::string(Common::kServerVersion);
    const auto system = std::string(kSystemName);
    const ::API::SERVER_INFO::Command record =
        full ? ::API::SERVER_INFO::Command(set.organisation_name, set.organisation_id, facts_.installation_id(),
                                         set.address, set.organisation_email, true,
                                         static_cast<std::uint16_t>(ctx_.config.network.port),
                                         set.translator_start_port, ctx_.translators.GetCount(), rtc.peers,
                                         rtc.publishers, rtc.subscribers, rtc.audio_peers, rtc.video_peers,
                                         rtc.conferences, version, system)
             : ::API::SERVER_INFO::Command(set.organisation_name, set.organisation_id, set.address,
                                         set.organisation_email,
                                         version, system);
    const std::string text = record.Serialize();
    json info = json::parse(text, nullptr, false);
    // With exceptions off, a failed parse gives a discarded value, which is not an object; the
    // record's own text then goes out without the added fields.
    if (!info.is_object())
        return text;
    const int port = ctx_.config.network.port;
    std::string address = set.address;
    // 443 is the default port of both https and wss, so it is left out: a host named hub gives
    // "hub" on port 443 and "hub:8443" on port 8443.
    if (port != 443)
        address += ":" + std::to_string(port);
    const bool mail = facts_.mail_enabled();
    info["pki_enabled"] = PkiEnabled();
    info["pki_url"] = "/pki/";
    info["pki_root_ca_url"] = "/pki/rootCA.crt";
    info["pki_server_address"] = address;
    info["pki_https_url"] = "https://" + address;
    info["pki_wss_url"] = "wss://" + address;
    info["push_enabled"] = ctx_.config.push.enabled;
    info["push_vapid_public_key"] = ctx_.config.push.vapid_public_key;
    info["mail_enabled"] = mail;
    info["password_reset_enabled"] = mail;
    info["has_updates"] = facts_.has_updates();
    info["update_url"] = kDownloadPage;
    return Compact(info);
}

// The PKI state rests on certificate files that change with the installation, not per request:
// they are looked at once a second at most (by one caller; the others take the last answer), so
// server information answered on an I/O thread reads no file.
bool AdminFigures::PkiEnabled()
{
    using Clock = std::chrono::steady_clock;
    const std::int64_t now = Clock::now().time_since_epoch().count();
    const std::int64_t next = now + std::chrono::duration_cast<Clock::duration>(std::chrono::seconds(1)).count();
    // Zero means that no look has finished yet, so pki_enabled_ holds no answer to hand out.
    std::int64_t due = pki_due_.load(std::memory_order_acquire);
    // Say a look sets the due time to second 11. A caller at 10.4 takes the stored answer here.
    // Two callers at 11.2 both pass this test; the one whose swap succeeds moves the due time to
    // 12.2 and looks, the other finds the value changed and takes the stored answer.
    if (now < due)
        return pki_enabled_.load(std::memory_order_acquire);
    // Until the first answer is in, every caller looks for itself.
    if (due != 0 && !pki_due_.compare_exchange_strong(due, next, std::memory_order_acq_rel))
        return pki_enabled_.load(std::memory_order_acquire);
    const bool enabled = IsPkiEnabled(facts_.pki_root_ca(), ctx_.config.security);
    pki_enabled_.store(enabled, std::memory_order_release);
    // On the first look the due time is stored last: a caller that reads it as nonzero is then
    // sure to see the answer stored before it, not the initial false. On later looks the swap has
    // already moved it.
    if (due == 0)
        pki_due_.store(next, std::memory_order_release);
    return enabled;
}

std::string AdminFigures::GetMediaStats()
{
    const TranslatorPool::StatsSnapshot s = ctx_.translators.GetStatsSnapshot();
    return Compact(json{{"rtp_in_packets_total", s.packets_in},
                        {"rtp_in_bytes_total", s.bytes_in},
                        {"rtp_out_packets_total", s.packets_out},
                        {"rtp_out_bytes_total", s.bytes_out},
                        {"active_translations", s.translations},
                        {"active_receivers", s.receivers}});
}

// Gathers settings, record counts and disk space. A failure in the counts or the disk query is
// reported in its own field, db_error or fs_error, and the rest of the answer still goes out.
std::string AdminFigures::GetStorageStats()
{
    const auto& storage = ctx_.config.storage;
    const std::string root = storage.root.value_or(Common::Setting::DefaultStorageRoot());
    // configured needs both a database path and an object store. The fs_ fields start at zero so
    // that they are present even when the disk query fails.
    json d{{"configured", !ctx_.db.storage.empty() && facts_.has_object_store()},
           {"type", storage.type},
           {"root", root},
           {"db_path", ctx_.db.storage},
           {"max_object_size", GetStorageLimit(Common::Setting::kStorageMaxObjectSize)},
           {"max_chunk_size", GetStorageLimit(Common::Setting::kStorageMaxChunkSize)},
           {"pending_upload_ttl_sec", GetStorageLimit(Common::Setting::kStoragePendingUploadTtlSec)},
           {"orphan_upload_ttl_sec", GetStorageLimit(Common::Setting::kStorageOrphanUploadTtlSec)},
           {"fs_capacity", 0},
           {"fs_free", 0},
           {"fs_available", 0}};
    std::vector<std::pair<const char*, long long>> counts;
    std::string error;
    if (!BlobStore(ctx_.db.storage, "").Counts(counts, error))
        d["db_error"] = error;
    for (const auto& [name, count] : counts)
        d[name] = count;
    std::error_code ec;
    const auto space = std::filesystem::space(root, ec);
    // On failure the error_code overload does not throw but sets the sizes to the largest unsigned
    // value, so they are copied only on success.
    if (ec) {
        d["fs_error"] = ec.message();
    } else {
        d["fs_capacity"] = space.capacity;
        d["fs_free"] = space.free;
        d["fs_available"] = space.available;
    }
    return Compact(d);
}

std::string AdminFigures::GetRecordingsArchive()
{
    // Where the server keeps its files is nobody's business but the operator's: no path here.
    json d{{"ok", true}, {"recordings", json::array()}};
    // Without a records database the answer is an empty list with ok still true; ok turns false
    // only when reading the records fails.
    if (ctx_.db.records.empty())
        return Compact(d);
    // Recordings that finished jobs report are indexed as their events arrive; one whose indexing
    // failed then (the database busy) is indexed now.
    if (facts_.index_reported_recordings)
        facts_.index_reported_recordings();
    std::vector<RecordingRow> rows;
    std::string error;
    // One answer carries at most the 500 rows asked for here, which keeps its size bounded.
    if (!RecordingStore(ctx_.db.records).Latest(500, rows, error)) {
        d["ok"] = false;
        d["error"] = error;
        return Compact(d);
    }
    for (RecordingRow& row : rows) {
        // The artifact is stored as JSON text. Text that does not parse, or is not an object,
        // becomes an empty object, so one bad row neither fails the archive nor changes the type
        // of the field.
        json artifact = json::parse(row.artifact_json, nullptr, false);
        if (!artifact.is_object())
            artifact = json::object();
        // files is a copy taken out of the artifact, so both can be moved into the entry below. A
        // missing or non-array value gives an empty array.
        json files = artifact.contains("files") && artifact["files"].is_array() ? artifact["files"] : json::array();
        d["recordings"].push_back({{"id", row.id},
                                   {"job_id", row.job_id},
                                   {"conference_tag", row.conference_tag},
                                   {"conference_session_id", row.conference_session_id},
                                   {"profile", row.profile},
                                   {"status", row.status},
                                   {"started_at_ms", row.started_at_ms},
                                   {"ended_at_ms", row.ended_at_ms},
                                   {"duration_ms", row.duration_ms},
                                   {"output_dir", row.output_dir},
                                   {"report_blob_id", row.report_blob_id},
                                   {"report_url", row.report_url},
                                   {"report_jsonl_blob_id", row.report_jsonl_blob_id},
                                   {"report_jsonl_url", row.report_jsonl_url},
                                   {"manifest_blob_id", row.manifest_blob_id},
                                   {"manifest_url", row.manifest_url},
                                   {"events_blob_id", row.events_blob_id},
                                   {"events_url", row.events_url},
                                   {"files", std::move(files)},
                                   {"artifact", std::move(artifact)},
                                   {"created_at", row.created_at},
                                   {"updated_at", row.updated_at}});
    }
    return Compact(d);
}

// The reviewer's name comes from the user registry, not from the caller. An id the registry does
// not know comes back as a record with id -1 and is refused before the statistics are touched;
// otherwise they give the result and may fill in error.
ReviewResult AdminFigures::SubmitConferenceReview(std::int64_t client_id, std::string_view conference_tag,
                                                  int rating, std::string_view comment, std::string& error)
{
    const Client user = ctx_.users.GetClient(client_id);
    if (user.id == -1) {
        error = "User not found";
        return ReviewResult::Refused;
    }
    return stats_.SubmitReview(user.id, user.name, conference_tag, rating, comment, error);
}

std::string AdminFigures::GetConferenceStatistics()
{
    return stats_.GetDashboard();
}

std::vector<std::string> AdminFigures::GetActiveConferenceTags()
{
    std::vector<std::string> tags;
    for (auto& c : ctx_.conferences.GetActiveConferences())
            tags.push_back(std::move(c.tag));
    return tags;
}

// Lists each active conference with its participants, joining the conference registry's entries
// with the client registry's names and logins.
std::string AdminFigures::GetActiveConferencesJson()
{
    json list = json::array();
    for (const auto& c : ctx_.conferences.GetActiveConferences()) {
        json clients = json::array();
        for (const auto& p : c.participants) {
            // The lookup goes by session, which may no longer have a client record. The name is
            // then looked up by client id and the login is left empty, so the participant stays in
            // the list.
            const Client record = ctx_.clients.GetClient(p.session);
            clients.push_back({{"id", p.client_id},
                               {"name", record.id != -1 ? record.name : ctx_.clients.GetName(p.client_id)},
                               {"login", record.id != -1 ? record.login : std::string()},
                               {"grants", p.flags},
                               {"order", p.order}});
        }
        list.push_back({{"id", c.id}, {"tag", c.tag}, {"name", c.name}, {"clients", std::move(clients)}});
    }
    return Compact(list);
}

void AdminFigures::RedirectUser(std::string_view login, std::string_view address)
{
    // The message is serialized once, and each command session of the login is handed its own
    // copy. A login without such sessions gets nothing, and the caller is not told.
    const std::string message = Proto::CHANGE_SERVER::Command(address).Serialize();
    for (const auto& session : ctx_.clients.GetCommandSessions(login))
        session->write(std::string(message));
}

}  // namespace Processor
