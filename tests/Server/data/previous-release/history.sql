-- history.db as the release before this one left it after its first start on a new folder
-- (schema version: 1, journal mode: wal).
PRAGMA foreign_keys=OFF;
BEGIN TRANSACTION;
CREATE TABLE IF NOT EXISTS "call_stats" ("id" INTEGER NOT NULL PRIMARY KEY AUTOINCREMENT UNIQUE,"conference_tag" TEXT NOT NULL,"client_id" INTEGER NOT NULL,"time_start" INTEGER NOT NULL,"time_end" INTEGER);
CREATE TABLE messages (id integer primary key, guid text, dt integer, type integer, author_id integer, sender_id integer, subscriber_id integer, conference_tag text, text_value text, call_duration integer, call_result integer, data_preview text, data_url text, status integer, modify_dt integer not null default 0, conference_founder integer not null default 0);
CREATE TABLE conference_chats (conference_tag text not null primary key, founder_id integer not null);
DELETE FROM sqlite_sequence;
CREATE INDEX messages_guid_idx on messages(guid);
CREATE INDEX messages_conference_page_idx on messages(conference_tag, dt, guid, status, type);
CREATE INDEX messages_direct_page_idx on messages(sender_id, subscriber_id, dt, guid, status, type);
CREATE INDEX messages_subscriber_idx on messages(subscriber_id);
CREATE INDEX messages_dt_idx on messages(dt);
CREATE INDEX messages_modify_dt_idx on messages(modify_dt);
COMMIT;
PRAGMA user_version=1;
PRAGMA journal_mode=wal;
