-- The main database as an installation supplies it: the base tables at schema version 1.4.180428
-- and the organisation rows that the server only reads or updates. The server migrates it to its
-- current version at start.
--   sqlite3 main.db < hub/sql/main-base.sql
BEGIN TRANSACTION;
CREATE TABLE "clients" ("id" INTEGER PRIMARY KEY AUTOINCREMENT, "name" TEXT, "login" TEXT, "password" TEXT, "number" INTEGER, "email" TEXT, "time_limit" INTEGER, "creation_time" INTEGER);
CREATE TABLE "conferences" ("id" INTEGER PRIMARY KEY AUTOINCREMENT, "tag" TEXT, "name" TEXT, "descr" TEXT, "founder_id" INTEGER, "type" INTEGER, "grants" INTEGER, "creation_time" INTEGER);
CREATE TABLE "conference_clients" ("id" INTEGER PRIMARY KEY, "conference_id" INTEGER, "client_id" INTEGER);
CREATE TABLE "conference_scheduler" ("id" INTEGER PRIMARY KEY, "conference_id" INTEGER, "schedule_time" INTEGER, "weak_days" INTEGER, "time_limit" INTEGER);
CREATE TABLE "enterprise" ("key" TEXT, "value" TEXT);
CREATE TABLE "admins" ("id" INTEGER PRIMARY KEY AUTOINCREMENT, "login" TEXT);
CREATE TABLE "db_version" ("db_version" TEXT);
INSERT INTO "db_version" ("db_version") VALUES ('1.4.180428');
INSERT INTO "enterprise" ("key", "value") VALUES ('name', '');
INSERT INTO "enterprise" ("key", "value") VALUES ('id', '');
INSERT INTO "enterprise" ("key", "value") VALUES ('email', '');
INSERT INTO "enterprise" ("key", "value") VALUES ('current_version', '');
INSERT INTO "enterprise" ("key", "value") VALUES ('first_run_completed', '0');
INSERT INTO "enterprise" ("key", "value") VALUES ('addr_for_clients', '');
INSERT INTO "enterprise" ("key", "value") VALUES ('last_check_time', '0');
COMMIT;
