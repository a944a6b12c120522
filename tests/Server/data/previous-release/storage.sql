-- storage.db as the release before this one left it after its first start on a new folder
-- (schema version: 1, journal mode: wal).
PRAGMA foreign_keys=OFF;
BEGIN TRANSACTION;
CREATE TABLE blobs (id text not null primary key, owner_id integer not null default 0, scope text not null default '', object_key text not null, backend text not null default 'fs', content_type text, filename text, size integer not null default 0, etag text, sha256 text, visibility integer not null default 0, state integer not null default 1, created_at integer not null default 0, updated_at integer not null default 0, expires_at integer not null default 0);
CREATE TABLE blob_acl (blob_id text not null, scope text not null, created_at integer not null default 0, primary key (blob_id, scope));
CREATE TABLE storage_meta (key text not null primary key, value text not null default '');
INSERT INTO storage_meta VALUES('blob_acl_messages_v1','1797473070');
CREATE TABLE blob_uploads (id text not null primary key, blob_id text not null, owner_id integer not null default 0, object_key text not null, content_type text, total_size integer not null default 0, received_size integer not null default 0, max_size integer not null default 0, state integer not null default 0, created_at integer not null default 0, updated_at integer not null default 0);
CREATE INDEX blobs_owner_idx on blobs(owner_id);
CREATE INDEX blobs_scope_idx on blobs(scope);
CREATE UNIQUE INDEX blobs_object_key_idx on blobs(object_key);
CREATE INDEX blob_acl_scope_idx on blob_acl(scope);
CREATE TRIGGER blob_acl_delete after delete on blobs begin delete from blob_acl where blob_id = old.id; end;
CREATE INDEX blob_uploads_blob_idx on blob_uploads(blob_id);
CREATE INDEX blob_uploads_owner_idx on blob_uploads(owner_id);
COMMIT;
PRAGMA user_version=1;
PRAGMA journal_mode=wal;
