-- integration.db as the release before this one left it after its first start on a new folder
-- (schema version: 2, journal mode: wal).
PRAGMA foreign_keys=OFF;
BEGIN TRANSACTION;
CREATE TABLE service_accounts (name text not null primary key, client_id integer not null, secret_hash text not null, scopes text, enabled integer not null default 1, created_at integer not null, expires_at integer, last_used_at integer);
CREATE TABLE webhook_subscriptions (client_id integer not null primary key, url text not null, secret text not null, events text not null, enabled integer not null default 1, created_at integer not null, updated_at integer not null);
CREATE TABLE webhook_deliveries (id text not null primary key, client_id integer not null, event_type text not null, event_key text not null, payload text not null, status text not null default 'pending', attempts integer not null default 0, next_attempt_at integer not null, last_status integer, last_error text, created_at integer not null, delivered_at integer, unique(client_id, event_type, event_key));
CREATE TABLE IF NOT EXISTS "rooms" (external_id text not null, conference_id integer not null, founder_id integer not null, conference_type integer not null, conference_grants integer not null, tag text not null unique, title text not null, description text, avatar text, starts_at text, ends_at text, status text not null default 'scheduled', teacher_token text not null unique, student_token text not null unique, teacher_display_name text, student_display_name text, created_at integer not null, updated_at integer not null, cancelled_at integer, closed_at integer, primary key (founder_id, external_id));
CREATE TABLE service_tokens (jti text not null primary key, name text not null, secret_digest text not null, expires_at integer not null);
CREATE INDEX idx_webhook_deliveries_due on webhook_deliveries(status, next_attempt_at);
CREATE INDEX idx_rooms_conference_id on rooms(conference_id);
CREATE INDEX idx_rooms_teacher_token on rooms(teacher_token);
CREATE INDEX idx_rooms_student_token on rooms(student_token);
COMMIT;
PRAGMA user_version=2;
PRAGMA journal_mode=wal;
