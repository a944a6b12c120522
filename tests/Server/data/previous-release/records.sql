-- records.db as the release before this one left it after its first start on a new folder
-- (schema version: 1, journal mode: delete).
PRAGMA foreign_keys=OFF;
BEGIN TRANSACTION;
CREATE TABLE recordings (id text not null primary key, job_id text not null default '', conference_tag text not null default '', conference_session_id integer not null default 0, profile text not null default '', status text not null default '', started_at_ms integer not null default 0, ended_at_ms integer not null default 0, duration_ms integer not null default 0, output_dir text not null default '', report_blob_id text not null default '', report_url text not null default '', report_jsonl_blob_id text not null default '', report_jsonl_url text not null default '', manifest_blob_id text not null default '', manifest_url text not null default '', events_blob_id text not null default '', events_url text not null default '', artifact_json text not null default '{}', created_at integer not null default 0, updated_at integer not null default 0);
CREATE INDEX recordings_job_idx on recordings(job_id);
CREATE INDEX recordings_conference_idx on recordings(conference_tag);
CREATE INDEX recordings_session_idx on recordings(conference_session_id);
CREATE INDEX recordings_updated_idx on recordings(updated_at);
COMMIT;
PRAGMA user_version=1;
