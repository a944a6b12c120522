-- security.db as the release before this one left it after its first start on a new folder
-- (schema version: 1, journal mode: delete).
PRAGMA foreign_keys=OFF;
BEGIN TRANSACTION;
CREATE TABLE IF NOT EXISTS "bans" ("id" INTEGER NOT NULL PRIMARY KEY AUTOINCREMENT, "dt" integer, "address" TEXT NOT NULL, "interface_type" INTEGER, "status" integer);
CREATE TABLE `db_version` ( `db_version` TEXT );
INSERT INTO db_version VALUES('2.2.250525');
DELETE FROM sqlite_sequence;
CREATE INDEX `bans_index` ON `bans` ( `address`, `interface_type` );
COMMIT;
PRAGMA user_version=1;
