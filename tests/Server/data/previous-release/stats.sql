-- stats.db as the release before this one left it after its first start on a new folder
-- (schema version: 1, journal mode: wal).
PRAGMA foreign_keys=OFF;
BEGIN TRANSACTION;
CREATE TABLE conference_sessions (id integer primary key autoincrement, conference_tag text not null, conference_title text not null default '', started_at integer not null, ended_at integer, peak_participants integer not null default 0, last_activity_at integer not null, end_reason text not null default '');
CREATE TABLE conference_participants (session_id integer not null, client_id integer not null, first_joined_at integer not null, last_left_at integer, active_since integer not null default 0, connected_seconds integer not null default 0, active_connections integer not null default 0, join_count integer not null default 0, primary key (session_id, client_id));
CREATE TABLE conference_attendance (id integer primary key autoincrement, session_id integer not null, client_id integer not null, joined_at integer not null, left_at integer);
CREATE TABLE conference_reviews (id integer primary key autoincrement, session_id integer not null, conference_tag text not null, client_id integer not null, client_name text not null default '', rating integer not null check (rating between 1 and 5), comment text not null default '', created_at integer not null, updated_at integer not null, unique (session_id, client_id));
DELETE FROM sqlite_sequence;
CREATE INDEX conference_sessions_started_idx on conference_sessions(started_at desc);
CREATE INDEX conference_sessions_tag_idx on conference_sessions(conference_tag, started_at desc);
CREATE INDEX conference_attendance_session_idx on conference_attendance(session_id);
CREATE INDEX conference_reviews_session_idx on conference_reviews(session_id);
COMMIT;
PRAGMA user_version=1;
PRAGMA journal_mode=wal;
