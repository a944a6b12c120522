#pragma once
// The rules of automatic recording as pure functions over JSON texts: whether the worker-node
// service already has a recording of a conference on its way, and the "recording.ready" event
// data made from a recorder's artefact document.
#include <optional>
#include <string>
#include <string_view>

namespace Integration {

// Whether the node service's statistics list a "recording.start" job of this conference that is
// pending, dispatched, accepted, acknowledged or running.
bool RecordingOnItsWay(std::string_view can_stats_json, std::string_view tag);

// The conference tag and recording id an artefact document names ("recording"."conference_tag";
// "recording"."job_id", else the top-level "report_blob_id"); nothing when either is missing.
struct ArtifactKey {
    std::string tag, id;
};
std::optional<ArtifactKey> ReadArtifactKey(std::string_view artifact_json);

// The event data {"recording": {...}, "room": {"external_id", "tag"}} as compact JSON; links
// beginning with '/' are made absolute with the public base URL `base_url`.
std::string RecordingReadyData(std::string_view artifact_json, const ArtifactKey& key, std::string_view external_id,
                               std::string_view base_url);

}  // namespace Integration
