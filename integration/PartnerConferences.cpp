// What the hub asks of the integration about partner rooms' conferences: who may join them and in
// which role, their layout and automatic recording, who reads their recordings, and the
// "recording.ready" event when a recorder's artefact arrives.
#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include <chrono>

#include "foundation/Db.h"
#include "foundation/Digest.h"
#include "seam/IProcessor.h"
#include "state/ConferenceContainer.h"
#include "integration/IntegrationManager.h"
#include "integration/IntegrationStore.h"
#include "integration/IntegrationText.h"
#include "integration/RecordingRules.h"
#include "integration/WebhookDispatcher.h"

namespace Integration {

using json = nlohmann::json;

namespace {

// A single bit of the grants mask, so it can be added without touching the others.
constexpr unsigned kModerator = 0x1000;
constexpr std::uint32_t kPartnerLayout = 5;
// Longer join tokens are not compared at all and leave the role empty.
constexpr std::size_t kMaxJoinToken = 512;

}  // namespace

// Looks the room up by tag on a connection of its own. The default result means "not a partner
// conference", which is also the answer for cancelled and closed rooms. A live room sets `partner`
// even when the token matches nothing; the role then stays empty, and callers have to tell the two
// cases apart.
ConferenceAccess IntegrationManager::ResolveConference(std::string_view tag, std::string_view join_token) const
{
    ConferenceAccess access;
    if (!enabled_ || tag.empty())
        return access;
    db::connection con(db::dbms::sqlite, db_path_);
    RoomStore rooms(con);
    const auto room = rooms.FindByTag(tag);
    if (!room || room->status == "cancelled" || room->status == "closed")
        return access;
    access.partner = true;
    access.external_id = room->external_id;
    // The empty check matters because a room with no stored token would otherwise match a caller
    // who sent none. The teacher token is tried first, so it wins if both tokens were equal.
    if (!join_token.empty() && join_token.size() <= kMaxJoinToken) {
        if (Common::SecretsEqual(join_token, room->teacher_token))
            access.role = "teacher";
        else if (Common::SecretsEqual(join_token, room->student_token))
            access.role = "student";
    }
    return access;
}

// Only adds the moderator bit and never removes one: a teacher with 0x3 gets 0x1003, while a
// student or a participant without a role keeps 0x3.
unsigned IntegrationManager::ApplyRoleGrants(const ConferenceAccess& access, unsigned grants) const
{
    return access.role == "teacher" ? grants | kModerator : grants;
}

void IntegrationManager::ConferenceConnected(const ConferenceAccess& access, long long conference_id,
                                             long long client_id, unsigned grants)
{
    if (!access.partner)
        return;
    // Grants are written only for a client whose token gave it a role; the others keep what the
    // conference already holds for them.
    if (!access.role.empty())
        conferences_.SetClientGrants(conference_id, client_id, grants);
    const std::string tag = conferences_.GetConferenceTag(conference_id);
    // Layout 0 is taken as not chosen yet, so a layout set earlier survives later joins.
    if (!tag.empty() && conferences_.GetConferenceLayout(tag) == 0)
        conferences_.SetConferenceLayout(tag, kPartnerLayout);
}

// Access follows ownership of the room: the client must be the founder of the room whose
// conference has this tag. Missing input, a disabled integration and a connection that did not
// open are all answered with false.
bool IntegrationManager::CanAccessRecording(std::string_view tag, std::int64_t client_id) const
{
    if (!enabled_ || tag.empty() || client_id <= 0 || db_path_.empty())
        return false;
    db::connection con(db::dbms::sqlite, db_path_);
    if (!con.is_ok())
        return false;
    ApplyBusyTimeout(con);
    return RoomStore(con).FounderHasTag(tag, client_id);
}

void IntegrationManager::EnsureRecording(std::string_view tag, std::string_view external_id, std::int64_t client_id)
{
    if (!enabled_ || tag.empty() || external_id.empty())
        return;
    // Held from the check to the end of the submission, so a second caller reads the hub's stats
    // only after the first caller's job has been handed over. Without it, two simultaneous calls
    // could both find no recording and both submit one.
    std::lock_guard lock(recording_mutex_);
    if (RecordingOnItsWay(hub_.GetCanStats(), tag))
        return;
    // The job's start time is in milliseconds, unlike the seconds that NowSeconds returns.
    const auto now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    const json job{{"job_type", "recording.start"},
                   {"target_role", "recorder"},
                   {"required_capability", "recording"},
                   {"payload",
                    {{"conference_tag", tag},
                     {"external_id", external_id},
                     {"service_account", "recorder"},
                     {"include_audio", true},
                     {"include_video", true},
                     {"include_screen", true},
                     {"storage_required", true},
                     {"scope", "partner_auto"},
                     {"requested_by", client_id},
                     {"started_at", static_cast<std::int64_t>(now_ms)}}}};
    // Starting from 0 makes a submission that never sets the status count as failed, since only
    // 200 to 299 is success. A failure is logged and not retried here.
    int status = 0;
    const std::string reply = hub_.SubmitCanJob(job.dump(), &status);
    if (status < 200 || status > 299)
        error_->warn("Partner conference automatic recording failed (conference: {0}, external_id: {1}, ret_code: "
                     "{2}, response: {3})",
                     tag, external_id, status, reply);
    else
        system_->info("Partner conference automatic recording submitted (conference: {0}, external_id: {1})", tag,
                      external_id);
}

// Turns a recorder's artefact into a webhook event for the partner who founded the room. An
// artefact without a readable key, or whose tag belongs to no partner room, is dropped silently,
// since ordinary conferences have no one to notify.
void IntegrationManager::RecordingReady(std::string_view artifact_json)
{
    if (!enabled_ || artifact_json.empty())
        return;
    const auto key = ReadArtifactKey(artifact_json);
    if (!key)
        return;
    // Declared outside the block so that the owner outlives the connection, which is closed before
    // Enqueue is called.
    std::optional<std::pair<std::string, std::int64_t>> owner;
    {
        db::connection con(db::dbms::sqlite, db_path_);
        if (!con.is_ok())
            return;
        ApplyBusyTimeout(con);
        owner = RoomStore(con).OwnerByTag(key->tag);
    }
    if (!owner)
        return;
    if (!dispatcher_->Enqueue(owner->second, "recording.ready", key->id,
                              RecordingReadyData(artifact_json, *key, owner->first, PublicBaseUrl(config_))))
        error_->warn("Cannot enqueue recording.ready webhook (recording_id: {0}, conference: {1}, external_id: {2})",
                     key->id, key->tag, owner->first);
}

// Repeats the work of RecordingReady for recordings already indexed, to queue events that were
// missed. One connection serves all the lookups, and a recording that fails a check is skipped
// without stopping the rest.
void IntegrationManager::CatchUpRecordingReady(const std::vector<IndexedRecording>& recordings)
{
    if (!enabled_ || recordings.empty())
        return;
    db::connection con(db::dbms::sqlite, db_path_);
    if (!con.is_ok())
        return;
    ApplyBusyTimeout(con);
    RoomStore rooms(con);
    WebhookStore hooks(con);
    const std::string base = PublicBaseUrl(config_);
    std::size_t queued = 0;
    for (const IndexedRecording& recording : recordings) {
        const auto key = ReadArtifactKey(recording.artifact_json);
        if (!key)
            continue;
        const auto owner = rooms.OwnerByTag(key->tag);
        // A delivery in any state counts, so an event already delivered or given up on is not
        // queued again while its row exists.
        if (!owner || hooks.HasDelivery(owner->second, "recording.ready", key->id))
            continue;
        const auto saved_at = hooks.EnabledSubscriptionSavedAt(owner->second);
        // The save time is in seconds and the index time in milliseconds, hence the factor. With a
        // subscription saved at 1000, a recording indexed at 999999 is skipped and one at 1000000
        // is queued. Saving the subscription again moves this limit forward; a partner whose
        // subscription is off or absent gets nothing.
        if (!saved_at || *saved_at * 1000 > recording.indexed_at_ms)
            continue;
        if (dispatcher_->Enqueue(owner->second, "recording.ready", key->id,
                                 RecordingReadyData(recording.artifact_json, *key, owner->first, base)))
            ++queued;
        else
            error_->warn("Cannot enqueue recording.ready webhook (recording_id: {0}, conference: {1}, external_id: "
                         "{2})",
                         key->id, key->tag, owner->first);
    }
    if (queued != 0)
        system_->info("Partner integration queued recording.ready for {0} recordings that had none", queued);
}

}  // namespace Integration
